// The baseline of the upload benchmark: an HTTP server that does the least an upload needs, reading the raw
// body in pieces and writing it to one file, with the same library and socket path as the service.
//
//   upload-sink <port> <file>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

void serve(tcp::socket socket, const std::string& file) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    boost::system::error_code error;
    http::read_header(socket, buffer, parser, error);
    if (error) return;
    if (parser.get()[http::field::expect] == "100-continue") {
      http::response<http::empty_body> goOn{http::status::continue_, 11};
      http::write(socket, goOn, error);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    static thread_local char piece[256 * 1024];
    while (!parser.is_done()) {
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      http::read(socket, buffer, parser, error);
      if (error == http::error::need_buffer) error = {};
      if (error) return;
      out.write(piece, static_cast<std::streamsize>(sizeof piece - parser.get().body().size));
    }
    out.close();
    http::response<http::string_body> answer{http::status::ok, 11};
    answer.body() = "\"ok\"\n";
    answer.prepare_payload();
    http::write(socket, answer, error);
    if (error) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: upload-sink <port> <file>\n");
    return 2;
  }
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(),
                                                static_cast<unsigned short>(std::atoi(argv[1]))));
  const std::string file = argv[2];
  for (;;) {
    tcp::socket socket(context);
    boost::system::error_code error;
    acceptor.accept(socket, error);
    if (error) continue;
    std::thread([s = std::move(socket), &file]() mutable { serve(std::move(s), file); }).detach();
  }
}
