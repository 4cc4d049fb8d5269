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

namespace {

// The control manager's stop takes about 7 seconds; nothing an action does takes a minute.
constexpr DWORD kActionLimitMs = 60'000;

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

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::wstring lastErrorText(DWORD code) {
  wchar_t* text = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = text != nullptr ? text : L"error " + std::to_wstring(code);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
  return message;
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

struct Outcome {
  bool ran = false;
  DWORD status = 0;
  std::string output;  // standard output and error together, as the executable wrote them (UTF-8)
};

Outcome run(const std::wstring& executable, const std::wstring& action) {
  Outcome outcome;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return outcome;
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  std::wstring commandLine = L"\"" + executable + L"\" " + action;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process);
  ::CloseHandle(writeEnd);
  if (!started) {
    outcome.status = ::GetLastError();
    ::CloseHandle(readEnd);
    return outcome;
  }
  outcome.ran = true;
  // Reads what is there while waiting for the end, so that neither a full pipe nor an action that never
  // ends holds the installation beyond the limit.
  const auto take = [&] {
    char buffer[4096];
    DWORD waiting = 0;
    DWORD got = 0;
    while (::PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0 &&
           ::ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      outcome.output.append(buffer, got);
    }
  };
  const ULONGLONG deadline = ::GetTickCount64() + kActionLimitMs;
  for (;;) {
    const bool ended = ::WaitForSingleObject(process.hProcess, 50) == WAIT_OBJECT_0;
    take();
    if (ended) break;
    if (::GetTickCount64() >= deadline) {
      ::TerminateProcess(process.hProcess, 1);
      outcome.output += "\n(did not end within a minute)";
      break;
    }
  }
  ::CloseHandle(readEnd);
  ::GetExitCodeProcess(process.hProcess, &outcome.status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return outcome;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

// CustomActionData "<executable>|<action>|<must work>": runs `executable action`. With "must work" 0 a
// failure is logged and passed over (a stop of a service that is not running, on the way to removing it);
// with "absent" a failure that says the service is not installed is passed over, any other fails (the
// removal of a service an administrator has already uninstalled by hand is done, not failed).
extern "C" __declspec(dllexport) UINT __stdcall QuillonServiceAction(MSIHANDLE install) {
  const auto data = fields(property(install, L"CustomActionData"));
  if (data.size() != 3) {
    logLine(install, L"Quillon: unexpected CustomActionData");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring& executable = data[0];
  const std::wstring& action = data[1];
  const bool mustWork = data[2] != L"0";
  const bool absentIsDone = data[2] == L"absent";
  const std::wstring shown = L"quillon-addin-srv.exe " + action;
  logLine(install, L"Quillon: running " + shown + L" (" + executable + L")");
  const Outcome outcome = run(executable, action);
  if (!outcome.ran) {
    logLine(install, L"Quillon: " + shown + L" could not be started: " + lastErrorText(outcome.status));
    return mustWork ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
  }
  std::size_t start = 0;
  while (start < outcome.output.size()) {
    std::size_t end = outcome.output.find('\n', start);
    if (end == std::string::npos) end = outcome.output.size();
    std::string line = outcome.output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) logLine(install, L"Quillon: " + shown + L": " + widen(line));
    start = end + 1;
  }
  const bool worked = outcome.status == 0 && blank(outcome.output);
  if (worked) {
    logLine(install, L"Quillon: " + shown + L" done");
    return ERROR_SUCCESS;
  }
  // The executable's own words for a service that does not exist: "service <name> is not installed".
  if (absentIsDone && outcome.output.find(" is not installed") != std::string::npos) {
    logLine(install, L"Quillon: " + shown + L": the service is not installed; nothing to remove");
    return ERROR_SUCCESS;
  }
  logLine(install, L"Quillon: " + shown + (mustWork ? L" failed" : L" failed; going on"));
  return mustWork ? ERROR_INSTALL_FAILURE : ERROR_SUCCESS;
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
    logLine(install, L"Quillon: CONFIGFILE " + data[0] + L" could not be copied to " + target + L": " +
                         lastErrorText(::GetLastError()));
    return ERROR_INSTALL_FAILURE;
  }
  logLine(install, L"Quillon: CONFIGFILE " + data[0] + L" copied to " + target);
  return ERROR_SUCCESS;
}
