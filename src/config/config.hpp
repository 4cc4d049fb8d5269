// The configuration file beside the executable: found by the base name "config" under one of twelve
// extensions, read at start-up (Config) and again for every upload (GetConfig).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "config/configuration.hpp"
#include "config/kavrano_urls.hpp"
#include "base/value.hpp"
#include "platform/platform.hpp"

namespace quillon {

// The extensions tried, in this order; the first file that exists is taken.
inline constexpr std::string_view kConfigExtensions[] = {"json", "toml",   "yaml", "yml", "properties", "props",
                                                         "prop", "hcl",    "tfvars", "dotenv", "env", "ini"};

// What a start writes as config.json when no configuration file is found: the keys that are read, so that
// an administrator who fills in the template gets what they wrote.
inline constexpr std::string_view kDefaultConfig =
    "{\n \"Storages\": [],\n \"PortExtension\": 0,\n \"KavranoUrls\": []\n}";

// Why the settings could not be had. `Errors` lists the fields that did not fit when the file was read but
// did not decode; it is empty when the file itself could not be found, read or parsed.
struct ConfigError {
  std::string text;
  std::vector<std::string> Errors;
};

using Settings = std::expected<Configuration, ConfigError>;
// The settings as a request sees them: shared, so that handing them to a request copies nothing, with what
// every request derives from them derived once, when they were read.
struct ReadSettings {
  Settings settings;
  config::TrustedKavranoUrls trusted;  // from settings' KavranoUrls; empty when they did not decode
  explicit ReadSettings(Settings read);
};
using SharedSettings = std::shared_ptr<const ReadSettings>;

// The settings store of a process. Reads, the replacement of the stored settings and the decoding that
// follows happen under one lock, so concurrent uploads never decode a half-replaced store.
class ConfigStore {
 public:
  // Searches `folder` (added to the folders searched once; an empty text adds none) and reads the first
  // file found. When none is found, writes the default config.json there. Logs what failed.
  [[nodiscard]] std::expected<Configuration, ConfigError> load(const std::string& folder);
  // Reads the remembered file again; if that fails, the settings of the last good read stay in force.
  // A file that cannot be read is logged once for each new content, and the first good read after it once;
  // so is one whose values do not fit, which is answered with its errors rather than the earlier settings.
  [[nodiscard]] std::expected<Configuration, ConfigError> reload() { return current()->settings; }
  // The same, shared: what every request calls.
  [[nodiscard]] SharedSettings current();
  [[nodiscard]] std::optional<std::filesystem::path> foundFile() const;

 private:
  [[nodiscard]] std::expected<std::filesystem::path, Error> find() const;
  [[nodiscard]] std::expected<Configuration, ConfigError> decode() const;
  // What could not be read at a reload: the file's bytes (none when it could not be opened) and why.
  struct Unreadable {
    std::optional<std::string> bytes;
    std::string cause;
    bool operator==(const Unreadable&) const = default;
  };
  // Takes the bytes of a reload (or why they could not be read) as the store's content.
  void takeRead(std::expected<std::string, Error> bytes);
  // Logs each new unreadable content once, and the first good read after it once.
  void noteUnreadable(Unreadable now);
  void noteReadable();
  // Logs each new content whose values do not fit once, and the first that fits after it once.
  void noteFit(const std::expected<Configuration, ConfigError>& decoded);

  mutable std::mutex mutex_;
  std::vector<std::string> folders_;
  std::optional<std::filesystem::path> found_;
  Value settings_;
  // The bytes `settings_` was parsed from, and what they decoded to, while that is still the case.
  std::string parsedBytes_;
  SharedSettings decoded_;
  // The file, its stamp as it stood when `parsedBytes_` were read from it, and what they decoded to, while
  // that content is known to be the file's still: as long as the stamp is the same, the file is not read
  // again. Replaced whole, so that a request that finds the file unchanged holds the lock only to take it.
  struct Settled {
    std::filesystem::path file;
    platform::FileStamp stamp;
    SharedSettings decoded;
  };
  std::shared_ptr<const Settled> settled_;
  // What could not be read at the last reload; empty while the file reads.
  std::optional<Unreadable> unreadable_;
  // The bytes of the last content whose values did not fit at a reload; empty while they fit.
  std::optional<std::string> misfit_;
};

// Start-up read for the executable folder, on the process's store.
[[nodiscard]] std::expected<Configuration, ConfigError> Config();
// Reload on the process's store, for every request.
[[nodiscard]] SharedSettings GetConfig();
// The name of the file the process's store reads ("config.json"), as messages name it.
[[nodiscard]] std::string configFileName();

// Writes the default config.json into `folder` (the working directory for the empty text). Errors are
// ignored: the start-up fails anyway, and the administrator then finds no template instead of a broken one.
void writeDefaultConfig(const std::string& folder);

// Reads and parses one configuration file by its extension.
[[nodiscard]] std::expected<Value, Error> readConfigFile(const std::filesystem::path& file);

}  // namespace quillon
