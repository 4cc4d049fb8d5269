// The service's routes served in memory against a stand-in Kavrano in this process: each answer of the two
// endpoints, and what they log, as functions of the request, the settings and Kavrano's answer. The system
// suite drives the executable itself.
#include "web/endpoints/handlers.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "support/kavrano_double.hpp"
#include "support/log_entries.hpp"
#include "support/memory_stream.hpp"
#include "support/temp_folder.hpp"
#include "support/upload_form.hpp"
#include "web/endpoints/routes.hpp"
#include "web/front/server.hpp"

namespace quillon::web {
namespace {

using testing::readFile;
using testing::writeFile;

struct Answer {
  int status = 0;
  std::string body;
};

// The one answer of a connection held in memory: its status and body.
std::optional<Answer> answerOf(const std::string& output) {
  const auto headerEnd = output.find("\r\n\r\n");
  if (!output.starts_with("HTTP/1.1 ") || headerEnd == std::string::npos) return std::nullopt;
  return Answer{std::stoi(output.substr(9, 3)), output.substr(headerEnd + 4)};
}

// "message" of the server's own answers, as JSON.
std::string messageBody(std::string_view message) { return std::string("{\"message\":\"").append(message).append("\"}\n"); }
std::string textBody(std::string_view text) { return std::string("\"").append(text).append("\"\n"); }

// Tenant names beyond the 200 bytes an answer or a log line shows of a value from outside, the 200th byte
// inside an "Ä": one without a folder, one whose folder cannot take a file.
std::string longName(std::string_view first) {
  std::string name(first);
  for (int i = 0; i < 150; ++i) name += "Ä";
  return name;
}
const std::string kLongTenant = longName("X");
const std::string kLongBrokenTenant = longName("Y");

class Handlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kavrano_ != nullptr) return;
    standin::Behaviour behaviour;
    behaviour.tenants = {{"s1", "Firma"}, {"ohne", "Ohne Ordner"}, {"kaputt", "Kaputt"},
                         {"lang", kLongTenant}, {"langkaputt", kLongBrokenTenant}};
    behaviour.rawBodies = {{"roh", "kein JSON"}};
    kavrano_ = new testing::KavranoDouble(std::move(behaviour));
  }

  Handlers() {
    log::setupAt(folder_ / "log.log");
    std::filesystem::create_directories(firma());
    writeConfig();
    registerRoutes(server_, [this] { return store_.current(); });
  }
  ~Handlers() override { log::setupAt(folder_ / "log.log"); }

  std::filesystem::path firma() const { return folder_ / "Ablage Firma"; }
  std::string firmaText() const { return platform::pathToUtf8(firma()); }
  // The tenant "Kaputt" is given a folder below a file, which no file can be stored in.
  std::filesystem::path kaputt() const { return folder_ / "eine Datei" / "Ablage"; }

  // Firma's folder, and Kavrano in this process and on a port where nothing listens as trusted servers.
  void writeConfig() {
    writeFile(folder_ / "eine Datei", "x");
    const std::string config = "{\"Storages\": [{\"Mandant\": \"Firma\", \"Path\": " + jsonPath(firma()) +
                               "}, {\"Mandant\": \"Kaputt\", \"Path\": " + jsonPath(kaputt()) +
                               "}, {\"Mandant\": \"" + kLongBrokenTenant + "\", \"Path\": " + jsonPath(kaputt()) +
                               "}], \"PortExtension\": 12333, \"KavranoUrls\": [\"" + kavrano_->url() +
                               "\", \"http://127.0.0.1:1\"]}";
    writeFile(folder_ / "config.json", config);
    ASSERT_TRUE(store_.load(platform::pathToUtf8(folder_.path())));
  }

  static std::string jsonPath(const std::filesystem::path& path) {
    std::string text;
    for (const char c : platform::pathToUtf8(path)) {
      if (c == '\\' || c == '"') text += '\\';
      text += c;
    }
    return "\"" + text + "\"";
  }

  // One request on a connection of its own, as the add-in sends it: its session, the Kavrano URL, a
  // header of the test's and a body.
  std::optional<Answer> request(std::string_view method, std::string_view path, std::string_view session,
                                const std::string& url, const std::string& fields, const std::string& body) {
    const bool chunked = fields.contains("Transfer-Encoding");
    const std::string bytes = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:12333\r\n" +
                              testing::sessionHeaders(session, url) + fields +
                              (chunked ? std::string() : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                              "Connection: close\r\n\r\n" + body;
    return answerOf(testing::serveBytes(server_, bytes));
  }
  std::optional<Answer> upload(std::string_view session, std::string_view fileName, std::string_view content,
                               const std::string& url = {}) {
    return request("POST", "/upload", session, url.empty() ? kavrano_->url() : url, testing::formContentType(),
                   testing::fileForm(fileName, content));
  }

  std::vector<testing::LogEntry> logged() const { return testing::logEntriesOf(readFile(folder_ / "log.log")); }

  static inline testing::KavranoDouble* kavrano_ = nullptr;
  testing::TempFolder folder_{"handlers test"};
  ConfigStore store_;
  Server server_;
};

TEST_F(Handlers, AnUploadOfAKnownSessionIsStoredInItsTenantsFolder) {
  auto answer = upload("s1", "Brief ä.txt", "Inhalt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, textBody("Datei Brief ä.txt wurde abgelegt"));
  EXPECT_EQ(readFile(firma() / platform::pathFromUtf8("Brief ä.txt")), "Inhalt");
  EXPECT_EQ(logged(), std::vector<testing::LogEntry>{});
}

// Every way an upload is refused before or while its file is read: the answer, nothing stored, and an
// entry only where the administrator must act.
struct Refusal {
  const char* name;
  std::string session;
  std::string url;  // empty: the stand-in's
  std::string fields;
  std::string body;
  int status;
  std::string answer;  // the whole body, or its start where it ends in the system's words
  std::string entry;   // the start of the one ERROR entry logged, or none
  friend void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }
};

class UploadRefusals : public Handlers, public ::testing::WithParamInterface<Refusal> {};

const std::string kForm = testing::formContentType();

const Refusal kRefusals[] = {
    {"UnknownSession", "fremd", "", kForm, testing::fileForm("a.txt", "x"), 403, textBody("Falsche Anmeldedaten"), ""},
    {"UntrustedKavrano", "s1", "http://127.0.0.1:2", kForm, testing::fileForm("a.txt", "x"), 403,
     textBody("Kavrano-URL http://127.0.0.1:2 ist nicht freigegeben"), ""},
    {"KavranoNotThere", "s1", "http://127.0.0.1:1", kForm, testing::fileForm("a.txt", "x"), 400,
     "\"Get \\\"http://127.0.0.1:1/kvapi/v4/KAV/Login\\\": ", ""},
    {"TenantWithoutFolder", "ohne", "", kForm, testing::fileForm("a.txt", "x"), 400,
     textBody("Kein Dateipfad für den Mandanten Ohne Ordner konfiguriert"), ""},
    {"NotAForm", "s1", "", "Content-Type: text/plain\r\n", "x", 500, messageBody("Internal Server Error"), ""},
    {"FormWithoutFile", "s1", "", kForm, testing::multipartForm({{"other", "x", "a.txt"}}), 500,
     messageBody("Internal Server Error"), ""},
    {"FormCutShort", "s1", "", kForm, "--grenze\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nx",
     500, messageBody("Internal Server Error"), ""},
    {"PathAsName", "s1", "", kForm, testing::fileForm("..", "x"), 400, textBody("Ungültiger Dateiname .."), ""},
    {"TemporaryFilesName", "s1", "", kForm, testing::fileForm("a.txt.0123456789abcdef.tmp", "x"), 400,
     textBody("Ungültiger Dateiname a.txt.0123456789abcdef.tmp"), ""},
    {"MalformedChunks", "s1", "", kForm + "Transfer-Encoding: chunked\r\n", "zz\r\nx\r\n", 400, messageBody("Bad Request"), ""},
    {"FolderTheFileSystemRefuses", "kaputt", "", kForm, testing::fileForm("Bericht.pdf", "x"), 500,
     messageBody("Internal Server Error"), "Die Datei Bericht.pdf für den Mandanten Kaputt konnte nicht im Ordner \""},
};

TEST_P(UploadRefusals, AnswerAndStoreNothing) {
  const Refusal& row = GetParam();
  auto answer = request("POST", "/upload", row.session, row.url.empty() ? kavrano_->url() : row.url, row.fields, row.body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, row.status) << answer->body;
  EXPECT_TRUE(answer->body.starts_with(row.answer)) << answer->body;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(firma())) files.push_back(platform::pathToUtf8(entry.path().filename()));
  EXPECT_EQ(files, std::vector<std::string>{});
  const auto entries = logged();
  if (row.entry.empty()) {
    EXPECT_EQ(entries, std::vector<testing::LogEntry>{});
  } else {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, "ERROR");
    EXPECT_TRUE(entries[0].message.starts_with(row.entry)) << entries[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Upload, UploadRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// A tenant's name comes from Kavrano's answer: the answer and the log line show its first 200 bytes, cut
// before the "Ä" the 200th byte falls into, and "...", whatever its length.
TEST_F(Handlers, ATenantNameBeyond200BytesIsShownCutInTheAnswerAndTheLogLine) {
  std::string shownX = "X";
  std::string shownY = "Y";
  for (int i = 0; i < 99; ++i) {
    shownX += "Ä";
    shownY += "Ä";
  }
  shownX += "...";
  shownY += "...";

  auto unconfigured = upload("lang", "a.txt", "x");
  ASSERT_TRUE(unconfigured);
  EXPECT_EQ(unconfigured->status, 400);
  EXPECT_EQ(unconfigured->body, textBody("Kein Dateipfad für den Mandanten " + shownX + " konfiguriert"));

  auto unstored = upload("langkaputt", "Bericht.pdf", "x");
  ASSERT_TRUE(unstored);
  EXPECT_EQ(unstored->status, 500);
  const auto entries = logged();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].message.starts_with("Die Datei Bericht.pdf für den Mandanten " + shownY + " konnte nicht im Ordner \""))
      << entries[0].message;
}

// Every kind a failure can have, with the status the client gets for it and whether the administrator reads
// of it: the client's own faults are its 4xx, the disk's refusals are logged, and nothing else is.
TEST(FailureAnswers, GiveEachKindItsStatusAndTellTheLogOnlyOfTheDisksRefusals) {
  struct Row {
    ErrorKind kind;
    int status;
    bool logged;
  };
  const Row rows[] = {
      {ErrorKind::Other, 500, false},           {ErrorKind::NoSpace, 500, true},
      {ErrorKind::AccessDenied, 500, true},     {ErrorKind::NotFound, 500, true},
      {ErrorKind::InUse, 500, true},            {ErrorKind::ConnectionEnded, 500, false},
      {ErrorKind::RefusedName, 400, false},     {ErrorKind::FileSystem, 500, true},
      {ErrorKind::MalformedRequest, 400, false}, {ErrorKind::FieldsTooLarge, 431, false},
  };
  // One row for each kind, in the enumeration's order, so that a kind added without its row is seen here.
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(ErrorKind::FieldsTooLarge) + 1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_EQ(static_cast<std::size_t>(rows[i].kind), i);
    EXPECT_EQ(failureAnswer(rows[i].kind).status, rows[i].status) << i;
    EXPECT_EQ(failureAnswer(rows[i].kind).logged, rows[i].logged) << i;
  }
}

// Settings whose values do not fit are answered with the fields that did not, as the add-in shows them,
// by both endpoints; nothing is asked of Kavrano and nothing stored.
TEST_F(Handlers, SettingsThatDoNotFitAreAnsweredWithTheirErrorsByBothEndpoints) {
  writeFile(folder_ / "config.json", "{\"Storages\": 5, \"PortExtension\": 12333}");
  const long asked = kavrano_->requests();
  for (const auto& answer : {upload("s1", "a.txt", "x"), request("GET", "/check", "s1", kavrano_->url(), "", "")}) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with("{\"Errors\":[\"")) << answer->body;
  }
  EXPECT_EQ(kavrano_->requests(), asked);
  EXPECT_FALSE(std::filesystem::exists(firma() / platform::pathFromUtf8("a.txt")));
}

struct CheckCase {
  const char* name;
  std::string session;
  std::string url;
  int status;
  std::string answer;  // the whole body, or its start where it ends in the system's words
  friend void PrintTo(const CheckCase& row, std::ostream* out) { *out << row.name; }
};

class Checks : public Handlers, public ::testing::WithParamInterface<CheckCase> {};

const CheckCase kChecks[] = {
    {"KnownSession", "s1", "", 200, textBody("Abfrage an Rest API v.4.1 erfolgreich")},
    {"UnknownSession", "fremd", "", 403, textBody("Falsche Anmeldedaten")},
    {"AnswerThatIsNoJson", "roh", "", 400, "\""},
    {"UntrustedKavrano", "s1", "http://127.0.0.1:2", 403, textBody("Kavrano-URL http://127.0.0.1:2 ist nicht freigegeben")},
    {"KavranoNotThere", "s1", "http://127.0.0.1:1", 400, "\"Get \\\"http://127.0.0.1:1/kvapi/v4/KAV/Info\\\": "},
};

TEST_P(Checks, Answer) {
  const CheckCase& row = GetParam();
  auto answer = request("GET", "/check", row.session, row.url.empty() ? kavrano_->url() : row.url, "", "");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, row.status) << answer->body;
  EXPECT_TRUE(answer->body.starts_with(row.answer)) << answer->body;
  EXPECT_EQ(logged(), std::vector<testing::LogEntry>{});
}

INSTANTIATE_TEST_SUITE_P(Check, Checks, ::testing::ValuesIn(kChecks),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quillon::web
