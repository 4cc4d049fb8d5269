// The real quillon-addin-srv.exe, copied into folders with blanks and umlauts, installed, started, stopped and
// removed through its own control actions against the control manager it runs under.
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "service/identity.hpp"
#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "windows/child_process.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;
using testing::TempFolder;

constexpr char kTimestamp[] = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
constexpr char kValidActions[] = R"(Valid actions: \["start" "stop" "restart" "install" "uninstall"\]\n)";

std::wstring wide(std::string_view utf8) { return platform::pathFromUtf8(utf8).native(); }

std::string escapeRegex(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "literal" + std::string&& here.
std::string quoted(const std::string& text) {
  std::string result = "\"";
  result += text;
  result += '"';
  return result;
}

std::optional<std::string> registryText(const std::wstring& key, const wchar_t* value) {
  wchar_t buffer[2048];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return platform::pathToUtf8(std::filesystem::path(std::wstring(buffer)));
}

std::optional<DWORD> registryNumber(const std::wstring& key, const wchar_t* value) {
  DWORD number = 0;
  DWORD size = sizeof number;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &number, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return number;
}

bool registryKeyExists(const std::wstring& key) {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &raw) != ERROR_SUCCESS) return false;
  platform::win::UniqueRegistryKey opened(raw);
  return true;
}

// The control manager's view of the service: its state, or nothing when it is not installed.
std::optional<DWORD> serviceState(const std::string& name) {
  platform::win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return std::nullopt;
  platform::win::UniqueServiceHandle service(::OpenServiceW(manager.get(), wide(name).c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS status{};
  if (!service || !::QueryServiceStatus(service.get(), &status)) return std::nullopt;
  return status.dwCurrentState;
}

bool reachesState(const std::string& name, DWORD wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (serviceState(name) == wanted) return true;
    std::this_thread::sleep_for(50ms);
  }
  return serviceState(name) == wanted;
}

// One installed copy: a folder with blanks and umlauts holding the executable and a configuration with a
// port of its own, and the names it derives.
class Copy {
 public:
  // Without `config`, a configuration on a port of its own.
  explicit Copy(std::string_view folderName, std::optional<std::string> config = std::nullopt) : folder_(folderName) {
    std::filesystem::copy_file(testing::builtExecutable(), exe_);
    testing::writeFile(folder_ / "config.json",
                       config ? *config : "{\"PortExtension\": " + std::to_string(testing::freePort()) + "}");
    identity_ = *serviceIdentity(platform::pathToUtf8(folder_.path().lexically_normal()));
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
  // A failed test must not leave a service behind in the prefix.
  ~Copy() {
    if (serviceState(identity_.name)) {
      (void)runToEnd(exe_, {"stop"});
      (void)runToEnd(exe_, {"uninstall"});
    }
  }

  std::optional<testing::Finished> act(const std::string& action) const { return runToEnd(exe_, {action}); }
  const std::filesystem::path& exe() const { return exe_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  const platform::ServiceIdentity& identity() const { return identity_; }
  std::wstring serviceKey() const { return L"SYSTEM\\CurrentControlSet\\Services\\" + wide(identity_.name); }
  std::wstring eventSourceKey() const {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + wide(identity_.name);
  }

 private:
  TempFolder folder_;
  std::filesystem::path exe_ = folder_ / "quillon-addin-srv.exe";
  platform::ServiceIdentity identity_;
};

void expectSucceeded(const std::optional<testing::Finished>& run) {
  ASSERT_TRUE(run) << "the action did not end";
  EXPECT_EQ(run->exitCode, 0u);
  EXPECT_EQ(run->err, "");
}

void expectFailedWith(const std::optional<testing::Finished>& run, const std::string& message) {
  ASSERT_TRUE(run) << "the action did not end";
  EXPECT_EQ(run->exitCode, 0u);
  const std::string pattern = std::string(kTimestamp) + "Error: " + escapeRegex(message) + "\n" + kTimestamp + kValidActions;
  EXPECT_TRUE(std::regex_match(run->err, std::regex(pattern))) << run->err;
}

TEST(ServiceControl, InstallRegistersTheServiceAsAdministratorsExpect) {
  Copy copy("Quillon Dienst Prüfung äöü");
  expectSucceeded(copy.act("install"));

  const auto key = copy.serviceKey();
  EXPECT_EQ(registryText(key, L"ImagePath"), quoted(platform::pathToUtf8(copy.exe())));
  EXPECT_EQ(registryNumber(key, L"Start"), DWORD{SERVICE_AUTO_START});
  EXPECT_EQ(registryNumber(key, L"Type"), DWORD{SERVICE_WIN32_OWN_PROCESS});
  EXPECT_EQ(registryText(key, L"ObjectName"), "LocalSystem");
  EXPECT_EQ(registryText(key, L"DisplayName"), copy.identity().displayName);
  EXPECT_EQ(registryText(key, L"Description"), "Hilfsservice für Quillon Add-In für Kavrano");
  EXPECT_FALSE(registryKeyExists(key + L"\\FailureActions"));
  EXPECT_TRUE(copy.identity().displayName.starts_with("Quillon Add-In Helper Service ("));

  const auto source = copy.eventSourceKey();
  EXPECT_EQ(registryText(source, L"EventMessageFile"), "%SystemRoot%\\System32\\EventCreate.exe");
  EXPECT_EQ(registryNumber(source, L"TypesSupported"), DWORD{7});

  // A second install changes nothing and says why.
  expectFailedWith(copy.act("install"), "Failed to install " + copy.identity().displayName + ": service " +
                                            copy.identity().name + " already exists");
  EXPECT_EQ(registryText(key, L"ImagePath"), quoted(platform::pathToUtf8(copy.exe())));

  expectSucceeded(copy.act("uninstall"));
  EXPECT_FALSE(serviceState(copy.identity().name));
  EXPECT_FALSE(registryKeyExists(source));
  expectFailedWith(copy.act("uninstall"), "Failed to uninstall " + copy.identity().displayName + ": service " +
                                              copy.identity().name + " is not installed");
}

// One folder is one service, however its path was typed to start the executable: PowerShell keeps the case
// typed, Explorer and the control manager use the one stored.
TEST(ServiceControl, AFolderIsOneServiceHoweverItsPathWasTyped) {
  Copy copy("Quillon Schreibweise Äö");
  std::wstring typed = copy.exe().native();
  ::CharLowerBuffW(typed.data(), static_cast<DWORD>(typed.size()));
  ASSERT_NE(typed, copy.exe().native());
  const std::filesystem::path typedExe(typed);
  const std::string unknown = "Failed to bogus " + copy.identity().displayName + ": Unknown action bogus";
  expectFailedWith(runToEnd(copy.exe(), {"bogus"}), unknown);
  expectFailedWith(runToEnd(typedExe, {"bogus"}), unknown);

  expectSucceeded(runToEnd(typedExe, {"install"}));
  EXPECT_EQ(registryText(copy.serviceKey(), L"ImagePath"), quoted(platform::pathToUtf8(copy.exe())));
  expectFailedWith(copy.act("install"), "Failed to install " + copy.identity().displayName + ": service " +
                                            copy.identity().name + " already exists");
  expectSucceeded(runToEnd(typedExe, {"uninstall"}));
  EXPECT_FALSE(serviceState(copy.identity().name));
}

// Under Windows' WaitToKillServiceTimeout of 5 s, which the test prefix holds as Windows ships it: the stop
// waits for the service's own 7 s and its process's end, not for the system's shutdown value, so that a
// start right after it works.
TEST(ServiceControl, StartStopAndRestartUnderTheControlManager) {
  EXPECT_EQ(registryText(L"SYSTEM\\CurrentControlSet\\Control", L"WaitToKillServiceTimeout"), "5000")
      << "the prefix lacks the value Windows ships (tests/windows/windows_values.sh)";
  Copy copy("Quillon Lauf ß");
  const std::string& name = copy.identity().name;
  expectSucceeded(copy.act("install"));

  expectSucceeded(copy.act("start"));
  EXPECT_TRUE(reachesState(name, SERVICE_RUNNING, 20s));

  auto stop = copy.act("stop");
  expectSucceeded(stop);
  ASSERT_TRUE(stop);
  EXPECT_GE(stop->took, 7s) << "the service must take its 7 seconds to stop";
  // A moment beyond them, which on a busy machine under wine may be seconds.
  EXPECT_LT(stop->took, 12s) << "and no more than a moment beyond them";
  EXPECT_EQ(serviceState(name), DWORD{SERVICE_STOPPED});

  expectSucceeded(copy.act("start"));
  ASSERT_TRUE(reachesState(name, SERVICE_RUNNING, 20s));
  auto restart = copy.act("restart");
  expectSucceeded(restart);
  ASSERT_TRUE(restart);
  EXPECT_GE(restart->took, 7s);
  EXPECT_LT(restart->took, 14s) << "the stop's 7 seconds, then the start";
  EXPECT_TRUE(reachesState(name, SERVICE_RUNNING, 20s));

  expectSucceeded(copy.act("stop"));
  EXPECT_EQ(serviceState(name), DWORD{SERVICE_STOPPED});
  // A restart of a stopped service starts it, as Restart-Service does; there is nothing to stop first.
  auto startedAgain = copy.act("restart");
  expectSucceeded(startedAgain);
  EXPECT_TRUE(reachesState(name, SERVICE_RUNNING, 20s));

  expectSucceeded(copy.act("stop"));
  EXPECT_EQ(serviceState(name), DWORD{SERVICE_STOPPED});
  expectSucceeded(copy.act("uninstall"));
}

// A start that cannot read its configuration ends the process at once, in a console and under the control
// manager alike, so the control manager does not hold a half-dead service.
TEST(ServiceControl, AFailedStartEndsTheProcessWithinMoments) {
  for (const char* config : {"", "{\"Storages\": 17}"}) {
    SCOPED_TRACE(*config == '\0' ? "no configuration" : config);
    Copy copy("Quillon Fehlstart", config);
    if (*config == '\0') std::filesystem::remove(copy.folder() / "config.json");

    auto console = runToEnd(copy.exe(), {}, 20s);
    ASSERT_TRUE(console) << "the console run did not end";
    EXPECT_EQ(console->exitCode, 1u);
    // As in the system suite: less than a stop's seven seconds, with wine's own start of the process inside.
    EXPECT_LT(console->took, 7s);
    if (*config == '\0') std::filesystem::remove(copy.folder() / "config.json");

    const std::string& name = copy.identity().name;
    expectSucceeded(copy.act("install"));
    // From the moment the control manager has started the service process.
    expectSucceeded(copy.act("start"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(reachesState(name, SERVICE_STOPPED, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 7s);
    expectSucceeded(copy.act("uninstall"));
  }
}

TEST(ServiceControl, StoppingAServiceThatIsNotRunningReportsTheManagersError) {
  Copy copy("Quillon Doppelt");
  expectSucceeded(copy.act("install"));
  auto stop = copy.act("stop");
  ASSERT_TRUE(stop);
  EXPECT_NE(stop->err.find("Failed to stop " + copy.identity().displayName + ": "), std::string::npos) << stop->err;
  expectSucceeded(copy.act("uninstall"));
}

// The stop of a program that was ended before it saw the end (an installer killed midway) is still under
// way: a stop then awaits it, rather than fail on a control the service can no longer take.
TEST(ServiceControl, AStopWhileAnotherIsUnderWayAwaitsItsEnd) {
  Copy copy("Quillon Zweiter Halt");
  const std::string& name = copy.identity().name;
  expectSucceeded(copy.act("install"));
  expectSucceeded(copy.act("start"));
  ASSERT_TRUE(reachesState(name, SERVICE_RUNNING, 20s));
  {
    const platform::win::UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ASSERT_TRUE(manager);
    const platform::win::UniqueServiceHandle service(
        ::OpenServiceW(manager.get(), platform::win::widen(name).c_str(), SERVICE_STOP));
    ASSERT_TRUE(service);
    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  }
  ASSERT_TRUE(reachesState(name, SERVICE_STOP_PENDING, 5s));
  expectSucceeded(copy.act("stop"));
  EXPECT_EQ(serviceState(name), DWORD{SERVICE_STOPPED});
  expectSucceeded(copy.act("uninstall"));
}

TEST(ServiceControl, StartingARunningServiceAgainReportsTheManagersErrorAndKeepsItRunning) {
  Copy copy("Quillon Zweimal");
  const std::string& name = copy.identity().name;
  expectSucceeded(copy.act("install"));
  expectSucceeded(copy.act("start"));
  ASSERT_TRUE(reachesState(name, SERVICE_RUNNING, 20s));
  auto again = copy.act("start");
  ASSERT_TRUE(again);
  EXPECT_NE(again->err.find("Failed to start " + copy.identity().displayName + ": "), std::string::npos) << again->err;
  EXPECT_EQ(serviceState(name), DWORD{SERVICE_RUNNING});
  expectSucceeded(copy.act("stop"));
  expectSucceeded(copy.act("uninstall"));
}

TEST(ServiceControl, TwoCopiesInTwoFoldersInstallSideBySide) {
  Copy first("Quillon Erste Kopie");
  Copy second("Quillon Zweite Kopie");
  ASSERT_NE(first.identity().name, second.identity().name);
  expectSucceeded(first.act("install"));
  expectSucceeded(second.act("install"));
  EXPECT_TRUE(serviceState(first.identity().name));
  EXPECT_TRUE(serviceState(second.identity().name));
  expectSucceeded(first.act("uninstall"));
  EXPECT_FALSE(serviceState(first.identity().name));
  EXPECT_TRUE(serviceState(second.identity().name));
  expectSucceeded(second.act("uninstall"));
}

}  // namespace
}  // namespace quillon
