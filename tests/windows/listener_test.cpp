// The listening socket's options as Windows sees them: no other program on a terminal server may bind the
// port beside the service and take the connections meant for it, and a restart binds again at once while
// the add-in's connections to the old process linger.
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

sockaddr_in loopback(u_short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

SOCKET listenerOn(u_short port) {
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return listener;
  sockaddr_in address = loopback(port);
  if (!platform::prepareListeningSocket(static_cast<std::uintptr_t>(listener)) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
    ::closesocket(listener);
    return INVALID_SOCKET;
  }
  return listener;
}

u_short portOf(SOCKET socket) {
  sockaddr_in address{};
  int length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override { ::WSACleanup(); }

 private:
  WSADATA data_{};
};

// For a listener on a specific address, Windows answers every second bind on it alike with the default
// options and with SO_EXCLUSIVEADDRUSE ("Sharing Transport Addresses"); SO_EXCLUSIVEADDRUSE would only add
// that a restarted listener cannot bind while the old one's connections are still active.
TEST_F(Winsock, AListenerAsksForNeitherSharingNorExclusiveUse) {
  const SOCKET listener = listenerOn(0);
  ASSERT_NE(listener, INVALID_SOCKET);
  EXPECT_EQ(socketOption(listener, SO_EXCLUSIVEADDRUSE), 0);
  EXPECT_EQ(socketOption(listener, SO_REUSEADDR), 0);

  // Another program trying to share the port is refused, with either option.
  sockaddr_in address = loopback(portOf(listener));
  for (const int option : {SO_REUSEADDR, SO_EXCLUSIVEADDRUSE}) {
    const SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    BOOL on = TRUE;
    ::setsockopt(intruder, SOL_SOCKET, option, reinterpret_cast<const char*>(&on), sizeof on);
    EXPECT_NE(::bind(intruder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << "option " << option;
    ::closesocket(intruder);
  }
  ::closesocket(listener);
}

// A restart while the add-in still holds a kept-alive connection to the process that ended.
TEST_F(Winsock, ARestartedListenerBindsWhileTheOldOnesConnectionLingers) {
  const SOCKET old = listenerOn(0);
  ASSERT_NE(old, INVALID_SOCKET);
  const u_short port = portOf(old);
  const SOCKET addIn = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = loopback(port);
  ASSERT_EQ(::connect(addIn, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const SOCKET accepted = ::accept(old, nullptr, nullptr);
  ASSERT_NE(accepted, INVALID_SOCKET);
  // The old process ends: its side closes, the add-in's stays open as a kept-alive connection does.
  ::closesocket(accepted);
  ::closesocket(old);

  const SOCKET restarted = listenerOn(port);
  EXPECT_NE(restarted, INVALID_SOCKET) << ::WSAGetLastError();
  if (restarted != INVALID_SOCKET) ::closesocket(restarted);
  ::closesocket(addIn);
}

// The same on the listeners the server itself opens: found among the process's sockets by their port, since
// the server hands out no handle.
TEST(Listener, TheServersOwnListenersAskForNeitherSharingNorExclusiveUse) {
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
    EXPECT_EQ(socketOption(socket, SO_EXCLUSIVEADDRUSE), 0) << "listener of family " << address.ss_family;
    EXPECT_EQ(socketOption(socket, SO_REUSEADDR), 0);
  }
  EXPECT_EQ(listeners, static_cast<int>(server.addresses().size()));
}

}  // namespace
}  // namespace quillon
