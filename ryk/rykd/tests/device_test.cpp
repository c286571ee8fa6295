// /dev/ryk as processes meet it: the ioctl table, who may call what, and
// descriptors shared between files and processes.
#include <cstring>
#include <vector>

#include "rykt/fixture.h"

#include <linux/errno.h>

using namespace rykt;

namespace
{

class DeviceTest : public RykTest
{
};

TEST_F(DeviceTest, UnknownCodesAreRefused)
{
	Proc p(400);
	ASSERT_EQ(p.open(), 0);
	for (unsigned cmd : {RYK_IOC_BASE | 0x09, RYK_IOC_BASE | 0x10,
			     RYK_IOC_BASE, 0u, 9999u})
		EXPECT_EQ(p.ioctl(cmd, 0), -EINVAL) << std::hex << cmd;
}

// An entry belongs to the process that opened the device, so a child using its parent's file is
// unknown to the driver. The argument is 0 even for the pool statistics: the caller is checked
// before the argument is used. Opening the device itself gives the child its own entry.
TEST_F(DeviceTest, InheritedDescriptorIsRefused)
{
	Proc parent(410), child(411);
	ASSERT_EQ(parent.open(), 0);
	for (unsigned cmd :
	     {RYK_IOC_CHECK_MESSAGE, RYK_IOC_UNREGISTER, RYK_IOC_POOL_STATS})
		EXPECT_EQ(child.ioctl_on(parent.files[0], cmd, 0), -ESRCH);
	ASSERT_EQ(child.open(), 0);
	EXPECT_EQ(child.check(), 0);
}

// Being root is not enough to pre-register a process; the caller must be the registered failover
// manager. The target needs a live task but no open file, which is why `started` opens only later.
TEST_F(DeviceTest, Permissions)
{
	Proc fm(420), root(421), user(422, 1000), started(423);
	for (Proc *p : {&fm, &root, &user})
		ASSERT_EQ(p->open(), 0);
	ryk_reg_req req{};
	req.svc_type = 0x900;
	req.svc_inst = 1;
	req.pid = started.pid;
	EXPECT_EQ(root.ioctl(RYK_IOC_PRE_REGISTER, (unsigned long)&req),
		  -EPERM);
	ASSERT_EQ(fm.reg(RYK_SVC_FAILOVER, 0), 0);
	EXPECT_EQ(root.ioctl(RYK_IOC_PRE_REGISTER, (unsigned long)&req),
		  -EPERM);
	EXPECT_EQ(user.reg(RYK_SVC_FAILOVER, 0), -EPERM);
	EXPECT_EQ(user.send(event(1, svid(1, 1, node_word(0)))), -EPERM);
	req.pid = 99999;
	EXPECT_EQ(fm.ioctl(RYK_IOC_PRE_REGISTER, (unsigned long)&req), -ESRCH);
	req.pid = started.pid;
	ASSERT_EQ(fm.ioctl(RYK_IOC_PRE_REGISTER, (unsigned long)&req), 0);
	// Again for the same pid: refused, and no buffer of the pool kept for
	// it.
	PoolStats before = pool_stats();
	EXPECT_EQ(fm.ioctl(RYK_IOC_PRE_REGISTER, (unsigned long)&req), -EBUSY);
	EXPECT_TRUE(same_counts(before, pool_stats()));
	// The started process opens, keeps its id and must register under it.
	ASSERT_EQ(started.open(), 0);
	// The id set in advance is binding: another type is refused, and the one given by the manager
	// is accepted.
	EXPECT_EQ(started.reg(0x901, 1), -EINVAL);
	EXPECT_EQ(started.reg(0x900, 1), 0);
}

TEST_F(DeviceTest, NodeIdAndPoolStatistics)
{
	Proc p(430);
	ASSERT_EQ(p.open(), 0);
	vk_node_t n{};
	ASSERT_EQ(p.ioctl(RYK_IOC_GET_NODEID, (unsigned long)&n), 0);
	EXPECT_EQ(n.vk_node_flat, here().vk_node_flat);
	PoolStats ps{};
	ASSERT_EQ(p.ioctl(RYK_IOC_POOL_STATS, (unsigned long)&ps), 0);
	// Expected free buffers by bucket, in order. An open process with nothing queued takes none of
	// them.
	const uint32_t full[] = {16384, 5120, 1024, 1024, 1024,
				 3584,	5120, 192,  192};
	for (int t = 0; t < 9; t++)
		EXPECT_EQ(ps.BucketCounts[t], full[t]) << t;
	EXPECT_EQ(ps.PC_oob + ps.PC_nip + ps.PC_cuc, 0u);
}

TEST_F(DeviceTest, SecondOpenSharesTheEntry)
{
	Proc p(440);
	ASSERT_EQ(p.open(), 0);
	ASSERT_EQ(p.open(), 1);
	ASSERT_EQ(p.reg(0xa00, 1, 0, 1), 0);
	sent();
	// Closing either file ends the shared entry and reports it. The remaining file then closes
	// silently, so one process is never reported twice.
	p.close(1);
	EXPECT_EQ(sent_codes(), (std::vector<int>{ec_service_failed,
						  ec_service_unregistered}));
	p.close(0);
	EXPECT_EQ(sent_codes(), std::vector<int>{});
}

} // namespace
