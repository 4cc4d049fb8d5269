// The stand-in Kavrano inside the test's own process: the answers of the kavrano-standin executable, on
// 127.0.0.1, for tests that serve the service's handlers in memory. Beast stays in its .cpp.
#pragma once

#include <string>

#include "kavrano_behaviour.hpp"

namespace quillon::testing {

class KavranoDouble {
 public:
  // Listens at once. What it serves is never torn down: the service's client keeps its connections, and
  // a thread that waits on one may still be reading when the test program ends.
  explicit KavranoDouble(standin::Behaviour behaviour);
  KavranoDouble(const KavranoDouble&) = delete;
  KavranoDouble& operator=(const KavranoDouble&) = delete;

  // "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;
  // The API requests it answered so far.
  [[nodiscard]] long requests() const;

 private:
  struct State;
  State* state_;
};

}  // namespace quillon::testing
