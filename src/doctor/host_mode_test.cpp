// The host mode of the machine the tests run on.
#include "doctor/host_mode.h"

#include <gtest/gtest.h>

#include "doctor/fake_doctor.h"

namespace quorl::doctor {
namespace {

TEST(HostMode, NotJailedUnlessTheHostSaysSo) {
#if !defined(__FreeBSD__)
  EXPECT_EQ(HostDoctor()->HostMode(), kHostMode) << "a system without jails is the host";
#endif
  EXPECT_EQ(testing::Jailed()->HostMode(), kContainerMode);
}

}  // namespace
}  // namespace quorl::doctor
