// How the places are shared when every one is taken, with made-up owners and local socket pairs, whose
// other end shows which connection was closed to make room. Linux only: the Windows build shows the same
// through its HTTP tests under wine, where no owner is known.
#include "web/front/connection_limits.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quillon {
namespace {

// When every place is taken, a newcomer of a user that holds less than a fair share takes the place of a
// connection of the user that holds the most: its longest stalled one, an upload whose body arrives last.
// Connections whose owner is unknown form one user that gives way among its own. Eviction shuts the socket
// down, which the other end of a local socket pair sees.
class FairShare : public ::testing::Test {
 protected:
  FairShare() : connections_(limits(), [this](std::span<const std::uintptr_t> sockets) {
    std::vector<std::optional<std::string>> users;
    for (const auto socket : sockets) users.push_back(owner_.at(socket));
    return users;
  }) {}
  ~FairShare() override {
    for (auto& [slot, ends] : held_) {
      connections_.letGo(*slot);
      connections_.release(slot);
      ::close(ends.first);
      ::close(ends.second);
    }
  }
  static web::Limits limits() {
    web::Limits limits;
    limits.connections = 6;
    limits.connectionsPerUser = 4;
    return limits;
  }

  // A connection of `user` (none: an owner the system does not name), waiting on its client or its body.
  web::Connections::Slot* connect(std::optional<std::string> user, web::Waiting waiting = web::Waiting::Client) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return nullptr;
    const auto socket = static_cast<std::uintptr_t>(ends[0]);
    owner_[socket] = std::move(user);
    web::Connections::Slot* slot = connections_.admit(socket);
    if (slot == nullptr) {
      ::close(ends[0]);
      ::close(ends[1]);
      return nullptr;
    }
    connections_.arm(*slot, std::chrono::minutes(1), waiting);
    held_.emplace_back(slot, std::pair{ends[0], ends[1]});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // each stalled since a moment of its own
    return slot;
  }
  // The connections, in the order they came, that were closed to make room.
  std::vector<std::size_t> closed() const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < held_.size(); ++i) {
      char byte;
      if (::recv(held_[i].second.second, &byte, 1, MSG_DONTWAIT) == 0) found.push_back(i);
    }
    return found;
  }

  std::map<std::uintptr_t, std::optional<std::string>> owner_;
  std::vector<std::pair<web::Connections::Slot*, std::pair<int, int>>> held_;
  web::Connections connections_;
};

TEST_F(FairShare, ANewcomerBelowItsShareTakesTheLongestStalledPlaceOfTheLargestHolder) {
  ASSERT_TRUE(connect("uid 1", web::Waiting::Body));  // 0: the oldest, but its upload body is arriving
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(connect("uid 1"));  // 1 to 3
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(connect("uid 2"));  // 4, 5: every place taken
  EXPECT_TRUE(connect("uid 3")) << "a third user, holding none of its share of 2";
  EXPECT_EQ(closed(), std::vector<std::size_t>{1}) << "the largest holder's longest stalled, not its upload";
  EXPECT_FALSE(connect("uid 2")) << "the second user holds its share of 2 already";
  EXPECT_FALSE(connect("uid 1")) << "the largest holder takes no place of another";
  EXPECT_EQ(closed(), std::vector<std::size_t>{1});
}

TEST_F(FairShare, ConnectionsOfUnknownOwnersGiveWayAmongThemselves) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(connect(std::nullopt));  // 0 to 3: the unknown owners' bound
  EXPECT_TRUE(connect(std::nullopt)) << "another client whose owner is unknown, as every one under wine";
  EXPECT_EQ(closed(), std::vector<std::size_t>{0});
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(connect("uid 1"));  // 5, 6: every place taken
  EXPECT_TRUE(connect("uid 2")) << "below its share of 2";
  EXPECT_EQ(closed(), (std::vector<std::size_t>{0, 1})) << "the unknown owners hold the most";
}

}  // namespace
}  // namespace quillon
