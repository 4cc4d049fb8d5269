// Whose end of a loopback connection it is, as Windows tells it: the connection table names the process,
// its token the user. Connections of one user must count as one user's, whichever of its processes made
// them, or a user's bound would mean nothing.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/windows/win32.hpp"

#include <sddl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace quillon {
namespace {

// The SID of this process's user, as the system writes it.
std::string ownUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> user(size);
  const bool read = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  if (!read || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
  std::string result = platform::win::narrow(text);
  ::LocalFree(text);
  return result;
}

struct Family {
  const char* name;
  int family;
};

class PeerUser : public ::testing::TestWithParam<Family> {};

TEST_P(PeerUser, IsTheUserOfTheProcessAtTheOtherEnd) {
  WSADATA data;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  const int family = GetParam().family;
  sockaddr_storage address{};
  int length = 0;
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof v4;
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    length = sizeof v6;
  }
  const SOCKET listener = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(listener, INVALID_SOCKET);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::closesocket(listener);
    GTEST_SKIP() << "no " << GetParam().name << " loopback here";
  }
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  std::vector<SOCKET> accepted;
  std::vector<SOCKET> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(::socket(family, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_EQ(::connect(clients.back(), reinterpret_cast<sockaddr*>(&address), length), 0);
    accepted.push_back(::accept(listener, nullptr, nullptr));
    ASSERT_NE(accepted.back(), INVALID_SOCKET);
  }
  const std::string expected = "sid " + ownUser();
  ASSERT_NE(expected, "sid ");
  for (const SOCKET socket : accepted) {
    EXPECT_EQ(platform::loopbackPeerUser(static_cast<std::uintptr_t>(socket)), expected);
  }
  for (const SOCKET socket : accepted) ::closesocket(socket);
  for (const SOCKET socket : clients) ::closesocket(socket);
  ::closesocket(listener);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerUser, ::testing::Values(Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quillon
