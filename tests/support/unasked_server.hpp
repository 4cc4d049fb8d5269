// A Kavrano on 127.0.0.1 that answers each query with the login record of the session it names
// ({"Datenbank":{"Name":"<session id>"}}) over kept-alive connections, and sends along what no query asked
// for, in the ways a buggy server or proxy does: for tests that an answer belongs to its own query, and
// that no part of an answer can take all memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>

namespace quillon::testing {

enum class Unasked {
  Nothing,                  // the answer alone
  SecondAnswer,             // the same answer again, 50 ms after it
  SecondAnswerThenCloses,   // the same, and then the connection ends, as a server that restarts leaves it
  NoContentFirst,           // "204 No Content" at once, and the real answer 50 ms later
  SwitchingProtocolsFirst,  // "101 Switching Protocols" at once, and the real answer 50 ms later
  BytesAfterTheBody,        // stray bytes, 50 ms after the answer
  EndlessChunkExtension,    // a chunked answer whose first chunk's size line goes on with its extension
  EndlessTrailer,           // a chunked answer whose trailer goes on
  LargeRecord,              // nothing unasked: a record of 900 KiB, within what a query takes
  // 101, then the next request on the same connection served as if it were HTTP still.
  SwitchingProtocolsThenServes,
  // Answers whose framing breaks, each followed by the connection's end: a header cut inside a field name
  // ("HTTP/1.1 200 OK\r\nCon"), a chunk size beyond 64 bits, and headers of 101 and of 100,000 fields.
  CutHeader,
  OverflowingChunkSize,
  HundredAndOneFields,
  HundredThousandFields,
};

// The unasked answers every path of the client is held to, each with its test's name.
struct UnaskedCase {
  const char* name;
  Unasked how;
  friend void PrintTo(const UnaskedCase& row, std::ostream* out) { *out << row.name; }
};
inline constexpr UnaskedCase kUnaskedCases[] = {
    {"ASecondAnswerLater", Unasked::SecondAnswer},
    {"AnAnswerLeftBehindByARestart", Unasked::SecondAnswerThenCloses},
    {"NoContentThenTheAnswerLater", Unasked::NoContentFirst},
    {"SwitchingProtocolsThenTheAnswerLater", Unasked::SwitchingProtocolsFirst},
    {"BytesAfterTheBodyLater", Unasked::BytesAfterTheBody},
};

class UnaskedServer {
 public:
  // The endless parts end after `endlessBytes`, or when the client goes; each answer waits `answerAfter`.
  explicit UnaskedServer(Unasked how, std::uint64_t endlessBytes = 512ull * 1024 * 1024,
                         std::chrono::milliseconds answerAfter = std::chrono::milliseconds(0));
  UnaskedServer(const UnaskedServer&) = delete;
  UnaskedServer& operator=(const UnaskedServer&) = delete;
  ~UnaskedServer();
  [[nodiscard]] std::uint16_t port() const;
  // The connections it accepted, and of those the ones still open.
  [[nodiscard]] int connections() const;
  [[nodiscard]] int openConnections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quillon::testing
