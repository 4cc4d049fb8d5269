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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "kavrano_answers.hpp"
#ifdef QUILLON_STANDIN_TLS
#include <boost/asio/ssl.hpp>
// Asio is compiled separately in this project; its TLS part only here, where it is used.
#include <boost/asio/ssl/impl/src.hpp>
#endif

namespace {

using namespace quillon::standin;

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
  Counters counters;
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
    ++counters.connections;
    std::thread([&, s = std::move(socket)]() mutable {
      try {
#ifdef QUILLON_STANDIN_TLS
        if (!tlsFolder.empty()) {
          asio::ssl::stream<tcp::socket> secured(std::move(s), tls);
          boost::system::error_code refused;
          // A client that does not accept the certificate ends here, before any request.
          secured.handshake(asio::ssl::stream_base::server, refused);
          if (!refused) serve(secured, behaviour, counters);
          return;
        }
#endif
        serve(s, behaviour, counters);
      } catch (...) {
      }
    }).detach();
  }
}
