/*
 * Builds the service from the executable's folder, then either performs the action given as the
 * first argument or runs the service until it stops. Failures are printed and do not change the
 * returned status.
 */
#include "service/entry.hpp"

#include <string>

#include <fmt/format.h>

#include "log/console_log.hpp"
#include "platform/platform.hpp"
#include "service/identity.hpp"
#include "service/service.hpp"

namespace quillon {

namespace {

std::string quotedActions() {
  std::string list = "[";
  for (const auto action : kControlActions) {
    // A size above 1 means an action already follows the bracket, so the list reads ["start"
    // "stop" ...].
    if (list.size() > 1) list += ' ';
    list += fmt::format("\"{}\"", action);
  }
  return list + "]";
}

}  // namespace

int runEntry(std::span<char* const> arguments, web::Server& server) {
  // Service keeps a pointer to this object, so it must outlive the service below.
  program prg(server);
  // Starts as an error because Service has no default constructor; both branches below replace it.
  std::expected<Service, Error> service = std::unexpected(makeError(""));
  if (auto identity = serviceIdentity(platform::executableFolder()); identity) {
    service = Service::create(prg, std::move(*identity));
  } else {
    service = std::unexpected(identity.error());
  }
  if (!service) log::printError(fmt::format("Error: {}", service.error().text));

  // Arguments after the action are ignored.
  if (arguments.size() > 1) {
    // Without a service object there is nothing to act on; the error has been printed above.
    if (!service) return 0;
    if (auto done = service->control(arguments[1]); !done) {
      log::printError(fmt::format("Error: {}", done.error().text));
      log::printError(fmt::format("Valid actions: {}\n", quotedActions()));
    }
    return 0;
  }

  if (!service) {
    log::printError(service.error().text);
    return 0;
  }
  if (auto ran = service->run(); !ran) log::printError(ran.error().text);
  return 0;
}

}  // namespace quillon
