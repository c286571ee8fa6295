// The module-wide allocator over the per-CPU heaps and the kernel's
// allocators, as the rest of wyrmnet uses it.
#include <atomic>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <linux/workqueue.h>

#include "nk/context.h"
#include "nk/files.h"
#include "nk/mem.h"
#include "nk/modules.h"
#include "nk/node.h"

#include "heap.h"
#include "portals_mem.h"
#include "ptl_trace.h"

namespace
{

// The header occupies the 8 bytes just before the pointer the allocator hands out, so this works
// only on blocks from portals_mem_alloc or __portals_mem_alloc, not on those from heap_malloc.
const portals_mem_header &header_of(void *p)
{
	return *reinterpret_cast<const portals_mem_header *>(
		static_cast<char *>(p) - 8);
}

// Counts the failure entries still in the trace ring. All 8 tag bytes are compared because a
// full-length tag has no terminator, and slots without a stamp were never written.
int heap_fail_entries()
{
	int n = 0;
	for (int i = 0; i < ptl_trace_nslots; i++)
		n += ptl_trace_buf[i].tsc &&
		     std::memcmp(ptl_trace_buf[i].tag, "heapFAIL", 8) == 0;
	return n;
}

// What the allocator's books say right after a load: the chip layer keeps
// blocks of its own for as long as the module is loaded.
struct Books {
	int heap_inuse[NR_CPUS], heap_nallocs[NR_CPUS];
	int pages[PTL_PAGE_ORDERS];
	int vmalloc_bytes, vmalloc_blocks;
	std::vector<int> kmalloc;

	void take()
	{
		for (int c = 0; c < NR_CPUS; c++) {
			heap_inuse[c] = atomic_read(&ptl_heap_stats[c].inuse);
			heap_nallocs[c] =
				atomic_read(&ptl_heap_stats[c].nallocs);
		}
		for (int o = 0; o < PTL_PAGE_ORDERS; o++)
			pages[o] = atomic_read(&ptl_page_stats[o].current);
		vmalloc_bytes = atomic_read(&ptl_vmalloc_bytes);
		vmalloc_blocks = atomic_read(&ptl_vmalloc_blocks);
		// Emptied first so that a second call replaces the figures instead of appending to them.
		kmalloc.clear();
		for (int i = 0; i < kmsizes; i++)
			kmalloc.push_back(atomic_read(&kmalloc_stats[i].inuse));
	}
};

class MemTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		ASSERT_EQ(nk::module_load("wyrmnet"), 0);
		// Taken after the load so that blocks the module holds for itself are part of the baseline
		// and not mistaken for leaks.
		base_.take();
	}
	void TearDown() override
	{
		nk::module_unload("wyrmnet");
	}
	nk::NodeScope node_;
	Books base_;
};

TEST_F(MemTest, BlocksComeFromTheSourceTheirSizeAndContextAllow)
{
	// The heapless flag selects __portals_mem_alloc, which bypasses the per-CPU heap. cpu_order
	// holds the CPU number for heap blocks and the page order for page blocks.
	struct Case {
		const char *what;
		size_t size;
		bool interrupt;
		bool heapless;
		int kind; // 0: no block
		unsigned cpu_order;
	};
	// The sizes sit at the limits once the 8-byte header is added: 128 KB less 8 fills exactly 128
	// KB, 8 MB less 8 fills 2048 pages and so has order 11, and 200 KB plus 8 needs 51 pages,
	// rounded up to 64, order 6.
	const Case cases[] = {
		{"small from the heap", 100, false, false, PTL_MEM_HEAP, 1},
		{"small in an interrupt, still the heap", 100, true, false,
		 PTL_MEM_HEAP, 1},
		{"8 MB less the header: too big for the heap", (8u << 20) - 8,
		 false, false, PTL_MEM_PAGES, 11},
		{"20 MB in process context", 20u << 20, false, false,
		 PTL_MEM_VMALLOC, 0},
		{"20 MB in an interrupt", 20u << 20, true, false, 0, 0},
		{"heapless small", 100, false, true, PTL_MEM_KMALLOC, 0},
		{"heapless 128 KB less the header", (128u << 10) - 8, false,
		 true, PTL_MEM_KMALLOC, 0},
		{"heapless 200 KB", 200u << 10, false, true, PTL_MEM_PAGES, 6},
		{"heapless 20 MB in an interrupt", 20u << 20, true, true, 0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Heap blocks must record CPU 1, which tells a recorded number apart from a field left at
		// 0.
		nk::CpuScope cpu(1);
		void *p;
		{
			// The interrupt context covers only the allocation; the checks and the free below run
			// in process context.
			std::unique_ptr<nk::IrqScope> irq(
				c.interrupt ? new nk::IrqScope : nullptr);
			p = c.heapless ? __portals_mem_alloc(c.size)
				       : portals_mem_alloc(c.size);
		}
		if (!c.kind) {
			EXPECT_EQ(p, nullptr);
			continue;
		}
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(header_of(p).kind, c.kind);
		EXPECT_EQ(header_of(p).cpu_order, c.cpu_order);
		// Page blocks are described by their order alone and keep 0 here; the other kinds record
		// the requested size plus the header.
		EXPECT_EQ(header_of(p).size,
			  c.kind == PTL_MEM_PAGES ? 0u : c.size + 8);
		auto *b = static_cast<unsigned char *>(p);
		// Samples the first, middle and last byte, as blocks are expected to arrive zeroed.
		EXPECT_EQ(b[0] | b[c.size / 2] | b[c.size - 1], 0);
		portals_mem_free(p);
	}
	EXPECT_GE(heap_fail_entries(),
		  1); // the 8 MB request was tried in the heap first
	for (int order = 0; order < PTL_PAGE_ORDERS; order++)
		EXPECT_EQ(atomic_read(&ptl_page_stats[order].current),
			  base_.pages[order]);
	EXPECT_EQ(atomic_read(&ptl_vmalloc_bytes), base_.vmalloc_bytes);
}

TEST_F(MemTest, HeapBucketsAndReuse)
{
	nk::CpuScope cpu(0);
	// 2040 bytes and the header fill a 2048-byte block; one more byte takes
	// 4096.
	char *a = static_cast<char *>(portals_mem_alloc(2040));
	char *b = static_cast<char *>(portals_mem_alloc(2040));
	// Only the distance is checked, so it does not matter which of the two neighbours is handed
	// out first.
	EXPECT_EQ(std::abs(b - a), 2048);
	char *c = static_cast<char *>(portals_mem_alloc(2041));
	char *d = static_cast<char *>(portals_mem_alloc(2041));
	EXPECT_EQ(std::abs(d - c), 4096);
	// The books count the request plus its header, not the bucket: 2041 bytes add 2049 although
	// the block spans 4096.
	EXPECT_EQ(atomic_read(&ptl_heap_stats[0].inuse) - base_.heap_inuse[0],
		  2 * 2048 + 2 * 2049);

	// The most recently freed block comes back first, zeroed.
	std::memset(b, 0xa5, 2040);
	portals_mem_free(a);
	portals_mem_free(b);
	EXPECT_EQ(portals_mem_alloc(2040), b);
	EXPECT_EQ(b[0] | b[2039], 0);

	// A freed large block serves only a request of the same page count.
	// Large blocks read as zeros, whether cut from never-used pages (left
	// as the zeroed region has them) or reused (written over).
	auto zeroed = [](const char *p, size_t n) {
		return std::all_of(p, p + n, [](char c) { return c == 0; });
	};
	char *big = static_cast<char *>(portals_mem_alloc(200 << 10));
	EXPECT_TRUE(zeroed(big, 200 << 10));
	std::memset(big, 0x5a, 200 << 10);
	portals_mem_free(big);
	// With the header, 200 KB takes 51 pages and 300 KB takes 76, so the freed block must not be
	// used here. The next 200 KB request gets it back.
	char *other = static_cast<char *>(portals_mem_alloc(300 << 10));
	EXPECT_NE(other, big);
	EXPECT_TRUE(zeroed(other, 300 << 10));
	EXPECT_EQ(portals_mem_alloc(200 << 10), big);
	EXPECT_TRUE(zeroed(big, 200 << 10));

	// 0 bytes still take a 32-byte block.
	char *z1 = static_cast<char *>(portals_mem_alloc(0));
	char *z2 = static_cast<char *>(portals_mem_alloc(0));
	EXPECT_EQ(std::abs(z2 - z1), 32);
}

TEST_F(MemTest, FreeingTwiceDoesNotHandTheBlockOutTwice)
{
	// At the heap itself: a freed block's first word is the free-list link,
	// so portals_mem_free no longer knows the block's kind.
	// A 4096-byte bucket block is alone in its page run.
	void *p = heap_malloc(3000, 2);
	ASSERT_NE(p, nullptr);
	heap_free(p, 2);
	// Counted before the second free, since the ring may already hold failures from elsewhere;
	// only the one new entry matters.
	int before = heap_fail_entries();
	heap_free(p, 2);
	EXPECT_EQ(heap_fail_entries(), before + 1);
	// Had the second free queued the block again, both of these calls would return p.
	void *x = heap_malloc(3000, 2);
	void *y = heap_malloc(3000, 2);
	EXPECT_EQ(x, p);
	EXPECT_NE(y, p);
	heap_free(x, 2);
	heap_free(y, 2);
}

TEST_F(MemTest, BlockFreedOnAnotherCpuGoesBackToItsOwnHeap)
{
	void *p;
	{
		nk::CpuScope cpu(1);
		p = portals_mem_alloc(500);
	}
	EXPECT_EQ(header_of(p).cpu_order, 1);
	// Compared with 0 and 1 directly, not with base_, so the test relies on the load leaving no
	// blocks on CPUs 1 and 3.
	EXPECT_EQ(atomic_read(&ptl_heap_stats[1].nallocs), 1);
	{
		nk::CpuScope cpu(3);
		nk::IrqScope irq;
		portals_mem_free(p);
	}
	EXPECT_EQ(atomic_read(&ptl_heap_stats[1].nallocs), 0);
	EXPECT_EQ(atomic_read(&ptl_heap_stats[1].inuse), 0);
	EXPECT_EQ(atomic_read(&ptl_heap_stats[3].nallocs), 0);
	nk::CpuScope cpu(1);
	// Getting the same address back shows that the block rejoined the free list of CPU 1 and not
	// that of CPU 3, where it was freed.
	EXPECT_EQ(portals_mem_alloc(500), p);
}

TEST_F(MemTest, VmallocFreedInAnInterruptIsDeferredToTheWorkItem)
{
	// Taken before the allocation, so the final comparison covers every page the block used.
	unsigned long free_before = nk::mem_free_pages();
	void *p = portals_mem_alloc(20u << 20);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(header_of(p).kind, PTL_MEM_VMALLOC);
	// 20 MB is 20480 KB; the 8 header bytes vanish in the rounding to whole kilobytes.
	std::string report = nk::read_file("/proc/portals/meminfo");
	EXPECT_NE(report.find("           20480K                        1\n"),
		  std::string::npos)
		<< report;
	{
		nk::IrqScope irq;
		portals_mem_free(p);
	}
	// The books already show zero before the work is flushed, while the return of the pages is
	// checked only after the flush.
	report = nk::read_file("/proc/portals/meminfo");
	EXPECT_NE(report.find("\n               0                         0\n"),
		  std::string::npos)
		<< report;
	flush_scheduled_work();
	EXPECT_EQ(nk::mem_free_pages(), free_before);
}

// Many blocks at once on every CPU, some freed elsewhere or in interrupt
// context: no two live blocks overlap and the books balance at the end.
TEST_F(MemTest, ConcurrentAllocationAndFreeKeepBlocksApartAndBooksBalanced)
{
	constexpr int kThreads = 4;
	std::mutex handoff_lock;
	// Blocks put here may be freed by a thread on another CPU; handoff_lock guards the list.
	std::vector<std::pair<unsigned char *, size_t>> handoff;
	std::atomic<int> bad{0};

	// A live block carries one tag throughout. Checking every 97th byte and the last one keeps
	// large blocks cheap while still catching a foreign write that covers a sampled byte.
	auto check_and_free = [&](unsigned char *p, size_t size) {
		unsigned char tag = p[0];
		for (size_t i = 0; i < size; i += 97)
			if (p[i] != tag)
				bad++;
		if (p[size - 1] != tag)
			bad++;
		portals_mem_free(p);
	};

	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			nk::CpuScope cpu(t);
			// A fixed seed per thread repeats the same sequence of choices in each run, though the
			// interleaving of threads still varies.
			std::mt19937 rng(1234 + t);
			std::vector<std::pair<unsigned char *, size_t>> mine;
			for (int i = 0; i < 3000; i++) {
				unsigned r = rng() % 1000;
				// About 90 percent of requests stay within 2000 bytes, 9 percent reach 150000 and
				// the rest 600000, so the load mixes small buckets with large blocks.
				size_t size = r < 900	? 1 + rng() % 2000
					      : r < 990 ? rng() % 150000 + 1
							: rng() % 600000 + 1;
				bool irq = rng() % 4 == 0;
				unsigned char *p;
				{
					std::unique_ptr<nk::IrqScope> s(
						irq ? new nk::IrqScope
						    : nullptr);
					p = static_cast<unsigned char *>(
						portals_mem_alloc(size));
				}
				// A refused request is not counted as an error here; the test is about the blocks
				// that were handed out.
				if (!p)
					continue;
				// Tags run from 1 to 251, so they fit a byte and never equal 0: a live block that
				// gets zeroed in part by another allocation shows up as a mismatch.
				unsigned char tag = static_cast<unsigned char>(
					1 + (t * 3000 + i) % 251);
				std::memset(p, tag, size);
				mine.emplace_back(p, size);
				// Frees at random about one time in three, and without fail above 40 blocks, which
				// bounds what each thread holds.
				if (mine.size() > 40 || rng() % 3 == 0) {
					auto victim = mine[rng() % mine.size()];
					mine.erase(std::find(mine.begin(),
							     mine.end(),
							     victim));
					if (rng() % 2) {
						std::lock_guard<std::mutex> g(
							handoff_lock);
						handoff.push_back(victim);
					} else {
						std::unique_ptr<nk::IrqScope> s(
							rng() % 3 == 0
								? new nk::IrqScope
								: nullptr);
						check_and_free(victim.first,
							       victim.second);
					}
				}
				if (i % 50 == 0) {
					std::vector<std::pair<unsigned char *,
							      size_t>>
						theirs;
					{
						std::lock_guard<std::mutex> g(
							handoff_lock);
						// The list is swapped out under the lock and freed after it is released,
						// so the other threads are not held up by the checks.
						theirs.swap(handoff);
					}
					for (auto &b : theirs)
						check_and_free(b.first,
							       b.second);
				}
			}
			for (auto &b : mine)
				check_and_free(b.first, b.second);
		});
	}
	for (auto &th : threads)
		th.join();
	// Blocks handed over after the last pickup are still here. The threads have been joined, so no
	// lock is needed.
	for (auto &b : handoff)
		check_and_free(b.first, b.second);
	// Frees made in interrupt context may still be waiting in the work item.
	flush_scheduled_work();

	EXPECT_EQ(bad.load(), 0);
	for (int cpu = 0; cpu < kThreads; cpu++) {
		EXPECT_EQ(atomic_read(&ptl_heap_stats[cpu].inuse),
			  base_.heap_inuse[cpu])
			<< cpu;
		EXPECT_EQ(atomic_read(&ptl_heap_stats[cpu].nallocs),
			  base_.heap_nallocs[cpu])
			<< cpu;
		// Shows that every CPU's heap was really used, without which balanced books would prove
		// little.
		EXPECT_GT(ptl_heap_stats[cpu].highwater, 0) << cpu;
	}
	for (int i = 0; i < kmsizes; i++)
		EXPECT_EQ(atomic_read(&kmalloc_stats[i].inuse),
			  base_.kmalloc[i])
			<< kmalloc_stats[i].size;
	for (int order = 0; order < PTL_PAGE_ORDERS; order++)
		EXPECT_EQ(atomic_read(&ptl_page_stats[order].current),
			  base_.pages[order])
			<< order;
	EXPECT_EQ(atomic_read(&ptl_vmalloc_blocks), base_.vmalloc_blocks);
}

// Does not use the fixture, whose TearDown would unload the module from a node that is already
// dead.
TEST(MemBugTest, UnknownBlockKindStopsTheNode)
{
	nk::NodeScope node;
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	void *p = portals_mem_alloc(64);
	reinterpret_cast<portals_mem_header *>(static_cast<char *>(p) - 8)
		->kind = 9;
	// The reported data32 of 0x48 is 72: the 64 bytes requested plus the 8-byte header.
	EXPECT_THROW(portals_mem_free(p), nk::NodeDeath);
	EXPECT_TRUE(nk::node_dead());
	EXPECT_NE(
		nk::printk_log().find("portals_mem_free: unknown allocation "
				      "type: 0x9, data16: 0x0, data32: 0x48\n"),
		std::string::npos);
}

TEST(MemInfoTest, ReportOfManyCpusReadsWholeInChunks)
{
	nk::NodeConfig cfg;
	// With this many CPUs the report exceeds 4096 bytes, so it cannot be produced in a single
	// page.
	cfg.cpus = 40;
	nk::NodeScope node(cfg);
	ASSERT_EQ(nk::module_load("wyrmnet"), 0);
	std::string whole = nk::read_file("/proc/portals/meminfo", 1 << 20);
	EXPECT_GT(whole.size(), 4096u);
	// Searching backwards from position 0 can match only at the start, which makes this a prefix
	// test.
	EXPECT_EQ(whole.rfind(
			  "heap stats for cpu 0:\nMemTotal:          8192 KB\n",
			  0),
		  0u);
	EXPECT_NE(whole.find("heap stats for cpu 39:\n"), std::string::npos);
	EXPECT_NE(whole.find("\nvmalloc stats:\n<bytes allocated>  <number of "
			     "allocations>\n"),
		  std::string::npos);
	// Both chunk sizes end in the middle of lines, so the report has to resume at arbitrary
	// offsets without losing or repeating text.
	for (size_t chunk : {100ul, 1000ul})
		EXPECT_EQ(nk::read_file("/proc/portals/meminfo", chunk), whole)
			<< chunk;
	nk::module_unload("wyrmnet");
}

} // namespace
