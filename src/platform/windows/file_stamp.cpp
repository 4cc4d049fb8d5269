#include "platform/platform.hpp"

#include <algorithm>

#include "platform/windows/win32.hpp"

#include <winternl.h>

// Not declared by the SDK's user-mode headers; ntdll has exported it since Windows 2000. It reads a file's
// attributes by name, as GetFileAttributesExW does, but with the time of the last change as well.
extern "C" NTSTATUS NTAPI NtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes, PFILE_NETWORK_OPEN_INFORMATION information);

namespace quillon::platform {

namespace {

// FILETIME counts 100-nanosecond ticks from 1601; the system clock counts from 1970.
constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;

}  // namespace

std::optional<FileStamp> fileStamp(const std::filesystem::path& path) {
  // The native form of "\\?\C:\..." or "\\?\UNC\server\share\..." is "\??\..." with the same rest.
  std::wstring name = win::extendedPath(path);
  if (!name.starts_with(L"\\\\?\\")) return std::nullopt;
  name[1] = L'?';
  UNICODE_STRING nativeName{};
  nativeName.Buffer = name.data();
  nativeName.Length = static_cast<USHORT>(std::min<std::size_t>(name.size() * sizeof(wchar_t), 0xfffe));
  nativeName.MaximumLength = nativeName.Length;
  OBJECT_ATTRIBUTES attributes{};
  InitializeObjectAttributes(&attributes, &nativeName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  FILE_NETWORK_OPEN_INFORMATION information{};
  if (name.size() * sizeof(wchar_t) > 0xfffe || NtQueryFullAttributesFile(&attributes, &information) < 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(information.EndOfFile.QuadPart);
  stamp.written = information.LastWriteTime.QuadPart;
  stamp.changed = information.ChangeTime.QuadPart;
  // A file put in another's place has a creation time of its own.
  stamp.identity = static_cast<std::uint64_t>(information.CreationTime.QuadPart);
  const auto since = std::chrono::nanoseconds((std::max(stamp.written, stamp.changed) - kTicksFrom1601To1970) * 100);
  stamp.latest = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  return stamp;
}

}  // namespace quillon::platform
