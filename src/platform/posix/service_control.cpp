#include "platform/platform.hpp"

#include <cstdio>
#include <cstdlib>

namespace quillon::platform {

namespace {

std::unexpected<Error> notAvailable() {
  return std::unexpected(makeError("service control is not available on this platform"));
}

}  // namespace

std::expected<void, Error> installService(const ServiceIdentity&) { return notAvailable(); }
std::expected<void, Error> uninstallService(const ServiceIdentity&) { return notAvailable(); }
std::expected<void, Error> startService(const ServiceIdentity&) { return notAvailable(); }
std::expected<void, Error> stopService(const ServiceIdentity&, std::chrono::milliseconds) { return notAvailable(); }
std::expected<bool, Error> serviceIsActive(const ServiceIdentity&) { return notAvailable(); }

std::expected<void, Error> waitForServiceStopped(const ServiceIdentity&, std::chrono::milliseconds) {
  return notAvailable();
}

void endProcess(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void reportEvent(EventType, std::uint16_t, std::string_view) {}

// No service manager integration yet: every start is a console run.
std::expected<HostedRun, Error> runUnderControlManager(const ServiceIdentity&, const ServiceHooks&) {
  return HostedRun::NotUnderControlManager;
}

}  // namespace quillon::platform
