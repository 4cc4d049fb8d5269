#include "platform/platform.hpp"

#include "platform/windows/win32.hpp"

namespace quillon::platform {

namespace {

// The console control handler runs on a thread the system creates and takes no context, so the event it
// signals has to be reachable from a global.
HANDLE gInterrupted = nullptr;

BOOL WINAPI onConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      ::SetEvent(gInterrupted);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

// Windows reports a full disk or a closed pipe as an error of the call; nothing to settle.
void prepareProcess() {}

InterruptCatcher::InterruptCatcher() {
  gInterrupted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

InterruptCatcher::~InterruptCatcher() {
  ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
  ::CloseHandle(gInterrupted);
  gInterrupted = nullptr;
}

void InterruptCatcher::wait() { ::WaitForSingleObject(gInterrupted, INFINITE); }

}  // namespace quillon::platform
