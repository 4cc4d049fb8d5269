// What the stand-in Kavrano answers and what it counts, without the network code, so that a test that runs
// it in its own process can say what it wants without compiling Beast. The executable's head comment says
// what each behaviour does.
#pragma once

#include <atomic>
#include <map>
#include <string>

namespace quillon::standin {

struct Behaviour {
  std::string version = "4.1";
  std::map<std::string, std::string> tenants;
  std::map<std::string, std::string> rawBodies;
  std::map<std::string, int> slowSeconds;
  std::map<std::string, int> statuses;
  std::map<std::string, std::string> cut;  // session -> "" (a cut record), "length", "chunked", "split" or "close"
};

// What it has seen, for GET /_requests and /_connections.
struct Counters {
  std::atomic<long> requests{0};
  std::atomic<long> connections{0};
};

}  // namespace quillon::standin
