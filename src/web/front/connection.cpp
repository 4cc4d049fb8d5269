#include "web/front/connection.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http.hpp>

#include "base/json_writer.hpp"
#include "platform/platform.hpp"
#include "web/front/caller_checks.hpp"

namespace quillon::web {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Parser = http::request_parser<http::buffer_body>;

Value messageObject(std::string_view message) { return Value{Object{{"message", makeText(std::string(message))}}}; }

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

std::string_view held(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Beast's view of a connection: each call reads into, or writes, the buffers in turn.
class BeastStream {
 public:
  explicit BeastStream(ConnectionStream& stream) : stream_(stream) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    error = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      const std::size_t got = stream_.read({static_cast<char*>(buffer.data()), buffer.size()});
      if (got == 0) error = asio::error::eof;
      return got;
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code error;
    const std::size_t got = read_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return got;
  }
  // Beast hands an answer over as several buffers (status line, fields, body). They leave as one write: sent
  // one by one, every piece after the first would wait for the client to acknowledge the one before, which
  // a client with nothing to send does only after its delayed-ACK time.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    error = {};
    const std::size_t total = asio::buffer_size(buffers);
    if (total == 0) return 0;
    gathered_.clear();
    gathered_.reserve(total);
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer buffer = *it;
      gathered_.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    if (!stream_.write(gathered_)) {
      error = asio::error::broken_pipe;
      return 0;
    }
    return total;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code error;
    const std::size_t written = write_some(buffers, error);
    if (error) throw boost::system::system_error(error);
    return written;
  }

 private:
  ConnectionStream& stream_;
  std::string gathered_;  // an answer's pieces, joined; kept for the connection's next answer
};

// A body the client framed wrongly (a bad chunk, a Content-Length among the trailer fields, ...): the
// request is the client's fault, not ours.
bool isMalformed(const boost::beast::error_code& error) {
  static constexpr http::error kMalformed[] = {
      http::error::bad_line_ending,  http::error::bad_field,        http::error::bad_value,
      http::error::bad_content_length, http::error::bad_transfer_encoding, http::error::bad_chunk,
      http::error::bad_chunk_extension, http::error::bad_obs_fold,  http::error::multiple_content_length,
  };
  return std::any_of(std::begin(kMalformed), std::end(kMalformed), [&](http::error kind) { return error == kind; });
}

// The trailer of a chunked body, as the read buffer holds it when the parser has found its end: the last
// chunk's line ("0", perhaps after the previous chunk's CRLF, and extensions), the fields, an empty line.
// Too many or too long fields are refused before the parser stores them with the header's.
bool trailerFits(std::string_view buffered) {
  std::size_t at = buffered.starts_with("\r\n") ? 2 : 0;
  at = buffered.find("\r\n", at);
  std::size_t fields = 0;
  const std::size_t start = at + 2;
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = buffered.find("\r\n", at);
    if (end == at) break;
    ++fields;
    at = end;
  }
  // A buffer not laid out as expected is the parser's to judge.
  if (at == std::string_view::npos) return true;
  return fields <= kTrailerFields && at - start <= kTrailerBytes;
}

// Whether the read buffer, full without the parser taking a byte of it, holds the last chunk's whole line
// and a trailer that never ends (too large: 431), rather than a chunk's line that never ends (400).
bool inTrailer(std::string_view buffered) {
  if (buffered.starts_with("\r\n")) buffered.remove_prefix(2);
  const std::size_t zeros = buffered.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  if (std::string_view(";\r \t").find(buffered[zeros]) == std::string_view::npos) return false;
  return buffered.find("\r\n", zeros) != std::string_view::npos;
}

class BeastExchange final : public Exchange {
 public:
  BeastExchange(BeastStream& stream, boost::beast::flat_buffer& buffer, Parser& parser, ConnectionClock& clock,
                const Limits& limits)
      : stream_(stream), buffer_(buffer), parser_(parser), clock_(clock), limits_(limits) {
    std::string_view target = view(parser_.get().target());
    // The absolute form "http://host:port/check" is routed by its path, as RFC 9112 asks of a server.
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
      const auto pathStart = target.find_first_of("/?", scheme + 3);
      absolutePath_ = pathStart == std::string_view::npos || target[pathStart] == '?' ? "/" : "";
      if (pathStart != std::string_view::npos) absolutePath_ += target.substr(pathStart);
      target = absolutePath_;
    }
    const auto query = target.find('?');
    path_ = std::string(target.substr(0, query));
    if (query != std::string_view::npos) pretty_ = hasParameter(target.substr(query + 1), "pretty");
  }

  std::string header(std::string_view name) const override {
    const auto& fields = parser_.get();
    const auto found = fields.find(boost::beast::string_view(name.data(), name.size()));
    if (found == fields.end()) return {};
    return std::string(found->value());
  }

  std::expected<std::size_t, Error> readBody(std::span<char> out) override {
    if (out.empty()) return 0;
    if (auto continued = sendContinueOnce(); !continued) return std::unexpected(continued.error());
    if (deferred_) return std::unexpected(*std::exchange(deferred_, std::nullopt));
    auto got = readSomeBody(out);
    if (got && *got > 0) *got = takeBufferedChunks(out, *got);
    return got;
  }

  std::expected<void, Error> answer(int status, const Value& value) override {
    return send(status, encodeJson(value, pretty_ ? "  " : "") + "\n", {});
  }

  // The default answers of the server itself.
  void answerError(int status, std::string_view message, std::string_view allow = {}) {
    if (auto sent = send(status, encodeJson(messageObject(message), pretty_ ? "  " : "") + "\n", allow); !sent) {
      platform::writeStandard(platform::StandardStream::Output, "http: " + sent.error().text + "\n");
    }
  }

  const std::string& path() const { return path_; }
  std::string_view method() const { return view(parser_.get().method_string()); }
  bool answered() const { return answered_; }
  // Another request may follow on this connection only if this one was read to its end.
  bool mayContinue() const { return keepAlive_; }

 private:
  // The interim answer to "Expect: 100-continue", before the first read of the body that a client waits for.
  std::expected<void, Error> sendContinueOnce() {
    if (continueSent_) return {};
    continueSent_ = true;
    const auto expect = parser_.get()[http::field::expect];
    if (parser_.is_done() || !boost::beast::iequals(expect, "100-continue")) return {};
    http::response<http::empty_body> goOn{http::status::continue_, parser_.get().version()};
    boost::beast::error_code error;
    clock_.arm(limits_.write, Waiting::Client);
    http::write(stream_, goOn, error);
    clock_.disarm();
    if (error) return std::unexpected(makeError("write 100 Continue: " + error.message()));
    return {};
  }

  // Reads from the connection until some of the body is in `out`, or the body has ended.
  std::expected<std::size_t, Error> readSomeBody(std::span<char> out) {
    auto& body = parser_.get().body();
    std::size_t got = 0;
    while (!parser_.is_done() && got == 0) {
      body.data = out.data();
      body.size = out.size();
      boost::beast::error_code error;
      // One read at a time under the progress limit: a body that stalls ends the upload and the connection.
      clock_.arm(limits_.bodyStall, Waiting::Body);
      try {
        http::read_some(stream_, buffer_, parser_, error);
      } catch (const std::length_error&) {
        // Beast holds a field of at most 64 KiB and throws beyond that.
        error = http::error::header_limit;
      }
      clock_.disarm();
      if (auto failure = bodyFailure(error)) return std::unexpected(*failure);
      got = out.size() - body.size;
    }
    return got;
  }

  // Beast returns after each chunk: the chunks that have arrived already go into the same read, so a body
  // of 1-byte chunks costs the upload a write per arrival, not per byte. Each element is consumed as it is
  // parsed, as in a read, so that the trailer's check finds the last chunk's line at the buffer's start.
  // Returns how much of `out` is filled.
  std::size_t takeBufferedChunks(std::span<char> out, std::size_t got) {
    auto& body = parser_.get().body();
    while (got < out.size() && !parser_.is_done() && buffer_.size() > 0) {
      body.data = out.data() + got;
      body.size = out.size() - got;
      boost::beast::error_code error;
      std::size_t used = 0;
      try {
        used = parser_.put(buffer_.data(), error);
      } catch (const std::length_error&) {
        error = http::error::header_limit;
      }
      buffer_.consume(used);
      got = out.size() - body.size;
      if (error == http::error::need_more) break;
      // What went wrong after these bytes is the next read's answer.
      if (auto failure = bodyFailure(error)) {
        deferred_ = std::move(failure);
        break;
      }
      if (used == 0) break;
    }
    return got;
  }

  // The failure a body read met, if any, of the kind the default answer is chosen by; a full buffer is none.
  std::optional<Error> bodyFailure(boost::beast::error_code error) const {
    if (error == http::error::need_buffer) error = {};
    if (error == http::error::buffer_overflow && !inTrailer(held(buffer_))) error = http::error::bad_chunk;
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      return makeError("read request body: trailer fields too large", ErrorKind::FieldsTooLarge);
    }
    if (error) {
      return makeError("read request body: " + error.message(),
                       isMalformed(error) ? ErrorKind::MalformedRequest : ErrorKind::Other);
    }
    return std::nullopt;
  }

  // A parameter of that name, with any value or none; names are not percent-decoded, "pretty" needs none.
  static bool hasParameter(std::string_view query, std::string_view name) {
    for (;;) {
      const auto amp = query.find('&');
      const auto pair = query.substr(0, amp);
      if (pair.substr(0, pair.find('=')) == name) return true;
      if (amp == std::string_view::npos) return false;
      query.remove_prefix(amp + 1);
    }
  }

  std::expected<void, Error> send(int status, std::string body, std::string_view allow) {
    if (answered_) return {};
    answered_ = true;
    const auto& request = parser_.get();
    keepAlive_ = request.keep_alive() && parser_.is_done();
    http::response<http::string_body> response{static_cast<http::status>(status), request.version()};
    response.set(http::field::content_type, "application/json; charset=UTF-8");
    if (!allow.empty()) response.set(http::field::allow, boost::beast::string_view(allow.data(), allow.size()));
    if (request.method() != http::verb::head) response.body() = std::move(body);
    response.prepare_payload();
    response.keep_alive(keepAlive_);
    boost::beast::error_code error;
    clock_.arm(limits_.write, Waiting::Client);
    http::write(stream_, response, error);
    clock_.disarm();
    if (error) {
      keepAlive_ = false;
      return std::unexpected(makeError("write answer: " + error.message()));
    }
    return {};
  }

  BeastStream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  ConnectionClock& clock_;
  const Limits& limits_;
  std::string absolutePath_;
  std::string path_;
  bool pretty_ = false;
  // A failure met while taking chunks that had arrived already, for the read after the bytes before it.
  std::optional<Error> deferred_;
  bool continueSent_ = false;
  bool answered_ = false;
  bool keepAlive_ = false;
};

// The default answer when a handler fails without answering: 500, unless reading the body showed that the
// request itself was at fault.
int failureStatus(const Error& failure) {
  if (failure.kind == ErrorKind::MalformedRequest) return 400;
  if (failure.kind == ErrorKind::FieldsTooLarge) return 431;
  return 500;
}

void dispatch(const std::vector<Route>& routes, BeastExchange& exchange) {
  std::string allowed;
  for (const auto& route : routes) {
    if (route.path != exchange.path()) continue;
    if (route.method == exchange.method()) {
      int status = 0;
      // A handler that runs out of memory (the Kavrano answer's record decoded, the upload's buffer) has
      // let go of what it held by the time the exception is here: the add-in is told 500, as for any other
      // failure, rather than left with a closed connection. Out of memory again, the connection ends.
      try {
        auto handled = route.handler(exchange);
        if (!handled) status = failureStatus(handled.error());
      } catch (const std::bad_alloc&) {
        if (exchange.answered()) throw;
        status = 500;
      }
      if (status != 0 && !exchange.answered()) {
        exchange.answerError(status, view(http::obsolete_reason(static_cast<http::status>(status))));
      }
      return;
    }
    if (!allowed.empty()) allowed += ", ";
    allowed += route.method;
  }
  if (allowed.empty()) {
    exchange.answerError(404, "Not Found");
  } else {
    exchange.answerError(405, "Method Not Allowed", allowed);
  }
}

// An answer as JSON like every other, after which the connection ends, written whatever the request was.
void writeClosingAnswer(BeastStream& stream, http::status status) {
  http::response<http::string_body> refusal{status, 11};
  refusal.set(http::field::content_type, "application/json; charset=UTF-8");
  refusal.set(http::field::connection, "close");
  refusal.body() = encodeJson(messageObject(view(http::obsolete_reason(status)))) + "\n";
  refusal.prepare_payload();
  boost::beast::error_code error;
  http::write(stream, refusal, error);
}

// What a request gets whose header cannot be read or whose framing is refused; the connection ends with
// it. A client that takes no answer holds the connection no longer than the answer limit.
void refuseUnreadable(BeastStream& stream, ConnectionClock& clock, const Limits& limits, http::status status) {
  clock.arm(limits.write, Waiting::Client);
  writeClosingAnswer(stream, status);
  clock.disarm();
}

enum class HeaderRead { Whole, Ended, TooLarge };

// Reads until the buffer holds a whole request header, counting its bytes and lines as they arrive: Beast
// would hold each header byte about seventeen times over in its field store, so what it is given to parse
// must already be known to fit. An empty line ends the header; a bare LF is left for the parser to refuse.
HeaderRead readHeaderBytes(BeastStream& stream, boost::beast::flat_buffer& buffer) {
  std::size_t scanned = 0;
  std::size_t lines = 0;
  for (;;) {
    const std::string_view bytes = held(buffer);
    for (; scanned < bytes.size(); ++scanned) {
      if (bytes[scanned] != '\n') continue;
      const std::string_view next = bytes.substr(scanned + 1);
      if (next.empty() || next == "\r") break;  // what follows the line decides; wait for it
      ++lines;
      if (next.starts_with('\n') || next.starts_with("\r\n")) return HeaderRead::Whole;
      if (lines > kHeaderFields) return HeaderRead::TooLarge;  // the request line and the fields
    }
    if (bytes.size() >= kHeaderBytes) return HeaderRead::TooLarge;
    boost::beast::error_code error;
    const std::size_t got = stream.read_some(buffer.prepare(kHeaderBytes - bytes.size()), error);
    if (error) return HeaderRead::Ended;
    buffer.commit(got);
  }
}

// The field values of one name, in the order the client sent them.
// Most fields come once: their values stay inside, with no allocation of their own.
using FieldValues = boost::container::small_vector<std::string_view, 2>;

FieldValues values(const Parser& parser, http::field name) {
  FieldValues found;
  const auto [first, last] = parser.get().equal_range(name);
  for (auto field = first; field != last; ++field) found.push_back(view(field->value()));
  return found;
}

// Called for each chunk's line; for the last chunk (size 0) once the trailer is whole in the read buffer,
// before its fields are stored with the header's. The parser holds it by reference: it must outlive it.
struct TrailerCheck {
  boost::beast::flat_buffer& buffer;
  void operator()(std::uint64_t size, boost::beast::string_view, boost::beast::error_code& error) const {
    if (size == 0 && !trailerFits(held(buffer))) error = http::error::header_limit;
  }
};

// A parser for the next request: the header within its limit, the body unbounded (the handler decides),
// the trailer checked before Beast stores it.
void prepareParser(Parser& parser, TrailerCheck& checkTrailer) {
  parser.header_limit(static_cast<std::uint32_t>(kHeaderBytes));
  parser.body_limit(boost::none);
  parser.on_chunk_header(checkTrailer);
}

// Parses the whole header the buffer holds; the status it is refused with, or `unknown` when the request
// may be answered.
http::status headerRefusal(boost::beast::flat_buffer& buffer, Parser& parser) {
  boost::beast::error_code error;
  try {
    buffer.consume(parser.put(buffer.data(), error));
  } catch (const std::length_error&) {
    return http::status::request_header_fields_too_large;  // a field beyond the 64 KiB Beast holds of one
  }
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error || !parser.is_header_done()) return http::status::bad_request;
  if (const auto refusal = framingRefusal(values(parser, http::field::transfer_encoding))) {
    return static_cast<http::status>(*refusal);
  }
  // RFC 9112 7.2: an HTTP/1.1 request without Host is invalid, and would name no host to be checked.
  if (parser.get().version() >= 11 && values(parser, http::field::host).empty()) return http::status::bad_request;
  return http::status::unknown;
}

// Reads the next request's header, within the header limit however slowly its bytes arrive, and parses
// it. Only the header: the handler decides whether the body is wanted at all. How the connection ends when
// there is no request to answer (the client went, or its header was refused with an answer that says so).
std::optional<Ending> readRequestHeader(BeastStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
                                        ConnectionClock& clock, const Limits& limits) {
  clock.arm(limits.header, Waiting::Client);
  const HeaderRead read = readHeaderBytes(stream, buffer);
  clock.disarm();
  if (clock.expired() || read == HeaderRead::Ended) return Ending::ByClient;
  const http::status refusal =
      read == HeaderRead::TooLarge ? http::status::request_header_fields_too_large : headerRefusal(buffer, parser);
  if (refusal == http::status::unknown) return std::nullopt;
  refuseUnreadable(stream, clock, limits, refusal);
  return Ending::ByUs;
}

}  // namespace

Ending serveRequests(ConnectionStream& connection, const std::vector<Route>& routes, ConnectionClock& clock,
                     const Limits& limits, std::uint16_t port) {
  BeastStream stream(connection);
  // The read buffer lives while requests follow one another: it may already hold the start of the next
  // one. Beast reads only as much as the buffer has room for (at least 512 bytes), so a small buffer would
  // take a body in 512-byte reads, each handed on to the file as a write of its own; and it never grows
  // beyond its maximum, whatever a client sends. A connection that waits for its next request holds none.
  boost::beast::flat_buffer buffer(kReadBufferBytes);
  buffer.reserve(kReadBufferBytes);
  for (bool first = true;; first = false) {
    // Between requests a kept connection waits elsewhere, without a thread and a buffer. The header limit
    // counts from the connection, or from the first byte after such a wait, so that connecting and sending
    // nothing holds a place for no longer than a header that never ends.
    if (!first && buffer.size() == 0 && !clock.nextRequestSoon()) return Ending::Idle;
    TrailerCheck checkTrailer{buffer};
    Parser parser;
    prepareParser(parser, checkTrailer);
    if (const auto ended = readRequestHeader(stream, buffer, parser, clock, limits)) return *ended;
    BeastExchange exchange(stream, buffer, parser, clock, limits);
    const auto hosts = values(parser, http::field::host);
    const auto origins = values(parser, http::field::origin);
    if (const auto refusal = foreignCaller({hosts, view(parser.get().target()), origins}, port)) {
      (void)exchange.answer(403, makeText(*refusal));
    } else {
      dispatch(routes, exchange);
    }
    if (clock.expired()) return Ending::ByClient;
    if (!exchange.mayContinue()) return Ending::ByUs;
  }
}

void refuseBusy(ConnectionStream& connection) {
  BeastStream stream(connection);
  writeClosingAnswer(stream, http::status::service_unavailable);
}

}  // namespace quillon::web
