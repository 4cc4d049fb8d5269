// The service under a long mixed load from 32 clients while another process keeps rewriting its
// configuration: every answer as expected, every stored file the one sent, nothing left behind, and the
// service's descriptors and memory as they were once it had warmed up.
//
// Runs QUILLON_SOAK_SECONDS (default 60) seconds; scripts/soak runs it longer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/temp_folder.hpp"
#include "support/upload_form.hpp"
#include "system/child_process.hpp"
#include "system/service_under_test.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::readFile;
using testing::writeFile;

constexpr int kClients = 32;
constexpr std::string_view kBoundary = "soak-7c1e0b5a9f3d4e21";

struct Usage {
  long descriptors = 0;
  long residentKiB = 0;
};

Usage usageOf(pid_t pid) {
  Usage usage;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(proc / "fd")) ++usage.descriptors;
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) usage.residentKiB = std::stol(line.substr(6));
  }
  return usage;
}

// Descriptors and memory over a second of load: the fewest descriptors seen, which leaves out most of the
// connections and files in flight at any one moment, and the most memory.
Usage usageOver(pid_t pid, std::chrono::milliseconds window) {
  Usage result{.descriptors = std::numeric_limits<long>::max(), .residentKiB = 0};
  const auto until = std::chrono::steady_clock::now() + window;
  do {
    const Usage now = usageOf(pid);
    result.descriptors = std::min(result.descriptors, now.descriptors);
    result.residentKiB = std::max(result.residentKiB, now.residentKiB);
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return result;
}

std::chrono::seconds soakDuration() {
  const char* set = std::getenv("QUILLON_SOAK_SECONDS");
  return std::chrono::seconds(set != nullptr ? std::atol(set) : 60);
}

// What one client sent last under each of its names; only that client writes them.
struct Sent {
  std::filesystem::path folder;
  std::string content;
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(service_ / "Firma");
    std::filesystem::create_directory(service_ / "Andere");
    ASSERT_TRUE(service_.startKavrano({"--port", "0", "--session", "s1=Firma", "--session", "s2=Andere"}));
    const std::string& kavrano = service_.kavranoUrl();
    const std::string port = std::to_string(service_.port());
    // Two files that say the same in different words; the rewriter swaps them in atomically, as an
    // administrator's editor does when it saves.
    const std::string storages = testing::ServiceUnderTest::tenantEntry("Firma", service_ / "Firma") + ", " +
                                 testing::ServiceUnderTest::tenantEntry("Andere", service_ / "Andere");
    writeFile(service_ / "one.json", service_.config(storages));
    writeFile(service_ / "two.json", "{\n  \"KavranoUrls\": [\"http://127.0.0.1:1\", \"" + kavrano +
                                         "/\"],\n  \"PortExtension\": " + port +
                                         ",\n  \"Storages\": [{\"Mandant\": \"Dritte\", \"Path\": \"/nirgends\"}, " +
                                         storages + "]\n}\n");
    std::filesystem::copy_file(service_ / "one.json", service_ / "config.json");
    ASSERT_TRUE(service_.start());
    const std::string folder = service_.folder().path().string();
    rewriter_.emplace("/bin/sh", std::vector<std::string>{
        "-c", "cd \"$1\" && while :; do cp one.json next.json && mv -f next.json config.json; sleep 0.01; "
              "cp two.json next.json && mv -f next.json config.json; sleep 0.01; done", "rewriter", folder});
  }

  void TearDown() override {
    rewriter_.reset();
  }

  testing::ServiceUnderTest service_{"quillon soak"};
  std::optional<ChildProcess> rewriter_;
};

TEST_F(Soak, MixedLoadWhileTheConfigurationChanges) {
  const auto duration = soakDuration();
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + duration;
  std::atomic<long> requests{0};
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  auto fail = [&](std::string what) {
    std::lock_guard lock(failuresMutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  std::vector<std::map<std::string, Sent>> sent(kClients);
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      std::mt19937_64 random(0x5eed0000u + static_cast<unsigned>(client));
      auto& mine = sent[static_cast<std::size_t>(client)];
      while (std::chrono::steady_clock::now() < deadline) {
        const int pick = static_cast<int>(random() % 100);
        std::optional<testing::HttpAnswer> answer;
        int expected = 200;
        std::string what;
        if (pick < 55) {
          // An upload of a random size under one of this client's names, into either tenant's folder.
          const bool firma = random() % 2 == 0;
          const std::string name = "c" + std::to_string(client) + " Datei " + std::to_string(random() % 6) + " ü.bin";
          const std::size_t size = random() % 10 == 0 ? random() % (4 << 20) : random() % (64 << 10);
          std::string content(size, '\0');
          for (auto& byte : content) byte = static_cast<char>(random());
          answer = testing::httpRequest(service_.port(), "POST", "/upload",
                                        testing::sessionHeaders(firma ? "s1" : "s2", service_.kavranoUrl()) + testing::formContentType(kBoundary),
                                        testing::fileForm(name, content, kBoundary));
          what = "upload " + name;
          if (answer && answer->status == 200) mine[name] = Sent{service_ / (firma ? "Firma" : "Andere"), std::move(content)};
        } else if (pick < 75) {
          answer = service_.check("s1");
          what = "check";
        } else if (pick < 88) {
          expected = 403;
          answer = pick % 2 == 0 ? service_.check("unbekannt")
                                 : service_.upload("unbekannt", "nie.txt", "nie");
          what = "refused session";
        } else {
          expected = 403;
          answer = service_.check("s1", "http://127.0.0.1:9");
          what = "unlisted server";
        }
        ++requests;
        if (!answer) {
          fail(what + ": no answer");
        } else if (answer->status != expected) {
          fail(what + ": " + std::to_string(answer->status) + " " + answer->body.substr(0, 200));
        }
      }
    });
  }

  // The first tenth warms the service up; from then on nothing may grow. Threads and allocator arenas need
  // a few seconds to reach their number, so short runs wait longer.
  using Duration = std::chrono::steady_clock::duration;
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::min<Duration>(duration / 20, 1s));
  const auto warmUp = std::min<Duration>(std::max<Duration>(duration / 10, 5s), duration / 2);
  std::this_thread::sleep_until(started + warmUp);
  const Usage warm = usageOver(service_.process().pid(), window);
  std::this_thread::sleep_until(deadline - window - 100ms);
  const Usage late = usageOver(service_.process().pid(), window);
  for (auto& client : clients) client.join();

  // A service that ended (a sanitizer's report ends it too) says why on its standard error.
  const auto ended = service_.process().wait(0ms);
  if (ended) ADD_FAILURE() << "the service ended with " << ended->exitCode << ":\n" << ended->err.substr(0, 20000);
  EXPECT_TRUE(failures.empty()) << failures.size() << " unexpected answers, the first: " << failures.front();
  EXPECT_GT(requests.load(), 100) << "too few requests to say anything";
  // Descriptors: once the load has ended, what it had in flight (a few per client: a connection, its query
  // to Kavrano, a file, a replaced file the closing thread has yet to close) goes within seconds, however
  // busy the machine; a leak of one in a few hundred requests stays.
  const long bound = warm.descriptors + 2 * kClients;
  long settled = ended ? 0 : usageOf(service_.process().pid()).descriptors;
  for (const auto settleBy = std::chrono::steady_clock::now() + 15s; settled > bound && std::chrono::steady_clock::now() < settleBy;) {
    std::this_thread::sleep_for(100ms);
    settled = usageOf(service_.process().pid()).descriptors;
  }
  EXPECT_LE(settled, bound) << "from " << warm.descriptors << ", " << late.descriptors << " late in the load";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers keep freed memory and shadow state, so resident memory grows there by design.
  EXPECT_LE(late.residentKiB, warm.residentKiB + warm.residentKiB / 4 + 2048) << "from " << warm.residentKiB << " KiB";
#endif
  std::cout << requests.load() << " requests in " << duration.count() << " s; descriptors " << warm.descriptors
            << " -> " << late.descriptors << " -> " << settled << " after, resident " << warm.residentKiB << " -> " << late.residentKiB
            << " KiB\n";

  for (const auto& mine : sent) {
    for (const auto& [name, file] : mine) {
      EXPECT_EQ(std::hash<std::string>{}(readFile(file.folder / name)), std::hash<std::string>{}(file.content)) << name;
    }
  }
  for (const auto* tenant : {"Firma", "Andere"}) {
    for (const auto& entry : std::filesystem::directory_iterator(service_ / tenant)) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace quillon
