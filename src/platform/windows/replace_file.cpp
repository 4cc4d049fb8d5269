#include "platform/platform.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/windows/win32.hpp"

#include <aclapi.h>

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

struct SecurityDescriptorTraits {  // GetNamedSecurityInfoW hands out the descriptor for LocalFree
  using Type = PSECURITY_DESCRIPTOR;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type descriptor) noexcept { ::LocalFree(descriptor); }
};

// What a saved-over document keeps, as ReplaceFileW would give it: the destination's permissions (protected
// from the folder's inheritance or inheriting, as they were), its owner and group where this process may
// set them, and its attributes. A rename alone would keep what the folder gives a new file. What cannot be
// read or set here leaves the new file with the folder's permissions, as any new file there has.
void takeOverFrom(const std::wstring& destination, DWORD attributes, const std::wstring& written) {
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  constexpr SECURITY_INFORMATION kParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (::GetNamedSecurityInfoW(destination.c_str(), SE_FILE_OBJECT, kParts, &owner, &group, &dacl, nullptr, &raw) ==
      ERROR_SUCCESS) {
    const win::Unique<SecurityDescriptorTraits> descriptor(raw);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool isProtected = ::GetSecurityDescriptorControl(raw, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
    const SECURITY_INFORMATION inheritance =
        isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    std::wstring name = written;  // the call takes a mutable string
    // Another owner than ourselves needs the restore privilege: without it the permissions still pass.
    if (::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, kParts | inheritance, owner, group, dacl, nullptr) !=
        ERROR_SUCCESS) {
      ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr,
                              dacl, nullptr);
    }
  }
  // New content is always due for the next backup, whatever the old file's archive bit said.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if ((attributes & kKept) != 0) ::SetFileAttributesW(written.c_str(), (attributes & kKept) | FILE_ATTRIBUTE_ARCHIVE);
}

// MOVEFILE_WRITE_THROUGH returns once the new name is on the disk on Windows; wine's flushes nothing, so the
// renamed file is flushed as well, which on ext4 commits the rename with it. A file that another process
// holds without sharing, just after the rename, keeps what the system writes later.
std::expected<void, Error> flushRenamed(const std::wstring& path) {
  win::UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  if (!::FlushFileBuffers(file.get())) {
    const DWORD code = ::GetLastError();
    return std::unexpected(makeError("flush " + pathToUtf8(path) + ": " + win::systemErrorText(code)));
  }
  return {};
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
  // One rename, in one step: at every moment the name holds the old file or the new one. Without
  // REPLACE_EXISTING where there was nothing to keep, so that a file appearing meanwhile is replaced in the
  // next attempt, keeping what it has.
  DWORD flags = MOVEFILE_WRITE_THROUGH;
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      // A read-only file is an administrator's protection, not a passing hold; a folder is never replaced.
      return std::unexpected(makeError(renameText(written, target) + "the destination is " +
                                       ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a folder" : "read-only")));
    }
    takeOverFrom(to, attributes, from);
    flags |= MOVEFILE_REPLACE_EXISTING;
  }
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) return ::GetLastError();
  if (auto flushed = flushRenamed(to); !flushed) return std::unexpected(flushed.error());
  return 0;
}

// Whether a failed attempt is worth another.
bool worthAnotherTry(DWORD code) {
  // A rename over a file that another process holds open without sharing its deletion fails with a sharing
  // violation, or, for some holders, with "access denied"; a read-only file is refused before.
  const bool heldByOthers = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
  // Another process made or removed the destination between the look and the call: the next round takes
  // the other way.
  const bool changedMeanwhile = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS || code == ERROR_FILE_NOT_FOUND;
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
