// A server on 127.0.0.1 that takes connections and then stalls or breaks off in one of the ways a broken or
// hostile peer does, for tests of time limits and cut answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace quillon::testing {

enum class Stall {
  NeverReads,       // accepts and never reads a byte
  NeverAnswers,     // reads the request header and never answers
  TricklesTheBody,  // answers the header, then sends one byte of the body every `pause`
  // Sends a whole JSON record, then closes before its framing ends: short of its Content-Length, or
  // without the last chunk.
  EndsBeforeItsLength,
  EndsBeforeTheLastChunk,
  // Sends the first half of a JSON record in a chunk announced for all of it, then closes.
  EndsInsideAChunk,
  // Answers whole, in one go, but oddly: a body of 2 MiB; an interim "100 Continue" before a JSON record.
  AnswersTwoMebibytes,
  AnswersAfterAnInterimAnswer,
};

class StallingServer {
 public:
  explicit StallingServer(Stall how, std::chrono::milliseconds pause = std::chrono::seconds(5));
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;
  // Ends every connection it holds.
  ~StallingServer();
  [[nodiscard]] std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::testing
