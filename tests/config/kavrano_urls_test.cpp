#include "config/kavrano_urls.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillon::config {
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
  EXPECT_EQ(TrustedKavranoUrls(trusted).trusts(GetParam().sent), GetParam().trusted);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrustedUrl, ::testing::ValuesIn(kTrustCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TrustedUrl, AnEmptyListTrustsNone) { EXPECT_FALSE(TrustedKavranoUrls(std::vector<std::string>{}).trusts("http://127.0.0.1:8000")); }

TEST(TrustedUrl, AnUnusableEntryTrustsNothingAndLeavesTheOthersInForce) {
  const TrustedKavranoUrls trusted({"", "127.0.0.1:8000", "http://user@127.0.0.1:8000", "http://127.0.0.1:9000"});
  EXPECT_FALSE(trusted.trusts(""));
  EXPECT_FALSE(trusted.trusts("http://127.0.0.1:8000"));
  EXPECT_TRUE(trusted.trusts("http://127.0.0.1:9000"));
}

}  // namespace
}  // namespace quillon::config
