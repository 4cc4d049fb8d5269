#include "service/web_start.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/version.hpp"
#include "config/config.hpp"
#include "extension/extension.hpp"
#include "log/console_log.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "service/identity.hpp"
#include "web/endpoints/upload_store.hpp"
#include "config/settings_check.hpp"

namespace quillon {

namespace {

void print(const std::string& text) {
  platform::writeStandard(platform::StandardStream::Output, text);
}

}  // namespace

void runEcho(const std::string& folder, web::Server& server) {
  auto settings = Config();
  if (!settings) {
    log::error(fmt::format("Fehler beim Lesen des config.json: {}", settings.error().text));
    log::printError(settings.error().text);
    platform::endProcess(1);
  }

  // What a killed or crashed earlier run left in the tenant folders goes before the first upload arrives.
  web::removeLeftoverUploads(settings->StorageCfg);
  // A configuration that cannot work as written starts all the same (a folder may still appear); the
  // administrator learns here what uploads would otherwise only fail on.
  auto warnings = config::settingsWarnings(*settings, configFileName());
  for (const auto& warning : warnings) log::warning(warning);
  log::keepInView(std::move(warnings));

  if (auto built = buildExtensionZip(folder, settings->PortExtension); !built) {
    log::error(fmt::format("Fehler beim Erstellen der extension.zip '{}'", built.error().text));
  }

  const std::tm now = platform::localTime(std::chrono::system_clock::now());
  print(fmt::format("{} {} | © {} \n\n", kDisplayNameBase, versionString(), now.tm_year + 1900));

  if (settings->PortExtension < 1) {
    log::info("PortExtension in config.json nicht gesetzt. Versuche Standardport 12333 zu verwenden.");
  }
  const std::int64_t port = effectivePort(settings->PortExtension);
  print(fmt::format("Webservice gestartet auf Port {}", port));

  // The notice above has no line break; the HTTP layer's own lines start on a line of their own. The
  // configuration refuses ports above 65535.
  auto bound = server.bind(static_cast<std::uint16_t>(port));
  if (!bound) {
    print(fmt::format("\nfatal: {}\n", bound.error().text));
    platform::reportEvent(platform::EventType::Error, log::kListenerFailedEvent, bound.error().text);
    platform::endProcess(1);
  }
  platform::reportEvent(platform::EventType::Information, log::kListeningEvent,
                        fmt::format("Webservice gestartet auf Port {}", port));
  print(fmt::format("\nhttp server started on {}\n", fmt::join(server.addresses(), ", ")));
  const Error failure = server.serve();
  print(fmt::format("fatal: {}\n", failure.text));
  platform::reportEvent(platform::EventType::Error, log::kListenerFailedEvent, failure.text);
  platform::endProcess(1);
}

}  // namespace quillon
