#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/counting_server.hpp"
#include "support/unasked_server.hpp"
#include "web/endpoints/kavrano.hpp"

namespace quillon::web {
namespace {

// Sets an environment variable for the scope of a test, and takes it away again.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// A proxy that the environment names carries an http:// query, however plainly it could go straight to
// the server: the server's name here resolves nowhere, so only the proxy can answer.
TEST(SessionQuery, AProxyTheEnvironmentNamesCarriesTheQuery) {
  testing::CountingServer proxy(testing::Ending::Keeps);
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    const ScopedVariable set(variable, "http://127.0.0.1:" + std::to_string(proxy.port()));
    const int before = proxy.answers();
    auto answer = querySession("http://kavrano.invalid", "id", "/kvapi/v4/KAV/Info");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(proxy.answers(), before + 1);
  }
  auto direct = querySession("http://kavrano.invalid", "id", "/kvapi/v4/KAV/Info");
  EXPECT_FALSE(direct) << "answered " << direct->status << " without a proxy";
}

// A setting replaced between two queries counts from the next one, though the environment keeps its size.
TEST(SessionQuery, AProxySettingReplacedCountsFromTheNextQuery) {
  testing::CountingServer proxy(testing::Ending::Keeps);
  const ScopedVariable set("http_proxy", "http://127.0.0.1:1");
  EXPECT_FALSE(querySession("http://kavrano.invalid", "id", "/kvapi/v4/KAV/Info"));
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto answer = querySession("http://kavrano.invalid", "id", "/kvapi/v4/KAV/Info");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(proxy.answers(), 1);
  ::setenv("no_proxy", "kavrano.invalid", 1);
  EXPECT_FALSE(querySession("http://kavrano.invalid", "id", "/kvapi/v4/KAV/Info"));
  ::unsetenv("no_proxy");
  EXPECT_EQ(proxy.answers(), 1);
}

// Through libcurl, which carries every query a proxy takes: what the proxy sends on a kept connection that no
// query asked for is never the next query's answer either.
TEST(SessionQuery, ThroughAProxyUnaskedAnswersNeverBecomeTheNextSessionsAnswer) {
  using namespace std::chrono_literals;
  for (const auto how : {testing::Unasked::SecondAnswer, testing::Unasked::SecondAnswerThenCloses,
                         testing::Unasked::NoContentFirst, testing::Unasked::BytesAfterTheBody}) {
    testing::UnaskedServer proxy(how);
    const ScopedVariable set("http_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
    for (int i = 0; i < 6; ++i) {
      const std::string session = i % 2 == 0 ? "Firma A" : "Firma B";
      SCOPED_TRACE("case " + std::to_string(static_cast<int>(how)) + ", query " + std::to_string(i) + " of " + session);
      auto answer = querySession("http://kavrano.invalid", session, "/kvapi/v4/KAV/Login");
      ASSERT_TRUE(answer) << answer.error().text;
      if (answer->status == 200) {
        EXPECT_EQ(answer->body, R"({"Datenbank":{"Name":")" + session + R"("}})");
      } else {
        EXPECT_EQ(how, testing::Unasked::NoContentFirst) << answer->status;
      }
      std::this_thread::sleep_for(100ms);
    }
  }
}

}  // namespace
}  // namespace quillon::web
