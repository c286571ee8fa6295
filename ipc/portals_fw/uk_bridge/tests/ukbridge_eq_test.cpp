// Event queues mapped into processes: API 16's mapping and its consumer
// word, events showing through it, poll, freeing, fork, reconnection after a
// restart (API 41), and the refusals of the minor 1 file.
#include <cstring>
#include <thread>
#include <vector>

#include "uk_fixture.h"

#include <linux/poll.h>

#include "lib_data.h"
#include "testsupport/wait.h"
#include "nk/files.h"
#include "ptl_module.h"

namespace
{

using uktest::Bridge;

// Allocates event queues through API 16, writes events from the kernel side and reads them back
// through the process's mapping of the ring. A ring is count slots of 128 bytes followed by a
// 32-bit consumer word, which starts at 1, as the first event goes to slot 1 with sequence 1. The
// process moves that word on as it consumes, and poll compares against it. The tests then take
// away one of the descriptor, the mapping, the process or the queue, and check what happens to the
// others.
constexpr unsigned long kPage = 4096;
constexpr short kAll = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

class Eq : public Bridge
{
      protected:
	// A negative ring stands for the matching size, count * 128; other values let a test send a
	// size that disagrees with the count. A refusal shows in the reply's rc, while the call itself
	// still returns 0.
	ukbridge_eq_reply alloc(Session &s, int count, int ring = -1)
	{
		ukbridge_eqalloc_args a{};
		a.count = count;
		a.ring_bytes = ring < 0 ? count * 128 : ring;
		ukbridge_eq_reply r{};
		EXPECT_EQ(s.c->call(16, a, &r), 0);
		return r;
	}
	u32 free_eq(Session &s, u32 handle)
	{
		ptl_handle_args a{handle};
		ptl_rc_reply r{};
		EXPECT_EQ(s.c->call(PTL_API_EQFREE, a, &r), 0);
		return r.rc;
	}
	// The interface writes one event into queue `handle`.
	void event(Session &s, u32 handle, u32 type = PTL_EVENT_PUT_END)
	{
		ptl_event ev{};
		ev.type = type;
		ev.link = u32(-1);
		lib_write_event(s.nal(), nullptr, handle, &ev);
	}
	lib_eq *queue(Session &s, u32 handle)
	{
		return static_cast<lib_eq *>(
			lib_pool_lookup(&s.nal()->eq_pool, handle));
	}
	// Returns the file with a reference that the caller must drop with fput, or null when the
	// descriptor is closed.
	struct file *file_of(uktest::Proc &p, long fd)
	{
		nk::AsTask as(p.task());
		return fget(unsigned(fd));
	}
	long poll(uktest::Proc &p, long fd, long timeout_ms = 0)
	{
		// The reference keeps the file alive while a poller sleeps on it, even if its descriptor
		// is closed meanwhile.
		struct file *f = file_of(p, fd);
		long r;
		{
			nk::AsTask as(p.task());
			r = nk::file_poll(f, kAll, timeout_ms);
		}
		fput(f);
		return r;
	}
	unsigned long area_len(uktest::Proc &p, unsigned long addr)
	{
		vm_area_struct *v = find_vma(p.task()->mm, addr);
		// find_vma returns the first area that ends above addr, which may begin after it, so the
		// start is checked too. The result is 0 when addr is not mapped.
		return v && v->vm_start <= addr ? v->vm_end - v->vm_start : 0;
	}
};

TEST_F(Eq, AllocMapsTheRingWithItsConsumerWord)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	ukbridge_eq_reply r = alloc(s, 1024);
	ASSERT_EQ(r.rc, 0);
	ASSERT_GE(r.fd, 0);
	// 1024 events of 128 bytes fill 131072 bytes, or 32 pages, and the consumer word behind them
	// takes one more.
	EXPECT_EQ(area_len(p, r.uaddr), 33 * kPage);
	EXPECT_EQ(p.peek<u32>(r.uaddr + 131072), 1u);
	struct file *f = file_of(p, r.fd);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->f_op, &ukbridge_fops);
	EXPECT_EQ(iminor(f->f_dentry->d_inode), 1u);
	fput(f);

	// What the kernel writes, the process reads.
	event(s, r.handle, PTL_EVENT_GET_END);
	ptl_event ev{};
	p.get(r.uaddr + 1 * 128, &ev, sizeof(ev));
	EXPECT_EQ(ev.type, u32(PTL_EVENT_GET_END));
	EXPECT_EQ(ev.sequence, 1u);
	EXPECT_EQ(free_eq(s, r.handle), 0u);
	EXPECT_EQ(area_len(p, r.uaddr), 0u);
	EXPECT_EQ(file_of(p, r.fd), nullptr);
}

TEST_F(Eq, PollFollowsTheConsumerWord)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	ukbridge_eq_reply r = alloc(s, 8);
	ASSERT_EQ(r.rc, 0);
	EXPECT_EQ(poll(p, r.fd), 0);
	event(s, r.handle);
	EXPECT_EQ(poll(p, r.fd), POLLOUT | POLLRDNORM);
	// Event 1 is consumed by moving the word from 1 to 2; the process writes it straight into the
	// mapping, with no call to the kernel.
	u32 next = 2;
	p.put(r.uaddr + 8 * 128, &next, sizeof(next));
	EXPECT_EQ(poll(p, r.fd), 0);

	// A sleeping poller wakes on the next event.
	long woke = -1;
	std::thread poller([&] { woke = poll(p, r.fd, 10000); });
	// The event must not come before the poller sleeps, or poll would return at once and the
	// wakeup would go untested.
	testsupport::wait_until([&] { return nk::task_sleeping(p.task()); });
	event(s, r.handle);
	poller.join();
	EXPECT_EQ(woke, POLLOUT | POLLRDNORM);
	EXPECT_EQ(free_eq(s, r.handle), 0u);
}

TEST_F(Eq, RefusedAllocationsLeaveNothing)
{
	auto s = session();
	struct Case {
		const char *what;
		int count, ring;
	} cases[] = {
		{"count 0", 0, 0},
		{"count -1", -1, -128},
		{"ring past the limit", 16777216, 0x7fffffff},
		{"ring bytes differ", 16, 16 * 128 + 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(alloc(s, c.count, c.ring).rc, PTL_NO_SPACE);
	}
	// Handle 0, the first slot, shows that the refused attempts kept no queue entry.
	ukbridge_eq_reply r = alloc(s, 4);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.handle, 0u);
	EXPECT_EQ(free_eq(s, r.handle), 0u);
}

TEST_F(Eq, MinorOneFileRefusals)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	ukbridge_eq_reply r = alloc(s, 4);
	ASSERT_EQ(r.rc, 0);
	// Takes the address of a real record, so the refusal on the fresh file below is not caused by
	// a bad pointer.
	void *record = queue(s, r.handle)->mapping;
	long fresh = p.open("/dev/ukbridge1");
	ASSERT_GE(fresh, 0);
	// Only the bridge attaches records, during API 16.
	EXPECT_EQ(p.ioctl(int(fresh), UKBRIDGE_EQ_ATTACH, 0x1234), -EINVAL);
	EXPECT_EQ(
		p.ioctl(int(fresh), UKBRIDGE_EQ_ATTACH, (unsigned long)record),
		-EINVAL);
	EXPECT_EQ(p.ioctl(int(fresh), 0xC0087503u, 0), -ENOTTY);
	EXPECT_EQ(p.ioctl(int(r.fd), UKBRIDGE_EQ_ATTACH, (unsigned long)record),
		  -EBUSY);
	// The ring's file maps once; interface files never.
	EXPECT_EQ(p.mmap_fd(int(r.fd), kPage), -EPERM);
	EXPECT_EQ(p.mmap_fd(s.c->fd(), kPage), -EPERM);
	// Poll on an interface file reads no mapping.
	EXPECT_EQ(poll(p, s.c->fd()), kAll);
	EXPECT_EQ(free_eq(s, r.handle), 0u);
}

TEST_F(Eq, FreeClosesOnlyItsOwnDescriptor)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	ukbridge_eq_reply r = alloc(s, 4);
	ASSERT_EQ(r.rc, 0);
	ASSERT_EQ(p.close(int(r.fd)), 0);
	long other = p.open("/dev/ukbridge");
	// The lowest free descriptor is reused, so the new file now has the number the queue was
	// given. Freeing the queue must tell the two apart by the file, not by the number.
	ASSERT_EQ(other, r.fd);
	EXPECT_EQ(free_eq(s, r.handle), 0u);
	struct file *f = file_of(p, other);
	EXPECT_NE(f, nullptr);
	if (f)
		fput(f);
	EXPECT_EQ(area_len(p, r.uaddr), 0u);
}

TEST_F(Eq, MappingOutlivesTheQueueInAForkedChild)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	ukbridge_eq_reply r = alloc(s, 64);
	ASSERT_EQ(r.rc, 0);
	event(s, r.handle, PTL_EVENT_ACK);
	uktest::Proc &child = adopt(nk::task_fork(p.task()));
	EXPECT_EQ(free_eq(s, r.handle), 0u);
	EXPECT_EQ(area_len(p, r.uaddr), 0u);
	// The child still reads the ring, and faults in pages nobody mapped
	// yet (the consumer word's) from the ring's memory.
	EXPECT_EQ(area_len(child, r.uaddr), 3 * kPage);
	EXPECT_EQ(child.peek<u32>(r.uaddr + 128), u32(PTL_EVENT_ACK));
	EXPECT_EQ(child.peek<u32>(r.uaddr + 64 * 128), 1u);
	child.exit();
}

TEST_F(Eq, ReconnectAfterRestartKeepsTheRing)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	const int count = 16;
	// The saved copy has to include the consumer word, or the restored queue would lose its
	// reading position.
	const size_t bytes = count * 128 + 4;
	ukbridge_eq_reply r = alloc(s, count);
	ASSERT_EQ(r.rc, 0);
	for (int i = 0; i < 3; i++)
		event(s, r.handle);
	ptl_handle_args h{r.handle};
	ptl_eqckpt_reply ck{};
	ASSERT_EQ(s.c->call(PTL_API_EQCHECKPOINT, h, &ck), 0);
	// Three events used sequences 1 to 3, so the checkpoint gives 4 as the next one.
	ASSERT_EQ(ck.sequence, 4u);
	std::vector<unsigned char> ring(bytes);
	p.get(r.uaddr, ring.data(), bytes);
	// The old queue has to go first, since its handle is asked for again below.
	ASSERT_EQ(free_eq(s, r.handle), 0u);

	// The restart re-creates the mapping and its contents.
	long fd = p.open("/dev/ukbridge1");
	ASSERT_GE(fd, 0);
	long start = p.mmap_fd(int(fd), bytes);
	ASSERT_GT(start, 0);
	p.put(start, ring.data(), bytes);

	ukbridge_eqconnect_args a{};
	a.handle = r.handle;
	a.sequence = ck.sequence;
	a.refcount = int(ck.refcount);
	a.count = count;
	a.ring_bytes = count * 128;
	a.uaddr = 0x1000; // not a ring mapping
	ukbridge_eq_reply c{};
	ASSERT_EQ(s.c->call(41, a, &c), 0);
	EXPECT_EQ(c.rc, PTL_NO_SPACE);
	// An address inside the mapping is accepted, and the reply gives the start of the area.
	a.uaddr = start + 100;
	ASSERT_EQ(s.c->call(41, a, &c), 0);
	ASSERT_EQ(c.rc, 0);
	EXPECT_EQ(c.uaddr, u64(start));
	EXPECT_GE(c.fd, 0);
	// The reconnected queue gets a descriptor of its own, apart from the one used to make the
	// mapping.
	EXPECT_NE(c.fd, fd);
	std::vector<unsigned char> now(count * 128);
	p.get(start, now.data(), now.size());
	EXPECT_EQ(0, std::memcmp(now.data(), ring.data(), now.size()));
	EXPECT_EQ(p.peek<u32>(start + count * 128), 1u);
	// The next event continues the sequence in the same ring.
	event(s, r.handle, PTL_EVENT_REPLY_END);
	// Sequence 4 goes to slot 4, directly after the three restored events, and is stored at byte
	// 120 of the event.
	EXPECT_EQ(p.peek<u32>(start + 4 * 128), u32(PTL_EVENT_REPLY_END));
	EXPECT_EQ(p.peek<u32>(start + 4 * 128 + 120), 4u);
	EXPECT_EQ(free_eq(s, r.handle), 0u);
	EXPECT_EQ(area_len(p, start), 0u);
}

} // namespace
