#include "platform/platform.hpp"

#include <openssl/evp.h>

namespace quillon::platform {

std::expected<Md5Digest, Error> md5(std::string_view bytes) {
  Md5Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size()) {
    return std::unexpected(makeError("EVP_Digest(MD5) failed"));
  }
  return digest;
}

}  // namespace quillon::platform
