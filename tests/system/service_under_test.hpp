// The real service as the system tests meet it: the executable copied into a folder of its own, a stand-in
// Kavrano on 127.0.0.1, config.json written for both, the service started and its start line awaited.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/log_entries.hpp"
#include "support/temp_folder.hpp"
#include "system/child_process.hpp"

namespace quillon::testing {

class ServiceUnderTest {
 public:
  // A new folder whose name holds `folderName` (umlauts and blanks reach the service), the executable
  // copied into it, and a port for the service that was free a moment ago.
  // In a new folder of the system's temporary folder, or of `parent`.
  explicit ServiceUnderTest(std::string_view folderName, const std::filesystem::path& parent = {});

  // Starts the stand-in with `arguments` and waits until it listens.
  [[nodiscard]] ::testing::AssertionResult startKavrano(const std::vector<std::string>& arguments);

  // {"Storages": [<storages>], "PortExtension": <port>, "KavranoUrls": [<urls>]}; without `urls`, the stand-in.
  [[nodiscard]] std::string config(std::string_view storages, std::optional<std::string_view> urls = std::nullopt) const;
  void writeConfig(std::string_view storages, std::optional<std::string_view> urls = std::nullopt) const;
  // {"Mandant": "<tenant>", "Path": "<folder as the service is told it>"}.
  [[nodiscard]] static std::string tenantEntry(std::string_view tenant, const std::filesystem::path& folder);

  // Starts the service on the configuration written and waits for its start line; `fileSizeLimit` as for
  // ChildProcess.
  [[nodiscard]] ::testing::AssertionResult start(std::uint64_t fileSizeLimit = 0);
  [[nodiscard]] ChildProcess& process() { return *service_; }
  // Forgets the service process (killing it if it still runs), so that another can start in the folder.
  void forget() { service_.reset(); }

  [[nodiscard]] std::optional<HttpAnswer> upload(std::string_view session, std::string_view fileName,
                                                 std::string_view content, Cutoff* cutoff = nullptr) const;
  [[nodiscard]] std::optional<HttpAnswer> check(std::string_view session, std::string_view url) const;
  [[nodiscard]] std::optional<HttpAnswer> check(std::string_view session) const { return check(session, kavranoUrl_); }

  // What the stand-in counted so far: "/_requests" (API requests) or "/_connections" (accepted connections).
  [[nodiscard]] long kavranoCount(std::string_view what) const;
  [[nodiscard]] std::vector<LogEntry> logged() const { return logEntriesOf(readFile(folder_ / "log.log")); }

  [[nodiscard]] const TempFolder& folder() const { return folder_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return folder_ / name; }
  [[nodiscard]] const std::filesystem::path& executable() const { return exe_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] const std::string& kavranoUrl() const { return kavranoUrl_; }

 private:
  // Another free port for the service, in config.json in place of the one it could not listen on; false
  // when config.json does not name that port.
  bool movePort();

  TempFolder folder_;
  std::filesystem::path exe_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> standIn_;
  std::string kavranoUrl_;
  std::optional<ChildProcess> service_;
};

}  // namespace quillon::testing
