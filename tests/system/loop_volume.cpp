#include "system/loop_volume.hpp"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "system/child_process.hpp"

namespace quillon::testing {

namespace {

using namespace std::chrono_literals;

// The program's path in the usual places, as a shell would find it; empty when there is none.
std::filesystem::path findProgram(const std::string& name) {
  for (const char* folder : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const auto path = std::filesystem::path(folder) / name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

bool run(const std::string& program, const std::vector<std::string>& arguments) {
  const auto path = findProgram(program);
  if (path.empty()) return false;
  ChildProcess child(path, arguments);
  const auto finished = child.wait(60s);
  return finished && finished->exitCode == 0;
}

}  // namespace

std::optional<LoopVolume> LoopVolume::make(std::string& whyNot, Kind kind) {
  if (::geteuid() != 0) {
    whyNot = "mounting a loop device needs root";
    return std::nullopt;
  }
  if (!std::filesystem::exists("/dev/loop-control")) {
    whyNot = "this machine has no loop devices (/dev/loop-control)";
    return std::nullopt;
  }
  if (findProgram("mkfs.ext4").empty() || findProgram("mount").empty()) {
    whyNot = "mkfs.ext4 or mount is missing";
    return std::nullopt;
  }
  LoopVolume volume;
  volume.folder_ = std::make_unique<TempFolder>("quillon volume");
  volume.image_ = *volume.folder_ / "disk.img";
  volume.root_ = *volume.folder_ / "Laufwerk";
  std::filesystem::create_directory(volume.root_);
  writeFile(volume.image_, "");
  // Room for the service's executable too, where a test runs one from the volume.
  std::filesystem::resize_file(volume.image_, (kind == Kind::Ext4 ? 32 : 128) * 1024 * 1024);
  // Initialised whole at once, so that no background thread of the kernel writes to it later.
  std::vector<std::string> options{"-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"};
  // Inodes of 128 bytes have no room for the fractions of a second.
  if (kind == Kind::WholeSeconds) options.insert(options.end(), {"-I", "128"});
  options.push_back(volume.image_.string());
  if (!run("mkfs.ext4", options)) {
    whyNot = "mkfs.ext4 failed";
    return std::nullopt;
  }
  if (!mount(volume.image_, volume.root_)) {
    whyNot = "mounting the image through a loop device failed (a container without loop devices?)";
    return std::nullopt;
  }
  volume.mounted_ = true;
  return volume;
}

bool LoopVolume::mount(const std::filesystem::path& image, const std::filesystem::path& root) {
  return run("mount", {"-o", "loop,commit=60", image.string(), root.string()});
}

LoopVolume::LoopVolume(LoopVolume&& other) noexcept
    : folder_(std::move(other.folder_)),
      image_(std::move(other.image_)),
      root_(std::move(other.root_)),
      mounted_(std::exchange(other.mounted_, false)) {}

LoopVolume& LoopVolume::operator=(LoopVolume&& other) noexcept {
  if (this != &other) {
    unmount();
    folder_ = std::move(other.folder_);
    image_ = std::move(other.image_);
    root_ = std::move(other.root_);
    mounted_ = std::exchange(other.mounted_, false);
  }
  return *this;
}

LoopVolume::~LoopVolume() { unmount(); }

void LoopVolume::unmount() {
  // The loop device goes with the mount ("loop" mounts detach it at the unmount). Lazily: a process that
  // was killed may still be let go of by the system (wine's server holds its files a moment longer).
  if (std::exchange(mounted_, false)) (void)run("umount", {"-l", root_.string()});
}

void LoopVolume::flush() const {
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

std::optional<LoopVolume> LoopVolume::afterPowerCut() const {
  LoopVolume copy;
  copy.folder_ = std::make_unique<TempFolder>("quillon volume nach Stromausfall");
  copy.image_ = *copy.folder_ / "disk.img";
  copy.root_ = *copy.folder_ / "Laufwerk";
  std::filesystem::create_directory(copy.root_);
  // Read through the same page cache the loop device writes into: what the file system has sent to its disk.
  std::filesystem::copy_file(image_, copy.image_);
  if (!mount(copy.image_, copy.root_)) return std::nullopt;
  copy.mounted_ = true;
  return copy;
}

}  // namespace quillon::testing
