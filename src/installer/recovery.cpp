#include "installer/recovery.hpp"

#include <iterator>
#include <vector>

#include "platform/windows/win32.hpp"

namespace quillon::installer {

namespace win = platform::win;

namespace {

int change(void* service, unsigned long level, void* info) {
  return ::ChangeServiceConfig2W(static_cast<SC_HANDLE>(service), level, info);
}
int query(void* service, unsigned long level, unsigned char* buffer, unsigned long size, unsigned long* needed) {
  return ::QueryServiceConfig2W(static_cast<SC_HANDLE>(service), level, buffer, size, needed);
}

constexpr DWORD kRestartDelayMs = 10'000;

}  // namespace

const ServiceConfigCalls& controlManagerCalls() {
  static const ServiceConfigCalls calls{change, query};
  return calls;
}

Recovery setRecovery(void* service, const ServiceConfigCalls& calls) {
  Recovery recovery;
  SC_ACTION actions[] = {{SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_RESTART, kRestartDelayMs}, {SC_ACTION_NONE, 0}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!calls.change(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    recovery.failure = win::systemErrorText(::GetLastError());
    return recovery;
  }
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!calls.change(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    recovery.flagFailure = win::systemErrorText(::GetLastError());
  }
  // Read back what the control manager holds: the log says that, not what was asked for.
  std::vector<unsigned char> held(8 * 1024);
  unsigned long needed = 0;
  if (!calls.query(service, SERVICE_CONFIG_FAILURE_ACTIONS, held.data(), static_cast<unsigned long>(held.size()), &needed)) {
    recovery.unread = win::systemErrorText(::GetLastError());
    return recovery;
  }
  recovery.readBack = true;
  const auto* heldActions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(held.data());
  for (DWORD i = 0; i < heldActions->cActions && heldActions->lpsaActions != nullptr; ++i) {
    if (heldActions->lpsaActions[i].Type != SC_ACTION_RESTART) continue;
    if (recovery.restarts++ == 0) recovery.delayMs = heldActions->lpsaActions[i].Delay;
  }
  SERVICE_FAILURE_ACTIONS_FLAG heldFlag{};
  if (calls.query(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, reinterpret_cast<unsigned char*>(&heldFlag), sizeof heldFlag,
                  &needed)) {
    recovery.onReportedFailures = heldFlag.fFailureActionsOnNonCrashFailures != FALSE;
  }
  return recovery;
}

std::wstring recoveryLine(const Recovery& recovery) {
  if (!recovery.failure.empty()) return L"recovery actions could not be set: " + win::widen(recovery.failure);
  if (!recovery.readBack) {
    return L"recovery actions set; the control manager does not say what it holds (" + win::widen(recovery.unread) + L")";
  }
  if (recovery.restarts == 0) return L"recovery actions set, but the control manager holds none";
  std::wstring line = L"recovery: the service is restarted " + std::to_wstring(recovery.delayMs / 1000) + L" seconds after its " +
                      (recovery.restarts >= 2 ? L"first and second failure" : L"first failure");
  line += recovery.onReportedFailures ? L", also after a failure it reports itself"
                                      : L", but only after a crash: " +
                                            (recovery.flagFailure.empty() ? std::wstring(L"the control manager keeps no flag for failures it is told of")
                                                                          : win::widen(recovery.flagFailure));
  return line;
}

}  // namespace quillon::installer
