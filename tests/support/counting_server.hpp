// A server on 127.0.0.1 that answers every request with a small JSON object over kept-alive connections,
// counts the connections it accepted, and ends connections in the ways real servers do, for tests of a
// client that keeps its connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon::testing {

enum class Ending {
  Keeps,               // keeps every connection open for as long as the client does
  ClosesAfterAnswer,   // closes each connection after its first answer, without announcing it
  ClosesWhenIdle,      // closes a connection that had no request for `idle`
  StallsSecondRequest  // answers the first request of a connection and never the second
};

class CountingServer {
 public:
  explicit CountingServer(Ending ending, std::chrono::milliseconds idle = std::chrono::milliseconds(100));
  CountingServer(const CountingServer&) = delete;
  CountingServer& operator=(const CountingServer&) = delete;
  ~CountingServer();
  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] int connections() const;
  [[nodiscard]] int answers() const;
  // The request line of the latest request, as it arrived ("GET /path HTTP/1.1").
  [[nodiscard]] std::string lastRequestLine() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::testing
