#include "config/config.hpp"

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "config/readers.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"

namespace quillon {

namespace {

constexpr std::string_view kBaseName = "config";

// Whether a stamp can stand for the content read after it was taken: its file's last write or change lies
// more than two seconds back. A write within the same tick of the file system's clock (a few milliseconds
// on Linux, two seconds on FAT) may leave size and times as they were; a write after that tick cannot.
bool settled(const platform::FileStamp& stamp) {
  return stamp.latest < std::chrono::system_clock::now() - std::chrono::seconds(2);
}

std::expected<std::string, Error> readWholeFile(const std::filesystem::path& file) {
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  const int code = errno;
  if (!in) {
    return std::unexpected(makeError(fmt::format("open {}: {}", platform::pathToUtf8(file),
                                                 code != 0 ? std::generic_category().message(code) : "cannot open")));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(makeError(fmt::format("read {}: read error", platform::pathToUtf8(file))));
  return text;
}

ConfigStore& processStore() {
  static ConfigStore store;
  return store;
}

}  // namespace

namespace {

std::expected<Value, Error> parseConfigBytes(const std::filesystem::path& file, std::string_view bytes) {
  std::string extension = platform::pathToUtf8(file.extension());
  if (!extension.empty()) extension.erase(0, 1);
  return config::readConfigBytes(bytes, extension, platform::pathToUtf8(file.filename()));
}

}  // namespace

std::expected<Value, Error> readConfigFile(const std::filesystem::path& file) {
  auto bytes = readWholeFile(file);
  if (!bytes) return std::unexpected(bytes.error());
  return parseConfigBytes(file, *bytes);
}

std::expected<std::filesystem::path, Error> ConfigStore::find() const {
  for (const auto& folder : folders_) {
    for (const auto extension : kConfigExtensions) {
      const auto candidate = platform::pathFromUtf8(folder) / platform::pathFromUtf8(fmt::format("{}.{}", kBaseName, extension));
      std::error_code ignored;
      if (std::filesystem::exists(candidate, ignored) && !std::filesystem::is_directory(candidate, ignored)) {
        return candidate;
      }
    }
  }
  std::string searched;
  for (const auto& folder : folders_) fmt::format_to(std::back_inserter(searched), "{}\"{}\"", searched.empty() ? "" : " ", folder);
  return std::unexpected(makeError(fmt::format("Config File \"{}\" Not Found in [{}]", kBaseName, searched)));
}

std::expected<Configuration, ConfigError> ConfigStore::decode() const {
  auto decoded = decodeConfiguration(settings_);
  if (!decoded) return std::unexpected(ConfigError{decoded.error().text(), decoded.error().Errors});
  return *decoded;
}

std::expected<Configuration, ConfigError> ConfigStore::load(const std::string& folder) {
  std::lock_guard lock(mutex_);
  found_.reset();
  settled_.reset();
  if (!folder.empty() && std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
    folders_.push_back(folder);
  }

  const auto file = find();
  if (!file) writeDefaultConfig(folder);
  decoded_ = nullptr;
  auto bytes = file ? readWholeFile(*file) : std::unexpected(file.error());
  auto read = bytes ? parseConfigBytes(*file, *bytes) : std::unexpected(bytes.error());
  if (!read) {
    // A file that exists but does not parse is left exactly as the administrator wrote it.
    log::error(fmt::format("Das Konfigurationsfile konnte nicht gelesen werden. Fehler:, {} \n", read.error().text));
    return std::unexpected(ConfigError{read.error().text, {}});
  }
  found_ = *file;
  settings_ = std::move(*read);
  parsedBytes_ = std::move(*bytes);

  decoded_ = std::make_shared<const ReadSettings>(decode());
  const Settings& decoded = decoded_->settings;
  if (!decoded) log::error(fmt::format("unable to decode into config struct, {}", decoded.error().text));
  return decoded;
}

ReadSettings::ReadSettings(Settings read)
    : settings(std::move(read)), trusted(settings ? config::TrustedKavranoUrls(settings->KavranoUrls) : config::TrustedKavranoUrls()) {}

SharedSettings ConfigStore::current() {
  // The file is looked at every time, so that an edit counts from the next request on; only bytes that
  // differ from those last parsed are parsed and decoded again. Looked at and read outside the lock: every
  // request comes here, and they would otherwise wait for each other's file system calls.
  std::shared_ptr<const Settled> known;
  std::optional<std::filesystem::path> file;
  {
    std::lock_guard lock(mutex_);
    known = settled_;
    if (!known) file = found_;
  }
  // Taken before the read, so that what is read is at least as new as the stamp.
  std::optional<platform::FileStamp> stamp;
  if (known) {
    stamp = platform::fileStamp(known->file);
    if (stamp == known->stamp) return known->decoded;
    file = known->file;
  } else if (file) {
    stamp = platform::fileStamp(*file);
  }
  std::optional<std::expected<std::string, Error>> fresh;
  if (file) fresh = readWholeFile(*file);
  std::lock_guard lock(mutex_);
  // A start-up read meanwhile has made what was read here stale.
  const bool stillTheFile = found_ && found_ == file;
  if (stillTheFile) takeRead(std::move(*fresh));
  if (!decoded_) {
    decoded_ = std::make_shared<const ReadSettings>(decode());
    if (found_) noteFit(decoded_->settings);
  }
  if (stillTheFile) {
    const bool stampStands = !unreadable_ && stamp && settled(*stamp);
    settled_ = stampStands ? std::make_shared<const Settled>(Settled{*found_, *stamp, decoded_}) : nullptr;
  }
  return decoded_;
}

// Called with the mutex held.
void ConfigStore::takeRead(std::expected<std::string, Error> bytes) {
  if (!bytes) {
    noteUnreadable({std::nullopt, bytes.error().text});
  } else if (unreadable_ && unreadable_->bytes == *bytes) {
    // The content that could not be read at the last request: said then, and not parsed again.
  } else if (!decoded_ || *bytes != parsedBytes_) {
    if (auto read = parseConfigBytes(*found_, *bytes)) {
      settings_ = std::move(*read);
      parsedBytes_ = std::move(*bytes);
      decoded_ = nullptr;
      noteReadable();
    } else {
      noteUnreadable({std::move(*bytes), read.error().text});
    }
  } else {
    noteReadable();  // back to the content last read
  }
}

void ConfigStore::noteFit(const std::expected<Configuration, ConfigError>& decoded) {
  const std::string file = platform::pathToUtf8(found_->filename());
  if (!decoded) {
    // Every request is answered with these errors until the file is mended; the log says it once a content.
    if (misfit_ == parsedBytes_) return;
    log::warning(fmt::format("{} passt nicht: {}. Anfragen werden mit diesen Fehlern beantwortet, bis die Datei "
                             "korrigiert ist.",
                             file, fmt::join(decoded.error().Errors, "; ")));
    misfit_ = parsedBytes_;
  } else if (misfit_) {
    log::info(fmt::format("{} passt wieder. Es gelten die Einstellungen aus der Datei.", file));
    misfit_.reset();
  }
}

void ConfigStore::noteUnreadable(Unreadable now) {
  if (unreadable_ == now) return;
  log::warning(fmt::format("{} konnte nicht gelesen werden. Es gelten weiter die zuletzt gelesenen Einstellungen. Fehler: {}",
                           platform::pathToUtf8(found_->filename()), now.cause));
  unreadable_ = std::move(now);
}

void ConfigStore::noteReadable() {
  if (!unreadable_) return;
  log::info(fmt::format("{} wird wieder gelesen. Es gelten die Einstellungen aus der Datei.",
                        platform::pathToUtf8(found_->filename())));
  unreadable_.reset();
}

std::optional<std::filesystem::path> ConfigStore::foundFile() const {
  std::lock_guard lock(mutex_);
  return found_;
}

std::expected<Configuration, ConfigError> Config() { return processStore().load(platform::executableFolder()); }

SharedSettings GetConfig() { return processStore().current(); }

std::string configFileName() {
  const auto file = processStore().foundFile();
  return file ? platform::pathToUtf8(file->filename()) : "config.json";
}

void writeDefaultConfig(const std::string& folder) {
  const auto file = platform::pathFromUtf8(folder) / "config.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(kDefaultConfig.data(), static_cast<std::streamsize>(kDefaultConfig.size()));
  }
  using std::filesystem::perms;
  std::error_code ignored;
  std::filesystem::permissions(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
                               ignored);
}

}  // namespace quillon
