#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace quillon::platform {

namespace {

std::expected<void, Error> syncFolder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int cause = errno;
    return std::unexpected(systemError("open " + folder.string(), cause));
  }
  const int synced = ::fsync(fd);
  const int cause = errno;
  ::close(fd);
  if (synced != 0) {
    return std::unexpected(systemError("fsync " + folder.string(), cause));
  }
  return {};
}

// A rename is on the disk only once its folder is flushed; until then a power cut brings back the old name.
// Renames into one folder share their flushes: a caller waits for one flush that started after its own
// rename, whoever runs it, so that 64 uploads renamed at once into a folder cost a few flushes, not 64.
class FolderFlushes {
 public:
  std::expected<void, Error> flushAfterRename(const std::filesystem::path& folder) {
    std::unique_lock lock(mutex_);
    Folder& state = folders_[folder.native()];
    ++state.waiting;
    // A flush under way may have started before the rename: only the one after it counts.
    const std::uint64_t wanted = state.started + 1;
    while (state.finished < wanted) {
      // One flush at a time: one has begun and not ended yet.
      if (state.started > state.finished) {
        state.flushed.wait(lock);
        continue;
      }
      const std::uint64_t mine = ++state.started;
      lock.unlock();
      auto synced = syncFolder(folder);
      lock.lock();
      state.finished = mine;
      if (!synced) {
        state.failedAt = mine;
        state.failure = synced.error();
      }
      state.flushed.notify_all();
    }
    // A failure of a later flush counts too: after a failed fsync the system may not say again what it lost.
    std::expected<void, Error> outcome;
    if (state.failedAt >= wanted) outcome = std::unexpected(state.failure);
    if (--state.waiting == 0) folders_.erase(folder.native());
    return outcome;
  }

 private:
  struct Folder {
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    std::uint64_t failedAt = 0;
    Error failure;
    int waiting = 0;
    // A flush of this folder ended: only its own waiting uploads wake, not every folder's.
    std::condition_variable flushed;
  };
  std::mutex mutex_;
  // A folder's entry stays where it is while anyone waits on it (it goes with its last waiter).
  std::map<std::string, Folder> folders_;
};

// Closes the replaced files' last references on a thread of its own. Dropping a replaced file frees its
// blocks, and on a file system mounted with "discard" that waits for the disk to take back every one of
// them: work the answer need not wait for. Past kMost waiting files the caller closes its own.
class Releases {
 public:
  void release(int fd) {
    std::unique_lock lock(mutex_);
    if (waiting_.size() >= kMost) {
      lock.unlock();
      ::close(fd);
      return;
    }
    waiting_.push_back(fd);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    added_.notify_one();
  }

 private:
  static constexpr std::size_t kMost = 256;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      added_.wait(lock, [this] { return !waiting_.empty(); });
      std::vector<int> closing;
      closing.swap(waiting_);
      lock.unlock();
      for (const int fd : closing) ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::vector<int> waiting_;
  bool started_ = false;
};

}  // namespace

std::expected<void, Error> replaceFile(const std::filesystem::path& written, const std::filesystem::path& target) {
  // The file being replaced stays referenced until the rename is done, so that dropping it, and with it
  // freeing its blocks, happens at our close and not inside the rename, which holds the directory's lock
  // that every other upload into the folder waits for; and that close happens off the answer's path.
  static Releases* releases = new Releases();  // never destroyed: upload threads outlive static destruction
  const int previous = ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int renamed = ::rename(written.c_str(), target.c_str());
  const int cause = errno;
  if (previous >= 0) releases->release(previous);
  if (renamed != 0) {
    return std::unexpected(systemError("rename " + written.string() + " " + target.string(), cause));
  }
  static FolderFlushes* flushes = new FolderFlushes();  // never destroyed, as above
  const auto folder = target.parent_path();
  return flushes->flushAfterRename(folder.empty() ? std::filesystem::path(".") : folder);
}

std::expected<void, Error> OutputFile::replace(const std::filesystem::path& target) {
  if (handle_ < 0) return std::unexpected(makeError("rename: file is not open"));
  return replaceFile(path_, target);
}

}  // namespace quillon::platform
