#include "web/endpoints/handlers.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/kavrano_urls.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "web/endpoints/header_parameters.hpp"
#include "web/endpoints/kavrano.hpp"
#include "web/endpoints/multipart_parser.hpp"

namespace quillon::web {

namespace {

constexpr std::string_view kInfoPath = "/kvapi/v4/KAV/Info";
constexpr std::string_view kLoginPath = "/kvapi/v4/KAV/Login";
constexpr std::size_t kReadSize = 256 * 1024;

// What both endpoints settle before anything is sent anywhere: the settings, and that the named server is
// one this installation trusts.
struct Caller {
  std::string sessionId;
  std::string baseUrl;
  Configuration settings;
};

// Nothing when the request has been answered here already; an error only when that answer failed.
std::expected<std::optional<Caller>, Error> admit(Exchange& exchange) {
  Caller caller{exchange.header("kvSessionId"), exchange.header("kvPublicUrl"), {}};
  auto settings = GetConfig();
  std::expected<void, Error> refused;
  if (!settings) {
    // The decoding error itself, as the add-in reads it: {"Errors": [...]}.
    List errors;
    for (const auto& message : settings.error().Errors) errors.push_back(makeText(message));
    if (errors.empty()) errors.push_back(makeText(settings.error().text));
    refused = exchange.answer(400, Value{Object{{"Errors", Value{std::move(errors)}}}});
  } else if (!config::isTrustedKavranoUrl(caller.baseUrl, settings->KavranoUrls)) {
    refused = exchange.answer(403, makeText(fmt::format("Kavrano-URL {} ist nicht freigegeben", shownPrefix(caller.baseUrl))));
  } else {
    caller.settings = std::move(*settings);
    return caller;
  }
  if (!refused) return std::unexpected(refused.error());
  return std::nullopt;
}

// "%v" of a JSON value: texts unchanged, numbers in their shortest form, nothing as "<nil>".
std::string naturalText(const Value* value) {
  if (value == nullptr || value->isNothing()) return "<nil>";
  if (const auto* text = value->text()) return *text;
  if (const auto* integer = value->integer()) return std::to_string(*integer);
  if (const auto* number = value->number()) return fmt::format("{}", *number);
  if (const auto* truth = value->truth()) return *truth ? "true" : "false";
  return encodeJson(*value);
}

// The member named exactly `name` (the last one, as a decoder into a map keeps it); the check takes
// "Version" by its exact name, unlike the login record, whose fields match in any case.
const Value* exactMember(const Object& object, std::string_view name) {
  for (auto member = object.rbegin(); member != object.rend(); ++member) {
    if (member->first == name) return &member->second;
  }
  return nullptr;
}

// The tenant is the login record's Datenbank.Name; whatever does not fit leaves it empty.
std::string tenantName(std::string_view loginBody) {
  auto login = decodeObject(loginBody);
  if (!login) return {};
  const Value* database = findMember(*login->object(), "Datenbank");
  if (database == nullptr || database->object() == nullptr) return {};
  const Value* name = findMember(*database->object(), "Name");
  return name != nullptr && name->text() != nullptr ? *name->text() : std::string();
}

// The last entry for the tenant wins, even with an empty folder.
std::string tenantFolder(const Configuration& settings, const std::string& tenant) {
  std::string folder;
  for (const auto& storage : settings.StorageCfg) {
    if (storage.Mandant == tenant) folder = storage.Path;
  }
  return folder;
}

// A relative folder is taken from the executable's folder, like config.json: the working directory is
// wherever the service was started from, under the control manager C:\Windows\System32.
std::expected<std::filesystem::path, Error> storageFolder(const std::string& configured) {
  return platform::resolveFolder(configured, platform::executableFolder());
}

// The part of the name after its last "/" or "\", so the file lands directly in the tenant folder.
std::string finalNameElement(const std::string& name) {
  const auto separator = name.find_last_of("/\\");
  return separator == std::string::npos ? name : name.substr(separator + 1);
}

// The temporary files of the uploads in flight, so that a stop can remove them.
class InFlight {
 public:
  void add(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
  }
  void remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
  }
  void discardAll() {
    std::lock_guard lock(mutex_);
    for (const auto& path : paths_) platform::removeFile(path);
    paths_.clear();
  }

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
};

InFlight& uploadsInFlight() {
  static InFlight* registry = new InFlight();  // never destroyed: upload threads outlive static destruction
  return *registry;
}

// Removes the file it names unless it was committed: a failed upload leaves nothing behind.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) { uploadsInFlight().add(path_); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    uploadsInFlight().remove(path_);
    if (!committed_) platform::removeFile(path_);
  }
  const std::filesystem::path& path() const { return path_; }
  void commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// Streams the first part named "file" that carries a file name into a new file in the tenant folder.
class FileSink final : public MultipartHandler {
 public:
  explicit FileSink(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::expected<bool, Error> onPartBegin(const PartHeaders& headers) override {
    if (taken_) return false;
    const HeaderValue disposition = parseHeaderValue(headers.field("content-disposition"));
    if (disposition.parameter("name") != "file") return false;
    auto name = partFileName(disposition);
    if (!name || name->empty()) return false;
    taken_ = true;
    sentName_ = *name;
    const std::string stored = finalNameElement(*name);
    // A name of the temporary files' pattern would be taken for a leftover at the next start and removed,
    // and could stand for another upload's temporary file (in any case, on Windows).
    if (!platform::isPlainFileName(stored) || platform::isTemporarySiblingName(asciiLower(stored))) {
      refusedName_ = true;
      return std::unexpected(makeError("refused file name"));
    }
    destination_ = platform::fileInFolder(folder_, stored);
    // Replacing through an alias would overwrite a file of another name.
    if (platform::namesAnotherFile(destination_)) {
      refusedName_ = true;
      return std::unexpected(makeError("refused file name"));
    }
    temporary_.emplace(platform::temporarySibling(destination_));
    auto file = platform::OutputFile::createNew(temporary_->path(), 0666);
    if (!file) return noteFailure<bool>(std::unexpected(file.error()));
    file_.emplace(std::move(*file));
    return true;
  }

  std::expected<void, Error> onPartData(std::string_view bytes) override { return noteFailure(file_->write(bytes)); }

  std::expected<void, Error> onPartEnd() override {
    // On the disk before the rename, so the destination never names a file that is not all there.
    if (auto flushed = file_->flushToDisk(); !flushed) return noteFailure(flushed);
    if (auto closed = file_->close(); !closed) return noteFailure(closed);
    written_ = true;
    return {};
  }

  // Renames the complete file over the destination; until then the old one stays as it was.
  std::expected<void, Error> commit() {
    if (!written_) return std::unexpected(makeError("the form has no file field \"file\""));
    if (auto replaced = platform::replaceFile(temporary_->path(), destination_); !replaced) return noteFailure(replaced);
    temporary_->commit();
    return {};
  }

  bool refusedName() const { return refusedName_; }
  // Why the file system refused the file, when it did: what the administrator must hear of, unlike a client
  // that went away or sent no file.
  const std::optional<Error>& storageFailure() const { return storageFailure_; }
  const std::string& sentName() const { return sentName_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path destination_;
  std::optional<TemporaryFile> temporary_;
  std::optional<platform::OutputFile> file_;
  std::string sentName_;
  std::optional<Error> storageFailure_;
  bool taken_ = false;
  bool written_ = false;
  bool refusedName_ = false;

  template <typename T>
  std::expected<T, Error> noteFailure(std::expected<T, Error> result) {
    if (!result) storageFailure_ = result.error();
    return result;
  }
};

// The read buffer of the connection's thread: one allocation per thread, not per upload, and never zeroed,
// since each read overwrites what it hands on.
std::span<char> threadReadBuffer() {
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadSize);
  return {buffer.get(), kReadSize};
}

std::expected<void, Error> readForm(Exchange& exchange, MultipartParser& parser, FileSink& sink) {
  const std::span<char> buffer = threadReadBuffer();
  for (;;) {
    auto got = exchange.readBody(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return parser.finish();
    if (auto fed = parser.feed(std::string_view(buffer.data(), *got), sink); !fed) return fed;
  }
}

}  // namespace

void removeLeftoverUploads(const std::vector<StorageConfig>& storages) {
  std::set<std::filesystem::path> folders;
  for (const auto& storage : storages) {
    if (storage.Path.empty()) continue;
    if (auto folder = storageFolder(storage.Path)) folders.insert(std::move(*folder));
  }
  for (const auto& folder : folders) (void)platform::removeLeftoverTemporaries(folder);
}

void discardUploadsInFlight() { uploadsInFlight().discardAll(); }

std::expected<void, Error> handleCheck(Exchange& exchange) {
  auto admitted = admit(exchange);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return {};
  const Caller& caller = **admitted;

  auto info = querySession(caller.baseUrl, caller.sessionId, kInfoPath);
  if (!info) return exchange.answer(400, makeText(info.error().text));
  // The body is decoded before the status is looked at: a refusal without a JSON body is a 400.
  auto record = decodeObject(info->body);
  if (!record) return exchange.answer(400, makeText(record.error().text));
  if (info->status != 200) return exchange.answer(403, makeText("Falsche Anmeldedaten"));
  return exchange.answer(
      200, makeText(fmt::format("Abfrage an Rest API v.{} erfolgreich", naturalText(exactMember(*record->object(), "Version")))));
}

std::expected<void, Error> handleUpload(Exchange& exchange) {
  auto admitted = admit(exchange);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return {};
  const Caller& caller = **admitted;

  auto login = querySession(caller.baseUrl, caller.sessionId, kLoginPath);
  if (!login) return exchange.answer(400, makeText(login.error().text));
  if (login->status != 200) return exchange.answer(403, makeText("Falsche Anmeldedaten"));
  const std::string tenant = tenantName(login->body);
  const std::string folder = tenantFolder(caller.settings, tenant);
  if (folder.empty()) {
    return exchange.answer(400, makeText(fmt::format("Kein Dateipfad für den Mandanten {} konfiguriert", tenant)));
  }

  // Only now, with the session, the tenant and its folder settled, is the body read.
  const HeaderValue contentType = parseHeaderValue(exchange.header("Content-Type"));
  const auto boundary = contentType.parameter("boundary");
  // RFC 2046 allows 70 characters; the parser holds the boundary for as long as the body arrives, so a
  // longer one is no form, refused before any of the body is read.
  constexpr std::size_t kLongestBoundary = 70;
  if (contentType.type != "multipart/form-data" || !boundary || boundary->empty() || boundary->size() > kLongestBoundary) {
    return std::unexpected(makeError("request is not multipart/form-data"));
  }
  auto resolved = storageFolder(folder);
  if (!resolved) {
    log::error(fmt::format("Der Ordner \"{}\" für den Mandanten {} ist nicht verwendbar, ein Upload wurde abgelehnt: {}",
                           folder, tenant, resolved.error().text));
    return std::unexpected(resolved.error());
  }
  MultipartParser parser(*boundary);
  FileSink sink(std::move(*resolved));
  auto read = readForm(exchange, parser, sink);
  if (sink.refusedName()) {
    return exchange.answer(400, makeText(fmt::format("Ungültiger Dateiname {}", shownPrefix(sink.sentName()))));
  }
  auto stored = read ? sink.commit() : read;
  if (!stored) {
    if (const auto& failure = sink.storageFailure()) {
      log::error(fmt::format("Die Datei {} für den Mandanten {} konnte nicht im Ordner \"{}\" abgelegt werden: {}",
                             sink.sentName(), tenant, folder, failure->text));
    }
    return stored;
  }
  return exchange.answer(200, makeText(fmt::format("Datei {} wurde abgelegt", sink.sentName())));
}

}  // namespace quillon::web
