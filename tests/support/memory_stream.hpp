// A whole client connection held in memory: the client sent `input`, then closed its side; what the server
// writes back is collected.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "web/front/server.hpp"

namespace quillon::testing {

class MemoryStream final : public web::ConnectionStream {
 public:
  explicit MemoryStream(std::string_view input) : input_(input) {}

  std::size_t read(std::span<char> out) override {
    const std::size_t got = std::min(out.size(), input_.size());
    std::copy_n(input_.data(), got, out.data());
    input_.remove_prefix(got);
    return got;
  }
  bool write(std::span<const char> bytes) override {
    output_.append(bytes.data(), bytes.size());
    return true;
  }

  const std::string& output() const { return output_; }

 private:
  std::string_view input_;
  std::string output_;
};

// Everything `server` answers to a connection whose client sent `input` and then closed its side.
inline std::string serveBytes(const web::Server& server, std::string_view input) {
  MemoryStream stream(input);
  server.serveStream(stream);
  return stream.output();
}

}  // namespace quillon::testing
