// A query whose answer cannot have the memory it needs fails alone, as an unreadable answer does: the
// process, its time-limit watch and its next queries go on (Linux: the address space of a child process is
// what runs short).
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/unasked_server.hpp"
#include "web/endpoints/kavrano.hpp"

namespace quillon::web {
namespace {

using namespace std::chrono_literals;

std::uint64_t addressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// In a process of its own (a death test's), so that its address space can be cut short: the query of a
// 900 KiB record fails with an error, and once memory is there again, the watch that held the failed query
// to its limit has woken meanwhile, and the next query is answered.
void queryWithoutMemoryThenAgain(const std::string& url) {
  // The watch's thread and the first connection exist before memory runs short.
  auto first = querySession(url, "Firma", "/kvapi/v4/KAV/Login", 1s);
  if (!first || first->status != 200) std::_Exit(10);
  rlimit limit{};
  ::getrlimit(RLIMIT_AS, &limit);
  const rlimit tight{addressSpaceBytes() + 256 * 1024, limit.rlim_max};
  if (::setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(11);
  auto starved = querySession(url, "Firma", "/kvapi/v4/KAV/Login", 1s);
  ::setrlimit(RLIMIT_AS, &limit);
  if (starved) std::_Exit(12);
  if (!starved.error().text.ends_with(": the server's answer could not be read")) std::_Exit(13);
  // The failed query's limit passes and the watch looks at what it still watches.
  std::this_thread::sleep_for(2s);
  auto after = querySession(url, "Firma", "/kvapi/v4/KAV/Login", 1s);
  std::_Exit(after && after->status == 200 ? 0 : 14);
}

TEST(SessionQueryDeathTest, AnAnswerWithoutTheMemoryItNeedsFailsThatQueryAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer reserves address space of its own, far beyond any limit that leaves the query short";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::UnaskedServer server(testing::Unasked::LargeRecord);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EXIT(queryWithoutMemoryThenAgain(url), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillon::web
