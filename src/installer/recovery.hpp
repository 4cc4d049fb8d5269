// The recovery actions the package gives a registration it makes, and the log line that says what the
// control manager holds afterwards: read back from it, never assumed from the calls having returned.
#pragma once

#include <string>

namespace quillon::installer {

// ChangeServiceConfig2W and QueryServiceConfig2W, or a test's stand-ins that watch what is set and answer
// what a control manager would. The handle is an SC_HANDLE, the levels SERVICE_CONFIG_*.
struct ServiceConfigCalls {
  int (*change)(void* service, unsigned long level, void* info);
  int (*query)(void* service, unsigned long level, unsigned char* buffer, unsigned long size, unsigned long* needed);
};
[[nodiscard]] const ServiceConfigCalls& controlManagerCalls();

// What the control manager holds after the recovery was set.
struct Recovery {
  std::string failure;                 // set: the control manager refused the actions, in its words
  bool readBack = false;               // the control manager answered what it holds
  std::string unread;                  // otherwise why not, in its words
  unsigned long restarts = 0;          // restart actions held
  unsigned long delayMs = 0;           // the first one's delay
  bool onReportedFailures = false;     // the actions apply to failures the service reports itself too
  std::string flagFailure;             // the control manager refused that flag, in its words
};

// Restart after the first and the second failure, 10 seconds later each, counted anew after a day without
// one; also after a failure the service reports itself (SERVICE_FAILURE_ACTIONS_FLAG: without it Windows
// runs the actions only when the process ends without reporting SERVICE_STOPPED, which a service that cannot
// listen or read its configuration does report). `service` is an SC_HANDLE with SERVICE_CHANGE_CONFIG,
// SERVICE_START and SERVICE_QUERY_CONFIG.
[[nodiscard]] Recovery setRecovery(void* service, const ServiceConfigCalls& calls = controlManagerCalls());

// The installer log's line for it, without the "Quillon: " prefix.
[[nodiscard]] std::wstring recoveryLine(const Recovery& recovery);

}  // namespace quillon::installer
