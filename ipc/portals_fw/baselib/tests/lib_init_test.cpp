// Handle pools, the open sequence with its limits, lib_init / lib_fini and
// the process-id table.
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "nk/inject.h"

#include "fake_nal.h"

namespace
{

using fake::Fixture;

class Pools : public Fixture
{
};

TEST_F(Pools, LowestFreeSlotFirstNoneWhenFullReuseAfterFree)
{
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	handle_pool pool{};
	ASSERT_EQ(lib_pool_create(nal, &pool, 40, 8), PTL_OK);
	for (u32 i = 0; i < 40; i++)
		ASSERT_EQ(lib_pool_alloc(&pool), i);
	EXPECT_EQ(lib_pool_alloc(&pool), u32(PTL_HANDLE_NONE));
	void *five = lib_pool_lookup(&pool, 5);
	ASSERT_NE(five, nullptr);
	lib_pool_free(&pool, five);
	EXPECT_EQ(lib_pool_lookup(&pool, 5), nullptr);
	lib_pool_free_index(&pool, 33);
	EXPECT_EQ(lib_pool_alloc(&pool), 5u);
	EXPECT_EQ(lib_pool_alloc(&pool), 33u);
	EXPECT_EQ(lib_pool_lookup(&pool, 40), nullptr);
	lib_pool_destroy(nal, &pool);
}

TEST_F(Pools, SizesAtTheEdges)
{
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	// A negative request is an empty pool; one of 65536 would hand out
	// 0xffff, which reads as "none", so it stops one short.
	handle_pool empty{}, big{};
	ASSERT_EQ(lib_pool_create(nal, &empty, -3, 8), PTL_OK);
	EXPECT_EQ(empty.count, 0u);
	EXPECT_EQ(lib_pool_alloc(&empty), u32(PTL_HANDLE_NONE));
	ASSERT_EQ(lib_pool_create(nal, &big, 65536, 1), PTL_OK);
	EXPECT_EQ(big.count, 65535u);
	for (u32 i = 0; i < 65535; i++)
		ASSERT_EQ(lib_pool_alloc(&big), i);
	EXPECT_EQ(lib_pool_alloc(&big), u32(PTL_HANDLE_NONE));
	lib_pool_destroy(nal, &empty);
	lib_pool_destroy(nal, &big);
}

class Open : public Fixture
{
};

TEST_F(Open, LayerIdsAndLayerFailures)
{
	struct Case {
		u32 layer;
		int init_rc;
		int want;
		int inits;
	} cases[] = {
		{9, PTL_OK, PTL_IFACE_INVALID, 0},
		{2, PTL_OK, PTL_NI_INVALID, 0},
		{3, PTL_NO_SPACE, PTL_NO_SPACE, 1},
		{3, PTL_OK, PTL_OK, 1},
	};
	for (const Case &c : cases) {
		fake::layer.inits = 0;
		fake::layer.init_rc = c.init_rc;
		nal_cb *nal = nullptr;
		ni_limits lim = fake::small_limits(), granted;
		EXPECT_EQ(nal_ni_open(&fake::bridge, nullptr, c.layer,
				      PTL_PID_ANY, &lim, &granted, 0, &nal),
			  c.want)
			<< "layer " << c.layer;
		EXPECT_EQ(fake::layer.inits, c.inits);
		EXPECT_EQ(nal != nullptr, c.want == PTL_OK);
		if (nal)
			open_.push_back(nal);
	}
}

TEST_F(Open, LimitsAreOnlyLowered)
{
	struct Case {
		ni_limits req, want;
	} cases[] = {
		{{100000, 100000, 70000, 5, 300, 70000, 70000, 20},
		 {65534, 65534, 65534, 1, 128, 65534, 65534, 8}},
		{{10, 10, 4, 0, 8, 16, 16, 1}, {10, 10, 4, 0, 8, 16, 16, 1}},
		{{0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
	};
	for (const Case &c : cases) {
		ni_limits got;
		nal_clamp_limits(&c.req, &got, 65534, 65534);
		EXPECT_EQ(std::memcmp(&got, &c.want, sizeof(got)), 0);
	}
	ni_limits got, want = {300, 200, 65534, 1, 128, 65534, 65534, 8};
	nal_clamp_limits(nullptr, &got, 300, 200);
	EXPECT_EQ(std::memcmp(&got, &want, sizeof(got)), 0);
}

TEST_F(Open, DuplicateOrZeroPidFailsWithNothingLeftAndTheOwnerIntact)
{
	nal_cb *owner = open(40);
	ASSERT_NE(owner, nullptr);
	long blocks = fake::live_blocks;
	u32 entries = pid_map->count;
	for (u16 pid : {u16(40), u16(0)}) {
		int rc = -1;
		EXPECT_EQ(open(pid, fake::small_limits(), &rc), nullptr);
		EXPECT_EQ(rc, PTL_NO_SPACE);
		EXPECT_EQ(fake::live_blocks, blocks);
		EXPECT_EQ(pid_map->count, entries);
	}
	// The layer was undone without its shutdown, which would have removed
	// the pid the failed open asked for: the owner's.
	EXPECT_EQ(fake::layer.undos, 2);
	EXPECT_EQ(fake::layer.shutdowns, 0);
	EXPECT_EQ(nal_from_pid(40), owner);
}

TEST_F(Open, CloseTearsDownAndDropsThePid)
{
	nal_cb *nal = open(77);
	ASSERT_NE(nal, nullptr);
	EXPECT_EQ(nal->debug, 8u);
	EXPECT_EQ(nal->num_portals, 9u);
	EXPECT_EQ(nal->cookie_pool.count, 64u);
	close(nal);
	EXPECT_EQ(fake::layer.shutdowns, 1);
	EXPECT_EQ(nal_from_pid(77), nullptr);
}

class Init : public Fixture
{
};

TEST_F(Init, NestedInitOnlyCounts)
{
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	ni_limits lim = fake::small_limits(99, 99, 99);
	void *portals = nal->portals;
	EXPECT_EQ(lib_init(nal, 1, 5, &lim), PTL_OK);
	EXPECT_EQ(nal->init_count, 2u);
	EXPECT_EQ(nal->portals, portals);
	EXPECT_EQ(nal->num_portals, 9u);
	EXPECT_EQ(lib_fini(nal), PTL_OK);
	EXPECT_EQ(nal->init_count, 1u);
	EXPECT_EQ(nal->portals, portals);
}

TEST_F(Init, LastFiniReleasesDescriptorListsAndQueues)
{
	static int invalidated;
	static u32 freed_queues;
	invalidated = 0;
	freed_queues = 0;
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	nal->cb_invalidate = [](nal_cb *, u32, u32, void *, u32, void *) {
		invalidated++;
	};
	nal->cb_eq_free = [](nal_cb *, lib_eq *) { freed_queues++; };

	ptl_me_args a{};
	ptl_me_reply r{};
	ASSERT_EQ(do_PtlMEAttach(nal, nullptr, &a, &r), PTL_OK);
	memd *md =
		static_cast<memd *>(lib_pool_lookup(&nal->memd_pool, r.handle));
	md->options |= MEMD_ACTIVE;
	md->api_niov = 1;
	md->api_iov = static_cast<api_iov *>(nal->cb_malloc(sizeof(api_iov)));
	ASSERT_EQ(do_PtlMEAttach(nal, nullptr, &a, &r),
		  PTL_OK); // no descriptor
	u32 h;
	ASSERT_EQ(do_PtlEQAlloc_internal(nal, nullptr, 4, nullptr, &h, nullptr),
		  PTL_OK);
	ASSERT_EQ(do_PtlEQAlloc_internal(nal, nullptr, 4, nullptr, &h, nullptr),
		  PTL_OK);
	close(nal); // the fixture checks that every block came back
	EXPECT_EQ(invalidated, 1);
	EXPECT_EQ(freed_queues, 2u);
}

TEST_F(Init, FailedAllocationLeavesNothing)
{
	// Each of the five allocations of lib_init in turn.
	for (unsigned skip = 0; skip < 5; skip++) {
		static unsigned fail_at, calls;
		fail_at = skip;
		calls = 0;
		nal_cb *nal = open();
		ASSERT_NE(nal, nullptr);
		nal->cb_malloc = [](size_t size) -> void * {
			return calls++ == fail_at ? nullptr
						  : fake::b_alloc(size);
		};
		lib_fini(nal);
		nal->init_count = 0;
		ptl_pid_remove(nal->pid);
		long before = fake::live_blocks;
		ni_limits lim = fake::small_limits();
		EXPECT_EQ(lib_init(nal, 1, PTL_PID_ANY, &lim), PTL_NO_SPACE)
			<< skip;
		EXPECT_EQ(fake::live_blocks, before) << skip;
		EXPECT_EQ(nal->init_count, 0u);
		// leave it initialised again for the fixture's close
		nal->cb_malloc = fake::b_alloc;
		ASSERT_EQ(lib_init(nal, 1, PTL_PID_ANY, &lim), PTL_OK);
	}
}

class Pids : public Fixture
{
};

TEST_F(Pids, DynamicPidsFromSixteenAndTheHintWraps)
{
	nal_cb *a = open(), *b = open();
	ASSERT_TRUE(a && b);
	EXPECT_EQ(a->pid, 16);
	EXPECT_EQ(b->pid, 17);
	// The hint moves by one per search, not to the value found: a removed
	// pid is found again only when a search reaches it.
	close(a);
	nal_cb *c = open();
	EXPECT_EQ(c->pid, 18);
	start_hint = 16;
	nal_cb *d = open();
	EXPECT_EQ(d->pid, 16);

	start_hint = 65535;
	nal_cb *e = open();
	EXPECT_EQ(e->pid, 65535);
	EXPECT_EQ(start_hint, 16);
	nal_cb *f = open();
	EXPECT_EQ(f->pid, 19); // 16, 17 (b), 18 (c) taken; ... d owns 16
}

TEST_F(Pids, LookupFromInterruptContextAndPidZero)
{
	nal_cb *nal = open(300);
	ASSERT_NE(nal, nullptr);
	ptl_hdr hdr{};
	hdr.dest_pid = 300;
	EXPECT_TRUE(fake::deliver(hdr));
	ASSERT_EQ(fake::layer.delivered.size(), 1u);
	EXPECT_EQ(fake::layer.delivered[0].first, nal);
	hdr.dest_pid = 301;
	EXPECT_FALSE(fake::deliver(hdr));
	EXPECT_EQ(nal_from_pid(0), nullptr);
}

TEST_F(Pids, TableGrowsWhenEntriesOutnumberBuckets)
{
	std::vector<nal_cb *> nals;
	// the table exists from the first pid on
	nals.push_back(open(u16(1000)));
	ASSERT_NE(pid_map, nullptr);
	ASSERT_EQ(pid_map->count, 1u) << "an earlier test left pids behind";
	u32 want_buckets[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
	u32 before = pid_map->nbuckets;
	for (u32 i = 0; i < 9; i++) {
		if (i)
			nals.push_back(open(u16(1000 + i)));
		// the table never shrinks, so an earlier test may have grown it
		EXPECT_EQ(pid_map->nbuckets,
			  (before > want_buckets[i] ? before : want_buckets[i]))
			<< i + 1;
	}
	for (u32 i = 0; i < 9; i++)
		EXPECT_EQ(nal_from_pid(u16(1000 + i)), nals[i]);
}

int cmp_u32(void *v, unsigned long key)
{
	return *static_cast<u32 *>(v) == key;
}
u32 key_u32(unsigned long key)
{
	return u32(key);
}

TEST(HashTable, GrowthFailureKeepsTheOldBucketsAndStillInserts)
{
	hash_table *t = hash_create_table(cmp_u32, key_u32);
	ASSERT_NE(t, nullptr);
	u32 vals[6] = {1, 2, 3, 4, 5, 6};
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(hash_table_insert(t, &vals[i], vals[i]), 0);
	{
		// the entry is the first allocation, the bigger bucket array
		// the second; the allocator falls back to pages and vmalloc, so
		// those fail too
		nk::InjectScope fail_growth("kmalloc", 1, 1);
		nk::inject_fail("alloc_pages");
		nk::inject_fail("vmalloc");
		EXPECT_EQ(hash_table_insert(t, &vals[4], vals[4]), 0);
	}
	EXPECT_EQ(t->nbuckets, 4u);
	EXPECT_EQ(t->count, 5u);
	for (u32 v : vals)
		EXPECT_EQ(hash_table_find(t, v),
			  v == 6 ? nullptr : &vals[v - 1])
			<< v;
	// the next insert grows it
	EXPECT_EQ(hash_table_insert(t, &vals[5], vals[5]), 0);
	EXPECT_EQ(t->nbuckets, 8u);
	// replacing a value keeps the count
	u32 other = 3;
	EXPECT_EQ(hash_table_insert(t, &other, 3), 0);
	EXPECT_EQ(t->count, 6u);
	EXPECT_EQ(hash_table_find(t, 3), &other);
	hash_table_remove(t, 3);
	EXPECT_EQ(hash_table_find(t, 3), nullptr);
	EXPECT_EQ(t->count, 5u);
	hash_destroy_table(t);
}

class Status : public Fixture
{
};

TEST_F(Status, RegistersDistanceAndDebug)
{
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	for (int i = 0; i < LIB_STAT_WORDS; i++)
		atomic_set(&nal->stats[i], 100 + i);
	atomic_set(&nal->stats[LIB_STAT_DROP_COUNT], -2);
	struct {
		u32 reg;
		int rc;
		s64 value;
	} cases[] = {
		{0, PTL_OK, -2},
		{1, PTL_OK, 100 + LIB_STAT_DROP_LENGTH},
		{2, PTL_OK, 100 + LIB_STAT_RECV_COUNT},
		{3, PTL_OK, 100 + LIB_STAT_RECV_LENGTH},
		{4, PTL_OK, 100 + LIB_STAT_SEND_COUNT},
		{5, PTL_OK, 100 + LIB_STAT_SEND_LENGTH},
		{6, PTL_OK, 100 + LIB_STAT_SPARE},
		{7, PTL_SR_INDEX_INVALID, 0},
	};
	for (const auto &c : cases) {
		ptl_nistatus_args a{0, c.reg};
		ptl_nistatus_reply r{};
		r.value = 99;
		do_PtlNIStatus(nal, nullptr, &a, &r);
		EXPECT_EQ(r.rc, u32(c.rc)) << c.reg;
		EXPECT_EQ(r.value, c.value) << c.reg;
	}
	ptl_nistatus_reply r{};
	EXPECT_EQ(do_PtlNIStatus(nal, nullptr, nullptr, &r), PTL_SEGV);
	EXPECT_EQ(r.rc, u32(PTL_SEGV));

	ptl_nidist_args da{0, {5, 6, 0}};
	ptl_nidist_reply dr{};
	do_PtlNIDist(nal, nullptr, &da, &dr);
	EXPECT_EQ(dr.rc, u32(PTL_OK));
	EXPECT_EQ(dr.dist, 0u);
	da.id.nid = 0xdead;
	do_PtlNIDist(nal, nullptr, &da, &dr);
	EXPECT_EQ(dr.rc, u32(PTL_PROCESS_INVALID));
	EXPECT_EQ(dr.dist, 0xffffffffu);

	ptl_nidebug_args ga{0x2};
	ptl_nidebug_reply gr{};
	do_PtlNIDebug(nal, nullptr, &ga, &gr);
	EXPECT_EQ(gr.prev, 8u);
	EXPECT_EQ(nal->debug, 0x2u);
	EXPECT_EQ(fake::layer.debug_mask, 0x2u);
}

} // namespace

namespace
{

// The chip interrupt looks pids up while processes open and close
// interfaces: lookups run on interrupt threads against the table's writers.
TEST_F(Pids, LookupsInInterruptContextRaceOpensAndCloses)
{
	nal_cb *steady = open(500);
	ASSERT_NE(steady, nullptr);
	std::atomic<bool> stop{false};
	std::atomic<int> wrong{0};
	std::vector<std::thread> irqs;
	for (int cpu = 1; cpu <= 2; cpu++) {
		irqs.emplace_back([&, cpu] {
			nk::IrqScope irq_ctx(cpu);
			while (!stop.load()) {
				if (nal_from_pid(500) != steady)
					wrong++;
				// what the others answer is only as stable as
				// the caller keeps the interface alive, which
				// the test does not
				for (u16 pid = 600; pid < 610; pid++)
					(void)nal_from_pid(pid);
			}
		});
	}
	for (int round = 0; round < 20; round++) {
		std::vector<nal_cb *> some;
		for (u16 pid = 600; pid < 610; pid++)
			some.push_back(open(pid));
		for (nal_cb *n : some)
			close(n);
	}
	stop = true;
	for (auto &t : irqs)
		t.join();
	EXPECT_EQ(wrong.load(), 0);
}

} // namespace
