#include "platform/platform.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

// Replaces of one destination by this process wait for each other: while one rename to a name is under
// way, another to the same name fails with a sharing violation instead of waiting its turn.
class DestinationLocks {
 public:
  class Held {
   public:
    Held(DestinationLocks& owner, std::wstring key) : owner_(owner), key_(std::move(key)) {
      std::shared_ptr<std::mutex> entry;
      {
        std::lock_guard lock(owner_.mutex_);
        auto& slot = owner_.entries_[key_];
        if (!slot.first) slot.first = std::make_shared<std::mutex>();
        ++slot.second;
        entry = slot.first;
      }
      entry_ = std::move(entry);
      entry_->lock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      entry_->unlock();
      std::lock_guard lock(owner_.mutex_);
      auto found = owner_.entries_.find(key_);
      if (--found->second.second == 0) owner_.entries_.erase(found);
    }

   private:
    DestinationLocks& owner_;
    std::wstring key_;
    std::shared_ptr<std::mutex> entry_;
  };

 private:
  std::mutex mutex_;
  std::map<std::wstring, std::pair<std::shared_ptr<std::mutex>, int>> entries_;
};

// Paths on Windows name the same file in any case.
std::wstring destinationKey(const std::filesystem::path& target) {
  std::wstring key = win::extendedPath(target);
  if (!key.empty()) ::CharUpperBuffW(key.data(), static_cast<DWORD>(key.size()));
  return key;
}

// ReplaceFileW has no write-through: flushing the replaced file afterwards puts its new name on the disk
// with it, so that an answered upload survives a power cut. A file that cannot be opened for that keeps
// what the system writes later.
void flushMetadata(const std::wstring& path) {
  win::UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) ::FlushFileBuffers(file.get());
}

std::string renameText(const std::filesystem::path& written, const std::filesystem::path& target) {
  return "rename " + pathToUtf8(written) + " " + pathToUtf8(target) + ": ";
}

// One attempt: 0 when the file has its name, the system's error code when the attempt failed, and an error
// for a destination that no attempt will change.
std::expected<DWORD, Error> replaceOnce(const std::filesystem::path& written, const std::filesystem::path& target) {
  const std::wstring from = win::extendedPath(written);
  const std::wstring to = win::extendedPath(target);
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Nothing to keep: a rename, written through so that it is on the disk when the call returns, like the
    // data flushed before it. Without REPLACE_EXISTING, so that a file appearing meanwhile is replaced
    // in the next attempt, keeping what it has.
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : ::GetLastError();
  }
  if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    // A read-only file is an administrator's protection, not a passing hold; a folder is never replaced
    // (wine's ReplaceFileW would put the file in its place).
    return std::unexpected(makeError(renameText(written, target) + "the destination is " +
                                     ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a folder" : "read-only")));
  }
  // As Windows programs save over a document: the new file takes the old one's permissions, owner and
  // attributes, where a rename would give it those the folder hands to a new file.
  if (!::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
                      nullptr, nullptr)) {
    return ::GetLastError();
  }
  flushMetadata(to);
  return 0;
}

// Whether a failed attempt is worth another.
bool worthAnotherTry(DWORD code) {
  const bool heldByOthers =
      code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_UNABLE_TO_REMOVE_REPLACED;
  // Another process made or removed the destination between the look and the call, or ReplaceFileW
  // removed the old file but could not give the new one its name (which it keeps): the next round takes
  // the other way.
  const bool changedMeanwhile = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ||
                                code == ERROR_FILE_NOT_FOUND || code == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
  return heldByOthers || changedMeanwhile;
}

}  // namespace

std::expected<void, Error> replaceFile(const std::filesystem::path& written, const std::filesystem::path& target) {
  static DestinationLocks locks;
  const DestinationLocks::Held turn(locks, destinationKey(target));
  // A virus scanner, the search indexer or a backup agent opens a new file for a moment, and so does another
  // process replacing the same name: the replace then fails with a sharing or lock violation. Such a hold
  // ends soon, so the replace is tried again with growing pauses, for about two seconds in all; a file held
  // open for longer (a document in an editor) still fails. Nothing else is worth waiting for.
  constexpr auto kPatience = std::chrono::milliseconds(2000);
  auto pause = std::chrono::milliseconds(5);
  std::chrono::milliseconds waited{0};
  for (;;) {
    const auto code = replaceOnce(written, target);
    if (!code) return std::unexpected(code.error());
    if (*code == 0) return {};
    if (!worthAnotherTry(*code) || waited >= kPatience) {
      return std::unexpected(makeError(renameText(written, target) + win::systemErrorText(*code)));
    }
    const auto nap = std::min(pause, kPatience - waited);
    ::Sleep(static_cast<DWORD>(nap.count()));
    waited += nap;
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace quillon::platform
