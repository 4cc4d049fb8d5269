// The real service with a real stand-in Kavrano on 127.0.0.1: the check and upload endpoints end to end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/counting_server.hpp"
#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/tls_relays.hpp"
#include "support/unasked_server.hpp"
#include "support/upload_form.hpp"
#include "system/child_process.hpp"
#include "system/service_under_test.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpAnswer;
using testing::HttpConnection;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Sessions the stand-in knows, and how it treats some of them.
const std::vector<std::string> kStandInArguments = {
    "--port", "0", "--version", "4.1",
    "--session", "s1=Firma", "--session", "s2=Andere", "--session", "lower=firma",
    "--raw", "nonjson=<html>kein json</html>", "--raw", "list=[1,2]", "--raw", "noversion={\"Name\":\"x\"}",
    "--raw", "numversion={\"Version\":4.10}", "--raw", "lowerversion={\"version\":\"4.1\"}",
    "--raw", "twoversions={\"VERSION\":\"1\",\"Version\":\"4.2\",\"version\":\"3\"}", "--raw", "empty401=", "--status", "empty401=401",
    "--raw", "json401={\"Version\":\"4.1\"}", "--status", "json401=401", "--cut", "cut",
    "--session", "cutlength=Firma", "--cut", "cutlength=length", "--session", "cutchunked=Firma", "--cut", "cutchunked=chunked",
    "--session", "cutsplit=Firma", "--cut", "cutsplit=split", "--session", "cutclose=Firma", "--cut", "cutclose=close",
    "--session", "twice=Doppelt", "--session", "blank=Leer", "--session", "n0815=0815", "--session", "rel=Relativ", "--slow", "slow=40",
    "--session", "langer=" + std::string(100000, 'x')};

std::string fileListing(const std::filesystem::path& folder) {
  std::string listing;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    listing += entry.path().filename().string() + ";";
  }
  return listing;
}

std::ptrdiff_t entryCount(const std::filesystem::path& folder) {
  return std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator());
}

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(firmaFolder());
    ASSERT_TRUE(service_.startKavrano(kStandInArguments));
    const std::string firma = testing::ServiceUnderTest::tenantEntry("Firma", firmaFolder());
    writeConfig(firma + ", {\"Mandant\": \"Doppelt\", \"Path\": \"/nowhere\"}, " +
                testing::ServiceUnderTest::tenantEntry("Doppelt", firmaFolder()) + ", " +
                testing::ServiceUnderTest::tenantEntry("Leer", firmaFolder()) +
                R"(, {"Mandant": "Leer", "Path": ""}, {"Mandant": "Relativ", "Path": "relativ ablage"})");
    ASSERT_TRUE(service_.start(fileSizeLimit_));
  }

  // The trusted URL is written with a trailing "/", which a request's kvPublicUrl need not have.
  void writeConfig(const std::string& storages) const {
    service_.writeConfig(storages, "\"" + service_.kavranoUrl() + "/\"");
  }
  std::string firmaEntry() const { return testing::ServiceUnderTest::tenantEntry("Firma", firmaFolder()); }

  // Two levels below the service's own folder, so that a name that climbs two levels stays in the test's folder.
  std::filesystem::path firmaFolder() const { return service_ / "mandanten" / "ablage Firma ü"; }

  std::string sessionHeaders(const std::string& session, const std::string& url) const {
    return testing::sessionHeaders(session, url);
  }
  std::string sessionHeaders(const std::string& session) const { return sessionHeaders(session, service_.kavranoUrl()); }

 public:
  // For helpers outside the fixture.
  [[nodiscard]] std::uint16_t port() const { return service_.port(); }
  [[nodiscard]] std::string headersOf(const std::string& session) const { return sessionHeaders(session); }
  [[nodiscard]] static std::string formOf(const std::string& fileName, const std::string& content) {
    return form(fileName, content);
  }

 protected:

  // A form with a plain field before the file, as browsers and the add-in's HTTP library send one.
  static std::string form(const std::string& fileName, const std::string& content, const std::string& fieldName = "file") {
    return testing::multipartForm({{"note", "vorher"}, {fieldName, content, fileName, "application/octet-stream"}});
  }

  std::optional<HttpAnswer> upload(const std::string& session, const std::string& fileName, const std::string& content) {
    return testing::httpRequest(service_.port(), "POST", "/upload", sessionHeaders(session) + testing::formContentType(),
                                form(fileName, content));
  }

  // Sends the first `bytes` of a 100 MB upload of `fileName` to the tenant Firma and waits until the service
  // has asked Kavrano and begun its temporary file beside `fileName`.
  [[nodiscard]] ::testing::AssertionResult beginUnfinishedUpload(HttpConnection& connection, const std::string& fileName,
                                                                 std::size_t bytes) {
    const std::string head = "--grenze\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                             "\"\r\n\r\n";
    const auto before = entryCount(firmaFolder());
    if (!connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeaders("s1") + testing::formContentType() +
                         "Content-Length: 100000000\r\n\r\n" + head + std::string(bytes, 'k'))) {
      return ::testing::AssertionFailure() << "the service did not take the upload's beginning";
    }
    for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (entryCount(firmaFolder()) > before) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "no temporary file within 10 s: " << fileListing(firmaFolder());
  }

  std::optional<HttpAnswer> check(const std::string& session, const std::string& url) const {
    return service_.check(session, url);
  }

  std::uint64_t fileSizeLimit_ = 0;
  testing::ServiceUnderTest service_{"quillon endpoints ä"};
};

struct CheckCase {
  const char* name;
  const char* session;
  int status;
  const char* body;  // a regular expression
  friend void PrintTo(const CheckCase& row, std::ostream* out) { *out << row.name; }
};
const CheckCase kCheckCases[] = {
    {"Accepted", "s1", 200, R"("Abfrage an Rest API v\.4\.1 erfolgreich"\n)"},
    {"RefusedWithJson", "unknown", 403, R"("Falsche Anmeldedaten"\n)"},
    {"RefusedWithJsonObject", "json401", 403, R"("Falsche Anmeldedaten"\n)"},
    {"RefusedWithEmptyBodyIsADecodingError", "empty401", 400, R"("incomplete JSON"\n)"},
    {"AListIsNoObject", "list", 400, R"("cannot decode a JSON list into an object"\n)"},
    {"NotJson", "nonjson", 400, R"("syntax error"\n)"},
    // "<" and ">" are written as \u escapes, as in every answer.
    {"NoVersion", "noversion", 200, R"("Abfrage an Rest API v\.\\u003cnil\\u003e erfolgreich"\n)"},
    {"NumberVersionInShortestForm", "numversion", 200, R"("Abfrage an Rest API v\.4\.1 erfolgreich"\n)"},
    // The member is taken by its exact name: "version" is not "Version".
    {"VersionInOtherCaseIsAbsent", "lowerversion", 200, R"("Abfrage an Rest API v\.\\u003cnil\\u003e erfolgreich"\n)"},
    {"OnlyTheExactlyNamedVersion", "twoversions", 200, R"("Abfrage an Rest API v\.4\.2 erfolgreich"\n)"},
    {"CutAnswer", "cut", 400, R"("Get \\"http://127\.0\.0\.1:\d+/kvapi/v4/KAV/Info\\": .+"\n)"},
    // A whole record whose framing promised more: the close is no end of the answer.
    {"WholeRecordShorterThanItsLength", "cutlength", 400, R"("Get \\"http://127\.0\.0\.1:\d+/kvapi/v4/KAV/Info\\": .+"\n)"},
    {"WholeRecordWithoutTheLastChunk", "cutchunked", 400, R"("Get \\"http://127\.0\.0\.1:\d+/kvapi/v4/KAV/Info\\": .+"\n)"},
    // No length and no chunks: the close ends the body as far as HTTP goes, so only the record shows the cut.
    {"RecordCutByTheCloseWithoutALength", "cutclose", 400,
     R"("Get \\"http://127\.0\.0\.1:\d+/kvapi/v4/KAV/Info\\": the answer breaks off inside its JSON record after 17 bytes"\n)"},
};

class CheckEndpoint : public Endpoints, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckEndpoint, AnswersAsKavranoDecides) {
  auto answer = check(GetParam().session, service_.kavranoUrl());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, GetParam().status) << answer->body;
  EXPECT_TRUE(std::regex_match(answer->body, std::regex(GetParam().body))) << answer->body;
  EXPECT_EQ(answer->header("content-type"), "application/json; charset=UTF-8");
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckEndpoint, ::testing::ValuesIn(kCheckCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Configuration files as administrators write them, through the real executable: where an upload lands is
// what a misread setting gets wrong. "<folder>" stands for the tenant folder, "<port>" and "<kavrano>" for the
// service's port and the stand-in's address.
struct RouteCase {
  const char* name;
  const char* file;
  std::string_view text;
  const char* session;
  const char* folder;  // below the copy's folder, as it must be created
};
const RouteCase kRouteCases[] = {
    // "!!str 0815" is the tenant 0815, not the number 815.
    {"YamlTaggedTenant", "config.yaml",
     "Storages:\n  - Mandant: !!str 0815\n    Path: \"<folder>\"\nPortExtension: <port>\nKavranoUrls: [\"<kavrano>\"]\n",
     "n0815", "ablage 0815"},
    // A backslash in a double-quoted dotenv value is part of the folder name, never a line break.
    {"DotenvBackslashInFolder", "config.env",
     "Storages.0.Mandant=Firma\nStorages.0.Path=\"<folder>\"\nPortExtension=<port>\nKavranoUrls.0=\"<kavrano>\"\n",
     "s1", "ablage\\neu"},
    // PowerShell 5 writes UTF-8 with a byte-order mark.
    {"IniWithByteOrderMark", "config.ini",
     "\xEF\xBB\xBFPortExtension=<port>\n[Storages.0] ; Hauptmandant\nMandant=Firma\nPath=<folder>\n[KavranoUrls]\n0=<kavrano>\n",
     "s1", "ablage ini"},
};

class ConfigurationRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ConfigurationRoute, StoresTheUploadInTheFolderAsWritten) {
  const auto& row = GetParam();
  testing::ServiceUnderTest service("quillon route ä");
  ASSERT_TRUE(service.startKavrano(kStandInArguments));
  // On Windows a backslash separates the parts of a path: there the folder is "neu" inside "ablage".
  std::string folderName = row.folder;
  if (testing::drivesWindowsBuild()) std::replace(folderName.begin(), folderName.end(), '\\', '/');
  const auto tenantFolder = service / folderName;
  std::filesystem::create_directories(tenantFolder);
  std::string text(row.text);
  const auto put = [&](const std::string& mark, const std::string& value) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
  };
  put("<folder>", testing::servicePath(service.folder().path()) + "/" + row.folder);
  put("<port>", std::to_string(service.port()));
  put("<kavrano>", service.kavranoUrl());
  writeFile(service / row.file, text);
  ASSERT_TRUE(service.start());

  auto answer = service.upload(row.session, "a.txt", "Inhalt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(readFile(tenantFolder / "a.txt"), "Inhalt");
}

INSTANTIATE_TEST_SUITE_P(Formats, ConfigurationRoute, ::testing::ValuesIn(kRouteCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Endpoints, AnUnlistedKavranoIsRefusedAndNeverAsked) {
  const long before = service_.kavranoCount("/_requests");
  for (const std::string& url : {std::string("http://127.0.0.1:1"), std::string(""), service_.kavranoUrl() + "/other"}) {
    SCOPED_TRACE(url);
    auto checked = check("s1", url);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->status, 403);
    EXPECT_EQ(checked->body, "\"Kavrano-URL " + url + " ist nicht freigegeben\"\n");
    auto uploaded = testing::httpRequest(service_.port(), "POST", "/upload",
                                         sessionHeaders("s1", url) + "Content-Type: multipart/form-data; boundary=grenze\r\n",
                                         form("a.txt", "x"));
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(uploaded->status, 403);
  }
  EXPECT_EQ(service_.kavranoCount("/_requests"), before);
  EXPECT_EQ(fileListing(firmaFolder()), "");
}

TEST_F(Endpoints, AnUnreachableTrustedServerIsA400NamingTheUrl) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::freePort());
  writeFile(service_ / "config.json", "{\"KavranoUrls\": [\"" + closed + "\"]}");
  const auto started = std::chrono::steady_clock::now();
  auto answer = check("s1", closed);
  // A refused connection is known at once; nothing waits for the 30-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(answer->body.starts_with("\"Get \\\"" + closed + "/kvapi/v4/KAV/Info\\\": ")) << answer->body;
}

struct UploadCase {
  const char* name;
  const char* session;
  const char* fileName;
  int status;
  const char* body;
  const char* stored;  // the name expected in the tenant folder, or "" for nothing
  friend void PrintTo(const UploadCase& row, std::ostream* out) { *out << row.name; }
};
const UploadCase kUploadCases[] = {
    {"Stored", "s1", "bericht.pdf", 200, "\"Datei bericht.pdf wurde abgelegt\"\n", "bericht.pdf"},
    {"UmlautsIntact", "s1", "Prüfbericht März.pdf", 200, "\"Datei Prüfbericht März.pdf wurde abgelegt\"\n",
     "Prüfbericht März.pdf"},
    {"ClimbingNameLandsInTheFolder", "s1", "../../x.txt", 200, "\"Datei ../../x.txt wurde abgelegt\"\n", "x.txt"},
    {"WindowsPathLandsInTheFolder", "s1", "C:\\Users\\a\\y.txt", 200, "\"Datei C:\\\\Users\\\\a\\\\y.txt wurde abgelegt\"\n",
     "y.txt"},
    {"RefusedSession", "unknown", "a.txt", 403, "\"Falsche Anmeldedaten\"\n", ""},
    {"TenantWithoutFolder", "s2", "a.txt", 400, "\"Kein Dateipfad für den Mandanten Andere konfiguriert\"\n", ""},
    {"TenantCaseDiffers", "lower", "a.txt", 400, "\"Kein Dateipfad für den Mandanten firma konfiguriert\"\n", ""},
    {"LoginNotJson", "nonjson", "a.txt", 400, "\"Kein Dateipfad für den Mandanten  konfiguriert\"\n", ""},
    {"LaterEntryWins", "twice", "d.txt", 200, "\"Datei d.txt wurde abgelegt\"\n", "d.txt"},
    {"LaterEmptyEntryWins", "blank", "e.txt", 400, "\"Kein Dateipfad für den Mandanten Leer konfiguriert\"\n", ""},
    {"DotDot", "s1", "..", 400, "\"Ungültiger Dateiname ..\"\n", ""},
    {"EndsInSeparator", "s1", "dir/", 400, "\"Ungültiger Dateiname dir/\"\n", ""},
    // Named like a temporary file: the next start would remove it, and it could stand for another upload's.
    {"TemporaryFilesPattern", "s1", "Angebot.0123456789abcdef.tmp", 400,
     "\"Ungültiger Dateiname Angebot.0123456789abcdef.tmp\"\n", ""},
    {"TemporaryFilesPatternInCapitals", "s1", "victim.txt.0123456789ABCDEF.TMP", 400,
     "\"Ungültiger Dateiname victim.txt.0123456789ABCDEF.TMP\"\n", ""},
    {"LikeATemporaryFileButNot", "s1", "Angebot.0123456789abcdeg.tmp", 200,
     "\"Datei Angebot.0123456789abcdeg.tmp wurde abgelegt\"\n", "Angebot.0123456789abcdeg.tmp"},
};

// A tenant's name is Kavrano's word: the answer that names it repeats its start only, marked as cut, however
// long a name Kavrano sends.
TEST_F(Endpoints, ALongTenantNameWithoutAFolderIsShownCut) {
  auto answer = upload("langer", "a.txt", "Inhalt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "\"Kein Dateipfad für den Mandanten " + std::string(200, 'x') + "... konfiguriert\"\n");
}

class UploadEndpoint : public Endpoints, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(UploadEndpoint, StoresOrRefusesAsTheSessionAndSettingsDecide) {
  const auto& row = GetParam();
  auto answer = upload(row.session, row.fileName, "Inhalt\r\n--grenz\r\n");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, row.status);
  EXPECT_EQ(answer->body, row.body);
  const std::string stored = row.stored;
  EXPECT_EQ(fileListing(firmaFolder()), stored.empty() ? "" : stored + ";");
  if (!stored.empty()) {
    EXPECT_EQ(readFile(firmaFolder() / stored), "Inhalt\r\n--grenz\r\n");
  }
  // A name that climbs lands in the tenant folder or nowhere: one or two levels up are still this test's folders.
  EXPECT_FALSE(std::filesystem::exists(firmaFolder().parent_path() / "x.txt"));
  EXPECT_FALSE(std::filesystem::exists(service_ / "x.txt"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadEndpoint, ::testing::ValuesIn(kUploadCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A login answer that ends before its framing does stores nothing, whether what came reads as an empty
// tenant (the catch-all entry) or as the whole record of a tenant with a folder.
TEST_F(Endpoints, ACutLoginAnswerIsAnErrorAndStoresNothing) {
  std::filesystem::create_directory(service_ / "alle");
  writeConfig(firmaEntry() + ", " + testing::ServiceUnderTest::tenantEntry("", service_ / "alle"));
  for (const char* session : {"cut", "cutlength", "cutchunked", "cutsplit", "cutclose"}) {
    SCOPED_TRACE(session);
    auto answer = upload(session, "a.txt", "x");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(answer->body.starts_with("\"Get \\\"" + service_.kavranoUrl() + "/kvapi/v4/KAV/Login\\\": ")) << answer->body;
  }
  EXPECT_EQ(fileListing(firmaFolder()), "");
  EXPECT_EQ(fileListing(service_ / "alle"), "");
}

// A relative folder lies beside the executable, not wherever the service was started from.
TEST_F(Endpoints, ARelativeFolderIsTakenFromTheExecutablesFolder) {
  std::filesystem::create_directory(service_ / "relativ ablage");
  auto answer = upload("rel", "a.txt", "relativ");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(readFile(service_ / "relativ ablage" / "a.txt"), "relativ");
}

// Each check and upload asks Kavrano over a connection kept from the queries before it.
TEST_F(Endpoints, SequentialRequestsAskKavranoOverAHandfulOfConnections) {
  const long before = service_.kavranoCount("/_connections");
  for (int i = 0; i < 100; ++i) {
    auto checked = check("s1", service_.kavranoUrl());
    ASSERT_TRUE(checked);
    ASSERT_EQ(checked->status, 200) << checked->body;
    auto uploaded = upload("s1", "wieder.txt", "Inhalt " + std::to_string(i));
    ASSERT_TRUE(uploaded);
    ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  }
  EXPECT_EQ(readFile(firmaFolder() / "wieder.txt"), "Inhalt 99");
  // One for the count itself; the 200 queries take a few at most.
  EXPECT_LE(service_.kavranoCount("/_connections") - before, 5);
}

// Twice as many connections as one account may have served at once, each asking again as soon as it has
// its answer, for a moment: connection threads start and end in numbers, each after queries to Kavrano.
// The service answers every one of them and goes on answering afterwards.
TEST_F(Endpoints, ConnectionThreadsComingAndGoingAfterTheirQueriesLeaveTheServiceServing) {
  constexpr int kConnections = 128;
  const std::string request = "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nkvSessionId: s1\r\nkvPublicUrl: " +
                              service_.kavranoUrl() + "\r\n\r\n";
  std::atomic<int> checked{0};
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<std::thread> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        HttpConnection connection(service_.port());
        while (std::chrono::steady_clock::now() < until && connection.send(request)) {
          // No answer or a 503: the connection gave way to another, or the account's share was taken.
          const auto answer = connection.read();
          if (!answer || answer->status != 200) break;
          ++checked;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_GT(checked.load(), kConnections);
  std::this_thread::sleep_for(1s);  // the threads beyond those kept idle end meanwhile
  auto after = check("s1", service_.kavranoUrl());
  ASSERT_TRUE(after) << "the service no longer answers";
  EXPECT_EQ(after->status, 200) << after->body;
}

TEST_F(Endpoints, AnUploadReplacesAFileOfTheSameName) {
  writeFile(firmaFolder() / "a.txt", "alt und länger als das neue");
  auto answer = upload("s1", "a.txt", "neu");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(readFile(firmaFolder() / "a.txt"), "neu");
  EXPECT_EQ(fileListing(firmaFolder()), "a.txt;");
}

TEST_F(Endpoints, FormsWithoutAFileAreTheDefault500) {
  const std::string multipart = "Content-Type: multipart/form-data; boundary=grenze\r\n";
  for (const auto& [headers, body] : std::vector<std::pair<std::string, std::string>>{
           {multipart, form("a.txt", "x", "other")},
           {multipart, "--grenze\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno file name\r\n--grenze--"},
           {"Content-Type: text/plain\r\n", "just text"},
           {"", ""},
           {multipart, form("a.txt", "x").substr(0, 150)},
       }) {
    auto answer = testing::httpRequest(service_.port(), "POST", "/upload", sessionHeaders("s1") + headers, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "{\"message\":\"Internal Server Error\"}\n");
  }
  EXPECT_EQ(fileListing(firmaFolder()), "");
}

// RFC 2046 allows a boundary of up to 70 characters: such a form is stored, one with a longer boundary is no
// form, and nothing of its body is read.
TEST_F(Endpoints, ABoundaryOfSeventyCharactersIsAFormAndALongerOneIsNot) {
  for (const std::size_t length : {std::size_t{70}, std::size_t{71}}) {
    SCOPED_TRACE(length);
    const std::string boundary(length, 'b');
    auto answer = testing::httpRequest(service_.port(), "POST", "/upload",
                                       sessionHeaders("s1") + testing::formContentType(boundary),
                                       testing::fileForm("grenzwertig.txt", std::to_string(length), boundary));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, length == 70 ? 200 : 500) << answer->body;
  }
  EXPECT_EQ(readFile(firmaFolder() / "grenzwertig.txt"), "70");
}

// A refusal repeats only the start of a long value the client sent, marked as cut: its answer stays small
// whatever the client sends.
TEST_F(Endpoints, ARefusalRepeatsOnlyTheStartOfALongValue) {
  const std::string url = "http://" + std::string(60000, 'k');
  auto refusedUrl = check("s1", url);
  ASSERT_TRUE(refusedUrl);
  EXPECT_EQ(refusedUrl->status, 403);
  EXPECT_EQ(refusedUrl->body, "\"Kavrano-URL " + url.substr(0, 200) + "... ist nicht freigegeben\"\n");
  // Named like a temporary file, so refused on every system.
  const std::string name = std::string(300, 'n') + ".0123456789abcdef.tmp";
  auto refusedName = upload("s1", name, "x");
  ASSERT_TRUE(refusedName);
  EXPECT_EQ(refusedName->status, 400);
  EXPECT_EQ(refusedName->body, "\"Ungültiger Dateiname " + name.substr(0, 200) + "...\"\n");
}

TEST_F(Endpoints, TheConfigurationIsReadAgainForEveryRequest) {
  writeConfig(testing::ServiceUnderTest::tenantEntry("Andere", firmaFolder()));
  auto added = upload("s2", "neu.txt", "x");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);

  writeFile(service_ / "config.json", "{\"Storages\": 5, \"KavranoUrls\": [\"" + service_.kavranoUrl() + "\"]}");
  auto misfit = upload("s2", "neu.txt", "x");
  ASSERT_TRUE(misfit);
  EXPECT_EQ(misfit->status, 400);
  EXPECT_EQ(misfit->body, "{\"Errors\":[\"'Storages[0]' expected an object, got integer 5\"]}\n");
}

TEST_F(Endpoints, CurlFormsAndChunkedBodiesAreStored) {
  writeFile(service_ / "Größe.txt", std::string(300000, 'c'));
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    std::vector<std::string> arguments = {"-s", "-o", (service_ / "answer").string(), "-w", "%{http_code}",
                                          "-H", "kvSessionId: s1", "-H", "kvPublicUrl: " + service_.kavranoUrl(),
                                          "-F", "note=eins", "-F", "file=@" + (service_ / "Größe.txt").string()};
    if (chunked) arguments.insert(arguments.end(), {"-H", "Transfer-Encoding: chunked"});
    arguments.push_back("http://127.0.0.1:" + std::to_string(service_.port()) + "/upload");
    auto run = testing::runToEnd("/usr/bin/curl", arguments);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "200");
    EXPECT_EQ(readFile(service_ / "answer"), "\"Datei Größe.txt wurde abgelegt\"\n");
    EXPECT_EQ(readFile(firmaFolder() / "Größe.txt"), std::string(300000, 'c'));
    std::filesystem::remove(firmaFolder() / "Größe.txt");
  }
}

TEST_F(Endpoints, ADotNetStyleFormIsStoredUnderItsExtendedName) {
  const std::string body =
      "--9b1f\r\nContent-Type: application/pdf\r\nContent-Disposition: form-data; name=file; filename=Pruef.pdf; "
      "filename*=utf-8''Pr%C3%BCfbericht%20M%C3%A4rz.pdf\r\n\r\n%PDF-1.7\r\n--9b1f--\r\n";
  auto answer = testing::httpRequest(service_.port(), "POST", "/upload",
                                     sessionHeaders("s1") + "Content-Type: multipart/form-data; boundary=\"9b1f\"\r\n", body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "\"Datei Prüfbericht März.pdf wurde abgelegt\"\n");
  EXPECT_EQ(readFile(firmaFolder() / "Prüfbericht März.pdf"), "%PDF-1.7");
}

TEST_F(Endpoints, ARefusedUploadExpectingContinueGetsItsAnswerWithoutAContinue) {
  HttpConnection connection(service_.port());
  ASSERT_TRUE(connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeaders("unknown") +
                              "Content-Type: multipart/form-data; boundary=grenze\r\nExpect: 100-continue\r\n"
                              "Content-Length: 1073741824\r\n\r\n"));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->header("connection"), "close");
  EXPECT_TRUE(connection.closedByPeer());
}

TEST_F(Endpoints, AClientThatGoesAwayMidUploadChangesNothing) {
  writeFile(firmaFolder() / "a.txt", "vorher");
  {
    HttpConnection connection(service_.port());
    const std::string body = form("a.txt", std::string(2'000'000, 'n'));
    ASSERT_TRUE(connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeaders("s1") +
                                "Content-Type: multipart/form-data; boundary=grenze\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2)));
    std::this_thread::sleep_for(300ms);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fileListing(firmaFolder()) != "a.txt;" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fileListing(firmaFolder()), "a.txt;");
  EXPECT_EQ(readFile(firmaFolder() / "a.txt"), "vorher");
}

TEST_F(Endpoints, ConcurrentUploadsOfOneNameLeaveOneCompleteContent) {
  constexpr int kUploads = 16;
  constexpr std::size_t kSize = 512 * 1024;
  std::vector<std::thread> clients;
  std::vector<int> statuses(kUploads, 0);
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      auto answer = upload("s1", "gleich.bin", std::string(kSize, static_cast<char>('A' + i)));
      statuses[static_cast<std::size_t>(i)] = answer ? answer->status : -1;
    });
  }
  for (auto& client : clients) client.join();
  for (const int status : statuses) EXPECT_EQ(status, 200);
  const std::string stored = readFile(firmaFolder() / "gleich.bin");
  ASSERT_EQ(stored.size(), kSize);
  EXPECT_EQ(stored, std::string(kSize, stored.front()));
  EXPECT_EQ(fileListing(firmaFolder()), "gleich.bin;");
}

std::int64_t peakResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

TEST_F(Endpoints, AGigabyteUploadIsStoredInBoundedMemory) {
  constexpr std::int64_t kSize = 1024LL * 1024 * 1024;
  const std::string head = "--grenze\r\nContent-Disposition: form-data; name=\"file\"; filename=\"gross.bin\"\r\n\r\n";
  const std::string tail = "\r\n--grenze--\r\n";
  HttpConnection connection(service_.port());
  ASSERT_TRUE(connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeaders("s1") +
                              "Content-Type: multipart/form-data; boundary=grenze\r\nContent-Length: " +
                              std::to_string(static_cast<std::int64_t>(head.size() + tail.size()) + kSize) + "\r\n\r\n" + head));
  std::string block(1024 * 1024, 'g');
  for (std::int64_t sent = 0; sent < kSize; sent += static_cast<std::int64_t>(block.size())) {
    block[0] = static_cast<char>('a' + (sent / static_cast<std::int64_t>(block.size())) % 26);
    ASSERT_TRUE(connection.send(block));
  }
  ASSERT_TRUE(connection.send(tail));
  auto answer = connection.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(firmaFolder() / "gross.bin")), kSize);
  const std::int64_t peak = peakResidentKib(service_.process().pid());
  std::printf("peak resident memory of the service after a 1 GiB upload: %lld KiB\n", static_cast<long long>(peak));
  EXPECT_GT(peak, 0);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer adds shadow memory and keeps freed blocks in quarantine; a body held in memory would
  // still show as a GiB.
  constexpr std::int64_t kLimitKib = 256 * 1024;
#else
  constexpr std::int64_t kLimitKib = 64 * 1024;
#endif
  EXPECT_LT(peak, kLimitKib) << "KiB";
  std::filesystem::remove(firmaFolder() / "gross.bin");
}

// A service whose files may grow to 1 MiB at most: the disk fills up under an upload.
class FullDisk : public Endpoints {
 protected:
  void SetUp() override {
    if (testing::drivesWindowsBuild()) {
      GTEST_SKIP() << "a file size limit ends a wine process by SIGXFSZ before its write fails; Windows reports a "
                      "full disk as ERROR_DISK_FULL, which wine cannot be made to give here";
    }
    fileSizeLimit_ = 1024 * 1024;
    Endpoints::SetUp();
  }
};

TEST_F(FullDisk, AnUploadThatDoesNotFitIs500AndTheOldFileStays) {
  writeFile(firmaFolder() / "voll.bin", "die alte Fassung");
  auto answer = upload("s1", "voll.bin", std::string(3 * 1024 * 1024, 'v'));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(readFile(firmaFolder() / "voll.bin"), "die alte Fassung");
  EXPECT_EQ(fileListing(firmaFolder()), "voll.bin;");
  // The service lives on and stores what fits.
  auto small = upload("s1", "klein.txt", "passt");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
}

TEST_F(Endpoints, AServiceKilledDuringAnUploadLeavesTheOldFile) {
  writeFile(firmaFolder() / "a.bin", "vorher");
  HttpConnection connection(service_.port());
  ASSERT_TRUE(beginUnfinishedUpload(connection, "a.bin", 8 * 1024 * 1024));
  service_.process().signal(SIGKILL);
  ASSERT_TRUE(service_.process().wait(5s));
  EXPECT_EQ(readFile(firmaFolder() / "a.bin"), "vorher");

  // The killed process could not remove its temporary file; the next start does.
  service_.forget();
  ChildProcess again(service_.executable(), {});
  ASSERT_TRUE(again.waitForOutput("http server started", 10s)) << again.outputSoFar();
  EXPECT_EQ(fileListing(firmaFolder()), "a.bin;");
  EXPECT_EQ(readFile(firmaFolder() / "a.bin"), "vorher");
}

// A share that is not reachable yet when the service starts at boot: its leftovers go before the first
// upload into it, not only at the next start.
TEST_F(Endpoints, AFolderAwayAtTheStartIsClearedOfLeftoversBeforeItsFirstUpload) {
  HttpConnection connection(service_.port());
  ASSERT_TRUE(beginUnfinishedUpload(connection, "a.bin", 8 * 1024 * 1024));
  service_.process().signal(SIGKILL);
  ASSERT_TRUE(service_.process().wait(5s));
  ASSERT_NE(fileListing(firmaFolder()), "") << "the killed upload left no temporary file to clear";

  std::filesystem::path away = firmaFolder();
  away += " (getrennt)";
  std::filesystem::rename(firmaFolder(), away);
  service_.forget();
  ChildProcess again(service_.executable(), {});
  ASSERT_TRUE(again.waitForOutput("http server started", 10s)) << again.outputSoFar();
  std::filesystem::rename(away, firmaFolder());

  auto stored = upload("s1", "b.txt", "neu");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->status, 200) << stored->body;
  EXPECT_EQ(fileListing(firmaFolder()), "b.txt;");
}

// A stop while an upload is still arriving: the upload is never completed, and its temporary file goes
// with the process.
TEST_F(Endpoints, AStopDuringAnUploadLeavesOnlyTheOldFile) {
  writeFile(firmaFolder() / "a.bin", "vorher");
  HttpConnection connection(service_.port());
  ASSERT_TRUE(beginUnfinishedUpload(connection, "a.bin", 1024 * 1024));
  testing::askToStop(service_.process());
  ASSERT_TRUE(service_.process().wait(15s));
  EXPECT_EQ(fileListing(firmaFolder()), "a.bin;");
  EXPECT_EQ(readFile(firmaFolder() / "a.bin"), "vorher");
}

// The service's two 30-second limits, waited out together: a request header that trickles in for ever, however
// slowly, and a Kavrano that never answers. Each ends only its own requests; every other client is served
// meanwhile.
TEST_F(Endpoints, ThirtySecondLimitsEndOnlyTheirOwnRequestsWhileOthersAreServed) {
  const auto started = std::chrono::steady_clock::now();
  const auto since = [started] { return std::chrono::steady_clock::now() - started; };
  HttpConnection slowHeader(service_.port());
  ASSERT_TRUE(slowHeader.send("GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop && slowHeader.send("X")) std::this_thread::sleep_for(1s);
  });
  bool headerCut = false;
  std::chrono::steady_clock::duration headerTook{};
  std::thread headerWatch([&] {
    headerCut = slowHeader.closedByPeer();
    headerTook = since();
  });
  std::optional<HttpAnswer> slowCheck;
  std::optional<HttpAnswer> slowUpload;
  std::chrono::steady_clock::duration checkTook{};
  std::thread waitingCheck([&] {
    slowCheck = check("slow", service_.kavranoUrl());
    checkTook = since();
  });
  std::thread waitingUpload([&] { slowUpload = upload("slow", "langsam.txt", "nie"); });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    const auto sent = std::chrono::steady_clock::now();
    auto answer = upload("s1", "nebenbei.txt", "Runde " + std::to_string(i));
    // Served as at any other time: not held behind the waiting requests, which wait 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(readFile(firmaFolder() / "nebenbei.txt"), "Runde " + std::to_string(i));
  }
  auto checked = check("s1", service_.kavranoUrl());
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  waitingCheck.join();
  waitingUpload.join();
  headerWatch.join();
  stop = true;
  trickle.join();

  EXPECT_TRUE(headerCut);
  // The limit and a busy machine's moment, short of any other limit (the body's 60 s).
  EXPECT_GE(headerTook, 29s);
  EXPECT_LE(headerTook, 40s);
  ASSERT_TRUE(slowCheck);
  EXPECT_EQ(slowCheck->status, 400);
  EXPECT_TRUE(slowCheck->body.starts_with("\"Get \\\"" + service_.kavranoUrl() + "/kvapi/v4/KAV/Info\\\": ")) << slowCheck->body;
  EXPECT_GE(checkTook, 29s);
  EXPECT_LE(checkTook, 38s) << "not the stand-in's own answer after 40 s";
  ASSERT_TRUE(slowUpload);
  EXPECT_EQ(slowUpload->status, 400);
  EXPECT_FALSE(std::filesystem::exists(firmaFolder() / "langsam.txt"));
}

// A folder and name that together pass MAX_PATH (260 characters) are stored like any other.
TEST_F(Endpoints, AFolderAndNameBeyondTheOldPathLimitAreStored) {
  const auto deep = service_ / std::string(200, 'o');
  std::filesystem::create_directory(deep);
  writeConfig(testing::ServiceUnderTest::tenantEntry("Firma", deep));
  const std::string name = std::string(100, 'n') + ".txt";
  ASSERT_GT(testing::servicePath(deep / name).size(), 300u);
  auto answer = upload("s1", name, "lang");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(readFile(deep / name), "lang");
}

// Names that Windows keeps for devices or that its folders cannot hold are refused before anything is
// written: a device name would send the upload to the device, a colon to an alternate stream of another file.
TEST_F(Endpoints, NamesAWindowsFolderCannotHoldAreRefused) {
  if (!testing::drivesWindowsBuild()) GTEST_SKIP() << "names only Windows reserves: a Linux folder holds them";
  for (const std::string name : {"a:b.txt", "CON.txt", "x?.txt", "ends.", "COM¹.txt", "lpt³", "nul"}) {
    SCOPED_TRACE(name);
    auto answer = upload("s1", name, "x");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, "\"Ungültiger Dateiname " + name + "\"\n");
  }
  EXPECT_EQ(fileListing(firmaFolder()), "");
}

// An upload named like the short 8.3 alias of another file would replace that file under its long name.
TEST_F(Endpoints, AnUploadNamedLikeAnotherFilesShortAliasIsRefused) {
  if (!testing::drivesWindowsBuild()) GTEST_SKIP() << "Linux folders give files no short aliases";
  writeFile(firmaFolder() / "Quartalsbericht.xlsx", "Zahlen");
  const std::string alias = testing::shortAlias(firmaFolder() / "Quartalsbericht.xlsx");
  if (alias.empty() || alias == "Quartalsbericht.xlsx") GTEST_SKIP() << "this volume makes no short names";
  auto answer = upload("s1", alias, "neu");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "\"Ungültiger Dateiname " + alias + "\"\n");
  EXPECT_EQ(fileListing(firmaFolder()), "Quartalsbericht.xlsx;");
  EXPECT_EQ(readFile(firmaFolder() / "Quartalsbericht.xlsx"), "Zahlen");
}

// A read-only file is an administrator's protection: refused for what it is, not tried again and again like a
// file that a virus scanner holds for a moment, and left as it was. The log's reason tells the two apart: a
// hold that outlasts the retries ends in the system's sharing or access error instead.
TEST_F(Endpoints, AReadOnlyFileIsRefusedAtOnceAndStaysAsItWas) {
  if (!testing::drivesWindowsBuild()) {
    GTEST_SKIP() << "on Linux the folder's rights decide whether a file is replaced, not the file's own mode";
  }
  const auto target = firmaFolder() / "Geschützt.pdf";
  writeFile(target, "geschützt");
  // wine shows a file without write permission as read-only.
  std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  auto answer = upload("s1", "Geschützt.pdf", "neu");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "{\"message\":\"Internal Server Error\"}\n");
  // The start's warnings about this fixture's deliberately missing folders come before.
  auto entries = service_.logged();
  std::erase_if(entries, [](const auto& entry) { return entry.level == "WARNING"; });
  ASSERT_EQ(entries.size(), 1u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0].level, "ERROR");
  EXPECT_TRUE(entries[0].message.starts_with("Die Datei Geschützt.pdf für den Mandanten Firma konnte nicht im Ordner \"" +
                                             testing::servicePath(firmaFolder()) + "\" abgelegt werden: "))
      << entries[0].message;
  EXPECT_TRUE(entries[0].message.ends_with(": the destination is read-only")) << entries[0].message;
  EXPECT_EQ(readFile(target), "geschützt");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  EXPECT_EQ(fileListing(firmaFolder()), "Geschützt.pdf;");
  std::filesystem::permissions(target, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
}

// A tenant folder on a network share, written in each form administrators use: the upload arrives on the
// share, and nothing lands on drive C: under the server's name.
TEST_F(Endpoints, ATenantFolderOnANetworkShareReceivesItsUploadsInEveryForm) {
  if (!testing::drivesWindowsBuild()) GTEST_SKIP() << "Linux has no network-share paths: a share is a mounted folder";
  TempFolder shared("quillon freigabe");
  testing::NetworkShare share(shared.path());
  struct Form {
    const char* name;
    std::string path;  // as the administrator means it; config.json holds it escaped
    const char* folder;
  };
  const Form forms[] = {
      {"short", "\\\\" + share.server() + "\\" + share.name() + "\\Firma", "Firma"},
      {"long", "\\\\?\\UNC\\" + share.server() + "\\" + share.name() + "\\Lang", "Lang"},
      {"slashes", "//" + share.server() + "/" + share.name() + "/Schräg/", "Schräg"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::filesystem::create_directory(shared / form.folder);
    std::string escaped;
    for (const char c : form.path) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    writeConfig(R"({"Mandant": "Firma", "Path": ")" + escaped + R"("})");
    auto answer = upload("s1", "Freigabe.pdf", std::string("auf der Freigabe ") + form.name);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
    EXPECT_EQ(readFile(shared / form.folder / "Freigabe.pdf"), std::string("auf der Freigabe ") + form.name);
  }
  EXPECT_FALSE(std::filesystem::exists(share.onDriveC()));
}

// Every recursive entry below `folder`, as paths relative to it.
std::set<std::string> treeListing(const std::filesystem::path& folder) {
  std::set<std::string> listing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    listing.insert(std::filesystem::relative(entry.path(), folder).string());
  }
  return listing;
}

// The file-name parameters of every Content-Disposition in the multipart fuzz corpus, as written there:
// quoted, plain or extended (filename*=).
std::vector<std::string> corpusFileNameParameters() {
  std::vector<std::string> found;
  const std::regex parameter(R"re(filename\*?=("([^"\\\r\n]|\\.)*"|[^;\r\n]*))re");
  for (const auto& entry : std::filesystem::directory_iterator(QUILLON_MULTIPART_CORPUS)) {
    const std::string text = readFile(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), parameter); it != std::sregex_iterator(); ++it) {
      found.push_back(it->str());
    }
  }
  return found;
}

// Whatever name a client sends, the file lands directly in the tenant folder or nowhere.
TEST_F(Endpoints, NoNameInTheFuzzCorpusWritesOutsideTheTenantFolder) {
  const auto parameters = corpusFileNameParameters();
  ASSERT_GT(parameters.size(), 20u);
  const auto root = service_.folder().path();
  auto outside = [&] {
    auto listing = treeListing(root);
    std::erase_if(listing, [](const std::string& path) { return path.starts_with("mandanten/ablage Firma ü/"); });
    return listing;
  };
  const auto before = outside();
  for (const auto& fileParameter : parameters) {
    SCOPED_TRACE(fileParameter);
    auto answer = testing::httpRequest(
        service_.port(), "POST", "/upload", sessionHeaders("s1") + "Content-Type: multipart/form-data; boundary=grenze\r\n",
        "--grenze\r\nContent-Disposition: form-data; name=\"file\"; " + fileParameter + "\r\n\r\nInhalt\r\n--grenze--\r\n");
    ASSERT_TRUE(answer);
    // A file field without a name counts as no file at all: the form has none, the default 500.
    if (fileParameter == "filename=\"\"") {
      EXPECT_EQ(answer->status, 500);
    } else {
      EXPECT_TRUE(answer->status == 200 || answer->status == 400) << answer->status << " " << answer->body;
    }
  }
  EXPECT_EQ(outside(), before);
  for (const auto& entry : std::filesystem::directory_iterator(firmaFolder())) {
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quillon-escape")) << entry.path();
  }
}

// The service listens on loopback only: every other address of this machine refuses the connection.
TEST_F(Endpoints, NoOtherAddressOfTheMachineAnswers) {
  ifaddrs* interfaces = nullptr;
  ASSERT_EQ(::getifaddrs(&interfaces), 0);
  int tried = 0;
  for (const ifaddrs* at = interfaces; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || (at->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const int family = at->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage address{};
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&address, at->ifa_addr, length);
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_port = htons(service_.port());
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_port = htons(service_.port());
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
    SCOPED_TRACE(text);
    const int fd = ::socket(family, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ::close(fd);
    ++tried;
  }
  ::freeifaddrs(interfaces);
  if (tried == 0) GTEST_SKIP() << "this machine has no address but loopback";
  // The service is still there on loopback, so the refusals were not a stopped service.
  EXPECT_TRUE(check("s1", service_.kavranoUrl()));
}

// The distinct threads of a process seen by looking every few milliseconds until `done` is set.
class ThreadCensus {
 public:
  explicit ThreadCensus(pid_t pid)
      : looker_([this, pid] {
          while (!done_) {
            std::error_code error;
            for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
                 !error && task != end; task.increment(error)) {
              std::lock_guard lock(mutex_);
              seen_.insert(task->path().filename().string());
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ThreadCensus(const ThreadCensus&) = delete;
  ThreadCensus& operator=(const ThreadCensus&) = delete;
  ~ThreadCensus() { count(); }
  // The threads seen so far, while the census goes on.
  std::size_t seen() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // The threads seen, the census ended.
  std::size_t count() {
    done_ = true;
    if (looker_.joinable()) looker_.join();
    return seen();
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::thread looker_;
};

std::int64_t residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

std::int64_t threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoll(line.substr(8));
  }
  return -1;
}

// `clients` uploads at once, each on a connection of its own and held half-sent until the service has a
// thread for each (beyond its `baseThreads`), then finished; how many were stored.
int heldUploadRound(Endpoints& test, pid_t pid, std::int64_t baseThreads, int clients) {
  std::atomic<int> begun{0};
  std::atomic<bool> released{false};
  std::atomic<int> stored{0};
  std::vector<std::thread> senders;
  for (int c = 0; c < clients; ++c) {
    senders.emplace_back([&, c] {
      const std::string content(8 * 1024, static_cast<char>('a' + c % 26));
      const std::string body = test.formOf("churn-" + std::to_string(c) + ".bin", content);
      HttpConnection connection(test.port());
      const bool sent = connection.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + test.headersOf("s1") +
                                        testing::formContentType() + "Content-Length: " + std::to_string(body.size()) +
                                        "\r\n\r\n" + body.substr(0, body.size() / 2));
      ++begun;
      while (!released) std::this_thread::sleep_for(5ms);
      if (!sent || !connection.send(body.substr(body.size() / 2))) return;
      const auto answer = connection.read();
      if (answer && answer->status == 200) ++stored;
    });
  }
  // Each upload half sent holds a thread of the service: the rest goes once the service has them all.
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       (begun.load() < clients || threadCount(pid) < baseThreads + clients - 1) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  released = true;
  for (auto& sender : senders) sender.join();
  return stored.load();
}

// The threads a burst of 64 uploads needed end once they have waited their 30 s for more, without another
// request: the service holds no more threads than before the burst.
TEST_F(Endpoints, TheThreadsOfABurstEndAfterTheirThirtySeconds) {
  const pid_t pid = service_.process().pid();
  // The warm-up's thread waits for more too: it counts in the threads before, and it serves one of the burst.
  ASSERT_TRUE(upload("s1", "warm.bin", "warm"));
  const std::int64_t baseThreads = threadCount(pid);
  EXPECT_EQ(heldUploadRound(*this, pid, baseThreads, 64), 64);
  const std::int64_t peak = threadCount(pid);
  EXPECT_GE(peak, baseThreads + 63) << "the burst did not need a thread for each upload";
  const auto finished = std::chrono::steady_clock::now();
  // 30 s, and room for a busy machine; not a measure.
  while (threadCount(pid) > baseThreads && std::chrono::steady_clock::now() < finished + 60s) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LE(threadCount(pid), baseThreads) << "of " << peak << " threads after the burst";
}

// A kept-alive connection that sends nothing after its answer holds its place for the service's 2 minutes,
// then is closed, and the service serves on. Not earlier: a close at another limit (the header's 30 s, the
// body's or the answer's 60 s) would pass for it.
TEST_F(Endpoints, AKeptAliveConnectionIdleForTwoMinutesIsClosed) {
  HttpConnection kept(service_.port());
  const std::string body = form("idle.txt", "x");
  ASSERT_TRUE(kept.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sessionHeaders("s1") + testing::formContentType() +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  auto answer = kept.read();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.closedByPeer());
  const auto idled = std::chrono::steady_clock::now() - answered;
  EXPECT_GE(idled, 2min - 300ms);
  // Room for a busy machine's watchdog, far from any other limit.
  EXPECT_LE(idled, 2min + 20s);
  auto after = upload("s1", "after.txt", "x");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Rounds of 64 uploads at once, each on a connection of its own and each held open until all have begun, so
// that each round is served by 64 connection threads; after a round its threads wait their 30 s for more and
// end. Until 500 threads have started and ended after uploads: the service goes on answering, every file
// is whole, and the memory it holds afterwards is near what it held before. (Under wine a connection
// thread's end runs MinGW's emulated thread-local storage, whose destructors once met reused storage.)
TEST_F(Endpoints, HundredsOfConnectionThreadsEndingAfterUploadsLeaveTheServiceServing) {
  if (!testing::drivesWindowsBuild()) {
    GTEST_SKIP() << "four minutes of waiting for threads to end, for what only the Windows build's thread-local "
                    "storage (MinGW's emulation) can get wrong";
  }
  const pid_t pid = service_.process().pid();
  ASSERT_TRUE(upload("s1", "warm.bin", "warm"));
  std::this_thread::sleep_for(200ms);
  const std::int64_t before = residentKib(pid);
  const std::int64_t baseThreads = threadCount(pid);
  constexpr int kClients = 64;
  constexpr std::size_t kWanted = 500;
  std::atomic<int> stored{0};
  std::size_t threads = 0;
  {
    ThreadCensus census(pid);
    for (int round = 0; round < 10 && threads < kWanted + static_cast<std::size_t>(baseThreads); ++round) {
      stored += heldUploadRound(*this, pid, baseThreads, kClients);
      // The round's threads wait 30 s for another connection, then end.
      for (const auto until = std::chrono::steady_clock::now() + 45s;
           threadCount(pid) > baseThreads && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(250ms);
      }
      threads = census.seen();
    }
    threads = census.count();
  }
  EXPECT_GE(threads, kWanted + static_cast<std::size_t>(baseThreads)) << "only " << threads << " threads seen for " << stored.load() << " uploads";
  EXPECT_GE(stored.load(), static_cast<int>(kWanted));
  auto after = upload("s1", "danach.bin", "danach");
  ASSERT_TRUE(after) << "the service no longer answers";
  EXPECT_EQ(after->status, 200) << after->body;
  for (int c = 0; c < kClients; ++c) {
    const auto path = firmaFolder() / ("churn-" + std::to_string(c) + ".bin");
    if (std::filesystem::exists(path)) {
      EXPECT_EQ(readFile(path), std::string(8 * 1024, static_cast<char>('a' + c % 26))) << path;
    }
  }
  const std::int64_t grown = residentKib(pid) - before;
  EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB";
}

// How the service reaches the hostile Kavrano: in the clear, over https, and over https through a proxy.
enum class KavranoPath { Http, Https, HttpsThroughAProxy };

// A test server at `port` as the service is told to reach it: itself, or a TLS front before it.
class KavranoRoute {
 public:
  KavranoRoute(KavranoPath path, std::uint16_t port) : port_(port) {
    if (path != KavranoPath::Http) front_.emplace(port);
  }
  [[nodiscard]] std::string url() const { return front_ ? front_->url() : "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::optional<testing::TlsFront> front_;
};

class HostileKavrano : public ::testing::TestWithParam<KavranoPath> {
 protected:
  void SetUp() override {
    if (GetParam() != KavranoPath::Http) (void)testing::testCertificates();
    std::filesystem::create_directory(folderA_);
    std::filesystem::create_directory(folderB_);
    std::filesystem::create_directory(catchAll_);
    trust("http://127.0.0.1:1");
    // The Linux build takes its proxy from its environment (https_proxy); the Windows build from the
    // machine's WinHTTP setting, which wine's WinHTTP takes from http_proxy where the prefix has none.
    const char* variable = testing::drivesWindowsBuild() ? "http_proxy" : "https_proxy";
    if (GetParam() == KavranoPath::HttpsThroughAProxy) {
      proxy_.emplace();
      ::setenv(variable, ("http://127.0.0.1:" + std::to_string(proxy_->port())).c_str(), 1);
    }
    const auto started = service_.start();
    ::unsetenv(variable);
    ASSERT_TRUE(started);
  }
  void TearDown() override {
    if (proxy_) {
      EXPECT_GE(proxy_->tunnels(), 1) << "the proxy carried nothing";
    }
  }

  // The configuration for a Kavrano at `url`: the two sessions' folders and a catch-all for the empty tenant.
  void trust(const std::string& url) const {
    service_.writeConfig(testing::ServiceUnderTest::tenantEntry("Firma A", folderA_) + ", " +
                             testing::ServiceUnderTest::tenantEntry("Firma B", folderB_) + ", " +
                             testing::ServiceUnderTest::tenantEntry("", catchAll_),
                         "\"" + url + "\"");
  }
  [[nodiscard]] std::optional<testing::HttpAnswer> upload(const std::string& url, const std::string& session,
                                                          const std::string& name) const {
    return testing::httpRequest(service_.port(), "POST", "/upload",
                                testing::sessionHeaders(session, url) + testing::formContentType(),
                                testing::fileForm(name, session));
  }

  testing::ServiceUnderTest service_{"quillon feindlich"};
  std::filesystem::path folderA_ = service_ / "Firma A";
  std::filesystem::path folderB_ = service_ / "Firma B";
  std::filesystem::path catchAll_ = service_ / "alle";
  std::optional<testing::TunnelProxy> proxy_;
};

std::string kavranoPathName(KavranoPath path) {
  switch (path) {
    case KavranoPath::Http: return "Http";
    case KavranoPath::Https: return "Https";
    case KavranoPath::HttpsThroughAProxy: break;
  }
  return "HttpsThroughAProxy";
}

// Kavrano's answer names the tenant whose folder a file goes to; whatever a server sends on a kept
// connection that no query asked for never decides another session's folder, whichever way the service
// reaches it. Two sessions take turns, each upload after the unasked bytes of the one before have come.
TEST_P(HostileKavrano, UnaskedAnswersNeverPutAFileIntoAnotherSessionsFolder) {
  using testing::Unasked;
  for (const auto how : {Unasked::SecondAnswer, Unasked::SecondAnswerThenCloses, Unasked::NoContentFirst,
                         Unasked::SwitchingProtocolsFirst}) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(how)));
    testing::UnaskedServer kavrano(how);
    const KavranoRoute route(GetParam(), kavrano.port());
    trust(route.url());
    int stored = 0;
    for (int i = 0; i < 6; ++i) {
      const std::string session = i % 2 == 0 ? "Firma A" : "Firma B";
      const std::string name = "Datei " + std::to_string(static_cast<int>(how)) + "-" + std::to_string(i) + ".txt";
      auto answer = upload(route.url(), session, name);
      ASSERT_TRUE(answer) << name;
      std::this_thread::sleep_for(100ms);
      // A server that answers 204 or 101 first refuses the session, as any answer but 200 does.
      if (answer->status == 403) continue;
      ASSERT_EQ(answer->status, 200) << name << ": " << answer->body;
      ++stored;
      EXPECT_EQ(readFile((session == "Firma A" ? folderA_ : folderB_) / name), session) << name << " is not in its own folder";
      EXPECT_FALSE(std::filesystem::exists((session == "Firma A" ? folderB_ : folderA_) / name)) << name;
    }
    if (how == Unasked::SecondAnswer || how == Unasked::SecondAnswerThenCloses) {
      EXPECT_EQ(stored, 6);
    }
  }
  EXPECT_EQ(fileListing(catchAll_), "");
}

std::int64_t cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  std::int64_t ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i == 14 || i == 15) ticks += std::stoll(field);  // utime and stime
  }
  return ticks;
}

// An answer whose framing breaks is a 400 naming the query, and nothing is stored, not even in the folder
// of the empty tenant that a cut record would name; and nothing of the refused query goes on afterwards,
// neither reading what the server still sends nor using the processor.
TEST_P(HostileKavrano, ABrokenAnswerStoresNothingAndLeavesNothingRunning) {
  using testing::Unasked;
  for (const auto how : {Unasked::CutHeader, Unasked::OverflowingChunkSize, Unasked::HundredThousandFields,
                         Unasked::EndlessChunkExtension, Unasked::EndlessTrailer}) {
    SCOPED_TRACE("case " + std::to_string(static_cast<int>(how)));
    testing::UnaskedServer kavrano(how, 256ull * 1024 * 1024);
    const KavranoRoute route(GetParam(), kavrano.port());
    trust(route.url());
    const std::int64_t residentBefore = residentKib(service_.process().pid());
    auto answer = upload(route.url(), "Firma A", "kaputt.txt");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_TRUE(answer->body.starts_with("\"Get \\\"" + route.url() + "/kvapi/v4/KAV/Login\\\": ")) << answer->body;
    for (int i = 0; i < 100 && kavrano.openConnections() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kavrano.openConnections(), 0) << "the service still holds the refused query's connection";
    const std::int64_t grown = residentKib(service_.process().pid()) - residentBefore;
    EXPECT_LT(grown, 16 * 1024) << "resident memory grew by " << grown << " KiB";
  }
  // A query still at work on any of the refused answers would show in these 5 s; an idle service takes
  // no tick of the processor in them (a tick is 10 ms), a few are room for a timer.
  const std::int64_t ticks = cpuTicks(service_.process().pid());
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_LE(cpuTicks(service_.process().pid()) - ticks, 5) << "the service worked on after the refusals";
  EXPECT_EQ(fileListing(folderA_), "");
  EXPECT_EQ(fileListing(catchAll_), "");
}

// A TLS 1.3 server sends its session tickets after the handshake, before any answer: no check fails for
// them, on a fresh connection each (a server that closes after every answer) or on kept ones.
class HttpsKavrano : public HostileKavrano {};

TEST_P(HttpsKavrano, SessionTicketsFailNoCheckOnFreshOrKeptConnections) {
  for (const auto ending : {testing::Ending::ClosesAfterAnswer, testing::Ending::Keeps}) {
    SCOPED_TRACE(ending == testing::Ending::Keeps ? "kept connections" : "a fresh connection each");
    testing::CountingServer kavrano(ending);
    const KavranoRoute route(GetParam(), kavrano.port());
    trust(route.url());
    // The add-in's way: one kept connection to the service.
    testing::HttpConnection client(service_.port());
    const std::string request = "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\n" + testing::sessionHeaders("id", route.url()) + "\r\n";
    int failed = 0;
    constexpr int kChecks = 1000;
    for (int i = 0; i < kChecks; ++i) {
      auto answer = client.send(request) ? client.read() : std::nullopt;
      if (!answer || answer->status != 200) ++failed;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(kavrano.answers(), kChecks);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, HostileKavrano,
                         ::testing::Values(KavranoPath::Http, KavranoPath::Https, KavranoPath::HttpsThroughAProxy),
                         [](const auto& row) { return kavranoPathName(row.param); });
INSTANTIATE_TEST_SUITE_P(Paths, HttpsKavrano, ::testing::Values(KavranoPath::Https, KavranoPath::HttpsThroughAProxy),
                         [](const auto& row) { return kavranoPathName(row.param); });

}  // namespace
}  // namespace quillon
