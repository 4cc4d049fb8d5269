// The Windows Installer package's custom actions, in a DLL of their own. The package registers, starts,
// stops and removes the service only through the executable's own actions, as an administrator would type
// them; this DLL runs them and tells the installer what they printed. An action that works prints nothing
// and ends with status 0; anything else fails the installation, which then rolls back, with the
// executable's words in the installer's log (msiexec /l*v).
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tlhelp32.h>

#include "installer/action_process.hpp"
#include "installer/service_start.hpp"
#include "platform/windows/win32.hpp"

namespace {

using quillon::installer::ActionOutcome;
using quillon::installer::runAction;
namespace win = quillon::platform::win;

// How long an installation waits for its service to run and answer.
constexpr unsigned kStartLimitMs = 30'000;

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (::MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return value;
}

// One line in the installer's log. The text goes in as a field of its own: in the format field the
// installer would take "[...]", which the executable's messages hold, for references.
void logLine(MSIHANDLE install, const std::wstring& text) {
  PMSIHANDLE record = ::MsiCreateRecord(1);
  ::MsiRecordSetStringW(record, 0, L"[1]");
  ::MsiRecordSetStringW(record, 1, text.c_str());
  ::MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

// The fields of a deferred action's CustomActionData, which the package writes as "a|b|c".
std::vector<std::wstring> fields(const std::wstring& data) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = data.find(L'|', start);
    parts.push_back(data.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
    if (bar == std::wstring::npos) return parts;
    start = bar + 1;
  }
}

// One action of the executable, its output line by line in the installer's log.
class Action {
 public:
  Action(MSIHANDLE install, std::wstring executable, std::wstring action)
      : install_(install), executable_(std::move(executable)), action_(std::move(action)),
        shown_(L"quillon-addin-srv.exe " + action_) {}

  ActionOutcome run() const {
    say(L"running " + shown_ + L" (" + executable_ + L")");
    ActionOutcome outcome = runAction(executable_, action_);
    if (!outcome.ran) {
      say(shown_ + L" could not be started: " + win::widen(win::systemErrorText(outcome.status)));
      return outcome;
    }
    std::size_t start = 0;
    while (start < outcome.output.size()) {
      std::size_t end = outcome.output.find('\n', start);
      if (end == std::string::npos) end = outcome.output.size();
      std::string line = outcome.output.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) say(shown_ + L": " + win::widen(line));
      start = end + 1;
    }
    if (outcome.worked()) say(shown_ + L" done");
    return outcome;
  }
  void say(const std::wstring& text) const { logLine(install_, L"Quillon: " + text); }
  [[nodiscard]] const std::wstring& shown() const { return shown_; }

 private:
  MSIHANDLE install_;
  std::wstring executable_;
  std::wstring action_;
  std::wstring shown_;
};

UINT failed(const Action& action) {
  action.say(action.shown() + L" failed");
  return ERROR_INSTALL_FAILURE;
}

// The executable's own words for a service that exists, and for one that does not.
bool saysExists(const ActionOutcome& outcome) { return outcome.output.find(" already exists") != std::string::npos; }
bool saysAbsent(const ActionOutcome& outcome) { return outcome.output.find(" is not installed") != std::string::npos; }

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring withSeparator(std::wstring folder) {
  if (!folder.empty() && !win::isSeparator(folder.back())) folder += L'\\';
  return folder;
}

// Where an installation that replaces an earlier one says so to the earlier one's removal, which it runs
// before its own files arrive: the removal then leaves the service registered. The installer says so itself
// (UPGRADINGPRODUCTCODE), but not every installer does (wine's runs the removal as a plain one). The mark
// names the installation's guard process (see QuillonGuardW), which lives as long as the installation: once
// that process is gone, the mark means nothing, and a later removal removes the service.
constexpr wchar_t kProductKey[] = L"Software\\DRAV\\Quillon Add-In Helper Service";
constexpr wchar_t kUpgradeValue[] = L"UpgradeUnderWay";

// A process as it is known for as long as it runs: its id, which Windows gives again later, and its start.
struct ProcessMark {
  DWORD id = 0;
  FILETIME created{};
};

std::optional<ProcessMark> markOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return ProcessMark{::GetProcessId(process), created};
}

bool stillRuns(const ProcessMark& mark) {
  const win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, mark.id));
  if (!process) return false;
  DWORD code = 0;
  const auto now = markOf(process.get());
  return now && ::GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE &&
         ::CompareFileTime(&now->created, &mark.created) == 0;
}

void markUpgrade(const ProcessMark* guard) {
  HKEY key = nullptr;
  // The key is made only to set the mark: taking it away never leaves an empty key behind.
  const LSTATUS opened =
      guard != nullptr ? ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                                           nullptr, &key, nullptr)
                       : ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (opened != ERROR_SUCCESS) return;
  if (guard != nullptr) {
    ::RegSetValueExW(key, kUpgradeValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(guard), sizeof *guard);
  } else {
    ::RegDeleteValueW(key, kUpgradeValue);
  }
  ::RegCloseKey(key);
}

// A mark of another form (earlier packages wrote a time) is no mark.
bool upgradeUnderWay() {
  ProcessMark guard;
  DWORD size = sizeof guard;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kProductKey, kUpgradeValue, RRF_RT_REG_BINARY | RRF_SUBKEY_WOW6464KEY, nullptr,
                     &guard, &size) != ERROR_SUCCESS ||
      size != sizeof guard) {
    return false;
  }
  return stillRuns(guard);
}

// The files the package puts into the folder; an earlier version's are kept while an upgrade replaces them.
constexpr const wchar_t* kPackageFiles[] = {L"quillon-addin-srv.exe", L"README.txt", L"config.example.json"};

// What the look before the installation found, handed to the deferred actions as their fourth field:
// words separated by blanks, the folder of the earlier version's files last, as all the rest.
struct Facts {
  bool hadService = false;    // the folder's service was registered before: an upgrade, repair or takeover
  bool copiesConfig = false;  // config.json is this installation's copy of CONFIGFILE
  std::wstring previous;      // the folder where the earlier version's files are kept, if any

  static Facts of(const std::wstring& words) {
    constexpr std::wstring_view kPrevious = L"previous=";
    Facts facts;
    std::size_t start = 0;
    while (start < words.size()) {
      if (std::wstring_view(words).substr(start).starts_with(kPrevious)) {
        facts.previous = words.substr(start + kPrevious.size());
        break;
      }
      std::size_t end = words.find(L' ', start);
      if (end == std::wstring::npos) end = words.size();
      const std::wstring_view word = std::wstring_view(words).substr(start, end - start);
      if (word == L"service") facts.hadService = true;
      if (word == L"config-copied") facts.copiesConfig = true;
      start = end + 1;
    }
    return facts;
  }
};

// Where the earlier version's files are kept while an upgrade replaces them: a folder in the installation
// folder, where every later run of the package finds what a run that was killed or failed left there.
std::wstring keptFolder(const std::wstring& folder) { return withSeparator(folder) + L"Quillon earlier version\\"; }

void removeKept(const std::wstring& kept) {
  if (kept.empty()) return;
  for (const auto* name : kPackageFiles) {
    const std::wstring file = kept + name;
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(file.c_str());
  }
  ::RemoveDirectoryW(kept.c_str());
}

// Earlier packages kept the files in the installing account's temporary folder, under names of their own
// that nothing removed after a run that did not end.
void removeKeptInTemporaryFolder() {
  wchar_t temporary[MAX_PATH + 1] = L"";
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temporary);
  if (length == 0 || length > MAX_PATH) return;
  const std::wstring folder = withSeparator(temporary);
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((folder + L"Quillon earlier version *").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) removeKept(withSeparator(folder + found.cFileName));
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

// Copies the package's files from one folder to another; the first that fails, with the system's words.
std::wstring copyPackageFiles(const std::wstring& from, const std::wstring& to) {
  for (const auto* name : kPackageFiles) {
    const std::wstring source = from + name;
    if (!exists(source)) continue;
    if (!::CopyFileW(source.c_str(), (to + name).c_str(), FALSE)) {
      return std::wstring(name) + L": " + win::widen(win::systemErrorText(::GetLastError()));
    }
  }
  return {};
}

// A config.json that this installation copied goes with its failure, so that the corrected command copies
// the corrected file.
void forgetCopiedConfiguration(MSIHANDLE install, const std::wstring& folder, const Facts& facts) {
  if (!facts.copiesConfig) return;
  const std::wstring copied = withSeparator(folder) + L"config.json";
  if (::DeleteFileW(copied.c_str())) {
    logLine(install, L"Quillon: the config.json copied from CONFIGFILE is removed again: " + copied);
  } else if (::GetLastError() != ERROR_FILE_NOT_FOUND) {
    logLine(install, L"Quillon: the config.json copied from CONFIGFILE could not be removed: " + copied + L": " +
                         win::widen(win::systemErrorText(::GetLastError())));
  }
}

// The value on a service's registration that says the package installed it. It lasts as long as the
// registration, which names the installation's executable: a run that loses the package's own record of the
// folder (a removal killed midway takes it) still finds the folder from it.
constexpr wchar_t kPackagedValue[] = L"QuillonPackage";
const std::wstring kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";

void markPackaged(const std::wstring& service) {
  const DWORD one = 1;
  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, (kServicesKey + service).c_str(), kPackagedValue, REG_DWORD, &one, sizeof one);
}

// The folders of the services the package installed, from their registrations' executables.
std::vector<std::wstring> packagedFolders() {
  std::vector<std::wstring> folders;
  HKEY services = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &services) != ERROR_SUCCESS) {
    return folders;
  }
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD length = 256;
    if (::RegEnumKeyExW(services, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    if (!std::wstring_view(name).starts_with(L"QuillonAddInSrv (")) continue;
    DWORD packaged = 0;
    DWORD size = sizeof packaged;
    if (::RegGetValueW(services, name, kPackagedValue, RRF_RT_REG_DWORD, nullptr, &packaged, &size) != ERROR_SUCCESS ||
        packaged != 1) {
      continue;
    }
    wchar_t image[MAX_PATH * 2] = L"";
    size = sizeof image;
    if (::RegGetValueW(services, name, L"ImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, image,
                       &size) != ERROR_SUCCESS) {
      continue;
    }
    std::wstring executable = image;
    if (executable.starts_with(L"\"")) executable = executable.substr(1, executable.find(L'"', 1) - 1);
    folders.push_back(quillon::installer::folderOf(executable));
  }
  ::RegCloseKey(services);
  return folders;
}

// Waits up to 30 seconds for a registration marked for deletion to be gone.
bool awaitDeletion(const std::wstring& name) {
  const ULONGLONG deadline = ::GetTickCount64() + 30'000;
  for (;;) {
    const win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager) {
      const win::UniqueServiceHandle service(::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
      if (!service && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return true;
    }
    if (::GetTickCount64() >= deadline) return false;
    ::Sleep(100);
  }
}

// An install into a folder whose service is registered already (by an earlier version of the package, or by
// an administrator by hand): the folder's service is the same service, its name comes from the folder, so its
// registration is kept as it is, with whatever rights, recovery options and start type were set on it. A
// registration this installation makes gets the recovery actions.
UINT installTakingOver(MSIHANDLE install, const std::wstring& executable, const Facts& facts) {
  const Action registering(install, executable, L"install");
  ActionOutcome first = registering.run();
  if (first.ran && saysExists(first)) {
    // Only a service that still runs outlives its deletion for long (a stopped one goes as soon as nobody
    // holds it open), and the look is a change that changes nothing: under wine it writes the control
    // manager's copy of the registration over values set in the registry itself.
    const auto existing = quillon::installer::folderService(executable);
    if (!existing.registered() || existing.state == SERVICE_STOPPED ||
        !quillon::installer::markedForDeletion(existing.name)) {
      registering.say(L"the folder's service is registered already; the package takes it over as it is registered");
      if (existing.registered()) markPackaged(existing.name);
      return ERROR_SUCCESS;
    }
    // Deleted while it ran ("sc delete"): it would go at its next stop. Stopping it lets Windows delete it,
    // and the folder's service is registered anew.
    registering.say(L"the folder's service is marked for deletion; it is stopped so that Windows deletes it, and "
                    L"registered anew");
    (void)Action(install, executable, L"stop").run();
    if (!awaitDeletion(existing.name)) {
      registering.say(L"Windows has not deleted the service within 30 seconds: a program holds it open (the Services "
                      L"console, for example); close it and run the installation again");
      return failed(registering);
    }
    first = registering.run();
  }
  if (!first.worked()) {
    forgetCopiedConfiguration(install, quillon::installer::folderOf(executable), facts);
    return failed(registering);
  }
  const auto service = quillon::installer::folderService(executable);
  if (service.registered()) markPackaged(service.name);
  registering.say(service.registered() ? quillon::installer::setRecoveryActions(service.name)
                                        : std::wstring(L"recovery actions could not be set: the registration cannot be found"));
  return ERROR_SUCCESS;
}

// Puts the earlier version back after the new one failed to start: its files over the new ones, and its
// start. The registration was kept all along.
void putPreviousBack(MSIHANDLE install, const std::wstring& executable, const Facts& facts) {
  namespace installer = quillon::installer;
  const Action back(install, executable, L"start");
  const std::wstring folder = withSeparator(installer::folderOf(executable));
  if (facts.previous.empty() || !exists(facts.previous + L"quillon-addin-srv.exe")) {
    back.say(L"no earlier version was kept; the folder keeps the new one, stopped");
    return;
  }
  if (const auto why = copyPackageFiles(facts.previous, folder); !why.empty()) {
    back.say(L"the earlier version could not be put back: " + why);
    return;
  }
  const installer::ConfiguredPort configured = installer::configuredPort(folder);
  const installer::StartWitness witness = installer::witnessStart(executable, folder);
  if (!back.run().worked()) {
    back.say(L"the earlier version is back in the folder, but could not be started");
    return;
  }
  const auto why = installer::awaitService(witness, configured.port, kStartLimitMs);
  for (const auto& line : why) back.say(L"the earlier version: " + win::widen(line));
  back.say(why.empty() ? L"the earlier version is back in the folder and runs"
                       : L"the earlier version is back in the folder, but does not run");
  removeKept(facts.previous);
}

// Puts the folder's service back as it was before this installation's start: a registration this
// installation made goes again, an earlier version comes back. The installer's own rollback does the same
// where it runs, and an extra "not installed" there is passed over.
void undoRegistration(MSIHANDLE install, const std::wstring& executable, const Facts& facts) {
  (void)Action(install, executable, L"stop").run();
  forgetCopiedConfiguration(install, quillon::installer::folderOf(executable), facts);
  if (facts.hadService) {
    putPreviousBack(install, executable, facts);
    return;
  }
  (void)Action(install, executable, L"uninstall").run();
}

UINT failStart(MSIHANDLE install, const std::wstring& executable, const std::vector<std::string>& why,
               const Facts& facts) {
  const Action starting(install, executable, L"start");
  for (const auto& line : why) starting.say(starting.shown() + L": " + win::widen(line));
  undoRegistration(install, executable, facts);
  return failed(starting);
}

// A start that ends only when the service runs and answers on its port; with no config.json in the folder
// yet the service writes an empty one and stops, as the package's note says, and there is nothing to await.
// A service that runs already (a repair) is only awaited.
UINT startAwaiting(MSIHANDLE install, const std::wstring& executable, const Facts& facts) {
  namespace installer = quillon::installer;
  markUpgrade(nullptr);  // the earlier version's removal is over
  const std::wstring folder = installer::folderOf(executable);
  const installer::ConfiguredPort configured = installer::configuredPort(folder);
  const Action starting(install, executable, L"start");
  const installer::StartWitness witness = installer::witnessStart(executable, folder);
  if (installer::folderService(executable).state == SERVICE_RUNNING) {
    starting.say(L"the service runs already");
  } else {
    if (configured.port && installer::portTaken(*configured.port)) {
      std::vector<std::string> why{"port " + std::to_string(*configured.port) + " is in use already"};
      for (const auto& copy : installer::otherCopiesOn(*configured.port, executable)) {
        why.push_back("another copy of the service listens there: " + copy);
      }
      return failStart(install, executable, why, facts);
    }
    if (!starting.run().worked()) {
      undoRegistration(install, executable, facts);
      return failed(starting);
    }
  }
  if (!configured.present) {
    starting.say(L"no config.json in the folder: the service is not awaited");
    removeKept(facts.previous);
    return ERROR_SUCCESS;
  }
  const auto why = installer::awaitService(witness, configured.port, kStartLimitMs);
  if (!why.empty()) return failStart(install, executable, why, facts);
  starting.say(configured.port ? L"the service runs and answers on port " + std::to_wstring(*configured.port)
                               : L"the service runs");
  removeKept(facts.previous);
  return ERROR_SUCCESS;
}

// The removal's unregistering when the executable is gone (a removal by hand took the folder): a
// registration left behind is deleted through the control manager, and no registration is done.
UINT unregisterWithoutExecutable(const Action& action, const std::wstring& executable) {
  const auto service = quillon::installer::folderService(executable);
  if (!service.registered()) {
    action.say(L"no executable and no service for " + executable + L"; nothing to remove");
    return ERROR_SUCCESS;
  }
  if (const auto why = quillon::installer::removeRegistration(service.name); !why.empty()) {
    action.say(L"no executable; the service " + service.name + L" could not be removed: " + win::widen(why));
    return ERROR_INSTALL_FAILURE;
  }
  action.say(L"no executable; the service " + service.name + L" that was still registered is removed");
  return ERROR_SUCCESS;
}

}  // namespace

// The kernel objects of the installation guard of a folder's service: the lock, which exists while a guard
// runs, and the event that tells the guard the installation has ended as it should.
std::wstring guardObject(const std::wstring& service, const wchar_t* what) {
  return L"Global\\Quillon installation " + std::wstring(what) + L" " + service;
}

// The process whose end ends the installation: the installer process that runs this custom action's host.
DWORD installerProcess() {
  const DWORD self = ::GetCurrentProcessId();
  const win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
  }
  return 0;
}

// Waits up to a minute for the processes that `parent` started (custom action hosts, the executable's
// actions) to end: what a killed installer had under way finishes before the guard looks.
void awaitChildrenOf(DWORD parent) {
  const ULONGLONG deadline = ::GetTickCount64() + 60'000;
  for (;;) {
    bool any = false;
    const win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot && snapshot.get() != INVALID_HANDLE_VALUE) {
      PROCESSENTRY32W entry{};
      entry.dwSize = sizeof entry;
      for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == parent && entry.th32ProcessID != ::GetCurrentProcessId()) any = true;
      }
    }
    if (!any || ::GetTickCount64() >= deadline) return;
    ::Sleep(200);
  }
}

// The state of the folder's service once it is no longer on its way to another (at most a minute): a stop
// that a killed installer asked for goes on after it.
DWORD settledState(const std::wstring& executable) {
  const ULONGLONG deadline = ::GetTickCount64() + 60'000;
  for (;;) {
    const DWORD state = quillon::installer::folderService(executable).state;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                         state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
    if (!pending || ::GetTickCount64() >= deadline) return state;
    ::Sleep(200);
  }
}

// Starts the guard of this installation: rundll32 running a copy of this DLL, which Windows deletes when
// the guard ends (the guard inherits the copy's only handle, opened to be deleted on close). `ran` says
// whether the service ran before. The guard's mark, or why there is none.
std::optional<ProcessMark> startGuard(const std::wstring& folder, bool ran, std::wstring& why) {
  HMODULE self = nullptr;
  wchar_t path[MAX_PATH + 1] = L"";
  wchar_t temporary[MAX_PATH + 1] = L"";
  wchar_t system[MAX_PATH + 1] = L"";
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&startGuard), &self) ||
      ::GetModuleFileNameW(self, path, MAX_PATH + 1) == 0 || ::GetTempPathW(MAX_PATH + 1, temporary) == 0 ||
      ::GetSystemDirectoryW(system, MAX_PATH + 1) == 0) {
    why = win::widen(win::systemErrorText(::GetLastError()));
    return std::nullopt;
  }
  const std::wstring copy = withSeparator(temporary) + L"Quillon installation guard " +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64()) + L".dll";
  if (!::CopyFileW(path, copy.c_str(), FALSE)) {
    why = L"copy " + copy + L": " + win::widen(win::systemErrorText(::GetLastError()));
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  win::UniqueFileHandle keep(::CreateFileW(copy.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           &inherited, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!keep) {
    why = L"open " + copy + L": " + win::widen(win::systemErrorText(::GetLastError()));
    ::DeleteFileW(copy.c_str());
    return std::nullopt;
  }
  const std::wstring rundll = withSeparator(system) + L"rundll32.exe";
  std::wstring commandLine = L"\"" + rundll + L"\" \"" + copy + L"\",QuillonGuard " + std::to_wstring(installerProcess()) +
                             L" " + (ran ? L"1" : L"0") + L"|" + folder;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Out of the installer's job, where there is one, so that the guard outlives the installer's processes.
  BOOL started = ::CreateProcessW(rundll.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                  CREATE_NO_WINDOW | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &process);
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(rundll.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &startup, &process);
  }
  if (!started) {
    why = L"rundll32: " + win::widen(win::systemErrorText(::GetLastError()));
    return std::nullopt;
  }
  const win::UniqueHandle guard(process.hProcess);
  const win::UniqueHandle thread(process.hThread);
  return markOf(guard.get());
}

// Tells the folder's guard that the installation has ended as it should: it has nothing to mend.
void releaseGuard(const std::wstring& executable) {
  const auto service = quillon::installer::folderService(executable);
  if (!service.registered()) return;
  const win::UniqueHandle done(::OpenEventW(EVENT_MODIFY_STATE, FALSE, guardObject(service.name, L"done").c_str()));
  if (done) ::SetEvent(done.get());
}

// What a run of the package that did not end (killed, or failed where no rollback put things back) left of
// the earlier version's files, settled before this run looks at the folder. Unless the folder's service
// runs, they go back over the folder's files, which that run may have written only in part, so that the
// service has its whole program again; then they are removed.
void settleKept(MSIHANDLE install, const std::wstring& folder, unsigned long serviceState) {
  const auto say = [&](const std::wstring& text) { logLine(install, L"Quillon: " + text); };
  removeKeptInTemporaryFolder();
  const std::wstring kept = keptFolder(folder);
  if (!exists(kept)) return;
  if (serviceState != SERVICE_RUNNING && exists(kept + L"quillon-addin-srv.exe")) {
    if (const auto why = copyPackageFiles(kept, folder); !why.empty()) {
      say(L"the earlier version's files that an installation which did not end kept in " + kept +
          L" could not be put back: " + why);
      return;
    }
    say(L"the earlier version's files that an installation which did not end kept in " + kept + L" are back in the folder");
  } else {
    say(L"the earlier version's files that an installation which did not end kept in " + kept + L" are removed");
  }
  removeKept(kept);
}

// Immediate, after the search for the package's own record of its folder, when neither that record nor the
// command line gave INSTALLDIR: the folder of the service the package installed, as its registration names
// it, so that a run after one that lost the record installs into the same folder, not into a second one.
extern "C" __declspec(dllexport) UINT __stdcall QuillonFindFolder(MSIHANDLE install) {
  const auto folders = packagedFolders();
  if (folders.size() == 1) {
    ::MsiSetPropertyW(install, L"INSTALLDIR", folders.front().c_str());
    logLine(install, L"Quillon: the installation folder is " + folders.front() + L", where the package's service is registered");
  } else if (folders.size() > 1) {
    logLine(install, L"Quillon: the package's services are registered in " + std::to_wstring(folders.size()) +
                         L" folders; INSTALLDIR says which one this installation is for");
  }
  return ERROR_SUCCESS;
}

// Immediate, before the launch conditions, with WIX_DOWNGRADE_DETECTED set: a newer version is installed,
// and this package changes nothing. Its launch condition would end the installation too, but not every
// installer writes a condition's message into the log (wine's does not), and a fleet tool shows only the log.
extern "C" __declspec(dllexport) UINT __stdcall QuillonRefuseDowngrade(MSIHANDLE install) {
  const std::wstring newer = property(install, L"WIX_DOWNGRADE_DETECTED");
  std::wstring installed;
  const std::wstring product = newer.substr(0, newer.find(L';'));
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (!product.empty() && ::MsiGetProductInfoW(product.c_str(), INSTALLPROPERTY_VERSIONSTRING, none, &size) == ERROR_MORE_DATA) {
    installed.resize(size + 1);
    size = static_cast<DWORD>(installed.size());
    if (::MsiGetProductInfoW(product.c_str(), INSTALLPROPERTY_VERSIONSTRING, installed.data(), &size) == ERROR_SUCCESS) {
      installed.resize(size);
    } else {
      installed.clear();
    }
  }
  logLine(install, L"Quillon: a newer version of the Quillon Add-In Helper Service is installed" +
                       (installed.empty() ? std::wstring() : L" (" + installed + L")") + L"; this package of version " +
                       property(install, L"ProductVersion") + L" changes nothing");
  return ERROR_INSTALL_FAILURE;
}

// Immediate, before anything is stopped or removed (it runs before InstallValidate): what the installation
// meets in the folder, for the deferred actions (QUILLON_FACTS), and whether an upgrade or repair can work
// at all. Over a running service, and over a registered one that this installation starts (an upgrade, a
// repair), config.json must be readable and fit by this version's rules and its port must be free or the
// service's own; otherwise the installation fails here and the service stays as it is, running or not. The
// earlier version's files are kept aside, so that a failed start can put them back.
extern "C" __declspec(dllexport) UINT __stdcall QuillonLook(MSIHANDLE install) {
  namespace installer = quillon::installer;
  const std::wstring folder = withSeparator(property(install, L"INSTALLDIR"));
  const std::wstring executable = folder + L"quillon-addin-srv.exe";
  const auto say = [&](const std::wstring& text) { logLine(install, L"Quillon: " + text); };
  const auto service = installer::folderService(executable);
  if (service.registered()) {
    if (const win::UniqueHandle other(::OpenMutexW(SYNCHRONIZE, FALSE, guardObject(service.name, L"lock").c_str())); other) {
      say(L"another installation of the package in " + folder + L" is under way; run this one again when it has ended");
      say(L"nothing is changed; the service stays as it is");
      return ERROR_INSTALL_FAILURE;
    }
  }
  settleKept(install, folder, service.state);
  std::wstring facts;
  const bool hasConfig = exists(folder + L"config.json");
  if (service.registered()) facts += L"service ";
  if (!hasConfig && !property(install, L"CONFIGFILE").empty()) facts += L"config-copied ";
  const bool starts = property(install, L"Installed").empty() || !property(install, L"REINSTALL").empty();
  if (hasConfig && (service.state == SERVICE_RUNNING || (service.registered() && starts))) {
    const installer::ConfiguredPort configured = installer::configuredPort(folder);
    if (!configured.port) {
      say(L"config.json in " + folder + L" cannot be read by this version: " + win::widen(configured.why));
      say(L"nothing is changed; the service stays as it is");
      return ERROR_INSTALL_FAILURE;
    }
    if (installer::portTaken(*configured.port) && !installer::listensThere(service, *configured.port, executable)) {
      say(L"port " + std::to_wstring(*configured.port) + L", which config.json names, is in use already by another program");
      for (const auto& copy : installer::otherCopiesOn(*configured.port, executable)) {
        say(L"another copy of the service listens there: " + win::widen(copy));
      }
      say(L"nothing is changed; the service stays as it is");
      return ERROR_INSTALL_FAILURE;
    }
    say(L"config.json fits this version, and port " + std::to_wstring(*configured.port) +
        L" is free or the running service's own");
  }
  if (service.registered() && exists(executable) && property(install, L"Installed").empty()) {
    const std::wstring kept = keptFolder(folder);
    if (!::CreateDirectoryW(kept.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      say(L"no folder for the earlier version's files: " + win::widen(win::systemErrorText(::GetLastError())));
      return ERROR_INSTALL_FAILURE;
    }
    if (const auto why = copyPackageFiles(folder, kept); !why.empty()) {
      say(L"the earlier version's files could not be kept: " + why);
      removeKept(kept);
      return ERROR_INSTALL_FAILURE;
    }
    say(L"the earlier version's files are kept in " + kept + L" until the new version runs");
    facts += L"previous=" + kept;
    std::wstring why;
    const auto guard = startGuard(folder, service.state == SERVICE_RUNNING, why);
    if (!guard) {
      say(L"the installation's guard could not be started: " + why);
      removeKept(kept);
      return ERROR_INSTALL_FAILURE;
    }
    markUpgrade(&*guard);
    say(L"the installation's guard (process " + std::to_wstring(guard->id) + L") watches the installer (process " +
        std::to_wstring(installerProcess()) + L")");
  }
  ::MsiSetPropertyW(install, L"QUILLON_FACTS", facts.c_str());
  return ERROR_SUCCESS;
}

// CustomActionData "<executable>|<action>|<how>[|<facts>]": runs `executable action`. How a failure counts:
//   "1"          fails the installation;
//   "0"          is logged and passed over (a stop of a service that is not running, on the way to removing it);
//   "absent"     a service that is not installed is done, any other failure fails (the removal of a service an
//                administrator has already uninstalled by hand); without the executable, a registration left
//                behind is deleted; in the removal that an upgrade runs (the fourth field is
//                UPGRADINGPRODUCTCODE), nothing is done;
//   "present"    as "0", and an executable that is not there has nothing to do (the stop of a
//                hand-installed service before the package's files replace its executable, or of a service
//                whose folder an administrator has deleted);
//   "takeover"   for "install": a service registered already in the same folder is kept;
//   "running"    for "start": fails unless the service runs and answers within 30 seconds, and then undoes the
//                registration or puts the earlier version back.
// The facts are QuillonLook's.
extern "C" __declspec(dllexport) UINT __stdcall QuillonServiceAction(MSIHANDLE install) {
  const auto data = fields(property(install, L"CustomActionData"));
  if (data.size() != 3 && data.size() != 4) {
    logLine(install, L"Quillon: unexpected CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring& executable = data[0];
  const std::wstring& how = data[2];
  const std::wstring fourth = data.size() == 4 ? data[3] : std::wstring();
  const Facts facts = Facts::of(fourth);
  if (how == L"takeover") return installTakingOver(install, executable, facts);
  if (how == L"running") {
    const UINT started = startAwaiting(install, executable, facts);
    releaseGuard(executable);
    return started;
  }
  const Action action(install, executable, data[1]);
  // For "absent" the fourth field is UPGRADINGPRODUCTCODE.
  if (how == L"absent" && (!fourth.empty() || upgradeUnderWay())) {
    action.say(L"an upgrade replaces this version: the service stays registered for the new one");
    return ERROR_SUCCESS;
  }
  // A removal leaves nothing of the package: not what a run that did not end kept of an earlier version.
  if (how == L"absent") removeKept(keptFolder(quillon::installer::folderOf(executable)));
  if (!exists(executable)) {
    if (how == L"absent") return unregisterWithoutExecutable(action, executable);
    if (how == L"present") {
      action.say(L"no executable in the folder; nothing to stop");
      return ERROR_SUCCESS;
    }
  }
  const ActionOutcome outcome = action.run();
  if (outcome.worked()) return ERROR_SUCCESS;
  if (how == L"absent" && outcome.ran && saysAbsent(outcome)) {
    action.say(action.shown() + L": the service is not installed; nothing to remove");
    return ERROR_SUCCESS;
  }
  if (how == L"0" || how == L"present") {
    action.say(action.shown() + L" failed; going on");
    return ERROR_SUCCESS;
  }
  return failed(action);
}

// The same as a rollback action: undoes a registration or a start when a later step of the installation
// failed. Without CustomActionData there is nothing to undo (wine's installer runs rollback actions at once,
// and without their data), which is no reason to fail.
extern "C" __declspec(dllexport) UINT __stdcall QuillonServiceRollback(MSIHANDLE install) {
  if (property(install, L"CustomActionData").empty()) {
    logLine(install, L"Quillon: nothing to roll back");
    return ERROR_SUCCESS;
  }
  QuillonServiceAction(install);
  return ERROR_SUCCESS;  // a rollback goes on whatever one of its steps meets
}

// CustomActionData "<prepared configuration>|<folder>": copies the administrator's prepared file as
// config.json into the folder, unless the folder has one already (an upgrade or a repair keeps it).
extern "C" __declspec(dllexport) UINT __stdcall QuillonCopyConfiguration(MSIHANDLE install) {
  const auto data = fields(property(install, L"CustomActionData"));
  if (data.size() != 2) {
    logLine(install, L"Quillon: unexpected CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring target = withSeparator(data[1]) + L"config.json";
  if (exists(target)) {
    logLine(install, L"Quillon: " + target + L" exists and stays as it is; CONFIGFILE is not copied");
    return ERROR_SUCCESS;
  }
  if (!::CopyFileW(data[0].c_str(), target.c_str(), TRUE)) {
    const DWORD error = ::GetLastError();
    logLine(install, L"Quillon: CONFIGFILE " + data[0] + L" could not be copied to " + target + L": " +
                         win::widen(win::systemErrorText(error)));
    return ERROR_INSTALL_FAILURE;
  }
  // CopyFileW keeps the read-only attribute of a file from a deployment share or medium, and a read-only
  // file cannot be deleted: the copy is the folder's config.json, to be edited there and removed again by a
  // failed install.
  if (const DWORD attributes = ::GetFileAttributesW(target.c_str());
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      !::SetFileAttributesW(target.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    const DWORD error = ::GetLastError();
    logLine(install, L"Quillon: " + target + L" stays read-only as CONFIGFILE is: " + win::widen(win::systemErrorText(error)));
  }
  logLine(install, L"Quillon: CONFIGFILE " + data[0] + L" copied to " + target);
  return ERROR_SUCCESS;
}

// The guard of an upgrade: "<installer process> <1 if the service ran>|<folder>". It lives as long as the
// installation, holding the lock that keeps a second installation of the folder out, and ends when the
// installation's start tells it that all went as it should. If the installer ends without that (killed,
// or failed with no rollback of its own), it mends what the installer left: the earlier version's files put
// back where the folder lost its executable, the service started again if it ran before.
extern "C" __declspec(dllexport) void CALLBACK QuillonGuardW(HWND, HINSTANCE, LPWSTR line, int) {
  namespace installer = quillon::installer;
  const std::wstring text = line != nullptr ? line : L"";
  const std::size_t bar = text.find(L'|');
  if (bar == std::wstring::npos) return;
  const DWORD watched = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
  const bool ran = text.substr(0, bar).ends_with(L" 1");
  const std::wstring folder = withSeparator(text.substr(bar + 1));
  const std::wstring executable = folder + L"quillon-addin-srv.exe";
  const auto service = installer::folderService(executable);
  if (!service.registered()) return;
  const win::UniqueHandle lock(::CreateMutexW(nullptr, FALSE, guardObject(service.name, L"lock").c_str()));
  const win::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, guardObject(service.name, L"done").c_str()));
  const win::UniqueHandle installerEnd(::OpenProcess(SYNCHRONIZE, FALSE, watched));
  if (!done) return;
  if (installerEnd) {
    // Windows' installer holds _MSIExecute while an installation runs, in a service process that outlives
    // it by minutes: once seen, its end is the installation's. (Wine's has no such mutex; there the
    // installer's process ends with the installation.)
    bool seenExecuting = false;
    const HANDLE either[] = {done.get(), installerEnd.get()};
    for (;;) {
      const DWORD woke = ::WaitForMultipleObjects(2, either, FALSE, 1000);
      if (woke == WAIT_OBJECT_0) return;
      if (woke != WAIT_TIMEOUT) break;
      const win::UniqueHandle executing(::OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\_MSIExecute"));
      if (executing) {
        seenExecuting = true;
      } else if (seenExecuting) {
        break;
      }
    }
  }
  awaitChildrenOf(watched);
  if (::WaitForSingleObject(done.get(), 0) == WAIT_OBJECT_0) return;
  // The new version counts once it runs. Before that, what the installer wrote of it may be cut off in the
  // middle of a file, so the earlier version's files go back over whatever the folder holds.
  const std::wstring kept = keptFolder(folder);
  bool back = false;
  if (settledState(executable) != SERVICE_RUNNING && exists(kept + L"quillon-addin-srv.exe")) {
    back = copyPackageFiles(kept, folder).empty();
  }
  if (ran && installer::folderService(executable).state == SERVICE_STOPPED) (void)runAction(executable, L"start");
  if (back || installer::folderService(executable).state == SERVICE_RUNNING) removeKept(kept);
  markUpgrade(nullptr);
}

// CustomActionData "<folder>", in a removal after RemoveFiles: the package's files that are still there,
// which the installer held for removed already (a removal killed midway takes the installer's record of
// them, not the files), are removed, so that nothing of the package stays to be taken for an installation.
extern "C" __declspec(dllexport) UINT __stdcall QuillonRemoveLeftFiles(MSIHANDLE install) {
  const std::wstring folder = withSeparator(property(install, L"CustomActionData"));
  if (folder.size() <= 1) return ERROR_SUCCESS;
  for (const auto* name : kPackageFiles) {
    const std::wstring file = folder + name;
    if (!exists(file)) continue;
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (::DeleteFileW(file.c_str())) {
      logLine(install, L"Quillon: " + file + L", which the installer held for removed already, is removed");
    } else {
      logLine(install, L"Quillon: " + file + L" could not be removed: " + win::widen(win::systemErrorText(::GetLastError())));
    }
  }
  return ERROR_SUCCESS;
}
