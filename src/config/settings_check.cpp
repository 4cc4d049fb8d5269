#include "config/settings_check.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/platform.hpp"
#include "config/kavrano_urls.hpp"

namespace quillon::config {

namespace {

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

// `text` with every control character written as a JSON string would show it (\t, \b, \u001f), so that a
// backslash the administrator forgot to double shows as they typed it. Other characters stay as they are.
std::string showControlCharacters(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    switch (c) {
      case '\b': shown += "\\b"; break;
      case '\f': shown += "\\f"; break;
      case '\n': shown += "\\n"; break;
      case '\r': shown += "\\r"; break;
      case '\t': shown += "\\t"; break;
      default:
        if (isControl(c)) {
          shown += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          shown += c;
        }
    }
  }
  return shown;
}

// The problem of one tenant's folder, or nothing. Most specific first: a mistyped text explains a missing
// folder, and a drive the service cannot see explains it too.
std::optional<std::string> folderProblem(const StorageConfig& storage) {
  const std::string& path = storage.Path;
  const std::string& tenant = storage.Mandant;
  // An empty folder is how a later entry takes a tenant out again; its uploads say so themselves.
  if (path.empty()) return std::nullopt;
  if (std::any_of(path.begin(), path.end(), isControl)) {
    return fmt::format("Der Pfad für den Mandanten {} enthält Steuerzeichen: \"{}\". In config.json wird jeder "
                       "Backslash doppelt geschrieben, etwa \"C:\\\\Ablage\\\\Belege\".",
                       tenant, showControlCharacters(path));
  }
  auto folder = platform::resolveFolder(path, platform::executableFolder());
  if (!folder) {
    return fmt::format("Der Pfad \"{}\" für den Mandanten {} ist nicht verwendbar: {}", path, tenant, folder.error().text);
  }
  switch (platform::driveOf(*folder)) {
    case platform::DriveKind::Missing:
      return fmt::format("Das Laufwerk {} im Pfad \"{}\" für den Mandanten {} gibt es für den Dienst nicht. "
                         "Verbundene Netzlaufwerke eines Benutzers sieht der Dienst nicht: bitte den UNC-Pfad "
                         "eintragen (\\\\server\\freigabe\\...).",
                         platform::driveName(*folder), path, tenant);
    case platform::DriveKind::Network:
      return fmt::format("Das Laufwerk {} im Pfad \"{}\" für den Mandanten {} ist ein Netzlaufwerk. Der Dienst "
                         "sieht es unter seinem eigenen Konto nicht: bitte den UNC-Pfad eintragen "
                         "(\\\\server\\freigabe\\...).",
                         platform::driveName(*folder), path, tenant);
    case platform::DriveKind::Local: break;
  }
  const platform::FolderLook look = platform::lookAtFolder(*folder);
  switch (look.state) {
    case platform::FolderState::Missing:
      return fmt::format("Der Ordner \"{}\" für den Mandanten {} existiert nicht. Uploads dieses Mandanten schlagen "
                         "fehl, bis er angelegt ist.",
                         path, tenant);
    case platform::FolderState::NotAFolder:
      return fmt::format("Der Pfad \"{}\" für den Mandanten {} ist kein Ordner. Uploads dieses Mandanten schlagen fehl.",
                         path, tenant);
    // At boot a share is often not reachable yet: it may well be there a minute later.
    case platform::FolderState::Unreachable:
      return fmt::format("Der Ordner \"{}\" für den Mandanten {} ist nicht erreichbar: {}. Uploads dieses Mandanten "
                         "schlagen fehl, solange er nicht erreichbar ist.",
                         path, tenant, look.reason);
    case platform::FolderState::NoAccess:
      return fmt::format("Kein Zugriff auf den Ordner \"{}\" für den Mandanten {}: {}. Uploads dieses Mandanten "
                         "schlagen fehl, bis das Konto des Dienstes ihn lesen und darin schreiben darf.",
                         path, tenant, look.reason);
    case platform::FolderState::Folder: break;
  }
  return std::nullopt;
}

std::optional<std::string> urlProblem(const std::string& entry, std::string_view fileName) {
  if (trimBlanks(entry) != entry) {
    return fmt::format("Der Eintrag \"{}\" unter KavranoUrls in {} hat Leerzeichen am Anfang oder Ende und passt zu "
                       "keiner Anfrage.",
                       showControlCharacters(entry), fileName);
  }
  if (!isUsableKavranoUrl(entry)) {
    return fmt::format("Der Eintrag \"{}\" unter KavranoUrls in {} ist keine http- oder https-URL mit Host (etwa "
                       "http://kavrano:8080) und passt zu keiner Anfrage.",
                       showControlCharacters(entry), fileName);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> settingsWarnings(const Configuration& settings, std::string_view fileName) {
  std::vector<std::string> warnings;
  if (settings.StorageCfg.empty()) {
    warnings.push_back(fmt::format("Unter Storages in {} ist kein Mandant eingetragen: kein Upload kann abgelegt werden.",
                                   fileName));
  }
  for (const auto& storage : settings.StorageCfg) {
    if (auto problem = folderProblem(storage)) warnings.push_back(std::move(*problem));
  }
  if (settings.KavranoUrls.empty()) {
    warnings.push_back(fmt::format("Unter KavranoUrls in {} ist kein Kavrano-Server eingetragen: jede Anfrage des "
                                   "Add-ins wird abgelehnt.",
                                   fileName));
  }
  for (const auto& entry : settings.KavranoUrls) {
    if (auto problem = urlProblem(entry, fileName)) warnings.push_back(std::move(*problem));
  }
  return warnings;
}

}  // namespace quillon::config
