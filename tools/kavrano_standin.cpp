// A stand-in for the Kavrano REST API, for tests, the demo and the benchmarks. Listens on 127.0.0.1 only.
//
//   kavrano-standin [--port N] [--version V] [--session ID=TENANT]... [--raw ID=BODY]... [--slow ID=SECONDS]...
//                   [--cut ID[=length|chunked|split|close]]... [--status ID=CODE]... [--tls FOLDER]
//
// GET /kvapi/v4/KAV/Info and /kvapi/v4/KAV/Login answer 200 for a known session id (header KvSessionId) and
// 401 for any other. --raw answers that session with BODY as it is, --slow waits first, --cut promises a
// longer body than it sends and closes (--cut ID=length sends the whole record under a Content-Length
// 1000 bytes longer, --cut ID=chunked the whole record as a chunk without the last one, --cut ID=split half
// the record in a chunk announced for all of it, --cut ID=close half the record with no length at all, its
// end the connection's close, which the framing lets through as a whole answer), --status answers
// with CODE and a JSON body. GET /_requests tells how many API requests arrived so far, GET /_connections
// how many connections it accepted. With --tls it speaks HTTPS only, with the certificate FOLDER/cert.pem
// (and any chain after it) and the key FOLDER/key.pem (Linux builds).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#ifdef QUILLON_STANDIN_TLS
#include <boost/asio/ssl.hpp>
// Asio is compiled separately in this project; its TLS part only here, where it is used.
#include <boost/asio/ssl/impl/src.hpp>
#endif

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Behaviour {
  std::string version = "4.1";
  std::map<std::string, std::string> tenants;
  std::map<std::string, std::string> rawBodies;
  std::map<std::string, int> slowSeconds;
  std::map<std::string, int> statuses;
  std::map<std::string, std::string> cut;  // session -> "" (a cut record), "length", "chunked", "split" or "close"
};

std::atomic<long> gRequests{0};
std::atomic<long> gConnections{0};

std::string jsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

template <class Stream>
void shutdownBoth(Stream& stream, boost::system::error_code& error) {
  boost::beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, error);
}

template <class Stream>
void serve(Stream& socket, const Behaviour& behaviour) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    http::read(socket, buffer, request, error);
    if (error) return;
    const std::string target(request.target());
    const std::string session(request["KvSessionId"]);
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json; charset=utf-8");
    if (target == "/_requests") {
      response.body() = std::to_string(gRequests.load());
    } else if (target == "/_connections") {
      response.body() = std::to_string(gConnections.load());
    } else if (target == "/kvapi/v4/KAV/Info" || target == "/kvapi/v4/KAV/Login") {
      ++gRequests;
      if (auto slow = behaviour.slowSeconds.find(session); slow != behaviour.slowSeconds.end()) {
        std::this_thread::sleep_for(std::chrono::seconds(slow->second));
      }
      if (auto cut = behaviour.cut.find(session); cut != behaviour.cut.end() && cut->second.empty()) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"Datenbank\"";
        asio::write(socket, asio::buffer(head), error);
        shutdownBoth(socket, error);
        return;
      }
      const auto tenant = behaviour.tenants.find(session);
      if (auto raw = behaviour.rawBodies.find(session); raw != behaviour.rawBodies.end()) {
        response.body() = raw->second;
      } else if (tenant == behaviour.tenants.end()) {
        response.result(http::status::unauthorized);
        response.body() = "{\"Message\":\"Sitzung ist ungültig\"}";
      } else if (target == "/kvapi/v4/KAV/Info") {
        response.body() = "{\"Version\":" + jsonText(behaviour.version) + ",\"Name\":\"Kavrano\"}";
      } else {
        response.body() = "{\"Benutzer\":\"demo\",\"Mitarbeiter\":{\"MitarbeiterNr\":7},\"Datenbank\":{\"Name\":" +
                          jsonText(tenant->second) + "},\"Module\":[1,\"x\"],\"Optionen\":[\"a\"]}";
      }
      if (auto status = behaviour.statuses.find(session); status != behaviour.statuses.end()) {
        response.result(static_cast<unsigned>(status->second));
      }
    } else {
      response.result(http::status::not_found);
      response.body() = "{\"Message\":\"not found\"}";
    }
    // A whole record, framed as more than is sent: the close must not pass for the end of the answer.
    if (auto cut = behaviour.cut.find(session); cut != behaviour.cut.end() && response.result_int() == 200) {
      const std::string& body = response.body();
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      std::string framed;
      if (cut->second == "chunked" || cut->second == "split") {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", body.size());
        framed = head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n";
        framed += cut->second == "split" ? body.substr(0, body.size() / 2) : body + "\r\n";
      } else if (cut->second == "close") {
        framed = head + "Connection: close\r\n\r\n" + body.substr(0, body.size() / 2);
      } else {
        framed = head + "Content-Length: " + std::to_string(body.size() + 1000) + "\r\n\r\n" + body;
      }
      asio::write(socket, asio::buffer(framed), error);
      shutdownBoth(socket, error);
      return;
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::write(socket, response, error);
    if (error || !request.keep_alive()) return;
  }
}

// "ID=VALUE" split at the first "=".
std::pair<std::string, std::string> pairOf(const char* text) {
  const std::string argument(text);
  const auto equals = argument.find('=');
  if (equals == std::string::npos) return {argument, ""};
  return {argument.substr(0, equals), argument.substr(equals + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  Behaviour behaviour;
  unsigned short port = 0;
  std::string tlsFolder;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option(argv[i]);
    const char* value = argv[i + 1];
    if (option == "--port") port = static_cast<unsigned short>(std::atoi(value));
    else if (option == "--version") behaviour.version = value;
    else if (option == "--session") behaviour.tenants.insert(pairOf(value));
    else if (option == "--raw") behaviour.rawBodies.insert(pairOf(value));
    else if (option == "--slow") behaviour.slowSeconds[pairOf(value).first] = std::atoi(pairOf(value).second.c_str());
    else if (option == "--status") behaviour.statuses[pairOf(value).first] = std::atoi(pairOf(value).second.c_str());
    else if (option == "--cut") behaviour.cut.insert(pairOf(value));
    else if (option == "--tls") tlsFolder = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", option.c_str());
      return 2;
    }
  }
#ifdef QUILLON_STANDIN_TLS
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (!tlsFolder.empty()) {
    boost::system::error_code error;
    tls.use_certificate_chain_file(tlsFolder + "/cert.pem", error);
    if (!error) tls.use_private_key_file(tlsFolder + "/key.pem", asio::ssl::context::pem, error);
    if (error) {
      std::fprintf(stderr, "cannot use the certificate in %s: %s\n", tlsFolder.c_str(), error.message().c_str());
      return 2;
    }
  }
#else
  if (!tlsFolder.empty()) {
    std::fprintf(stderr, "this build of the stand-in has no TLS\n");
    return 2;
  }
#endif
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::printf("stand-in Kavrano listening on %s://127.0.0.1:%u\n", tlsFolder.empty() ? "http" : "https",
              acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(context);
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error) continue;
    ++gConnections;
    std::thread([&, s = std::move(socket)]() mutable {
      try {
#ifdef QUILLON_STANDIN_TLS
        if (!tlsFolder.empty()) {
          asio::ssl::stream<tcp::socket> secured(std::move(s), tls);
          boost::system::error_code refused;
          // A client that does not accept the certificate ends here, before any request.
          secured.handshake(asio::ssl::stream_base::server, refused);
          if (!refused) serve(secured, behaviour);
          return;
        }
#endif
        serve(s, behaviour);
      } catch (...) {
      }
    }).detach();
  }
}
