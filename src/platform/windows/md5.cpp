#include "platform/platform.hpp"

#include "platform/windows/win32.hpp"

#include <bcrypt.h>

namespace quillon::platform {

namespace {

struct AlgorithmTraits {
  using Type = BCRYPT_ALG_HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type handle) noexcept { ::BCryptCloseAlgorithmProvider(handle, 0); }
};
struct HashTraits {
  using Type = BCRYPT_HASH_HANDLE;
  static Type invalid() noexcept { return nullptr; }
  static void close(Type handle) noexcept { ::BCryptDestroyHash(handle); }
};

Error bcryptError(const char* call, NTSTATUS status) {
  char text[64];
  std::snprintf(text, sizeof text, "%s failed with status 0x%08lx", call, static_cast<unsigned long>(status));
  return makeError(text);
}

}  // namespace

std::expected<Md5Digest, Error> md5(std::string_view bytes) {
  BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
  NTSTATUS status = ::BCryptOpenAlgorithmProvider(&rawAlgorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0);
  if (status < 0) return std::unexpected(bcryptError("BCryptOpenAlgorithmProvider", status));
  win::Unique<AlgorithmTraits> algorithm(rawAlgorithm);

  BCRYPT_HASH_HANDLE rawHash = nullptr;
  status = ::BCryptCreateHash(algorithm.get(), &rawHash, nullptr, 0, nullptr, 0, 0);
  if (status < 0) return std::unexpected(bcryptError("BCryptCreateHash", status));
  win::Unique<HashTraits> hash(rawHash);

  // BCryptHashData takes a ULONG length; feed larger inputs in pieces.
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t piece = std::min<std::size_t>(rest.size(), 1u << 30);
    status = ::BCryptHashData(hash.get(), reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())),
                              static_cast<ULONG>(piece), 0);
    if (status < 0) return std::unexpected(bcryptError("BCryptHashData", status));
    rest.remove_prefix(piece);
  }

  Md5Digest digest{};
  status = ::BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (status < 0) return std::unexpected(bcryptError("BCryptFinishHash", status));
  return digest;
}

}  // namespace quillon::platform
