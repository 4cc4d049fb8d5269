// What a failed accept means on Linux, as accept(2) tells it: the errors that go with one connection are
// passed over, a shortage is waited out, and only the listener's own failures end the service. Loopback
// produces few of them, so the table is fed the codes themselves.
#include <cerrno>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace quillon {
namespace {

using platform::AcceptFailure;

TEST(AcceptFailure, EndsTheServiceOnlyForTheListenersOwnFailures) {
  struct Case {
    const char* name;
    int code;
    AcceptFailure meaning;
  };
  const Case cases[] = {
      {"ConnectionAbortedBeforeItWasTaken", ECONNABORTED, AcceptFailure::OneConnection},
      {"ConnectionReset", ECONNRESET, AcceptFailure::OneConnection},
      {"Interrupted", EINTR, AcceptFailure::OneConnection},
      {"NothingToTakeAfterAll", EAGAIN, AcceptFailure::OneConnection},
      {"FirewallRefused", EPERM, AcceptFailure::OneConnection},
      {"PendingProtocolError", EPROTO, AcceptFailure::OneConnection},
      {"PendingNetworkDown", ENETDOWN, AcceptFailure::OneConnection},
      {"PendingHostUnreachable", EHOSTUNREACH, AcceptFailure::OneConnection},
      {"PendingNetworkUnreachable", ENETUNREACH, AcceptFailure::OneConnection},
      {"PendingTimeOut", ETIMEDOUT, AcceptFailure::OneConnection},
      {"NoDescriptorsForTheProcess", EMFILE, AcceptFailure::Resources},
      {"NoDescriptorsForTheSystem", ENFILE, AcceptFailure::Resources},
      {"NoBuffers", ENOBUFS, AcceptFailure::Resources},
      {"NoMemory", ENOMEM, AcceptFailure::Resources},
      {"NotADescriptor", EBADF, AcceptFailure::Listener},
      {"NotListening", EINVAL, AcceptFailure::Listener},
      {"NotASocket", ENOTSOCK, AcceptFailure::Listener},
      {"BadAddressBuffer", EFAULT, AcceptFailure::Listener},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::acceptFailure(row.code), row.meaning);
  }
}

}  // namespace
}  // namespace quillon
