#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/counting_server.hpp"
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

}  // namespace
}  // namespace quillon::web
