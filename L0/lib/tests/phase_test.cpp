#include "fixture.h"

using namespace l0sim;

TEST_F(blade, smoke)
{
    uint32_t mbox[4];
    EXPECT_EQ(l0sys_opteron_run_phase1(&sysid, cp.sysfd(), 0, "dispatch", 10000, mbox), 0);
}
