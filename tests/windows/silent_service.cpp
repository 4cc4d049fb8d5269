// A stand-in for the service executable that does everything the package asks of it (its actions, and
// running under the control manager under the folder's identity) but never opens its port: the
// installation's check that a started service answers must fail on it. Built for the package test only.
#include <cstdio>
#include <string>

#include "platform/platform.hpp"
#include "service/identity.hpp"

int main(int argc, char** argv) {
  using namespace quillon;
  auto identity = serviceIdentity(platform::executableFolder());
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().text.c_str());
    return 1;
  }
  const std::string action = argc > 1 ? argv[1] : "";
  std::expected<void, Error> done;
  if (action.empty()) {
    // Runs, and answers nothing, until it is stopped.
    const auto ran = platform::runUnderControlManager(*identity, {[] {}, [] {}});
    if (!ran) done = std::unexpected(ran.error());
  } else if (action == "install") {
    done = platform::installService(*identity);
  } else if (action == "uninstall") {
    done = platform::uninstallService(*identity);
  } else if (action == "start") {
    done = platform::startService(*identity);
  } else if (action == "stop") {
    done = platform::stopService(*identity, std::chrono::seconds(20));
  } else {
    done = std::unexpected(makeError("Unknown action " + action));
  }
  if (!done) std::fprintf(stderr, "Error: Failed to %s %s: %s\n", action.c_str(), identity->displayName.c_str(),
                          done.error().text.c_str());
  return 0;
}
