#include "installer/service_start.hpp"

#include "installer/recovery.hpp"

// Winsock before <windows.h>, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// After them: it needs their types.
#include <iphlpapi.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>

#include "config/configuration.hpp"
#include "config/readers.hpp"
#include "config/text_encoding.hpp"
#include "platform/windows/win32.hpp"

namespace quillon::installer {

namespace win = platform::win;

namespace {

// Every copy's service name begins so; the folder's key follows in parentheses.
constexpr std::wstring_view kNamePrefix = L"QuillonAddInSrv (";
// What of the service's own words the installer's log gets at most, newest last.
constexpr std::size_t kShownLogLines = 20;
constexpr std::size_t kShownEvents = 10;
constexpr std::uint64_t kShownLogBytes = 16 * 1024;

// Ignores case but normalises nothing else: "C:/a" and "C:\a" count as different paths.
bool samePath(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The executable of a registered command line: the quoted path, or all of an unquoted one.
std::wstring executableOf(std::wstring_view commandLine) {
  if (commandLine.starts_with(L'"')) {
    // For "C:\a.exe" run, with the path in quotes, the closing quote is at 9, so 8 characters from
    // position 1 give C:\a.exe. Without a closing quote, all that follows the opening one is
    // taken.
    const std::size_t end = commandLine.find(L'"', 1);
    return std::wstring(commandLine.substr(1, end == std::wstring_view::npos ? std::wstring_view::npos : end - 1));
  }
  return std::wstring(commandLine);
}

// A snapshot from one enumeration: `state` is not refreshed, and `executable` is empty if the
// service's configuration could not be read.
struct Registered {
  std::wstring name;
  std::wstring displayName;
  std::wstring executable;
  DWORD state = 0;
};

std::wstring registeredExecutable(SC_HANDLE manager, const wchar_t* name) {
  const win::UniqueServiceHandle service(::OpenServiceW(manager, name, SERVICE_QUERY_CONFIG));
  if (!service) return {};
  DWORD needed = 0;
  ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  // The first call has no buffer and serves only to learn the size. The strings in the structure
  // point into this buffer, so the path is copied out before the buffer goes.
  std::vector<std::byte> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (needed == 0 || !::QueryServiceConfigW(service.get(), config, needed, &needed)) return {};
  return config->lpBinaryPathName != nullptr ? executableOf(config->lpBinaryPathName) : std::wstring();
}

// Every copy of the service the control manager knows, with the executable it starts.
std::vector<Registered> registeredCopies() {
  std::vector<Registered> copies;
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return copies;
  // Carries the position from one round to the next. If services are added between the size query
  // and the read, the read ends with ERROR_MORE_DATA; the entries that did fit are used and the
  // next round goes on after them.
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0;
    DWORD count = 0;
    ::EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, nullptr, 0,
                            &needed, &count, &resume, nullptr);
    if (needed == 0) return copies;
    std::vector<std::byte> buffer(needed);
    const BOOL all = ::EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                             reinterpret_cast<BYTE*>(buffer.data()), needed, &needed, &count, &resume,
                                             nullptr);
    if (!all && ::GetLastError() != ERROR_MORE_DATA) return copies;
    const std::span entries(reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data()), count);
    for (const auto& entry : entries) {
      // Filtering by name first avoids opening the configuration of every other service on the
      // machine.
      if (!std::wstring_view(entry.lpServiceName).starts_with(kNamePrefix)) continue;
      copies.push_back({entry.lpServiceName, entry.lpDisplayName, registeredExecutable(manager.get(), entry.lpServiceName),
                        entry.ServiceStatusProcess.dwCurrentState});
    }
    if (all) return copies;
  }
}

std::optional<Registered> copyFor(const std::wstring& executable) {
  for (auto& copy : registeredCopies()) {
    if (samePath(copy.executable, executable)) return std::move(copy);
  }
  return std::nullopt;
}

// Opens and closes its handles on each call. The control manager keeps a deleted service until its
// last handle is closed, so a handle held here could delay the unregistering that follows a failed
// start.
std::optional<SERVICE_STATUS_PROCESS> statusOf(const std::wstring& name) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  const win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  if (!service) return std::nullopt;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
    return std::nullopt;
  }
  return status;
}

// An invalid socket is INVALID_SOCKET, not null, and needs closesocket, hence traits of its own.
struct SocketTraits {
  using Type = SOCKET;
  static Type invalid() noexcept { return INVALID_SOCKET; }
  static void close(Type socket) noexcept { ::closesocket(socket); }
};
using UniqueSocket = win::Unique<SocketTraits>;

// A connection to 127.0.0.1:port within `limitMs`, or none.
UniqueSocket connectLoopback(std::uint16_t port, int limitMs) {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return {};
  UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket) return {};
  u_long nonBlocking = 1;
  ::ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      ::WSAGetLastError() != WSAEWOULDBLOCK) {
    return {};
  }
  // select, not WSAPoll: WSAPoll reports a failed connect only as of Windows 10 version 2004, so on Server
  // 2019 every probe of a free port would wait out its limit. A failed connect is in the exception set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket.get(), &writable);
  FD_SET(socket.get(), &failed);
  timeval wait{limitMs / 1000, limitMs % 1000 * 1000};
  if (::select(0, nullptr, &writable, &failed, &wait) != 1 || FD_ISSET(socket.get(), &failed)) return {};
  nonBlocking = 0;
  ::ioctlsocket(socket.get(), FIONBIO, &nonBlocking);
  return socket;
}

// What an HTTP server on the port answers to GET `path`, up to `atMost` bytes; empty when nothing answers
// within two seconds.
std::string answerTo(std::uint16_t port, std::string_view path, std::size_t atMost) {
  const UniqueSocket socket = connectLoopback(port, 1000);
  if (!socket) return {};
  const DWORD limitMs = 2000;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limitMs), sizeof limitMs);
  const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  if (::send(socket.get(), request.data(), static_cast<int>(request.size()), 0) != static_cast<int>(request.size())) {
    return {};
  }
  std::string answer;
  char buffer[512];
  while (answer.size() < atMost) {
    const int got = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer;
}

// Whether an HTTP server answers on the port: any status line will do, the service's 404 for "/" among them.
bool answersHttp(std::uint16_t port) { return answerTo(port, "/", 8).starts_with("HTTP/1."); }

// The process listening on the loopback port, as the system's table of listeners names it; 0 when the
// table names none.
DWORD listenerOf(std::uint16_t port) {
  DWORD size = 0;
  if (::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
      ERROR_INSUFFICIENT_BUFFER) {
    return 0;
  }
  std::vector<std::byte> buffer(size + 1024);
  size = static_cast<DWORD>(buffer.size());
  if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) {
    return 0;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  const std::span rows(table->table, table->dwNumEntries);
  for (const auto& row : rows) {
    const auto address = ::ntohl(row.dwLocalAddr);
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) == port && (address == INADDR_ANY || address == INADDR_LOOPBACK)) {
      return row.dwOwningPid;
    }
  }
  return 0;
}

// A missing file counts as 0 bytes, so a log first created by the start is later read from its
// beginning.
std::uint64_t fileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA attributes{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes)) return 0;
  return (static_cast<std::uint64_t>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
}

// The entries log.log gained since the start, the newest last. A log that started a new file meanwhile
// is read from its beginning.
std::vector<std::string> logLinesSince(const StartWitness& witness) {
  const std::filesystem::path path = std::filesystem::path(witness.folder) / L"log.log";
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  const std::uint64_t size = fileSize(path.native());
  // With 1000 bytes at the witness and 1500 now, reading starts at 1000; with only 300 now, the
  // file must be a new one and reading starts at 0.
  std::uint64_t from = size >= witness.logSize ? witness.logSize : 0;
  // Keeps the tail: 50000 new bytes from offset 0 start at 50000 - 16384 = 33616. The first line
  // shown may then be cut.
  if (size - from > kShownLogBytes) from = size - kShownLogBytes;
  file.seekg(static_cast<std::streamoff>(from));
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back("log.log: " + line);
    start = end + 1;
  }
  if (lines.size() > kShownLogLines) lines.erase(lines.begin(), lines.end() - kShownLogLines);
  return lines;
}

// An event's texts, one after the other, as the event viewer shows them without the message file.
std::string eventText(const EVENTLOGRECORD& record) {
  const auto* text = reinterpret_cast<const wchar_t*>(reinterpret_cast<const std::byte*>(&record) + record.StringOffset);
  std::string joined;
  for (WORD i = 0; i < record.NumStrings; ++i) {
    const std::wstring_view one(text);
    if (i > 0) joined += ' ';
    joined += win::narrow(one);
    text += one.size() + 1;
  }
  return joined;
}

// The texts the service put into the event log since the start, the newest last.
std::vector<std::string> eventsSince(const std::wstring& source, std::uint64_t since) {
  std::vector<std::string> texts;
  const win::UniqueEventLog log(::OpenEventLogW(nullptr, L"Application"));
  if (!log) return texts;
  std::vector<std::byte> buffer(64 * 1024);
  bool older = false;
  while (!older && texts.size() < kShownEvents) {
    DWORD got = 0;
    DWORD needed = 0;
    if (!::ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &got, &needed)) {
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size()) break;
      buffer.resize(needed);
      continue;
    }
    for (DWORD at = 0; at + sizeof(EVENTLOGRECORD) <= got && texts.size() < kShownEvents;) {
      const auto* record = reinterpret_cast<const EVENTLOGRECORD*>(buffer.data() + at);
      if (record->Length == 0) break;
      at += record->Length;
      if (record->TimeGenerated < since) {
        older = true;
        break;
      }
      const auto* name = reinterpret_cast<const wchar_t*>(record + 1);
      if (source != name) continue;
      texts.insert(texts.begin(), "event log: " + eventText(*record));
    }
  }
  return texts;
}

std::string endText(const SERVICE_STATUS_PROCESS& status) {
  if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    return "the service ended with status " + std::to_string(status.dwServiceSpecificExitCode);
  }
  if (status.dwWin32ExitCode == NO_ERROR) return "the service ended";
  std::string text = "the service ended: ";
  text.append(win::systemErrorText(status.dwWin32ExitCode));
  return text;
}

// The reason comes first, then log.log, then the event log, where the service's name serves as the
// source to look for.
std::vector<std::string> whyNot(std::string first, const StartWitness& witness, const std::wstring& name) {
  std::vector<std::string> lines{std::move(first)};
  for (auto& line : logLinesSince(witness)) lines.push_back(std::move(line));
  for (auto& line : eventsSince(name, witness.startedAt)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

// Keeps the final separator: C:\Q\x.exe gives C:\Q\. A bare file name gives an empty string.
std::wstring folderOf(const std::wstring& executable) {
  const std::size_t slash = executable.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : executable.substr(0, slash + 1);
}

ConfiguredPort configuredPort(const std::wstring& folder) {
  ConfiguredPort found;
  std::wstring path = folder;
  if (!path.empty() && !win::isSeparator(path.back())) path += L'\\';
  path += L"config.json";
  // Opened as the service opens it, sharing everything: a file that is there but cannot be read (another
  // program holds it without sharing, the account may not read it) says why in the system's words.
  const win::UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return found;
    found.present = true;
    found.why = "open config.json: " + win::systemErrorText(code);
    return found;
  }
  found.present = true;
  std::string bytes;
  for (;;) {
    char chunk[64 * 1024];
    DWORD got = 0;
    if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
      found.why = "read config.json: " + win::systemErrorText(::GetLastError());
      return found;
    }
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  // The JSON reader alone, as the service reads config.json: the DLL carries none of the other formats.
  const auto text = config::decodeConfigText(bytes, "config.json", false);
  if (!text) {
    found.why = text.error().text;
    return found;
  }
  const auto value = config::readJson(*text, "config.json");
  if (!value) {
    found.why = value.error().text;
    return found;
  }
  const auto settings = decodeConfiguration(*value);
  if (!settings) {
    found.why = settings.error().text();
    return found;
  }
  found.port = static_cast<std::uint16_t>(effectivePort(settings->PortExtension));
  return found;
}

// Must be called before the start; otherwise the service's first log lines fall before the
// recorded size and are left out of the report.
StartWitness witnessStart(const std::wstring& executable, const std::wstring& folder) {
  std::wstring log = folder;
  if (!log.empty() && !win::isSeparator(log.back())) log += L'\\';
  // The event log counts whole seconds; a second's margin keeps an entry of the start's own second.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // At 1000 seconds the witness holds 999. The test for 0 keeps the unsigned subtraction from
  // wrapping.
  return {executable, folder, fileSize(log + L"log.log"), now > 0 ? now - 1 : 0};
}

std::vector<std::string> otherCopiesOn(std::uint16_t port, const std::wstring& executable) {
  std::vector<std::string> named;
  for (const auto& copy : registeredCopies()) {
    // Copies that are starting or stopping count too, as they may hold the port.
    if (samePath(copy.executable, executable) || copy.state == SERVICE_STOPPED) continue;
    // Goes by the copy's config.json, not by who owns the socket. A copy without a readable port
    // compares unequal and is skipped.
    if (configuredPort(folderOf(copy.executable)).port != port) continue;
    named.push_back(win::narrow(copy.displayName) + " from " + win::narrow(copy.executable));
  }
  return named;
}

bool portTaken(std::uint16_t port) { return static_cast<bool>(connectLoopback(port, 1000)); }

FolderService folderService(const std::wstring& executable) {
  FolderService found;
  const auto copy = copyFor(executable);
  if (!copy) return found;
  found.name = copy->name;
  if (const auto status = statusOf(copy->name)) {
    found.state = status->dwCurrentState;
    found.processId = status->dwProcessId;
  }
  return found;
}

std::wstring setRecoveryActions(const std::wstring& name) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return L"recovery actions could not be set: " + win::widen(win::systemErrorText(::GetLastError()));
  // Restart actions need the right to start the service besides the right to change it; reading them back,
  // the right to query its configuration.
  const win::UniqueServiceHandle service(
      ::OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_CONFIG));
  if (!service) return L"recovery actions could not be set: " + win::widen(win::systemErrorText(::GetLastError()));
  return recoveryLine(setRecovery(service.get()));
}

bool markedForDeletion(const std::wstring& name) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  const win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG));
  if (!service) return false;
  // A change that changes nothing: the control manager refuses it only for a registration marked for deletion.
  return !::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr) &&
         ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

std::string removeRegistration(const std::wstring& name) {
  const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return win::systemErrorText(::GetLastError());
  const win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), DELETE));
  if (!service || !::DeleteService(service.get())) return win::systemErrorText(::GetLastError());
  const std::wstring source = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
  const LSTATUS removed = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, source.c_str());
  if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) return win::systemErrorText(static_cast<DWORD>(removed));
  return {};
}

bool listensThere(const FolderService& service, std::uint16_t port, const std::wstring& executable) {
  if (service.state != SERVICE_RUNNING) return false;
  if (const DWORD listener = listenerOf(port)) return listener == service.processId;
  if (!otherCopiesOn(port, executable).empty()) return false;
  // The service's answer to a path it has no route for; another program answers otherwise.
  const std::string answer = answerTo(port, "/quillon-upgrade-check", 1024);
  return answer.starts_with("HTTP/1.1 404 ") && answer.find("\r\n\r\n{\"message\":\"Not Found\"}") != std::string::npos;
}

std::vector<std::string> awaitService(const StartWitness& witness, std::optional<std::uint16_t> port,
                                      unsigned limitMs) {
  // Looked up once, by path; the polling below then needs only the name.
  const auto copy = copyFor(witness.executable);
  if (!copy) return {std::string("no service is registered for ").append(win::narrow(witness.executable))};
  const ULONGLONG deadline = ::GetTickCount64() + limitMs;
  for (;;) {
    const auto status = statusOf(copy->name);
    if (!status) return whyNot("the service can no longer be queried", witness, copy->name);
    // A stop ends the wait at once instead of using up the limit, so the start must have been
    // issued before this call.
    if (status->dwCurrentState == SERVICE_STOPPED) return whyNot(endText(*status), witness, copy->name);
    if (status->dwCurrentState == SERVICE_RUNNING && port && answersHttp(*port)) return {};
    // Tested after the checks, so even a limit of 0 gets one attempt. An HTTP probe already under
    // way can overrun the deadline by a few seconds.
    if (::GetTickCount64() >= deadline) break;
    ::Sleep(200);
  }
  // Without a port to ask, a service that has kept running is all there is to see.
  if (!port) return {};
  return whyNot("the service did not answer on port " + std::to_string(*port) + " within " +
                    std::to_string(limitMs / 1000) + " seconds",
                witness, copy->name);
}

}  // namespace quillon::installer
