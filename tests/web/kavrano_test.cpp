#include "web/kavrano.hpp"

#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/stalling_server.hpp"

namespace quillon::web {
namespace {

struct TrustCase {
  const char* name;
  const char* sent;
  bool trusted;
  friend void PrintTo(const TrustCase& row, std::ostream* out) { *out << row.name; }
};
// Configured: "https://Kavrano.Example:443/api/" and "http://127.0.0.1:8000".
const TrustCase kTrustCases[] = {
    {"Exact", "https://Kavrano.Example:443/api/", true},
    {"CaseOfSchemeAndHost", "HTTPS://kavrano.example/api", true},
    {"TrailingSlashIgnored", "http://127.0.0.1:8000/", true},
    {"DefaultPortWrittenOrNot", "https://kavrano.example:443/api", true},
    {"OtherPort", "http://127.0.0.1:8001", false},
    {"OtherScheme", "http://kavrano.example/api", false},
    {"OtherPath", "https://kavrano.example/other", false},
    {"PathCaseMatters", "https://kavrano.example/API", false},
    {"OtherHost", "http://localhost:8000", false},
    {"HostAsPrefix", "http://127.0.0.1:8000.evil", false},
    {"UserInfo", "http://user@127.0.0.1:8000", false},
    {"Query", "http://127.0.0.1:8000?x=1", false},
    {"Empty", "", false},
    {"NoScheme", "127.0.0.1:8000", false},
    {"FileScheme", "file:///etc", false},
};

class TrustedUrl : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TrustedUrl, MatchesOnlyAConfiguredServer) {
  const std::vector<std::string> trusted = {"https://Kavrano.Example:443/api/", "http://127.0.0.1:8000"};
  EXPECT_EQ(isTrustedKavranoUrl(GetParam().sent, trusted), GetParam().trusted);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedUrl, ::testing::ValuesIn(kTrustCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TrustedUrl, AnEmptyListTrustsNone) { EXPECT_FALSE(isTrustedKavranoUrl("http://127.0.0.1:8000", {})); }

TEST(SessionQuery, AMissingSchemeIsNamedWithTheUrl) {
  auto answer = querySession("", "id", "/kvapi/v4/KAV/Info");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text, "Get \"/kvapi/v4/KAV/Info\": unsupported protocol scheme \"\"");
}

TEST(SessionQuery, NoServerIsAnErrorNamingTheUrl) {
  auto answer = querySession("http://127.0.0.1:1", "id", "/kvapi/v4/KAV/Info");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().text.starts_with("Get \"http://127.0.0.1:1/kvapi/v4/KAV/Info\": ")) << answer.error().text;
}

// The one limit covers the whole exchange, however the server stalls: before reading the request, after it,
// or while it trickles the body slowly enough to keep every single read alive.
TEST(SessionQuery, ThirtySecondsCoverTheWholeExchangeHoweverTheServerStalls) {
  using namespace std::chrono_literals;
  using testing::Stall;
  const std::pair<const char*, Stall> stalls[] = {
      {"never reads", Stall::NeverReads},
      {"never answers", Stall::NeverAnswers},
      {"trickles the body", Stall::TricklesTheBody},
  };
  std::vector<std::unique_ptr<testing::StallingServer>> servers;
  std::vector<std::future<std::pair<std::expected<KavranoAnswer, Error>, std::chrono::milliseconds>>> queries;
  for (const auto& [name, stall] : stalls) {
    servers.push_back(std::make_unique<testing::StallingServer>(stall, 5s));
    const std::string url = "http://127.0.0.1:" + std::to_string(servers.back()->port());
    queries.push_back(std::async(std::launch::async, [url] {
      const auto start = std::chrono::steady_clock::now();
      auto answer = querySession(url, "id", "/kvapi/v4/KAV/Login");
      return std::pair(std::move(answer), std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start));
    }));
  }
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(stalls[i].first);
    auto [answer, took] = queries[i].get();
    EXPECT_FALSE(answer);
    if (!answer) {
      EXPECT_TRUE(answer.error().text.starts_with("Get \"http://127.0.0.1:")) << answer.error().text;
    }
    EXPECT_GE(took, 28s);
    EXPECT_LE(took, 32s);
  }
}

TEST(DecodeObject, ReadsOnlyTheFirstValueAndWantsAnObject) {
  auto first = decodeObject("{\"Version\": 4} trailing garbage");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_FALSE(decodeObject(""));
  EXPECT_FALSE(decodeObject("[1, 2]"));
  EXPECT_FALSE(decodeObject("<html>"));
}

}  // namespace
}  // namespace quillon::web
