#include "service/service.hpp"

#include <fmt/format.h>

namespace quillon {

namespace {

using namespace std::chrono_literals;

// How long "stop" and "restart" wait for the service and its process to end: its own stop, and room for a
// busy machine, under wine too, to end the process.
constexpr std::chrono::milliseconds kStopLimit = program::kStopWait + 13s;

// A host reports a failed Start or Stop in its own way; ours never fail, so the result is dropped here.
platform::ServiceHooks hooksFor(program& prg) {
  return platform::ServiceHooks{
      .start = [&prg] { (void)prg.Start(); },
      .stop = [&prg] { (void)prg.Stop(); },
  };
}

}  // namespace

std::expected<Service, Error> Service::create(program& prg, platform::ServiceIdentity identity) {
  if (identity.name.empty()) return std::unexpected(makeError("config name is empty"));
  return Service(prg, std::move(identity));
}

std::expected<void, Error> Service::control(std::string_view action) const {
  auto done = perform(action);
  if (!done) {
    return std::unexpected(makeError(fmt::format("Failed to {} {}: {}", action, identity_.displayName, done.error().text)));
  }
  return {};
}

std::expected<void, Error> Service::perform(std::string_view action) const {
  if (action == "start") return platform::startService(identity_);
  if (action == "stop") return platform::stopService(identity_, kStopLimit);
  if (action == "restart") return restart();
  if (action == "install") return platform::installService(identity_);
  if (action == "uninstall") return platform::uninstallService(identity_);
  return std::unexpected(makeError(fmt::format("Unknown action {}", action)));
}

// A stopped service is started, as Restart-Service does: an administrator who restarts wants it running.
std::expected<void, Error> Service::restart() const {
  auto active = platform::serviceIsActive(identity_);
  if (!active) return std::unexpected(active.error());
  if (*active) {
    if (auto stopped = platform::stopService(identity_, kStopLimit); !stopped) return stopped;
  } else if (auto gone = platform::waitForServiceStopped(identity_, kStopLimit); !gone) {
    // A service on its way to stopped: a start sent while its process still ends would fail.
    return gone;
  }
  return platform::startService(identity_);
}

std::expected<void, Error> Service::run() const {
  const platform::ServiceHooks hooks = hooksFor(*program_);
  auto hosted = platform::runUnderControlManager(identity_, hooks);
  if (!hosted) return std::unexpected(hosted.error());
  if (*hosted == platform::HostedRun::Finished) return {};

  platform::InterruptCatcher interrupt;
  hooks.start();
  interrupt.wait();
  hooks.stop();
  return {};
}

}  // namespace quillon
