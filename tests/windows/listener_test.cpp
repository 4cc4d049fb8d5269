// The listening socket's options as Windows sees them: exclusive use of the port, so that no other
// program on a terminal server can bind it beside us and take the connections meant for the service.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/win32.hpp"

#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "web/front/server.hpp"

namespace quillon {
namespace {

int socketOption(SOCKET socket, int name) {
  int value = -1;
  int size = sizeof value;
  if (::getsockopt(socket, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size) != 0) return -1;
  return value;
}

// What a failed accept means on Windows, as accept's documentation tells it: a connection the add-in reset
// before it was taken (WSAECONNRESET, which wine never gives) is passed over, a shortage is waited out, and
// only the listener's own failures end the service. Fed the codes themselves.
TEST(Listener, AFailedAcceptEndsTheServiceOnlyForTheListenersOwnFailures) {
  using platform::AcceptFailure;
  struct Case {
    const char* name;
    int code;
    AcceptFailure meaning;
  };
  const Case cases[] = {
      {"ResetBeforeItWasTaken", WSAECONNRESET, AcceptFailure::OneConnection},
      {"Aborted", WSAECONNABORTED, AcceptFailure::OneConnection},
      {"Interrupted", WSAEINTR, AcceptFailure::OneConnection},
      {"NothingToTakeAfterAll", WSAEWOULDBLOCK, AcceptFailure::OneConnection},
      {"NoDescriptors", WSAEMFILE, AcceptFailure::Resources},
      {"NoBuffers", WSAENOBUFS, AcceptFailure::Resources},
      {"NetworkSubsystemFailed", WSAENETDOWN, AcceptFailure::Resources},
      {"NotListening", WSAEINVAL, AcceptFailure::Listener},
      {"NotASocket", WSAENOTSOCK, AcceptFailure::Listener},
      {"NotAStreamSocket", WSAEOPNOTSUPP, AcceptFailure::Listener},
      {"BadAddressBuffer", WSAEFAULT, AcceptFailure::Listener},
      {"NotStarted", WSANOTINITIALISED, AcceptFailure::Listener},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::acceptFailure(row.code), row.meaning);
  }
}

TEST(Listener, TakesItsPortExclusivelyAndNeverSharesIt) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  ASSERT_TRUE(platform::prepareListeningSocket(static_cast<std::uintptr_t>(listener)));
  EXPECT_EQ(socketOption(listener, SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_EQ(socketOption(listener, SO_REUSEADDR), 0);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  // Another program trying to share the port, as SO_REUSEADDR would let it on Windows, is refused.
  const SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL on = TRUE;
  ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::closesocket(intruder);
  ::closesocket(listener);
  ::WSACleanup();
}

// The same on the listeners the server itself opens: found among the process's sockets by their port, since
// the server hands out no handle. (On Linux, as under wine, two listeners never share a port whatever the
// options, so only the option itself shows whether the service asked Windows for the port alone.)
TEST(Listener, TheServersOwnListenersTakeTheirPortExclusively) {
  web::Server server;
  auto bound = server.bind(0);
  ASSERT_TRUE(bound) << bound.error().text;
  int listeners = 0;
  for (UINT_PTR handle = 4; handle < 0x10000; handle += 4) {
    const auto socket = static_cast<SOCKET>(handle);
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    const auto port = address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                                    : reinterpret_cast<const sockaddr_in&>(address).sin_port;
    if (ntohs(port) != *bound || socketOption(socket, SO_ACCEPTCONN) != 1) continue;
    ++listeners;
    EXPECT_EQ(socketOption(socket, SO_EXCLUSIVEADDRUSE), 1) << "listener of family " << address.ss_family;
    EXPECT_EQ(socketOption(socket, SO_REUSEADDR), 0);
  }
  EXPECT_EQ(listeners, static_cast<int>(server.addresses().size()));
}

}  // namespace
}  // namespace quillon
