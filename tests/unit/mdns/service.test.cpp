// Registration failures that happen before any socket is opened.

#include <gtest/gtest.h>

#include "mdns/service.h"

namespace pelmor::mdns {
namespace {

TEST(Service, PortZeroIsRefusedAndLeavesItUnregistered) {
  auto s = NewService();
  testing::internal::CaptureStderr();
  auto st = s->Register(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "register mdns service: Missing port");
  s->Shutdown();  // not registered: nothing to stop, nothing logged
  s->Shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("mDNS service"), std::string::npos);
}

}  // namespace
}  // namespace pelmor::mdns
