#include "system/service_under_test.hpp"

#include "support/upload_form.hpp"

namespace quillon::testing {

using namespace std::chrono_literals;

ServiceUnderTest::ServiceUnderTest(std::string_view folderName, const std::filesystem::path& parent)
    : folder_(folderName, parent), exe_(installService(folder_.path())), port_(freePort()) {}

::testing::AssertionResult ServiceUnderTest::startKavrano(const std::vector<std::string>& arguments) {
  standIn_.emplace(KAVRANO_STANDIN, arguments);
  kavranoUrl_ = listeningUrl(*standIn_, 10s);
  if (!kavranoUrl_.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the stand-in Kavrano did not listen: " << standIn_->outputSoFar();
}

std::string ServiceUnderTest::config(std::string_view storages, std::optional<std::string_view> urls) const {
  const std::string trusted = urls ? std::string(*urls) : "\"" + kavranoUrl_ + "\"";
  return "{\"Storages\": [" + std::string(storages) + "], \"PortExtension\": " + std::to_string(port_) +
         ", \"KavranoUrls\": [" + trusted + "]}";
}

void ServiceUnderTest::writeConfig(std::string_view storages, std::optional<std::string_view> urls) const {
  writeFile(folder_ / "config.json", config(storages, urls));
}

std::string ServiceUnderTest::tenantEntry(std::string_view tenant, const std::filesystem::path& folder) {
  return "{\"Mandant\": \"" + std::string(tenant) + "\", \"Path\": \"" + servicePath(folder) + "\"}";
}

::testing::AssertionResult ServiceUnderTest::start(std::uint64_t fileSizeLimit) {
  // The port was free when it was chosen, and a test beside this one may have taken it since: the service
  // then says that it cannot listen and ends, and starts again on another port, written into its
  // configuration in place of the first.
  for (int attempt = 0;; ++attempt) {
    service_.emplace(exe_, std::vector<std::string>{}, fileSizeLimit);
    if (service_->waitForOutput("http server started", 10s)) return ::testing::AssertionSuccess();
    const bool portTaken = service_->outputSoFar().find("fatal: listen tcp") != std::string::npos;
    if (attempt < 3 && portTaken && movePort()) continue;
    return ::testing::AssertionFailure() << "the service did not start: " << service_->outputSoFar()
                                         << readFile(folder_ / "log.log");
  }
}

bool ServiceUnderTest::movePort() {
  const auto file = folder_ / "config.json";
  std::string text = readFile(file);
  const std::string setting = "\"PortExtension\": " + std::to_string(port_);
  const auto at = text.find(setting);
  if (at == std::string::npos) return false;
  port_ = freePort();
  text.replace(at, setting.size(), "\"PortExtension\": " + std::to_string(port_));
  writeFile(file, text);
  return true;
}

std::optional<HttpAnswer> ServiceUnderTest::upload(std::string_view session, std::string_view fileName,
                                                   std::string_view content, Cutoff* cutoff) const {
  return httpRequest(port_, "POST", "/upload", sessionHeaders(session, kavranoUrl_) + formContentType(),
                     fileForm(fileName, content), cutoff);
}

std::optional<HttpAnswer> ServiceUnderTest::check(std::string_view session, std::string_view url) const {
  return httpRequest(port_, "GET", "/check", sessionHeaders(session, url));
}

long ServiceUnderTest::kavranoCount(std::string_view what) const {
  const auto port = static_cast<std::uint16_t>(std::stoi(kavranoUrl_.substr(kavranoUrl_.rfind(':') + 1)));
  auto answer = httpRequest(port, "GET", what);
  return answer ? std::stol(answer->body) : -1;
}

}  // namespace quillon::testing
