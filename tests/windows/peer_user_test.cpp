// Whose end of a loopback connection it is, as Windows tells it: the connection table names the process,
// its token the user. Connections of one user must count as one user's, whichever of its processes made
// them, or a user's bound would mean nothing. Wine's table names no owning processes, so each step is
// shown on its own as well.
#include "platform/windows/peer_user.hpp"

#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <sddl.h>

#include <cstring>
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

bool systemTableHasOwners(int family) {
  DWORD size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
  std::vector<char> table(size + 4096);
  size = static_cast<DWORD>(table.size());
  if (::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) return false;
  const DWORD count = *reinterpret_cast<const DWORD*>(table.data());
  for (DWORD i = 0; i < count; ++i) {
    const DWORD pid = family == AF_INET ? reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data())->table[i].dwOwningPid
                                        : reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data())->table[i].dwOwningPid;
    if (pid != 0) return true;
  }
  return false;
}

TEST(PeerUser, OfAProcessIsItsTokensUser) {
  EXPECT_EQ(platform::win::processUser(::GetCurrentProcessId()), ownUser());
  EXPECT_EQ(platform::win::processUser(0x7ffffff0), std::nullopt) << "no such process";
}

sockaddr_storage endpoint(const char* address, u_short port) {
  sockaddr_storage result{};
  if (std::strchr(address, ':') == nullptr) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(result);
    v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &v4.sin_addr);
    v4.sin_port = htons(port);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(result);
    v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &v6.sin6_addr);
    v6.sin6_port = htons(port);
  }
  return result;
}

// A connection between ports 40000 (the server) and 50000 (the client) appears twice in the table, once for
// each end, beside the listener; only the row whose own end is the client's names the client's process.
TEST(PeerUser, IsTheProcessOfTheRowWhoseOwnEndIsThePeers) {
  struct Row {
    u_short local, remote;
    DWORD pid;
  };
  const Row rows[] = {{40000, 0, 7}, {40000, 50000, 7}, {50000, 40000, 9}, {50001, 40000, 11}};
  const auto client = endpoint("127.0.0.1", 50000), server = endpoint("127.0.0.1", 40000);
  std::vector<char> v4(sizeof(MIB_TCPTABLE_OWNER_PID) + sizeof rows / sizeof rows[0] * sizeof(MIB_TCPROW_OWNER_PID));
  auto* table4 = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(v4.data());
  table4->dwNumEntries = 4;
  for (int i = 0; i < 4; ++i) {
    auto& row = table4->table[i];
    row.dwLocalAddr = row.dwRemoteAddr = htonl(INADDR_LOOPBACK);
    row.dwLocalPort = htons(rows[i].local);
    row.dwRemotePort = htons(rows[i].remote);
    row.dwOwningPid = rows[i].pid;
  }
  EXPECT_EQ(platform::win::tableOwner(v4, client, server), 9u);
  EXPECT_EQ(platform::win::tableOwner(v4, server, client), 7u);
  EXPECT_EQ(platform::win::tableOwner(v4, endpoint("127.0.0.1", 50002), server), 0u);

  const auto client6 = endpoint("::1", 50000), server6 = endpoint("::1", 40000);
  std::vector<char> v6(sizeof(MIB_TCP6TABLE_OWNER_PID) + 4 * sizeof(MIB_TCP6ROW_OWNER_PID));
  auto* table6 = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(v6.data());
  table6->dwNumEntries = 4;
  for (int i = 0; i < 4; ++i) {
    auto& row = table6->table[i];
    std::memcpy(row.ucLocalAddr, &in6addr_loopback, 16);
    std::memcpy(row.ucRemoteAddr, &in6addr_loopback, 16);
    row.dwLocalPort = htons(rows[i].local);
    row.dwRemotePort = htons(rows[i].remote);
    row.dwOwningPid = rows[i].pid;
  }
  EXPECT_EQ(platform::win::tableOwner(v6, client6, server6), 9u);
}

// Windows documents a listening row's remote fields as meaningless: whatever they hold, the listener is
// found by its own address and port, in both families.
TEST(PeerUser, AListenerIsFoundByItsOwnEndWhateverItsRemoteFieldsHold) {
  std::vector<char> v4(sizeof(MIB_TCPTABLE_OWNER_PID) + 2 * sizeof(MIB_TCPROW_OWNER_PID));
  auto* table4 = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(v4.data());
  table4->dwNumEntries = 2;
  const u_short ports[] = {40001, 40000};
  for (int i = 0; i < 2; ++i) {
    auto& row = table4->table[i];
    row.dwState = MIB_TCP_STATE_LISTEN;
    row.dwLocalAddr = htonl(INADDR_LOOPBACK);
    row.dwLocalPort = htons(ports[i]);
    row.dwRemoteAddr = htonl(0x0a000001);  // anything but 0
    row.dwRemotePort = htons(3712);
    row.dwOwningPid = 20u + static_cast<DWORD>(i);
  }
  EXPECT_EQ(platform::win::listenerOwner(v4, endpoint("127.0.0.1", 40000)), 21u);
  EXPECT_EQ(platform::win::listenerOwner(v4, endpoint("127.0.0.1", 40002)), 0u);

  std::vector<char> v6(sizeof(MIB_TCP6TABLE_OWNER_PID) + sizeof(MIB_TCP6ROW_OWNER_PID));
  auto* table6 = reinterpret_cast<MIB_TCP6TABLE_OWNER_PID*>(v6.data());
  table6->dwNumEntries = 1;
  auto& row6 = table6->table[0];
  row6.dwState = MIB_TCP_STATE_LISTEN;
  std::memcpy(row6.ucLocalAddr, &in6addr_loopback, 16);
  std::memset(row6.ucRemoteAddr, 0xab, 16);
  row6.dwLocalPort = htons(40000);
  row6.dwRemotePort = htons(3712);
  row6.dwOwningPid = 30;
  EXPECT_EQ(platform::win::listenerOwner(v6, endpoint("::1", 40000)), 30u);
}

struct Family {
  const char* name;
  int family;
};

class PeerUserOfAConnection : public ::testing::TestWithParam<Family> {};

TEST_P(PeerUserOfAConnection, IsTheUserOfTheProcessAtTheOtherEnd) {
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
  // Where the system's table names no owners (wine), there is no user to be found, and none is made up.
  const bool tableHasOwners = systemTableHasOwners(family);
  for (const SOCKET socket : accepted) {
    const auto user = platform::loopbackPeerUser(static_cast<std::uintptr_t>(socket));
    if (tableHasOwners) {
      EXPECT_EQ(user, expected);
    } else {
      EXPECT_EQ(user, std::nullopt);
    }
  }
  for (const SOCKET socket : accepted) ::closesocket(socket);
  for (const SOCKET socket : clients) ::closesocket(socket);
  ::closesocket(listener);
}

INSTANTIATE_TEST_SUITE_P(Families, PeerUserOfAConnection, ::testing::Values(Family{"IPv4", AF_INET}, Family{"IPv6", AF_INET6}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace quillon
