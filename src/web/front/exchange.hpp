// One HTTP request as a handler sees it, and its answer. Handlers decide statuses and texts; the server
// owns the connection, the parsing and the default answers.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/value.hpp"

namespace quillon::platform {
class LoopClient;
}

namespace quillon::web {

// The rules of one exchange, for the handler that holds it:
// - header() may be asked at any time, as often as needed, before and after the body and the answer.
// - readBody() reads the body in order, piece by piece, until it returns 0; it is never read twice. A body
//   that the handler leaves unread (or unread to its end) is not read by the server either: the answer
//   then closes the connection ("Connection: close"), so that the rest of the body can never be taken for
//   the next request. A refusal before the body is read costs the client its connection, not an upload.
// - answer() answers once; a second call does nothing. After it, readBody() must not be called.
// - A handler that returns an error without answering gets the server's default answer, chosen by the
//   error's kind (failureAnswer below): 500 "Internal Server Error", or, where reading the body showed the
//   request itself at fault, 400 (a malformed chunked body: readBody()'s error is of kind MalformedRequest)
//   or 431 (trailer fields too large: FieldsTooLarge). A handler that hands a read's error on keeps its kind.
// - The body's announced length is the request's own business: a handler that needs it reads the
//   "Content-Length" header (empty for a chunked body).
class Exchange {
 public:
  virtual ~Exchange() = default;

  // The request header of that name in any case; the empty text when it is missing.
  [[nodiscard]] virtual std::string header(std::string_view name) const = 0;

  // Reads the next piece of the body into `buffer` and returns its length; 0 once the body has ended.
  // A client that asked for "100 Continue" gets it on the first call, and only then.
  [[nodiscard]] virtual std::expected<std::size_t, Error> readBody(std::span<char> buffer) = 0;

  // Answers with `value` as JSON and a line break ("application/json; charset=UTF-8"); indented by two
  // blanks when the query has a parameter "pretty". Fails only when writing fails.
  [[nodiscard]] virtual std::expected<void, Error> answer(int status, const Value& value) = 0;
};

// What a failure of a kind means to the client and to the administrator: the status of its answer, and
// whether the machine is at fault in a way the log must tell (the disk and the file system refused). The
// one table for the front's default answers and for the handlers that answer a failure themselves.
struct FailureAnswer {
  int status = 500;
  bool logged = false;
};

[[nodiscard]] constexpr FailureAnswer failureAnswer(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
    case ErrorKind::ConnectionEnded: return {500, false};
    // A full disk stays a 500 for the client, as every other refusal of the disk; the log's reason says which.
    case ErrorKind::NoSpace:
    case ErrorKind::AccessDenied:
    case ErrorKind::NotFound:
    case ErrorKind::InUse:
    case ErrorKind::FileSystem: return {500, true};
    case ErrorKind::RefusedName:
    case ErrorKind::MalformedRequest: return {400, false};
    case ErrorKind::FieldsTooLarge: return {431, false};
  }
  return {};
}

// A handler answers, or returns an error without answering: the client then gets the default answer for its kind.
using Handler = std::function<std::expected<void, Error>(Exchange&)>;

// An exchange served on its connection's event loop, whose handler blocks nothing: what it waits for, it
// awaits, and the loop goes on with other connections meanwhile. Its body is never read: readBody() fails,
// and the connection ends after the answer when the request has one.
class LoopExchange : public Exchange {
 public:
  // Asks Kavrano on the loop.
  [[nodiscard]] virtual platform::LoopClient& client() = 0;
};

// Its result is a Handler's.
using LoopHandler = std::function<boost::asio::awaitable<std::expected<void, Error>>(LoopExchange&)>;

}  // namespace quillon::web
