// The Windows Installer package's custom actions, in a DLL of their own. The package registers, starts,
// stops and removes the service only through the executable's own actions, as an administrator would type
// them; this DLL runs them and tells the installer what they printed. An action that works prints nothing
// and ends with status 0; anything else fails the installation, which then rolls back, with the
// executable's words in the installer's log (msiexec /l*v).
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>
#include <string_view>
#include <vector>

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

// An install into a folder whose service an administrator registered by hand: the folder's service is
// the same service (its name comes from the folder), so it is taken over: stopped, unregistered and
// registered again as the package's.
UINT installTakingOver(MSIHANDLE install, const std::wstring& executable) {
  const Action registering(install, executable, L"install");
  const ActionOutcome first = registering.run();
  if (first.worked()) return ERROR_SUCCESS;
  if (!first.ran || !saysExists(first)) return failed(registering);
  registering.say(L"the folder's service is registered already; the package takes it over");
  (void)Action(install, executable, L"stop").run();
  const Action removing(install, executable, L"uninstall");
  if (!removing.run().worked()) return failed(removing);
  return registering.run().worked() ? ERROR_SUCCESS : failed(registering);
}

// Puts the folder's service back as it was before this installation's start: the installer's own rollback
// does the same where it runs, and an extra "not installed" there is passed over.
void undoRegistration(MSIHANDLE install, const std::wstring& executable) {
  (void)Action(install, executable, L"stop").run();
  (void)Action(install, executable, L"uninstall").run();
}

UINT failStart(MSIHANDLE install, const std::wstring& executable, const std::vector<std::string>& why) {
  const Action starting(install, executable, L"start");
  for (const auto& line : why) starting.say(starting.shown() + L": " + win::widen(line));
  undoRegistration(install, executable);
  return failed(starting);
}

// A start that ends only when the service runs and answers on its port; with no config.json in the folder
// yet the service writes an empty one and stops, as the package's note says, and there is nothing to await.
UINT startAwaiting(MSIHANDLE install, const std::wstring& executable) {
  namespace installer = quillon::installer;
  const std::wstring folder = installer::folderOf(executable);
  const installer::ConfiguredPort configured = installer::configuredPort(folder);
  const Action starting(install, executable, L"start");
  if (configured.port && installer::portTaken(*configured.port)) {
    std::vector<std::string> why{"port " + std::to_string(*configured.port) + " is in use already"};
    for (const auto& copy : installer::otherCopiesOn(*configured.port, executable)) {
      why.push_back("another copy of the service listens there: " + copy);
    }
    return failStart(install, executable, why);
  }
  const installer::StartWitness witness = installer::witnessStart(executable, folder);
  if (!starting.run().worked()) {
    undoRegistration(install, executable);
    return failed(starting);
  }
  if (!configured.present) {
    starting.say(L"no config.json in the folder: the service is not awaited");
    return ERROR_SUCCESS;
  }
  const auto why = installer::awaitService(witness, configured.port, kStartLimitMs);
  if (!why.empty()) return failStart(install, executable, why);
  starting.say(configured.port ? L"the service runs and answers on port " + std::to_wstring(*configured.port)
                               : L"the service runs");
  return ERROR_SUCCESS;
}

}  // namespace

// CustomActionData "<executable>|<action>|<how>": runs `executable action`. How a failure counts:
//   "1"          fails the installation;
//   "0"          is logged and passed over (a stop of a service that is not running, on the way to removing it);
//   "absent"     a service that is not installed is done, any other failure fails (the removal of a service an
//                administrator has already uninstalled by hand);
//   "present"    as "0", and an executable that is not there yet has nothing to do (the stop of a
//                hand-installed service before the package's files replace its executable);
//   "takeover"   for "install": a service registered by hand in the same folder is taken over;
//   "running"    for "start": fails unless the service runs and answers within 30 seconds, and then unregisters it.
extern "C" __declspec(dllexport) UINT __stdcall QuillonServiceAction(MSIHANDLE install) {
  const auto data = fields(property(install, L"CustomActionData"));
  if (data.size() != 3) {
    logLine(install, L"Quillon: unexpected CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring& executable = data[0];
  const std::wstring& how = data[2];
  if (how == L"takeover") return installTakingOver(install, executable);
  if (how == L"running") return startAwaiting(install, executable);
  const Action action(install, executable, data[1]);
  if (how == L"present" && ::GetFileAttributesW(executable.c_str()) == INVALID_FILE_ATTRIBUTES) {
    action.say(L"no executable in the folder yet; nothing to stop");
    return ERROR_SUCCESS;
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
  std::wstring target = data[1];
  if (!target.empty() && target.back() != L'\\') target += L'\\';
  target += L"config.json";
  if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
    logLine(install, L"Quillon: " + target + L" exists and stays as it is; CONFIGFILE is not copied");
    return ERROR_SUCCESS;
  }
  if (!::CopyFileW(data[0].c_str(), target.c_str(), TRUE)) {
    const DWORD error = ::GetLastError();
    logLine(install, L"Quillon: CONFIGFILE " + data[0] + L" could not be copied to " + target + L": " +
                         win::widen(win::systemErrorText(error)));
    return ERROR_INSTALL_FAILURE;
  }
  logLine(install, L"Quillon: CONFIGFILE " + data[0] + L" copied to " + target);
  return ERROR_SUCCESS;
}
