#include "web/endpoints/handlers.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "config/kavrano_urls.hpp"
#include "log/log.hpp"
#include "web/endpoints/header_parameters.hpp"
#include "web/endpoints/kavrano.hpp"
#include "web/endpoints/upload_store.hpp"

namespace quillon::web {

namespace {

constexpr std::string_view kInfoPath = "/kvapi/v4/KAV/Info";
constexpr std::string_view kLoginPath = "/kvapi/v4/KAV/Login";

// What both endpoints settle before anything is sent anywhere: the settings, and that the named server is
// one this installation trusts.
struct Caller {
  std::string sessionId;
  std::string baseUrl;
  SharedSettings shared;
  const Configuration& settings() const { return *shared->settings; }
};

// Nothing when the request has been answered here already; an error only when that answer failed.
std::expected<std::optional<Caller>, Error> admit(Exchange& exchange, const SettingsSource& source) {
  Caller caller{exchange.header("kvSessionId"), exchange.header("kvPublicUrl"), {}};
  auto read = source();
  const Settings& settings = read->settings;
  std::expected<void, Error> refused;
  if (!settings) {
    // The decoding error itself, as the add-in reads it: {"Errors": [...]}.
    List errors;
    for (const auto& message : settings.error().Errors) errors.push_back(makeText(message));
    if (errors.empty()) errors.push_back(makeText(settings.error().text));
    refused = exchange.answer(400, Value{Object{{"Errors", Value{std::move(errors)}}}});
  } else if (!read->trusted.trusts(caller.baseUrl)) {
    refused = exchange.answer(403, makeText(fmt::format("Kavrano-URL {} ist nicht freigegeben", shownPrefix(caller.baseUrl))));
  } else {
    caller.shared = std::move(read);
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
std::string tenantName(const KavranoAnswer& loginAnswer) {
  auto login = recordObject(loginAnswer);
  if (!login) return {};
  const Value* database = findMember(**login, "Datenbank");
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

// The boundary of a multipart/form-data request; nothing for any other body. RFC 2046 allows 70 characters,
// and the parser holds the boundary for as long as the body arrives, so a longer one is no form, refused
// before any of the body is read.
std::optional<std::string> formBoundary(Exchange& exchange) {
  constexpr std::size_t kLongestBoundary = 70;
  const HeaderValue contentType = parseHeaderValue(exchange.header("Content-Type"));
  auto boundary = contentType.parameter("boundary");
  if (contentType.type != "multipart/form-data" || !boundary || boundary->empty() || boundary->size() > kLongestBoundary) {
    return std::nullopt;
  }
  return boundary;
}

// The end of an upload whose file was not stored, by what stopped it: a refused name is the client's, told
// to it; a refusal of the disk or the file system is the administrator's, logged, and gets the server's
// answer for its kind (a 500), as does any other failure (a client gone, a body that breaks the rules).
std::expected<void, Error> answerUnstored(Exchange& exchange, const StoredUpload& upload, const std::string& tenant,
                                          const std::string& folder) {
  const Error& failure = upload.stored.error();
  const FailureAnswer meant = failureAnswer(failure.kind);
  if (failure.kind == ErrorKind::RefusedName) {
    return exchange.answer(meant.status, makeText(fmt::format("Ungültiger Dateiname {}", shownPrefix(upload.sentName))));
  }
  if (meant.logged) {
    // The reason names the file the upload was for, not its temporary sibling: a storm of failures of one
    // name is then one entry, counted.
    log::error(fmt::format("Die Datei {} für den Mandanten {} konnte nicht im Ordner \"{}\" abgelegt werden: {}",
                           log::shownValue(upload.sentName), log::shownValue(shownPrefix(tenant)),
                           log::shownValue(folder), log::shownValue(platform::withoutTemporarySuffixes(failure.text))));
  }
  return upload.stored;
}

}  // namespace

namespace {

// The check's answer to Kavrano's answer about the session.
std::expected<void, Error> answerCheck(Exchange& exchange, const std::expected<KavranoAnswer, Error>& info) {
  if (!info) return exchange.answer(400, makeText(info.error().text));
  // The body is decoded before the status is looked at: a refusal without a JSON body is a 400.
  auto record = recordObject(*info);
  if (!record) return exchange.answer(400, makeText(record.error().text));
  if (info->status != 200) return exchange.answer(403, makeText("Falsche Anmeldedaten"));
  const std::string version = naturalText(exactMember(**record, "Version"));
  constexpr std::string_view before = "Abfrage an Rest API v.", after = " erfolgreich";
  std::string text;
  text.reserve(before.size() + version.size() + after.size());
  text.append(before).append(version).append(after);
  return exchange.answer(200, makeText(std::move(text)));
}

}  // namespace

std::expected<void, Error> handleCheck(Exchange& exchange, const SettingsSource& settings) {
  auto admitted = admit(exchange, settings);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return {};
  const Caller& caller = **admitted;
  return answerCheck(exchange, querySession(caller.baseUrl, caller.sessionId, kInfoPath));
}

boost::asio::awaitable<std::expected<void, Error>> handleCheckOnLoop(LoopExchange& exchange, const SettingsSource& settings) {
  auto admitted = admit(exchange, settings);
  if (!admitted) co_return std::unexpected(admitted.error());
  if (!*admitted) co_return std::expected<void, Error>();
  const Caller& caller = **admitted;
  co_return answerCheck(exchange, co_await querySessionOnLoop(exchange.client(), caller.baseUrl, caller.sessionId, kInfoPath));
}

std::expected<void, Error> handleUpload(Exchange& exchange, const SettingsSource& settings) {
  auto admitted = admit(exchange, settings);
  if (!admitted) return std::unexpected(admitted.error());
  if (!*admitted) return {};
  const Caller& caller = **admitted;

  auto login = querySession(caller.baseUrl, caller.sessionId, kLoginPath);
  if (!login) return exchange.answer(400, makeText(login.error().text));
  if (login->status != 200) return exchange.answer(403, makeText("Falsche Anmeldedaten"));
  const std::string tenant = tenantName(*login);
  const std::string folder = tenantFolder(caller.settings(), tenant);
  // The tenant's name comes from Kavrano's answer, so it is shown as any value from outside is: cut short.
  if (folder.empty()) {
    return exchange.answer(400, makeText(fmt::format("Kein Dateipfad für den Mandanten {} konfiguriert", shownPrefix(tenant))));
  }

  // Only now, with the session, the tenant and its folder settled, is the body read.
  const auto boundary = formBoundary(exchange);
  if (!boundary) return std::unexpected(makeError("request is not multipart/form-data"));
  auto resolved = storageFolder(folder);
  if (!resolved) {
    log::error(fmt::format("Der Ordner \"{}\" für den Mandanten {} ist nicht verwendbar, ein Upload wurde abgelehnt: {}",
                           log::shownValue(folder), log::shownValue(shownPrefix(tenant)),
                           log::shownValue(resolved.error().text)));
    return std::unexpected(resolved.error());
  }
  const StoredUpload upload = storeUpload(exchange, *boundary, std::move(*resolved));
  if (!upload.stored) return answerUnstored(exchange, upload, tenant, folder);
  return exchange.answer(200, makeText(fmt::format("Datei {} wurde abgelegt", upload.sentName)));
}

}  // namespace quillon::web
