#include "platform/platform.hpp"
#include "platform/system_error.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/windows/file_security.hpp"

namespace quillon::platform {

namespace win {

namespace {

DWORD systemGet(HANDLE file, SECURITY_INFORMATION parts, PSID* owner, PSID* group, PACL* dacl,
                PSECURITY_DESCRIPTOR* descriptor) {
  return ::GetSecurityInfo(file, SE_FILE_OBJECT, parts, owner, group, dacl, nullptr, descriptor);
}

DWORD systemSet(HANDLE file, SECURITY_INFORMATION parts, PSID owner, PSID group, PACL dacl) {
  return ::SetSecurityInfo(file, SE_FILE_OBJECT, parts, owner, group, dacl, nullptr);
}

constexpr FileSecurityCalls kSystemCalls{systemGet, systemSet};
std::atomic<const FileSecurityCalls*> gCalls{&kSystemCalls};

}  // namespace

const FileSecurityCalls& fileSecurityCalls() { return *gCalls.load(); }

const FileSecurityCalls* useFileSecurityCalls(const FileSecurityCalls* calls) {
  return gCalls.exchange(calls != nullptr ? calls : &kSystemCalls);
}

}  // namespace win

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

struct SecurityDescriptorTraits {  // GetSecurityInfo hands out the descriptor for LocalFree
  using Type = PSECURITY_DESCRIPTOR;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type descriptor) noexcept { ::LocalFree(descriptor); }
};
using UniqueSecurityDescriptor = win::Unique<SecurityDescriptorTraits>;

constexpr SECURITY_INFORMATION kSecurityParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// A file's owner, group and DACL, with whether the DACL is protected from the folder's inheritance.
struct Security {
  UniqueSecurityDescriptor descriptor;
  PSID owner = nullptr;
  PSID group = nullptr;
  PACL dacl = nullptr;
  bool isProtected = false;
};

std::optional<Security> securityOf(HANDLE file) {
  Security security;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (win::fileSecurityCalls().get(file, kSecurityParts, &security.owner, &security.group, &security.dacl, &raw) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  security.descriptor.reset(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  security.isProtected = ::GetSecurityDescriptorControl(raw, &control, &revision) && (control & SE_DACL_PROTECTED) != 0;
  return security;
}

bool sameSid(PSID one, PSID other) {
  return one == nullptr || other == nullptr ? one == other : ::EqualSid(one, other) != FALSE;
}

bool sameSecurity(const Security& one, const Security& other) {
  const bool sameDacl = one.dacl == nullptr || other.dacl == nullptr
                            ? one.dacl == other.dacl
                            : one.dacl->AclSize == other.dacl->AclSize && std::memcmp(one.dacl, other.dacl, one.dacl->AclSize) == 0;
  return sameDacl && one.isProtected == other.isProtected && sameSid(one.owner, other.owner) && sameSid(one.group, other.group);
}

// What a saved-over document keeps, as ReplaceFileW would give it: the destination's permissions (protected
// from the folder's inheritance or inheriting, as they were), its owner and group where this process may
// set them, and its attributes. A rename alone would keep what the folder gives a new file, which is what
// the new file keeps where the destination's cannot be read or set: the permissions any new file there has.
// Nothing is set where the two are alike already, as they mostly are.
void takeOverFrom(const std::wstring& destination, DWORD attributes, HANDLE written, const std::wstring& writtenPath) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const win::UniqueFileHandle old(
      ::CreateFileW(destination.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  const auto wanted = old ? securityOf(old.get()) : std::nullopt;
  const auto present = wanted ? securityOf(written) : std::nullopt;
  if (wanted && (!present || !sameSecurity(*wanted, *present))) {
    const SECURITY_INFORMATION inheritance =
        wanted->isProtected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    // The rights to change permissions and owner go beyond changing files; a share or folder may not grant
    // them, and then the new file keeps what the folder gives it. Another owner than ourselves needs the
    // restore privilege besides: without it the permissions still pass.
    const win::UniqueFileHandle withOwner(::CreateFileW(writtenPath.c_str(), WRITE_DAC | WRITE_OWNER, kShareAll, nullptr,
                                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const auto& calls = win::fileSecurityCalls();
    const bool ownerSet = withOwner && calls.set(withOwner.get(), kSecurityParts | inheritance, wanted->owner,
                                                 wanted->group, wanted->dacl) == ERROR_SUCCESS;
    if (!ownerSet) {
      const win::UniqueFileHandle withDacl(
          ::CreateFileW(writtenPath.c_str(), WRITE_DAC, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (withDacl) {
        calls.set(withDacl.get(), DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr, wanted->dacl);
      }
    }
  }
  // New content is always due for the next backup, whatever the old file's archive bit said.
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  if ((attributes & kKept) != 0) {
    FILE_BASIC_INFO basic{};  // times of 0 stay as they are
    basic.FileAttributes = (attributes & kKept) | FILE_ATTRIBUTE_ARCHIVE;
    ::SetFileInformationByHandle(written, FileBasicInfo, &basic, sizeof basic);
  }
}

// The rename through the open file, so that nothing looks its name up again: 0 or the system's error code.
DWORD renameTo(HANDLE file, const std::wstring& target, bool replacing) {
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replacing ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  if (::SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) return 0;
  return ::GetLastError();
}

std::string renameText(const std::filesystem::path& written, const std::filesystem::path& target) {
  return "rename " + pathToUtf8(written) + " " + pathToUtf8(target);
}

// One attempt: 0 when the file has its name, the system's error code when the attempt failed, and an error
// for a destination that no attempt will change.
std::expected<DWORD, Error> replaceOnce(HANDLE file, const std::filesystem::path& written, const std::filesystem::path& target) {
  const std::wstring to = win::extendedPath(target);
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  // Replacing only what was there when looked at, so that a file appearing meanwhile is replaced in the
  // next attempt, keeping what it has.
  const bool replacing = attributes != INVALID_FILE_ATTRIBUTES;
  if (replacing) {
    if ((attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
      // A read-only file is an administrator's protection, not a passing hold; a folder is never replaced.
      const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      return std::unexpected(makeError(renameText(written, target) + ": the destination is " + (folder ? "a folder" : "read-only"),
                                       folder ? ErrorKind::Other : ErrorKind::AccessDenied));
    }
    takeOverFrom(to, attributes, file, win::extendedPath(written));
  }
  // One rename, in one step: at every moment the name holds the old file or the new one.
  if (const DWORD code = renameTo(file, to, replacing); code != 0) return code;
  // The flush after the rename is what MOVEFILE_WRITE_THROUGH does on Windows: it returns once the new name
  // is on the disk. Wine's write-through flushes nothing; there this flush commits the rename with it (ext4).
  if (!::FlushFileBuffers(file)) {
    const DWORD code = ::GetLastError();
    return std::unexpected(systemError("flush " + pathToUtf8(target), code));
  }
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

std::expected<void, Error> replaceThrough(HANDLE file, const std::filesystem::path& written, const std::filesystem::path& target) {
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
    const auto code = replaceOnce(file, written, target);
    if (!code) return std::unexpected(code.error());
    if (*code == 0) return {};
    if (!worthAnotherTry(*code) || waited >= kPatience) {
      return std::unexpected(systemError(renameText(written, target), *code));
    }
    const auto nap = std::min(pause, kPatience - waited);
    ::Sleep(static_cast<DWORD>(nap.count()));
    waited += nap;
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

}  // namespace

std::expected<void, Error> replaceFile(const std::filesystem::path& written, const std::filesystem::path& target) {
  const win::UniqueFileHandle file(::CreateFileW(win::extendedPath(written).c_str(), GENERIC_WRITE | DELETE | READ_CONTROL,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    return std::unexpected(systemError(renameText(written, target), code));
  }
  return replaceThrough(file.get(), written, target);
}

std::expected<void, Error> OutputFile::replace(const std::filesystem::path& target) {
  if (handle_ == -1) return std::unexpected(makeError("rename: file is not open"));
  return replaceThrough(reinterpret_cast<HANDLE>(handle_), path_, target);
}

}  // namespace quillon::platform
