// The answers of the stand-in Kavrano, for its executable (tests of the service, the demo, the benchmarks)
// and for tests that serve the service's handlers in their own process. The executable's head comment says
// what each behaviour does.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "kavrano_behaviour.hpp"

namespace quillon::standin {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline std::string jsonText(const std::string& text) {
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
void serve(Stream& socket, const Behaviour& behaviour, Counters& counters) {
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
      response.body() = std::to_string(counters.requests.load());
    } else if (target == "/_connections") {
      response.body() = std::to_string(counters.connections.load());
    } else if (target == "/kvapi/v4/KAV/Info" || target == "/kvapi/v4/KAV/Login") {
      ++counters.requests;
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

}  // namespace quillon::standin
