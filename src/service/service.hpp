// The service object: an identity plus the program the host starts and stops, and the command-line control
// actions performed on it.
#pragma once

#include <array>
#include <expected>
#include <string_view>

#include "base/error.hpp"
#include "platform/platform.hpp"
#include "service/program.hpp"

namespace quillon {

// The actions in the order in which the usage line lists them.
inline constexpr std::array<std::string_view, 5> kControlActions = {"start", "stop", "restart", "install",
                                                                    "uninstall"};

class Service {
 public:
  // Fails only for an empty service name.
  [[nodiscard]] static std::expected<Service, Error> create(program& prg, platform::ServiceIdentity identity);

  // Performs one action by name; every failure reads "Failed to <action> <display name>: <cause>".
  [[nodiscard]] std::expected<void, Error> control(std::string_view action) const;

  // Runs under the control manager, or, when the process was not started by one, until Ctrl+C or SIGTERM.
  // Returns when the service has been stopped.
  [[nodiscard]] std::expected<void, Error> run() const;

  [[nodiscard]] const platform::ServiceIdentity& identity() const { return identity_; }

 private:
  Service(program& prg, platform::ServiceIdentity identity) : program_(&prg), identity_(std::move(identity)) {}
  [[nodiscard]] std::expected<void, Error> perform(std::string_view action) const;
  [[nodiscard]] std::expected<void, Error> restart() const;

  program* program_;
  platform::ServiceIdentity identity_;
};

}  // namespace quillon
