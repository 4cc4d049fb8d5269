/*
 * Tests the parts of Service that need no installed service: creation fails without a name, and
 * control refuses unknown actions with an error instead of acting on them.
 */
#include "service/service.hpp"

#include <gtest/gtest.h>

#include "service/identity.hpp"
#include "web/front/server.hpp"

namespace quillon {
namespace {

TEST(Service, CreationNeedsAName) {
  web::Server server;
  program prg(server);
  auto service = Service::create(prg, platform::ServiceIdentity{});
  EXPECT_FALSE(service);
}

TEST(Service, UnknownActionNamesActionServiceAndCause) {
  web::Server server;
  program prg(server);
  auto identity = serviceIdentity("/opt/quillon");
  ASSERT_TRUE(identity);
  auto service = Service::create(prg, *identity);
  ASSERT_TRUE(service);
  auto done = service->control("reboot");
  ASSERT_FALSE(done);
  // The message names the service by its display name, not by the shorter service name, and ends
  // with the cause.
  EXPECT_EQ(done.error().text,
            "Failed to reboot Quillon Add-In Helper Service (301a836e80ae5a8ffe62711f0ee10f8b): Unknown action reboot");
}

TEST(Service, ActionNamesAreCaseSensitive) {
  web::Server server;
  program prg(server);
  auto service = Service::create(prg, *serviceIdentity("/opt/quillon"));
  ASSERT_TRUE(service);
  // Only the exact spelling counts, so "START" is reported as unknown, unchanged.
  auto done = service->control("START");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().text.ends_with("Unknown action START")) << done.error().text;
}

}  // namespace
}  // namespace quillon
