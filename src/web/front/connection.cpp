#include "web/front/connection.hpp"
#include "web/front/loop_connection.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http.hpp>

#include "base/json_writer.hpp"
#include "platform/on_worker.hpp"
#include "platform/platform.hpp"
#include "web/front/caller_checks.hpp"

namespace quillon::web {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
// A request's method, target and fields live in an arena that goes with the request, where Beast would
// give each field an allocation of its own. A usual request's fit in the arena's own bytes.
using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = http::parser<true, http::buffer_body, FieldAllocator>;
constexpr std::size_t kFieldArenaBytes = 1024;

// One request's parser with its arena.
class RequestParser {
 public:
  RequestParser() = default;
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;
  Parser& get() { return parser_; }

 private:
  std::array<std::byte, kFieldArenaBytes> bytes_;
  std::pmr::monotonic_buffer_resource arena_{bytes_.data(), bytes_.size()};
  Parser parser_{std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&arena_))};
};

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

// A parameter of that name, with any value or none; names are not percent-decoded, "pretty" needs none.
bool hasParameter(std::string_view query, std::string_view name) {
  for (;;) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (pair.substr(0, pair.find('=')) == name) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// What a request's target routes by: its path, and whether the answer is indented ("pretty").
struct RoutedTarget {
  std::string path;
  bool pretty = false;
};

RoutedTarget routedTarget(std::string_view target) {
  std::string absolutePath;
  // The absolute form "http://host:port/check" is routed by its path, as RFC 9112 asks of a server.
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto pathStart = target.find_first_of("/?", scheme + 3);
    absolutePath = pathStart == std::string_view::npos || target[pathStart] == '?' ? "/" : "";
    if (pathStart != std::string_view::npos) absolutePath += target.substr(pathStart);
    target = absolutePath;
  }
  const auto query = target.find('?');
  RoutedTarget routed{std::string(target.substr(0, query))};
  if (query != std::string_view::npos) routed.pretty = hasParameter(target.substr(query + 1), "pretty");
  return routed;
}

// The request header of that name in any case; the empty text when it is missing.
// The first of them, as the client sent them: a request has a handful of fields, which are looked through
// faster in order than by Beast's case-blind index.
std::string headerValue(const Parser& parser, std::string_view name) {
  const boost::beast::string_view wanted(name.data(), name.size());
  for (const auto& field : parser.get()) {
    if (boost::beast::iequals(field.name_string(), wanted)) return std::string(field.value());
  }
  return {};
}

class BeastExchange final : public Exchange {
 public:
  BeastExchange(BeastStream& stream, boost::beast::flat_buffer& buffer, Parser& parser, ConnectionClock& clock,
                const Limits& limits)
      : stream_(stream), buffer_(buffer), parser_(parser), clock_(clock), limits_(limits) {
    RoutedTarget routed = routedTarget(view(parser_.get().target()));
    path_ = std::move(routed.path);
    pretty_ = routed.pretty;
  }

  std::string header(std::string_view name) const override { return headerValue(parser_, name); }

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
  std::string path_;
  bool pretty_ = false;
  // A failure met while taking chunks that had arrived already, for the read after the bytes before it.
  std::optional<Error> deferred_;
  bool continueSent_ = false;
  bool answered_ = false;
  bool keepAlive_ = false;
};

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
        if (!handled) status = failureAnswer(handled.error().kind).status;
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

// Counts a request header's bytes and lines as they arrive: Beast would hold each header byte about
// seventeen times over in its field store, so what it is given to parse must already be known to fit. An
// empty line ends the header; a bare LF is left for the parser to refuse.
class HeaderScan {
 public:
  // Whole or TooLarge once the bytes held say so; Ended while more must be read.
  HeaderRead look(std::string_view bytes) {
    while (scanned_ < bytes.size()) {
      const std::size_t lineEnd = bytes.find('\n', scanned_);  // from line end to line end, not byte by byte
      if (lineEnd == std::string_view::npos) {
        scanned_ = bytes.size();
        break;
      }
      scanned_ = lineEnd;
      const std::string_view next = bytes.substr(scanned_ + 1);
      if (next.empty() || next == "\r") break;  // what follows the line decides; wait for it
      ++lines_;
      if (next.starts_with('\n') || next.starts_with("\r\n")) return HeaderRead::Whole;
      if (lines_ > kHeaderFields) return HeaderRead::TooLarge;  // the request line and the fields
      ++scanned_;
    }
    if (bytes.size() >= kHeaderBytes) return HeaderRead::TooLarge;
    return HeaderRead::Ended;
  }

 private:
  std::size_t scanned_ = 0;
  std::size_t lines_ = 0;
};

// Reads until the buffer holds a whole request header.
HeaderRead readHeaderBytes(BeastStream& stream, boost::beast::flat_buffer& buffer) {
  HeaderScan scan;
  for (;;) {
    if (const HeaderRead read = scan.look(held(buffer)); read != HeaderRead::Ended) return read;
    boost::beast::error_code error;
    const std::size_t got = stream.read_some(buffer.prepare(kHeaderBytes - buffer.size()), error);
    if (error) return HeaderRead::Ended;
    buffer.commit(got);
  }
}

// The field values of one name, in the order the client sent them.
// Most fields come once: their values stay inside, with no allocation of their own.
using FieldValues = boost::container::small_vector<std::string_view, 2>;

FieldValues values(const Parser& parser, http::field name) {
  FieldValues found;
  // A pass over the few fields a request has, comparing their known names, costs less than a look-up
  // that compares the names' text.
  for (const auto& field : parser.get()) {
    if (field.name() == name) found.push_back(view(field.value()));
  }
  return found;
}



// A request from a caller that may not ask is refused; any other goes to its route.
void answerRequest(BeastExchange& exchange, const Parser& parser, const std::vector<Route>& routes, std::uint16_t port) {
  const auto hosts = values(parser, http::field::host);
  const auto origins = values(parser, http::field::origin);
  if (const auto refusal = foreignCaller({hosts, view(parser.get().target()), origins}, port)) {
    (void)exchange.answer(403, makeText(*refusal));
  } else {
    dispatch(routes, exchange);
  }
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
    RequestParser request;
    Parser& parser = request.get();
    prepareParser(parser, checkTrailer);
    if (const auto ended = readRequestHeader(stream, buffer, parser, clock, limits)) return *ended;
    BeastExchange exchange(stream, buffer, parser, clock, limits);
    answerRequest(exchange, parser, routes, port);
    if (clock.expired()) return Ending::ByClient;
    if (!exchange.mayContinue()) return Ending::ByUs;
  }
}

void refuseBusy(ConnectionStream& connection) {
  BeastStream stream(connection);
  writeClosingAnswer(stream, http::status::service_unavailable);
}

// ---- Connections served on an event loop ----

namespace {

using tcp = asio::ip::tcp;

// Read buffers kept by a loop for its next requests: a connection that waits for its next one holds none,
// and taking one from the heap for every request would cost more than answering a small one.
constexpr std::size_t kSpareBuffers = 8;

// The limits of a connection on a loop are the bookkeeping's, as for a thread's: the watchdog shuts the
// socket down when one passes, which ends the read or write under way.
class LoopClock final : public ConnectionClock {
 public:
  LoopClock(Connections& connections, Connections::Slot& slot) : connections_(connections), slot_(slot) {}
  void arm(std::chrono::milliseconds limit, Waiting what) override { connections_.arm(slot_, limit, what); }
  void disarm() override { connections_.disarm(slot_); }
  bool expired() const override { return connections_.expired(slot_); }
  bool nextRequestSoon() override { return true; }

 private:
  Connections& connections_;
  Connections::Slot& slot_;
};

std::vector<std::unique_ptr<boost::beast::flat_buffer>>& spareBuffers() {
  thread_local std::vector<std::unique_ptr<boost::beast::flat_buffer>> spare;
  return spare;
}

std::unique_ptr<boost::beast::flat_buffer> takeBuffer() {
  auto& spare = spareBuffers();
  if (!spare.empty()) {
    auto buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  auto buffer = std::make_unique<boost::beast::flat_buffer>(kReadBufferBytes);
  buffer->reserve(kReadBufferBytes);
  return buffer;
}

void giveBack(std::unique_ptr<boost::beast::flat_buffer> buffer) {
  auto& spare = spareBuffers();
  if (buffer == nullptr || spare.size() >= kSpareBuffers) return;
  buffer->clear();
  spare.push_back(std::move(buffer));
}

// An answer as Beast writes it (status line, Content-Type, Content-Length, Connection where the version's
// default is not what happens), prepared as one text in `text`, whose room is used again.
void writeAnswerText(std::string& text, int status, unsigned version, bool keepAlive, std::string_view body) {
  const auto appendNumber = [](std::string& to, auto value) {
    std::array<char, 24> digits;
    to.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr);
  };
  // The text up to the length, as the thread's last answer of this status had it: mostly the same one.
  struct Head {
    int status = 0;
    bool http11 = false;
    std::string text;
  };
  thread_local Head head;
  if (head.status != status || head.http11 != (version >= 11)) {
    head.status = status;
    head.http11 = version >= 11;
    head.text.assign(head.http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    appendNumber(head.text, status);
    head.text.append(1, ' ').append(view(http::obsolete_reason(static_cast<http::status>(status))));
    head.text.append("\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: ");
  }
  text.clear();
  text.reserve(head.text.size() + 48 + body.size());
  text.append(head.text);
  appendNumber(text, body.size());
  if (version >= 11 && !keepAlive) text.append("\r\nConnection: close");
  if (version < 11 && keepAlive) text.append("\r\nConnection: keep-alive");
  text.append("\r\n\r\n").append(body);
}

std::string answerText(int status, unsigned version, bool keepAlive, std::string_view body) {
  std::string text;
  writeAnswerText(text, status, version, keepAlive, body);
  return text;
}

// The exchange of a route answered on the loop: its answer is prepared here and written by the loop.
class OnLoopExchange final : public LoopExchange {
 public:
  // The answer is written into `text`, the connection's: its room is there from the last one.
  OnLoopExchange(const Parser& parser, bool pretty, platform::LoopClient& client, std::string& text)
      : parser_(parser), pretty_(pretty), client_(client), text_(text) {
    text_.clear();
  }

  std::string header(std::string_view name) const override { return headerValue(parser_, name); }
  std::expected<std::size_t, Error> readBody(std::span<char>) override {
    return std::unexpected(makeError("read request body: not read on the loop"));
  }
  std::expected<void, Error> answer(int status, const Value& value) override {
    if (!text_.empty()) return {};
    keepAlive_ = parser_.get().keep_alive() && parser_.is_done();
    // The body is written where the loop's last one was: its room is there already.
    thread_local std::string body;
    body.clear();
    appendJson(body, value, pretty_ ? "  " : "");
    body += '\n';
    writeAnswerText(text_, status, parser_.get().version(), keepAlive_, body);
    return {};
  }
  platform::LoopClient& client() override { return client_; }

  // After the handler: the default answer for its error, when it gave none.
  void finish(const std::expected<void, Error>& handled) {
    if (!handled && text_.empty()) {
      const int status = failureAnswer(handled.error().kind).status;
      (void)answer(status, messageObject(view(http::obsolete_reason(static_cast<http::status>(status)))));
    }
  }

  const std::string& text() const { return text_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  const Parser& parser_;
  bool pretty_;
  platform::LoopClient& client_;
  std::string& text_;
  bool keepAlive_ = false;
};

// The request whose header is read, answered on this (worker) thread as a connection's thread answers it.
// Whether another request may follow.
bool answerOnThread(tcp::socket& socket, boost::beast::flat_buffer& buffer, Parser& parser, ConnectionClock& clock,
                    const Limits& limits, const std::vector<Route>& routes, std::uint16_t port) noexcept {
  try {
    SocketStream socketStream(socket);
    BeastStream stream(socketStream);
    BeastExchange exchange(stream, buffer, parser, clock, limits);
    answerRequest(exchange, parser, routes, port);
    return !clock.expired() && exchange.mayContinue();
  } catch (const std::exception& failure) {
    platform::writeStandard(platform::StandardStream::Error, std::string("http: connection failed: ") + failure.what() + "\n");
  } catch (...) {
    platform::writeStandard(platform::StandardStream::Error, "http: connection failed\n");
  }
  return false;
}

// The route answered on the loop for this request, if any: one that is not refused beforehand.
const Route* loopRoute(const std::vector<Route>& routes, const Parser& parser, const RoutedTarget& target, std::uint16_t port) {
  const auto method = view(parser.get().method_string());
  const Route* found = nullptr;
  for (const auto& route : routes) {
    if (route.path == target.path && route.method == method) {
      found = &route;
      break;
    }
  }
  if (found == nullptr || !found->onLoop) return nullptr;
  const auto hosts = values(parser, http::field::host);
  const auto origins = values(parser, http::field::origin);
  if (foreignCaller({hosts, view(parser.get().target()), origins}, port)) return nullptr;
  return found;
}

// An answer mostly leaves in the one send made here, so that the connection's next step (the close that
// makes room for the client's next connection, or the wait for its next request) follows at once rather
// than after the loop's other work; the loop sends whatever the socket did not take.
asio::awaitable<bool> writeOnLoop(tcp::socket& socket, std::string_view text, ConnectionClock& clock, const Limits& limits) {
  text.remove_prefix(platform::sendAtOnce(static_cast<std::uintptr_t>(socket.native_handle()), text));
  if (text.empty()) co_return true;
  boost::system::error_code error;
  clock.arm(limits.write, Waiting::Client);
  co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, error));
  clock.disarm();
  co_return !error;
}

asio::awaitable<HeaderRead> readHeaderOnLoop(tcp::socket& socket, boost::beast::flat_buffer& buffer) {
  HeaderScan scan;
  for (;;) {
    if (const HeaderRead read = scan.look(held(buffer)); read != HeaderRead::Ended) co_return read;
    boost::system::error_code error;
    const std::size_t got = co_await socket.async_read_some(buffer.prepare(kHeaderBytes - buffer.size()),
                                                            asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return HeaderRead::Ended;
    buffer.commit(got);
  }
}

// Drains what the client still sends for a moment before the connection is closed (see kLingerTime).
asio::awaitable<void> drainOnLoop(tcp::socket& socket) {
  boost::system::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  asio::steady_timer linger(socket.get_executor(), kLingerTime);
  linger.async_wait([&socket](boost::system::error_code expired) {
    boost::system::error_code ignored;
    if (!expired) socket.cancel(ignored);
  });
  std::size_t drained = 0;
  std::array<char, 16 * 1024> sink;
  while (drained < kLingerBytes) {
    const std::size_t got = co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
    if (error) break;  // the client's end of the connection, too, or the time is up
    drained += got;
  }
  linger.cancel();
  // The timer's handler runs before this frame goes: wait for it.
  co_await asio::post(socket.get_executor(), asio::use_awaitable);
}

asio::awaitable<Ending> serveRequestsOnLoop(tcp::socket& socket, Connections& connections, Connections::Slot& slot,
                                            const std::vector<Route>& routes, platform::LoopClient& client,
                                            std::uint16_t port) {
  const Limits& limits = connections.limits();
  LoopClock clock(connections, slot);
  std::unique_ptr<boost::beast::flat_buffer> buffer;
  struct BufferBack {
    std::unique_ptr<boost::beast::flat_buffer>& buffer;
    ~BufferBack() { giveBack(std::move(buffer)); }
  } bufferBack{buffer};
  std::array<char, 1024> nextBytes;
  std::string answer;  // each answer in the room of the one before: a check's is a few hundred bytes
  for (bool first = true;; first = false) {
    std::size_t arrived = 0;
    if (!first && buffer->size() == 0) {
      // Between requests the connection holds no buffer, only the first bytes of the next request once
      // they come, and may make room for a newcomer. A read rather than a wait for input: on Linux each
      // wait changes the socket's epoll registration.
      giveBack(std::move(buffer));
      if (!connections.rest(slot)) co_return Ending::ByClient;
      clock.arm(limits.idle, Waiting::Client);
      boost::system::error_code error;
      arrived = co_await socket.async_read_some(asio::buffer(nextBytes), asio::redirect_error(asio::use_awaitable, error));
      clock.disarm();
      if (!connections.wake(slot) || clock.expired() || error) co_return Ending::ByClient;
    }
    if (buffer == nullptr) buffer = takeBuffer();
    if (arrived > 0) buffer->commit(asio::buffer_copy(buffer->prepare(arrived), asio::buffer(nextBytes.data(), arrived)));
    // The header limit counts from the connection, or from the first byte after a wait for the next request.
    clock.arm(limits.header, Waiting::Client);
    const HeaderRead read = co_await readHeaderOnLoop(socket, *buffer);
    clock.disarm();
    if (clock.expired() || read == HeaderRead::Ended) co_return Ending::ByClient;
    TrailerCheck checkTrailer{*buffer};
    RequestParser request;
    Parser& parser = request.get();
    prepareParser(parser, checkTrailer);
    const http::status refusal =
        read == HeaderRead::TooLarge ? http::status::request_header_fields_too_large : headerRefusal(*buffer, parser);
    if (refusal != http::status::unknown) {
      const std::string text = answerText(static_cast<int>(refusal), 11, false,
                                          encodeJson(messageObject(view(http::obsolete_reason(refusal)))) + "\n");
      (void)co_await writeOnLoop(socket, text, clock, limits);
      co_return Ending::ByUs;
    }
    const RoutedTarget target = routedTarget(view(parser.get().target()));
    bool mayContinue = false;
    if (const Route* route = loopRoute(routes, parser, target, port)) {
      OnLoopExchange exchange(parser, target.pretty, client, answer);
      std::expected<void, Error> handled;
      try {
        handled = co_await route->onLoop(exchange);
      } catch (const std::bad_alloc&) {
        handled = std::unexpected(makeError("out of memory"));
      }
      exchange.finish(handled);
      if (!co_await writeOnLoop(socket, exchange.text(), clock, limits)) co_return Ending::ByClient;
      mayContinue = exchange.keepAlive();
    } else {
      // Anything else may read a body and store it, which blocks: a worker answers it.
      auto answering = [&] { return answerOnThread(socket, *buffer, parser, clock, limits, routes, port); };
      mayContinue = co_await platform::onWorker(answering, false);
    }
    if (clock.expired()) co_return Ending::ByClient;
    if (!mayContinue) co_return Ending::ByUs;
  }
}

asio::awaitable<void> serveConnectionOnLoop(tcp::socket socket, Connections& connections, Connections::Slot* slot,
                                            const std::vector<Route>& routes, platform::LoopClient& client,
                                            std::atomic<std::size_t>& served) {
  try {
    boost::system::error_code unknown;
    const std::uint16_t port = socket.local_endpoint(unknown).port();
    platform::enableKeepAlive(static_cast<std::uintptr_t>(socket.native_handle()), kKeepAlivePeriod);
    // Each answer leaves in one write; without this, an answer to a pipelined request would still wait for
    // the client to acknowledge the one before it.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const Ending ending = co_await serveRequestsOnLoop(socket, connections, *slot, routes, client, port);
    if (ending == Ending::ByUs) {
      // Answered and on its way out: while it drains it gives way to any newcomer first.
      connections.closing(*slot);
      co_await drainOnLoop(socket);
    }
  } catch (const std::exception& failure) {
    platform::writeStandard(platform::StandardStream::Error, std::string("http: connection failed: ") + failure.what() + "\n");
  } catch (...) {
    platform::writeStandard(platform::StandardStream::Error, "http: connection failed\n");
  }
  // Neither a limit nor a newcomer may shut down the handle once it is closed and perhaps given to another
  // connection.
  connections.letGo(*slot);
  boost::system::error_code ignored;
  socket.close(ignored);
  connections.release(slot);
  served.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace

std::size_t SocketStream::read(std::span<char> out) {
  boost::system::error_code error;
  const std::size_t got = socket_.read_some(asio::buffer(out.data(), out.size()), error);
  return error ? 0 : got;
}

bool SocketStream::write(std::span<const char> bytes) {
  boost::system::error_code error;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
  return !error;
}

void serveOnLoop(tcp::socket socket, Connections& connections, Connections::Slot* slot, const std::vector<Route>& routes,
                 platform::LoopClient& client, std::atomic<std::size_t>& served) {
  const auto executor = socket.get_executor();
  asio::co_spawn(executor, serveConnectionOnLoop(std::move(socket), connections, slot, routes, client, served), asio::detached);
}

}  // namespace quillon::web
