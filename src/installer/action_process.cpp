#include "installer/action_process.hpp"

#include <string_view>

#include "platform/windows/win32.hpp"

namespace quillon::installer {

namespace win = platform::win;

namespace {

// The control manager's stop takes about 7 seconds; nothing an action does takes a minute.
constexpr DWORD kActionLimitMs = 60'000;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Everything the pipe holds now, without waiting for more.
void takeWaiting(HANDLE pipe, std::string& output) {
  char buffer[4096];
  DWORD waiting = 0;
  DWORD got = 0;
  while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0 &&
         ::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    output.append(buffer, got);
  }
}

}  // namespace

bool ActionOutcome::worked() const { return ran && status == 0 && blank(output); }

ActionOutcome runAction(const std::wstring& executable, const std::wstring& action) {
  ActionOutcome outcome;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    outcome.status = ::GetLastError();
    return outcome;
  }
  const win::UniqueHandle reader(readEnd);
  win::UniqueHandle writer(writeEnd);
  ::SetHandleInformation(reader.get(), HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = writer.get();
  startup.hStdError = writer.get();
  std::wstring commandLine = L"\"" + executable + L"\" " + action;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(executable.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process);
  const DWORD startError = ::GetLastError();
  writer.reset();  // the pipe ends when the child's copies of its write end close
  if (!started) {
    outcome.status = startError;
    return outcome;
  }
  const win::UniqueHandle child(process.hProcess);
  const win::UniqueHandle thread(process.hThread);
  outcome.ran = true;
  // Reads what is there while waiting for the end, so that neither a full pipe nor an action that never
  // ends holds the installation beyond the limit.
  const ULONGLONG deadline = ::GetTickCount64() + kActionLimitMs;
  for (;;) {
    const bool ended = ::WaitForSingleObject(child.get(), 50) == WAIT_OBJECT_0;
    takeWaiting(reader.get(), outcome.output);
    if (ended) break;
    if (::GetTickCount64() >= deadline) {
      ::TerminateProcess(child.get(), 1);
      outcome.output += "\n(did not end within a minute)";
      break;
    }
  }
  ::GetExitCodeProcess(child.get(), &outcome.status);
  return outcome;
}

}  // namespace quillon::installer
