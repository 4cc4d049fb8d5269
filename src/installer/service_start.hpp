// Whether a service the package has just started is running and answering on its port, and if not, why:
// the control manager's start returns before the service has read its configuration or opened its port,
// and a fleet's deployment tool must not report an installation whose service has already died.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillon::installer {

// The folder of an executable's path, with its final separator; empty for a bare name.
[[nodiscard]] std::wstring folderOf(const std::wstring& executable);

// The port config.json beside the executable asks for, as the service reads it (12333 when not set).
struct ConfiguredPort {
  bool present = false;                // config.json exists
  std::optional<std::uint16_t> port;   // none when the file cannot be read or does not fit
  std::string why;                     // then the reader's words, as the service would log them
};
[[nodiscard]] ConfiguredPort configuredPort(const std::wstring& folder);

// What stands beside the service before its start, to tell afterwards what it wrote and who else listens.
struct StartWitness {
  std::wstring executable;
  std::wstring folder;
  std::uint64_t logSize = 0;  // log.log's size before the start
  std::uint64_t startedAt = 0;  // seconds since 1970, as the event log counts
};
[[nodiscard]] StartWitness witnessStart(const std::wstring& executable, const std::wstring& folder);

// Other copies of the service that run now and whose configuration asks for `port`: "<display name> from
// <executable>", for a text that names them. Empty when only another program holds the port.
[[nodiscard]] std::vector<std::string> otherCopiesOn(std::uint16_t port, const std::wstring& executable);

// Whether something accepts connections on the loopback port.
[[nodiscard]] bool portTaken(std::uint16_t port);

// The service registered for an executable, as the control manager knows it now.
struct FolderService {
  std::wstring name;      // empty when none is registered
  unsigned long state = 0;      // SERVICE_RUNNING and so on
  unsigned long processId = 0;
  [[nodiscard]] bool registered() const { return !name.empty(); }
};
[[nodiscard]] FolderService folderService(const std::wstring& executable);

// Gives the registration the package's recovery actions (recovery.hpp); the installer log's line for what
// the control manager holds afterwards, without the "Quillon: " prefix.
[[nodiscard]] std::wstring setRecoveryActions(const std::wstring& name);

// Whether the registration is marked for deletion ("sc delete" of a running service): Windows deletes it
// once the service has stopped and no program holds it open, and until then takes no new one of the name.
[[nodiscard]] bool markedForDeletion(const std::wstring& name);

// Deletes a registration whose executable is gone, with its event-log source, as its own "uninstall" would.
// Empty when done, otherwise the control manager's words.
[[nodiscard]] std::string removeRegistration(const std::wstring& name);

// Whether what listens on the loopback port is `service` itself: the system's table of listeners names its
// process, or, where the table names none (as under wine), the service runs, no other copy asks for the
// port, and the listener answers an unknown path as the service does.
[[nodiscard]] bool listensThere(const FolderService& service, std::uint16_t port, const std::wstring& executable);

// Waits up to `limitMs` for the service registered for `executable` to run and answer HTTP on `port`
// (without a port: to run for the whole time). Empty when it does; otherwise the lines that say why not,
// with what the service wrote since the start (log.log entries, event texts) and how it ended.
[[nodiscard]] std::vector<std::string> awaitService(const StartWitness& witness, std::optional<std::uint16_t> port,
                                                    unsigned limitMs);

}  // namespace quillon::installer
