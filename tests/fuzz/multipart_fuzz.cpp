// libFuzzer target for the multipart parser: the first byte picks a piece size, the rest is the body. The
// parser must never crash, read out of bounds or hand out more content than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/endpoints/header_parameters.hpp"
#include "web/endpoints/multipart_parser.hpp"

namespace {

class CountingHandler final : public quillon::web::MultipartHandler {
 public:
  std::size_t bytes = 0;
  std::expected<bool, quillon::Error> onPartBegin(const quillon::web::PartHeaders& headers) override {
    const auto disposition = quillon::web::parseHeaderValue(headers.field("content-disposition"));
    (void)quillon::web::partFileName(disposition);
    return true;
  }
  std::expected<void, quillon::Error> onPartData(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::expected<void, quillon::Error> onPartEnd() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  quillon::web::MultipartParser parser("fuzz");
  CountingHandler handler;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!parser.feed(body.substr(at, piece), handler)) break;
  }
  (void)parser.finish();
  if (handler.bytes > body.size()) std::abort();
  return 0;
}
