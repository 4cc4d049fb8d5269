#include "support/unasked_server.hpp"

#include <atomic>
#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "platform/platform.hpp"
#include "support/accepting_server.hpp"

namespace quillon::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kLater = std::chrono::milliseconds(50);

// The session id the request names, its header's name in any case.
std::string sessionOf(const std::string& header) {
  std::string lower = header;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto at = lower.find("\r\nkvsessionid:");
  if (at == std::string::npos) return "";
  const auto start = header.find_first_not_of(' ', at + 14);
  return header.substr(start, header.find("\r\n", start) - start);
}

std::string answerFor(const std::string& session, bool large) {
  std::string body = R"({"Datenbank":{"Name":")" + session + R"("}})";
  // Blanks before the record: JSON's white space, which the record's reader passes over.
  if (large) body.insert(0, 900 * 1024, ' ');
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace

struct UnaskedServer::State {
  std::atomic<Unasked> how;
  std::uint64_t endlessBytes;
  std::chrono::milliseconds answerAfter;
  std::atomic<int> open{0};
  // Last, so that its threads end before the settings they read go.
  AcceptingServer server{[this](AcceptingServer::Socket& socket) { serve(socket); }};

  State(Unasked unasked, std::uint64_t endless, std::chrono::milliseconds after)
      : how(unasked), endlessBytes(endless), answerAfter(after) {}

  // Never blocks in a read: under wine a shutdown does not end a blocked read.
  bool awaitRequest(tcp::socket& socket, const asio::streambuf& input) {
    while (input.size() == 0) {
      if (server.stopped()) return false;
      if (platform::waitForInput(socket.native_handle(), std::chrono::milliseconds(20))) return true;
    }
    return true;
  }

  void sendEndlessly(tcp::socket& socket, const std::string& start, const std::string& piece) {
    boost::system::error_code error;
    asio::write(socket, asio::buffer(start), error);
    std::string block;
    while (block.size() < 64 * 1024) block += piece;
    for (std::uint64_t sent = 0; !error && sent < endlessBytes && !server.stopped(); sent += block.size()) {
      asio::write(socket, asio::buffer(block), error);
    }
  }

  // Answers one request; false when the connection is to end.
  bool answer(tcp::socket& socket, const std::string& session) {
    if (answerAfter.count() > 0 && !server.rest(answerAfter)) return false;
    boost::system::error_code error;
    const std::string answer = answerFor(session, how == Unasked::LargeRecord);
    const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    switch (how) {
      case Unasked::NoContentFirst:
      case Unasked::SwitchingProtocolsFirst:
        asio::write(socket, asio::buffer(std::string(how == Unasked::NoContentFirst ? "HTTP/1.1 204 No Content\r\n\r\n"
                                                                                 : "HTTP/1.1 101 Switching Protocols\r\n"
                                                                                   "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n")),
                    error);
        if (!server.rest(kLater)) return false;
        asio::write(socket, asio::buffer(answer), error);
        // After 101 the connection is another protocol's: it ends with this.
        return !error && how == Unasked::NoContentFirst;
      case Unasked::SwitchingProtocolsThenServes:
        asio::write(socket, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                                     "Connection: Upgrade\r\n\r\n")),
                    error);
        how = Unasked::Nothing;  // what follows on this or any connection is served plainly
        return !error;
      case Unasked::CutHeader:
        asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nCon")), error);
        return false;
      case Unasked::OverflowingChunkSize:
        asio::write(socket, asio::buffer(chunked + "1ffffffffffffffff\r\n" + R"({"Datenbank":{"Name":""}})" + "\r\n0\r\n\r\n"), error);
        return false;
      case Unasked::HundredAndOneFields:
      case Unasked::HundredThousandFields: {
        std::string header = "HTTP/1.1 200 OK\r\n";
        // With the length below, 101 fields in all, or 100,000.
        for (int i = how == Unasked::HundredAndOneFields ? 1 : 0; i < (how == Unasked::HundredAndOneFields ? 101 : 100000); ++i) {
          header += "X-Feld: a\r\n";
        }
        asio::write(socket, asio::buffer(header + "Content-Length: 26\r\n\r\n" + R"({"Datenbank":{"Name":""}})"), error);
        return false;
      }
      case Unasked::EndlessChunkExtension:
        sendEndlessly(socket, chunked + "10;x=", "a");
        return false;
      case Unasked::EndlessTrailer:
        sendEndlessly(socket, chunked + "0\r\n", "X-Mehr: a\r\n");
        return false;
      default:
        break;
    }
    asio::write(socket, asio::buffer(answer), error);
    if (error) return false;
    if (how == Unasked::Nothing || how == Unasked::LargeRecord) return true;
    if (!server.rest(kLater)) return false;
    asio::write(socket, asio::buffer(how == Unasked::BytesAfterTheBody ? std::string("\r\nnoch etwas") : answer), error);
    return !error && how != Unasked::SecondAnswerThenCloses;
  }

  void serve(tcp::socket& socket) {
    ++open;
    asio::streambuf input;
    while (awaitRequest(socket, input)) {
      boost::system::error_code error;
      const std::size_t header = asio::read_until(socket, input, "\r\n\r\n", error);
      if (error) break;
      const std::string text(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + header);
      input.consume(header);  // GET requests have no body
      if (!answer(socket, sessionOf(text))) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    --open;
  }
};

UnaskedServer::UnaskedServer(Unasked how, std::uint64_t endlessBytes, std::chrono::milliseconds answerAfter)
    : state_(std::make_unique<State>(how, endlessBytes, answerAfter)) {}

UnaskedServer::~UnaskedServer() = default;

std::uint16_t UnaskedServer::port() const { return state_->server.port(); }
int UnaskedServer::connections() const { return state_->server.accepted(); }
int UnaskedServer::openConnections() const { return state_->open.load(); }

}  // namespace quillon::testing
