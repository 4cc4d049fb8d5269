// An ext4 file system in an image file, mounted through a loop device, for tests of what a power cut keeps:
// a copy of the image taken at a moment holds exactly what the disk had received by then, and mounting the
// copy replays its journal as a restart after the cut would. Or one whose files' times tick in whole seconds
// (ext4 with the small inodes of old file systems), as FAT's tick in two.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/temp_folder.hpp"

namespace quillon::testing {

class LoopVolume {
 public:
  enum class Kind { Ext4, WholeSeconds };
  // A new volume mounted in a folder of its own; nothing, and `whyNot` says why, where this machine cannot
  // mount one (not root, no loop devices, no mkfs.ext4).
  [[nodiscard]] static std::optional<LoopVolume> make(std::string& whyNot, Kind kind = Kind::Ext4);
  LoopVolume(LoopVolume&& other) noexcept;
  LoopVolume& operator=(LoopVolume&& other) noexcept;
  ~LoopVolume();

  // The mounted volume's root.
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  // Puts everything written to the volume so far on its disk (syncfs), and nothing of other volumes.
  void flush() const;
  // What the disk holds now, as an image beside this one, mounted as a volume of its own (its journal
  // replayed); nothing when it cannot be mounted.
  [[nodiscard]] std::optional<LoopVolume> afterPowerCut() const;

 private:
  LoopVolume() = default;
  // Mounts `image` at `root`; the journal is committed only every minute, so that nothing reaches the disk
  // in the test's moments that the code under test did not flush itself.
  [[nodiscard]] static bool mount(const std::filesystem::path& image, const std::filesystem::path& root);
  void unmount();

  std::unique_ptr<TempFolder> folder_;
  std::filesystem::path image_;
  std::filesystem::path root_;
  bool mounted_ = false;
};

}  // namespace quillon::testing
