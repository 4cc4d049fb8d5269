// Everything the service needs from the operating system, behind one seam. posix/ and windows/ implement it
// in files of the same names; texts cross the seam as UTF-8.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quillon::platform {

// Settles how the process meets the system's signals before anything else runs: on POSIX a write beyond a
// file-size limit or to a closed pipe fails with an error instead of ending the whole service.
void prepareProcess();

// The folder of the running executable, lexically cleaned and without a trailing separator, links not
// resolved. Looked up once; every call returns the same text, the empty text if the OS could not tell.
[[nodiscard]] const std::string& executableFolder();

// The running executable's full path. On Windows as the file system names it (each component's stored name
// and case, long names, the drive letter upper case), however the path was typed to start the process.
[[nodiscard]] std::expected<std::string, Error> executablePath();

// A path from UTF-8 text; on Windows this keeps umlauts that a narrow-string constructor would mangle.
[[nodiscard]] std::filesystem::path pathFromUtf8(std::string_view utf8);
[[nodiscard]] std::string pathToUtf8(const std::filesystem::path& path);

// What tells one content of a file from the next without reading it: its size, the times of its last write
// and its last change (which a write or a rename sets, and nobody can set back), and which file it is (on
// POSIX its device and inode, on Windows its creation time). One look at the file's attributes, without
// opening it.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t written = 0;  // in the system's own units
  std::int64_t changed = 0;
  std::uint64_t device = 0;
  std::uint64_t identity = 0;
  std::chrono::system_clock::time_point latest;  // the later of the two times
  bool operator==(const FileStamp&) const = default;
};
[[nodiscard]] std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// The folder a configured text names, as the system resolves it, in the form the file functions take. A
// relative text is taken from `base` (the executable's folder), never from the working directory. On
// Windows every form an administrator may write is understood: C:\Daten, C:/Daten, \\server\share\Daten,
// //server/share/Daten, \\?\C:\Daten, \\?\UNC\server\share\Daten, and a rooted \Daten on the drive or
// share of `base`. Errors, with a text saying why: an empty text, a drive-relative C:Daten (relative to
// whatever that drive's current folder is), a device path (\\.\...), a server without a share.
[[nodiscard]] std::expected<std::filesystem::path, Error> resolveFolder(std::string_view configured,
                                                                        std::string_view base);

// The file `name` (a plain file name, see isPlainFileName) directly in `folder` as resolveFolder gives it.
[[nodiscard]] std::filesystem::path fileInFolder(const std::filesystem::path& folder, std::string_view name);

// The drive a folder from resolveFolder lies on, as this process sees it. A drive a user mapped to a share
// is that user's: the service, under its own account, sees it missing. Linux has no drive letters (Local).
enum class DriveKind { Local, Network, Missing };
[[nodiscard]] DriveKind driveOf(const std::filesystem::path& folder);
// That drive as Windows writes it, "Q:" of "Q:\Ablage"; empty where there are no drives.
[[nodiscard]] std::string driveName(const std::filesystem::path& folder);

// What a path from resolveFolder names now, looked at as the file functions will use it (on Windows in the
// \\?\ form, so beyond MAX_PATH too). Missing only where the system says there is no such file or folder;
// NoAccess where it is there but the service may not look at it or list it; Unreachable where its drive,
// server or share does not answer, or it cannot be looked at for another reason. `reason` is the system's
// own text for the last two (without a closing period), empty otherwise.
enum class FolderState { Folder, NotAFolder, Missing, NoAccess, Unreachable };
struct FolderLook {
  FolderState state;
  std::string reason;
};
[[nodiscard]] FolderLook lookAtFolder(const std::filesystem::path& folder);
// What a failure to look at a folder means, by the system's error code (errno, or GetLastError): Missing,
// NoAccess or Unreachable. The table behind lookAtFolder, for the codes a test machine never produces.
[[nodiscard]] FolderState folderFailure(int systemCode);

// The memory this process holds resident now, in bytes: VmRSS on Linux, the working set on Windows. What
// the memory budget of the HTTP front is measured in (the tests sample it: a process's own high-water
// mark only ever rises, and would count what an earlier test in the same process held).
[[nodiscard]] std::uint64_t residentBytes();

// 64 bits from the system's random source (getrandom, BCryptGenRandom): what nobody on the machine can guess.
[[nodiscard]] std::uint64_t systemRandom();

using Md5Digest = std::array<std::uint8_t, 16>;
[[nodiscard]] std::expected<Md5Digest, Error> md5(std::string_view bytes);

enum class StandardStream { Output, Error };
// Writes UTF-8 text to standard output or standard error at once, in one piece. On Windows a console gets it
// as UTF-16, which shows umlauts whatever the console's code page; a file or a pipe gets the UTF-8 bytes.
void writeStandard(StandardStream stream, std::string_view utf8);

// Broken-down local time, as the machine's time zone sees it.
[[nodiscard]] std::tm localTime(std::chrono::system_clock::time_point when);

// A file we write: either appended to (the log) or created new (a file that is renamed into place when
// complete). Each write() is a single system call, so one write is one log entry even with several
// processes on the same file. The destructor closes without checking; close() reports what it finds.
class OutputFile {
 public:
  // Opens for appending, creating the file when missing (mode 0755 on POSIX).
  [[nodiscard]] static std::expected<OutputFile, Error> append(const std::filesystem::path& path);
  // Creates a file that must not exist yet, with the POSIX permission bits `mode` (less the umask). While
  // it is open, removeLeftoverTemporaries leaves it alone.
  [[nodiscard]] static std::expected<OutputFile, Error> createNew(const std::filesystem::path& path, unsigned mode);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  [[nodiscard]] std::expected<void, Error> write(std::string_view bytes);
  // Waits until the written bytes are on the disk, so a rename afterwards never exposes a hollow file.
  [[nodiscard]] std::expected<void, Error> flushToDisk();
  // Renames the file, written and flushed, over `target` as replaceFile does, and returns once the new name
  // is on the disk. The file stays open for close(). Only for a file made with createNew.
  [[nodiscard]] std::expected<void, Error> replace(const std::filesystem::path& target);
  [[nodiscard]] std::expected<void, Error> close();

 private:
  OutputFile(std::intptr_t handle, std::filesystem::path path) noexcept : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::filesystem::path path_;
  // Where the system has been asked to start writing to the disk, so flushToDisk() finds little left.
  std::uint64_t written_ = 0;
  std::uint64_t writebackFrom_ = 0;
};

// Removes a file if it is there; nothing is reported. On Windows this works beyond MAX_PATH too.
void removeFile(const std::filesystem::path& path);

// Whether an existing `destination` is really another file that its name only stands for: on Windows a
// short 8.3 alias such as QUARTA~1.XLS of Quartalsbericht.xlsx. Never on POSIX.
[[nodiscard]] bool namesAnotherFile(const std::filesystem::path& destination);

// Renames `written` over `target` in one step: a reader sees the old file or the new one, never a mix, and
// returns once the new name is on the disk (on Linux the folder flushed after the rename; renames into one
// folder at the same time share that flush). On Windows the new file first takes the old one's permissions
// and attributes, and a destination held open by another process is tried again for about two seconds; a
// read-only file or a folder is refused at once.
[[nodiscard]] std::expected<void, Error> replaceFile(const std::filesystem::path& written,
                                                     const std::filesystem::path& target);

// A name beside `target` for the file that will replace it, which no other program can foresee:
// "<target name>.<16 hex digits of systemRandom()>.tmp", with only the first 200 units of a longer name.
[[nodiscard]] std::filesystem::path temporarySibling(const std::filesystem::path& target);

// Removes what earlier processes left of their temporary siblings in `folder` (names of exactly the
// temporarySibling pattern, plain files only), when no process has such a file open: a file a running
// upload writes stays. Returns how many were removed; a folder that cannot be read removes nothing. A file
// for which `ownUpload` says true stays too: this process may be about to create it, and a POSIX file is
// only guarded once its writer holds its lock, just after it was created.
std::size_t removeLeftoverTemporaries(const std::filesystem::path& folder,
                                      const std::function<bool(const std::filesystem::path&)>& ownUpload = {});
// `text` (a system's reason that names a path) with every temporarySibling suffix ".<16 hex digits>.tmp"
// taken out, so that it names the file the temporary one was for: failures of one name read alike.
[[nodiscard]] std::string withoutTemporarySuffixes(std::string_view text);

// Whether a file name has the temporarySibling pattern "<anything>.<16 hex digits>.tmp".
[[nodiscard]] bool isTemporarySiblingName(std::string_view name);

// Writes `bytes` to a temporary sibling and renames it over `target`; on failure the target is unchanged
// and the temporary file removed.
[[nodiscard]] std::expected<void, Error> writeFileReplacing(const std::filesystem::path& target,
                                                            std::string_view bytes, unsigned mode);

// Blocks Ctrl+C (Windows console) or SIGINT/SIGTERM (POSIX) from construction on, so a thread started
// afterwards cannot take the interrupt and end the process before wait() sees it.
class InterruptCatcher {
 public:
  InterruptCatcher();
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
  ~InterruptCatcher();
  // Returns once an interrupt has arrived.
  void wait();
};

// Switches TCP keep-alive probes on for a connected socket (its native handle), one probe per `period`.
// Failures are ignored: the connection works without probes.
void enableKeepAlive(std::uintptr_t socket, std::chrono::seconds period);

// Waits until a connected socket (its native handle) has input, or its peer has closed, for at most
// `timeout`; false when the time ran out or the socket failed.
bool waitForInput(std::uintptr_t socket, std::chrono::milliseconds timeout);

// Waits until at least one of `sockets` (native handles) has input, or its peer has closed or the socket
// failed, for at most `timeout` (negative: for as long as it takes). `ready` gets one entry per socket, 1 for
// each that is ready. False when the time ran out or the wait itself failed.
bool waitForAnyInput(std::span<const std::uintptr_t> sockets, std::chrono::milliseconds timeout,
                     std::vector<std::uint8_t>& ready);

// Sends what a connected socket (its native handle) takes at once, without waiting and without SIGPIPE:
// the bytes sent; 0 when it takes none now or the connection is broken, which the caller's own write then
// meets. On Windows nothing is sent here (a socket there is non-blocking only as a whole, and a blocking
// send would stall a loop): the caller's own write sends it all.
[[nodiscard]] std::size_t sendAtOnce(std::uintptr_t socket, std::span<const char> bytes);

// Shuts both directions of a connected socket (its native handle) down, from any thread: a read or write
// blocked on it in another thread returns with an error.
void shutdownSocket(std::uintptr_t socket);

// The local user account that owns the other end of a loopback connection (our socket's native handle), as
// a key that is the same for every connection of that account: on POSIX the uid the kernel records for the
// peer's socket, on Windows the user of the process that owns it. Nothing when the system does not say
// (the peer is already gone, or the lookup is not allowed).
[[nodiscard]] std::optional<std::string> loopbackPeerUser(std::uintptr_t socket);
// The same for several sockets at once, in their order: on Windows one read of the system's connection table
// for all of them.
[[nodiscard]] std::vector<std::optional<std::string>> loopbackPeerUsers(std::span<const std::uintptr_t> sockets);
// Starts, in the background, what the first lookup would otherwise wait for: on Windows, whether the
// system's connection table names owners at all (wine's does not, and takes seconds to say so on a busy
// machine). Until that is settled, a lookup knows no owner. Nothing to do on POSIX.
void prepareOwnerLookup();

// What a failed accept means for the listener, by the system's error code (errno, or WSAGetLastError):
// the one connection it was about went wrong (it was reset or aborted before it was taken, or a network
// error was pending on it, which Linux's accept reports in its place) and the next accept is tried at once;
// the system is short of descriptors, buffers or memory, and the next accept waits a little; or the
// listener itself cannot accept any more, which ends the service.
enum class AcceptFailure { OneConnection, Resources, Listener };
[[nodiscard]] AcceptFailure acceptFailure(int systemCode);

// Settles, before bind, how a listening socket (its native handle) shares its address and port: never with
// another listener, and a restart binds again while the old process's connections linger. On POSIX that is
// SO_REUSEADDR; on Windows neither option, as its loopback address takes no second bind anyway, while
// SO_EXCLUSIVEADDRUSE would keep out the restart and SO_REUSEADDR would let another program share the
// port. False when the options could not be set.
[[nodiscard]] bool prepareListeningSocket(std::uintptr_t socket);

// Whether the HTTP front serves its connections on event loops (epoll on Linux) rather than a thread per
// connection being served. Windows keeps the threads: there each wait of a loop is a round trip to the
// system as well, and the loops have not been measured against them there.
[[nodiscard]] bool serveOnEventLoops();

struct HttpGetAnswer {
  int status = 0;
  std::string body;
};

// GET `url` with the given "Name: value" headers (an empty value is sent empty), not following redirects.
// One limit covers connecting, sending, the header and the whole body; a body over `maxBody` bytes, a cut
// body and a time-out are errors, as are an unreachable server and a rejected certificate. TLS is checked
// against the system's trust store. Error texts are the cause alone, in English.
[[nodiscard]] std::expected<HttpGetAnswer, Error> httpGet(const std::string& url,
                                                          const std::vector<std::pair<std::string, std::string>>& headers,
                                                          std::chrono::milliseconds limit, std::size_t maxBody);

// Whether `name` may be the name of a file stored directly in a folder: not empty, not "." or "..", no
// control characters or separators, no longer than the system allows (255 bytes; on Windows 255 UTF-16
// units), and on Windows none of < > : " | ? *, no trailing dot or blank and no
// device name (CON, NUL, COM1, ... with or without an extension).
[[nodiscard]] bool isPlainFileName(std::string_view name);

struct ServiceIdentity {
  std::string name;
  std::string displayName;
  std::string description;
};

// What the service host calls; both run on threads of the host.
struct ServiceHooks {
  std::function<void()> start;
  std::function<void()> stop;
};

// Registers the running executable as an automatically started LocalSystem service of its own process, and
// an event-log source of the service's name.
[[nodiscard]] std::expected<void, Error> installService(const ServiceIdentity& service);
// Deletes the registration and the event-log source.
[[nodiscard]] std::expected<void, Error> uninstallService(const ServiceIdentity& service);
// Asks the control manager to start the service; does not wait for it.
[[nodiscard]] std::expected<void, Error> startService(const ServiceIdentity& service);
// Sends the stop request, then waits until the service reports stopped and its process has ended; an error
// when that takes longer than `limit`.
[[nodiscard]] std::expected<void, Error> stopService(const ServiceIdentity& service, std::chrono::milliseconds limit);
// Whether the service runs or is starting: false when it is stopped or on its way there.
[[nodiscard]] std::expected<bool, Error> serviceIsActive(const ServiceIdentity& service);
// Waits until the service reports stopped and its process has ended; an error when that takes longer than
// `limit`.
[[nodiscard]] std::expected<void, Error> waitForServiceStopped(const ServiceIdentity& service,
                                                               std::chrono::milliseconds limit);

// Ends the whole process with `status` at once, whatever its other threads do, without static destructors
// they could still be using. Under the control manager the service is first reported stopped, with
// `status` as its service-specific exit code, so that the control manager does not wait on a dead service.
[[noreturn]] void endProcess(int status);

enum class EventType { Error, Warning, Information };
// Writes one entry, `text` as its only insertion string, to the Windows event log under the service's own
// source, but only while the process runs as a service under the control manager: a console run has a
// console for that. `id` must be one the source's message file (EventCreate.exe) knows: 1 to 1000. Nothing
// is reported when writing fails, and nothing is written on POSIX.
void reportEvent(EventType type, std::uint16_t id, std::string_view text);

enum class HostedRun { Finished, NotUnderControlManager };
// Runs the service under the control manager until it is stopped. NotUnderControlManager says that the
// process was not started by one, so the caller runs it interactively instead.
[[nodiscard]] std::expected<HostedRun, Error> runUnderControlManager(const ServiceIdentity& service,
                                                                     const ServiceHooks& hooks);

}  // namespace quillon::platform
