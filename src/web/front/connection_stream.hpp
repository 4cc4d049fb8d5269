// One connection's bytes as the request loop reads and writes them: a socket's, or those held in memory by a
// test or a fuzzer.
#pragma once

#include <cstddef>
#include <span>

namespace quillon::web {

class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;
  // Up to out.size() of the client's next bytes; 0 once the connection has ended, by its client or a failure.
  virtual std::size_t read(std::span<char> out) = 0;
  // False when not all of `bytes` could be written: the connection has ended.
  [[nodiscard]] virtual bool write(std::span<const char> bytes) = 0;
};

}  // namespace quillon::web
