#include "platform/platform.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/windows/win32.hpp"

#include <tlhelp32.h>

namespace quillon::platform {

namespace {

using namespace std::chrono_literals;

constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr wchar_t kEventCreateFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr auto kPollInterval = 50ms;

std::unexpected<Error> lastError(DWORD code) { return std::unexpected(makeError(win::systemErrorText(code))); }

// Only the rights the action needs: a help-desk account allowed to start and stop this one service holds
// no more than SC_MANAGER_CONNECT on the control manager, and would be refused anything wider.
std::expected<win::UniqueServiceHandle, Error> openManager(DWORD access = SC_MANAGER_CONNECT) {
  win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  const DWORD code = ::GetLastError();
  if (!manager) return lastError(code);
  return manager;
}

// The event-log source lets the service's entries show under its own name in the Event Viewer; EventCreate.exe
// carries a message table that prints any text, so no message file of our own is needed.
struct SourceResult {
  bool existed = false;
};

std::expected<SourceResult, Error> setupEventLogSource(const std::wstring& name) {
  const std::wstring keyPath = std::wstring(kEventLogKey) + name;
  HKEY raw = nullptr;
  DWORD disposition = 0;
  const LSTATUS created = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                            KEY_SET_VALUE, nullptr, &raw, &disposition);
  if (created != ERROR_SUCCESS) return lastError(static_cast<DWORD>(created));
  win::UniqueRegistryKey key(raw);
  if (disposition == REG_OPENED_EXISTING_KEY) return SourceResult{.existed = true};

  const DWORD customSource = 1;
  const DWORD typesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  LSTATUS status = ::RegSetValueExW(key.get(), L"CustomSource", 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&customSource), sizeof customSource);
  if (status == ERROR_SUCCESS) {
    status = ::RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                              reinterpret_cast<const BYTE*>(kEventCreateFile), sizeof kEventCreateFile);
  }
  if (status == ERROR_SUCCESS) {
    status = ::RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&typesSupported), sizeof typesSupported);
  }
  if (status != ERROR_SUCCESS) {
    // Leave no half-filled source behind: the install is undone as a whole.
    key.reset();
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
    return lastError(static_cast<DWORD>(status));
  }
  return SourceResult{};
}

std::expected<void, Error> removeEventLogSource(const std::wstring& name) {
  const std::wstring keyPath = std::wstring(kEventLogKey) + name;
  const LSTATUS status = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
  if (status != ERROR_SUCCESS) return lastError(static_cast<DWORD>(status));
  return {};
}

std::expected<void, Error> setDescription(SC_HANDLE service, const std::wstring& description) {
  std::wstring text = description;
  SERVICE_DESCRIPTIONW info{text.data()};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return lastError(::GetLastError());
  return {};
}

}  // namespace

std::expected<void, Error> installService(const ServiceIdentity& service) {
  auto exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return std::unexpected(manager.error());

  const std::wstring name = win::widen(service.name);
  if (win::UniqueServiceHandle existing(::OpenServiceW(manager->get(), name.c_str(), SERVICE_QUERY_STATUS));
      existing) {
    return std::unexpected(makeError("service " + service.name + " already exists"));
  }

  // Quoted: an unquoted path with blanks lets a program at "C:\Program.exe" run as LocalSystem instead.
  const std::wstring commandLine = L"\"" + win::widen(*exe) + L"\"";
  const std::wstring displayName = win::widen(service.displayName);
  win::UniqueServiceHandle created(::CreateServiceW(
      manager->get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr,
      nullptr /* LocalSystem */, nullptr));
  if (!created) return lastError(::GetLastError());

  if (auto described = setDescription(created.get(), win::widen(service.description)); !described) {
    ::DeleteService(created.get());
    return std::unexpected(described.error());
  }

  auto source = setupEventLogSource(name);
  if (!source) {
    ::DeleteService(created.get());
    return std::unexpected(makeError("SetupEventLogSource() failed: " + source.error().text));
  }
  return {};
}

namespace {

// The process the service runs in, for its end to be awaited; none when it runs in none.
win::UniqueHandle serviceProcess(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size) ||
      status.dwProcessId == 0) {
    return {};
  }
  return win::UniqueHandle(::OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
}

// Until the service reports stopped and its process has ended, within `limit`. The control manager's
// WaitToKillServiceTimeout is not the measure: it is about the system's shutdown, Windows ships 5 s, and the
// service's own stop takes 7; a caller that went on before the process ended would find its files held and
// its next start refused.
std::expected<void, Error> awaitStopped(const ServiceIdentity& service, SC_HANDLE handle, HANDLE process,
                                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  for (;;) {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(handle, &status)) return lastError(::GetLastError());
    if (status.dwCurrentState == SERVICE_STOPPED) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(makeError("service " + service.name + " did not stop within " + seconds + " seconds"));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  if (process == nullptr) return {};
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                             std::chrono::milliseconds(0));
  if (::WaitForSingleObject(process, static_cast<DWORD>(left.count())) != WAIT_OBJECT_0) {
    return std::unexpected(makeError("the process of service " + service.name + " did not end within " + seconds + " seconds"));
  }
  return {};
}

}  // namespace

std::expected<void, Error> uninstallService(const ServiceIdentity& service) {
  auto manager = openManager();
  if (!manager) return std::unexpected(manager.error());
  const std::wstring name = win::widen(service.name);
  win::UniqueServiceHandle handle(::OpenServiceW(manager->get(), name.c_str(), DELETE));
  if (!handle) return std::unexpected(makeError("service " + service.name + " is not installed"));
  if (!::DeleteService(handle.get())) return lastError(::GetLastError());

  if (auto removed = removeEventLogSource(name); !removed) {
    return std::unexpected(makeError("RemoveEventLogSource() failed: " + removed.error().text));
  }
  return {};
}

std::expected<void, Error> startService(const ServiceIdentity& service) {
  auto manager = openManager();
  if (!manager) return std::unexpected(manager.error());
  win::UniqueServiceHandle handle(::OpenServiceW(manager->get(), win::widen(service.name).c_str(), SERVICE_START));
  if (!handle) return lastError(::GetLastError());
  if (!::StartServiceW(handle.get(), 0, nullptr)) return lastError(::GetLastError());
  return {};
}

std::expected<void, Error> stopService(const ServiceIdentity& service, std::chrono::milliseconds limit) {
  auto manager = openManager();
  if (!manager) return std::unexpected(manager.error());
  win::UniqueServiceHandle handle(
      ::OpenServiceW(manager->get(), win::widen(service.name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!handle) return lastError(::GetLastError());
  // The process is held before the stop is asked for, so that its end can be awaited after the control
  // manager has let go of it.
  const win::UniqueHandle process = serviceProcess(handle.get());
  SERVICE_STATUS status{};
  if (!::ControlService(handle.get(), SERVICE_CONTROL_STOP, &status)) {
    const DWORD code = ::GetLastError();
    // A stop already under way (asked for by a program that was ended before it saw the end) takes no
    // second control: its end is awaited as this stop's own.
    if (code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || !::QueryServiceStatus(handle.get(), &status) ||
        status.dwCurrentState != SERVICE_STOP_PENDING) {
      return lastError(code);
    }
  }
  return awaitStopped(service, handle.get(), process.get(), limit);
}

std::expected<bool, Error> serviceIsActive(const ServiceIdentity& service) {
  auto manager = openManager();
  if (!manager) return std::unexpected(manager.error());
  win::UniqueServiceHandle handle(
      ::OpenServiceW(manager->get(), win::widen(service.name).c_str(), SERVICE_QUERY_STATUS));
  if (!handle) return lastError(::GetLastError());
  SERVICE_STATUS status{};
  if (!::QueryServiceStatus(handle.get(), &status)) return lastError(::GetLastError());
  return status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING;
}

std::expected<void, Error> waitForServiceStopped(const ServiceIdentity& service, std::chrono::milliseconds limit) {
  auto manager = openManager();
  if (!manager) return std::unexpected(manager.error());
  win::UniqueServiceHandle handle(
      ::OpenServiceW(manager->get(), win::widen(service.name).c_str(), SERVICE_QUERY_STATUS));
  if (!handle) return lastError(::GetLastError());
  const win::UniqueHandle process = serviceProcess(handle.get());
  return awaitStopped(service, handle.get(), process.get(), limit);
}

namespace {

// The dispatcher calls serviceMain without context; one process hosts one service, so its state is global.
struct HostedService {
  std::wstring name;
  const ServiceHooks* hooks = nullptr;
  SERVICE_STATUS_HANDLE statusHandle = nullptr;
  win::UniqueHandle stopRequested;
};
HostedService gHosted;
// Opened before the dispatcher starts any thread of ours and never closed: threads may report until the
// process ends, and its end closes the handle.
HANDLE gEventSource = nullptr;
// Set once a thread has begun to end the process; the dispatcher's return must not end it first, with 0.
std::atomic<bool> gEnding{false};

void reportState(DWORD state, DWORD accepted, DWORD waitHintMs) {
  static DWORD checkPoint = 0;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = accepted;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkPoint;
  status.dwWaitHint = waitHintMs;
  ::SetServiceStatus(gHosted.statusHandle, &status);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ::SetEvent(gHosted.stopRequested.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  gHosted.statusHandle = ::RegisterServiceCtrlHandlerExW(gHosted.name.c_str(), onServiceControl, nullptr);
  if (gHosted.statusHandle == nullptr) return;
  reportState(SERVICE_START_PENDING, 0, 3000);
  gHosted.hooks->start();
  reportState(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
  ::WaitForSingleObject(gHosted.stopRequested.get(), INFINITE);
  // The stop takes a fixed 7 seconds; the hint keeps the control manager from giving up on us meanwhile.
  reportState(SERVICE_STOP_PENDING, 0, 10000);
  gHosted.hooks->stop();
  reportState(SERVICE_STOPPED, 0, 0);
}

struct SnapshotHandleTraits {  // CreateToolhelp32Snapshot fails with INVALID_HANDLE_VALUE
  using Type = HANDLE;
  static Type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(Type handle) noexcept { ::CloseHandle(handle); }
};

// The control manager starts a service as a child of services.exe. Asking first matters: a dispatcher
// started by any other process fails, but under wine only after ten seconds, which would delay every
// console run and its failures by as much.
bool startedByControlManager() {
  win::Unique<SnapshotHandleTraits> snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return true;  // cannot tell: let the dispatcher decide
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) return ::lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
  }
  return false;  // no parent, or it has ended already: the control manager never does
}

}  // namespace

void endProcess(int status) {
  gEnding = true;
  std::fflush(nullptr);
  if (gHosted.statusHandle != nullptr) {
    SERVICE_STATUS stopped{};
    stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    stopped.dwCurrentState = SERVICE_STOPPED;
    stopped.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    stopped.dwServiceSpecificExitCode = static_cast<DWORD>(status);
    ::SetServiceStatus(gHosted.statusHandle, &stopped);
  }
  std::_Exit(status);
}

void reportEvent(EventType type, std::uint16_t id, std::string_view text) {
  if (gEventSource == nullptr) return;
  const std::wstring wide = win::widen(text);
  LPCWSTR strings[] = {wide.c_str()};
  const WORD kind = type == EventType::Error     ? EVENTLOG_ERROR_TYPE
                    : type == EventType::Warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
  ::ReportEventW(gEventSource, kind, 0, id, nullptr, 1, 0, strings, nullptr);
}

std::expected<HostedRun, Error> runUnderControlManager(const ServiceIdentity& service, const ServiceHooks& hooks) {
  if (!startedByControlManager()) return HostedRun::NotUnderControlManager;
  gHosted.name = win::widen(service.name);
  // Without a source the service runs all the same, only without events.
  gEventSource = ::RegisterEventSourceW(nullptr, gHosted.name.c_str());
  gHosted.hooks = &hooks;
  gHosted.stopRequested = win::UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!gHosted.stopRequested) return lastError(::GetLastError());

  SERVICE_TABLE_ENTRYW table[] = {{gHosted.name.data(), serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return HostedRun::NotUnderControlManager;
    return lastError(code);
  }
  // Reporting the service stopped on the way out lets the dispatcher return here: the thread that is ending
  // the process decides its status.
  if (gEnding) ::Sleep(INFINITE);
  return HostedRun::Finished;
}

}  // namespace quillon::platform
