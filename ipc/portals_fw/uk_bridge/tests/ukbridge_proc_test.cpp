// The bridge with real processes as its clients: the client of the unit tests
// runs over the seam's device calls in processes of the node, against a node
// host that carries wyrmnet. Each case runs in a child of its own, which
// ends (and so closes everything it had) when the case ends.
#include "one_node.h"
#include "sysroot/sysroot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testsupport/child.h"
#include "testsupport/wait.h"
#include "ukclient.h"
#include "uktest.h"

namespace
{

using testsupport::in_child;

constexpr size_t kPage = 4096;

// The library's records as the user-level library declares them.
namespace abi
{
// Call numbers passed to Client::call, each used with the matching argument and reply records
// below.
enum : int {
	kGetId = 1,
	kMdBind = 13,
	kMdUnlink = 15,
	kEqAlloc = 16,
	kEqFree = 17
};
constexpr uint32_t kEventGetEnd = 5;
constexpr uint32_t kOpPut = 1, kOpGet = 2;
constexpr uint32_t kHandleNone = 0xffff;

struct MdDesc {
	uint64_t start, length;
	int32_t threshold, max_size;
	uint32_t options, eq_handle;
	uint64_t user_ptr;
} __attribute__((packed));
struct MdArgs {
	uint32_t ni, handle;
	MdDesc md;
	uint32_t new_md, unlink, test_eq, consumer;
} __attribute__((packed));
// The reply records here begin with rc. The handle means something only when rc is 0, so callers
// look at rc first.
struct MdReply {
	uint32_t rc, handle;
	MdDesc md;
} __attribute__((packed));
struct Handle {
	uint32_t handle;
} __attribute__((packed));
struct Rc {
	uint32_t rc;
} __attribute__((packed));
struct GetId {
	uint32_t rc, nid;
	uint16_t pid, pad;
} __attribute__((packed));
// With packing, MdDesc is 8 + 8 + 4 * 4 + 8 = 40 bytes, and MdArgs is 4 + 4 + 40 + 4 * 4 = 64 with
// new_md at 8 + 40 = 48. A field added or widened stops the build here instead of quietly shifting
// what follows it.
static_assert(sizeof(MdDesc) == 40 && sizeof(MdArgs) == 64 &&
	      offsetof(MdArgs, new_md) == 48);
static_assert(sizeof(MdReply) == 48 && sizeof(GetId) == 12 &&
	      offsetof(GetId, pid) == 8);
// An event record: its kind at 0, its sequence number at 120.
constexpr size_t kEventSize = 128, kEventSequence = 120;
} // namespace abi

// The client's way to the device in a real process: the seam's calls, and
// records built in the process's own memory.
class SeamTransport : public ukclient::Transport
{
      public:
	// The seam's calls fail with -1 and errno; this and the two calls below fold that into one
	// negative return value, so a failed open gives for example -ENOENT.
	long open(const char *path) override
	{
		int fd = sr_open(path, O_RDWR);
		return fd < 0 ? -errno : fd;
	}
	long ioctl(int fd, unsigned cmd, unsigned long arg) override
	{
		int r = sr_ioctl(fd, cmd, reinterpret_cast<void *>(arg));
		return r < 0 ? -errno : r;
	}
	long close(int fd) override
	{
		return sr_close(fd) < 0 ? -errno : 0;
	}
	// The block belongs to the transport and lives as long as it does. Growing blocks_ moves the
	// owning pointers but not the blocks, so addresses handed out earlier stay valid.
	unsigned long alloc(size_t len) override
	{
		blocks_.push_back(std::make_unique<char[]>(len));
		return reinterpret_cast<unsigned long>(blocks_.back().get());
	}
	// The address is one of this process's own, so a plain copy does. There is no failure to
	// report: a bad address would fault in memcpy rather than return false.
	bool put(unsigned long addr, const void *buf, size_t len) override
	{
		memcpy(reinterpret_cast<void *>(addr), buf, len);
		return true;
	}
	bool get(unsigned long addr, void *buf, size_t len) override
	{
		memcpy(buf, reinterpret_cast<const void *>(addr), len);
		return true;
	}

      private:
	std::vector<std::unique_ptr<char[]>> blocks_;
};

// One registered interface of this process, and the test device.
struct Session {
	// t must stay declared before c: members are built in this order and c is built from t.
	SeamTransport t;
	ukclient::Client c{t};
	int dev = -1;
	uint16_t pid = 0;
	std::string why; // what went wrong setting it up

	// limit: every limit the interface asks for (0: the most the bridge
	// gives).
	explicit Session(unsigned limit = 0)
	{
		// The steps run as one else-if chain, so the first failure sets why and the rest are
		// skipped. A constructor cannot return the error, and callers therefore check why before
		// using anything else here.
		ptl_ni_init_args a{};
		a.pid = 0xffff;
		// With limit 0 every word becomes ~0u, the largest request there is; with 16, as the exit
		// test asks, all eight words are 16.
		for (size_t i = 0; i < 8; i++)
			a.limits.words[i] = limit ? limit : ~0u;
		a.nal = 3;
		a.version = UKBRIDGE_VERSION;
		ukbridge_init_reply r{};
		abi::GetId id{};
		if (c.open() < 0)
			why = std::string("open: ") + strerror(errno);
		else if (c.register_ni(a, &r) != 0 || r.rc != 0)
			why = "register: rc " + std::to_string(r.rc);
		else if (c.call(abi::kGetId, uint32_t{0}, &id) != 0 ||
			 id.rc != 0)
			why = "getid";
		else if ((dev = sr_open("/dev/uktest", O_RDWR)) < 0)
			why = std::string("open uktest: ") + strerror(errno);
		// The registration asks with 0xffff, so the pid to use is the one the get-id call reports.
		// If setup stopped earlier, id is still zeroed and pid stays 0.
		pid = id.pid;
	}

	// Has the test device post an event to queue eq of this process, found by its pid; 0 means it
	// was posted.
	long event(uint32_t eq, uint32_t type = abi::kEventGetEnd)
	{
		uktest_req q{pid, eq, type, 0, 0};
		return sr_ioctl(dev, UKTEST_EVENT, &q);
	}
	// Moves len bytes between buf and the memory under descriptor md, from the kernel's side.
	// UKTEST_MD_READ fills buf from the descriptor and UKTEST_MD_WRITE goes the other way; the
	// callers take a result equal to len as success.
	long md_io(unsigned long cmd, uint32_t md, void *buf, size_t len)
	{
		uktest_req q{pid, md, 0, reinterpret_cast<uint64_t>(buf), len};
		return sr_ioctl(dev, cmd, &q);
	}
	// Returns the reply's rc, or ~0u when the call itself failed. In that last case *handle is
	// left as it was, so it must not be used.
	uint32_t bind(const void *start, size_t len, uint32_t *handle)
	{
		abi::MdArgs a{};
		a.md = {reinterpret_cast<uint64_t>(start),
			len,
			-1,
			0,
			abi::kOpPut | abi::kOpGet,
			abi::kHandleNone,
			0};
		abi::MdReply r{};
		if (c.call(abi::kMdBind, a, &r) != 0)
			return ~0u;
		*handle = r.handle;
		return r.rc;
	}
	uint32_t unlink(uint32_t md)
	{
		abi::MdArgs a{};
		a.handle = md;
		abi::MdReply r{};
		return c.call(abi::kMdUnlink, a, &r) == 0 ? r.rc : ~0u;
	}
	uint32_t free_eq(uint32_t eq)
	{
		abi::Rc r{};
		return c.call(abi::kEqFree, abi::Handle{eq}, &r) == 0 ? r.rc
								      : ~0u;
	}
};

// Bytes of the node memory file this process maps from addr on, unbroken.
size_t node_mapped_from(unsigned long addr)
{
	// Device and inode identify the memory file, so the check does not depend on how its path is
	// spelled in the maps. Without the root variable or the file the answer is 0, the same as for
	// nothing mapped.
	struct stat mem;
	const char *root = getenv(SR_ROOT_ENV);
	if (!root || stat((std::string(root) + SR_MEM_FILE).c_str(), &mem) < 0)
		return 0;
	std::ifstream in("/proc/self/maps");
	std::string line;
	// The kernel lists mappings by rising address, so one pass is enough: at moves to the end of
	// each piece that starts exactly where the last one ended. A 32-page piece at addr followed by
	// a 1-page piece gives 33 pages. An addr in the middle of a mapping gives 0.
	unsigned long at = addr;
	while (std::getline(in, line)) {
		unsigned long lo, hi, ino;
		unsigned long long off;
		unsigned maj, min;
		char perms[5];
		// The path at the end of the line is not read, since anonymous mappings have none; the
		// other seven fields must all parse. perms takes four characters and the terminator, and
		// its last character is 's' for a shared mapping.
		if (sscanf(line.c_str(), "%lx-%lx %4s %llx %x:%x %lu", &lo, &hi,
			   perms, &off, &maj, &min, &ino) != 7)
			continue;
		if (lo == at && perms[3] == 's' && ino == mem.st_ino &&
		    maj == major(mem.st_dev) && min == minor(mem.st_dev))
			at = hi;
	}
	return at - addr;
}

// Byte i is pattern + i modulo 256, so a shifted copy shows as well as a missing one. holds() must
// use the same formula.
void fill(char *p, size_t len, unsigned char pattern)
{
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<char>(pattern + i);
}

bool holds(const char *p, size_t len, unsigned char pattern)
{
	for (size_t i = 0; i < len; i++)
		if (p[i] != static_cast<char>(pattern + i))
			return false;
	return true;
}

class BridgeProc : public ::testing::Test
{
      protected:
	// One node serves all the cases of the suite, so anything a case leaves behind in it would be
	// seen by the next.
	static void SetUpTestSuite()
	{
		// bringing the chip up is slow under the sanitizers
		node_ = new sim::OneNode(
			{UKPROC_HOST, {"wyrmnet", "uktest"}, false, 60000});
		ASSERT_TRUE(node_->start()) << node_->error();
	}
	static void TearDownTestSuite()
	{
		EXPECT_TRUE(node_->stop());
		delete node_;
	}

	// This descriptor belongs to the test process itself, which registers no interface; the
	// Session in a child opens its own.
	void SetUp() override
	{
		dev_ = sr_open("/dev/uktest", O_RDWR);
		ASSERT_GE(dev_, 0) << strerror(errno);
	}
	void TearDown() override
	{
		sr_close(dev_);
	}

	long free_pages()
	{
		return sr_ioctl(dev_, UKTEST_FREE_PAGES, nullptr);
	}

	int dev_ = -1;
	static sim::OneNode *node_;
};

sim::OneNode *BridgeProc::node_;

TEST_F(BridgeProc, EventQueueIsMappedIntoTheProcess)
{
	// The body runs in a child and reports back as a string: empty for success, otherwise what
	// went wrong.
	EXPECT_EQ(
		in_child([] {
			Session s;
			if (!s.why.empty())
				return s.why;
			ukbridge_eqalloc_args a{};
			a.count = 1024;
			a.ring_bytes = 1024 * 128;
			ukbridge_eq_reply r{};
			if (s.c.call(abi::kEqAlloc, a, &r) != 0 || r.rc != 0)
				return std::string("alloc: rc ") +
				       std::to_string(r.rc);
			// The ring is 1024 * 128 = 131072 bytes, or 32 pages, and one more page behind it
			// holds the consumer word. That makes 33.
			if (node_mapped_from(r.uaddr) != 33 * kPage)
				return "the ring maps " +
				       std::to_string(
					       node_mapped_from(r.uaddr)) +
				       " bytes";
			char *ring = reinterpret_cast<char *>(r.uaddr);
			// The word is shared with the node, so it is volatile: each access below has to reach
			// memory rather than be merged or cached by the compiler.
			auto *consumer = reinterpret_cast<volatile uint32_t *>(
				ring + 131072);
			// Reading starts at slot 1, not slot 0. The first event is therefore looked for one
			// record into the ring, with sequence number 1.
			if (*consumer != 1)
				return "consumer word " +
				       std::to_string(*consumer);
			const short all =
				POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
			if (sr_node_poll(static_cast<int>(r.fd), all, 0) != 0)
				return std::string("a fresh queue polls ready");

			// What the kernel writes into the ring, the process
			// reads.
			if (s.event(r.handle) != 0)
				return std::string("event");
			uint32_t type, seq;
			memcpy(&type, ring + abi::kEventSize, sizeof type);
			memcpy(&seq,
			       ring + abi::kEventSize + abi::kEventSequence,
			       sizeof seq);
			if (type != abi::kEventGetEnd || seq != 1)
				return "slot 1 holds type " +
				       std::to_string(type) + " sequence " +
				       std::to_string(seq);
			if (sr_node_poll(static_cast<int>(r.fd), all, 0) !=
			    (POLLOUT | POLLRDNORM))
				return std::string(
					"an event does not poll ready");
			*consumer = 2;
			// Moving the consumer word to 2 passed slot 1, the one filled slot, so the queue
			// counts as empty again without any call to the bridge.
			if (sr_node_poll(static_cast<int>(r.fd), all, 0) != 0)
				return std::string("a read queue polls ready");

			// A poller asleep in the node wakes with the next
			// event.
			int woke = -1;
			std::thread poller([&] {
				woke = sr_node_poll(static_cast<int>(r.fd), all,
						    20000);
			});
			// Gives the poller time to fall asleep before the event. Should it be slower than
			// this, it finds the event already there and the test still passes, just without
			// having slept.
			std::this_thread::sleep_for(
				std::chrono::milliseconds(200));
			s.event(r.handle);
			// The join has to come before woke is read, since the other thread writes it.
			poller.join();
			if (woke != (POLLOUT | POLLRDNORM))
				return "the poller woke with " +
				       std::to_string(woke);

			// Freeing the queue unmaps it here too.
			if (s.free_eq(r.handle) != 0)
				return std::string("free");
			if (node_mapped_from(r.uaddr) != 0)
				return std::string("the ring is still mapped "
						   "after the free");
			// The free closes the descriptor as well as the mapping. errno is looked at only when
			// the poll failed, because a poll that succeeds leaves an old value there.
			if (sr_node_poll(static_cast<int>(r.fd), all, 0) >= 0 ||
			    errno != EBADF)
				return std::string("the queue's descriptor "
						   "outlived the free");
			return std::string();
		}),
		"");
}

TEST_F(BridgeProc, ExitTakesTheMappedRingWithIt)
{
	long mapped = -1;
	// The pipe carries the free page count out of the child, whose return string is already taken
	// up by the verdict.
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	EXPECT_EQ(
		in_child([&] {
			Session s(
				16); // small pools: the ring's frames stand out
			if (!s.why.empty())
				return s.why;
			ukbridge_eqalloc_args a{};
			a.count = 16384; // a ring of 512 pages
			a.ring_bytes = 16384 * 128;
			ukbridge_eq_reply r{};
			if (s.c.call(abi::kEqAlloc, a, &r) != 0 || r.rc != 0)
				return std::string("alloc");
			// 16384 * 128 bytes is 512 pages, and the consumer page makes 513.
			if (node_mapped_from(r.uaddr) != 513 * kPage)
				return std::string("the ring is not mapped");
			// Counted while the ring is still mapped, so the count after the exit must be at least
			// 512 higher.
			long now = sr_ioctl(s.dev, UKTEST_FREE_PAGES, nullptr);
			if (write(fds[1], &now, sizeof now) != sizeof now)
				return std::string("pipe");
			// The process ends with the queue mapped and its
			// interface open.
			return std::string();
		}),
		"");
	// The parent's write end has to be closed before the read. Otherwise a child that failed
	// before writing would leave the read waiting for ever instead of returning 0.
	close(fds[1]);
	ssize_t got = read(fds[0], &mapped, sizeof mapped);
	close(fds[0]);
	ASSERT_EQ(got, static_cast<ssize_t>(sizeof mapped));
	// Its end unmaps the ring in the node and closes the interface: the
	// ring's frames come back.
	EXPECT_TRUE(testsupport::wait_until(
		[&] { return free_pages() >= mapped + 512; }, 10000))
		<< free_pages() << " free, " << mapped
		<< " while the process mapped the ring";
}

TEST_F(BridgeProc, PinnedBufferIsTheProcessBytes)
{
	EXPECT_EQ(in_child([] {
			  Session s;
			  if (!s.why.empty())
				  return s.why;
			  // The buffer starts on a page boundary and is whole pages long, so the bind to node
			  // memory covers nothing else from the heap.
			  auto *buf = static_cast<char *>(
				  aligned_alloc(kPage, 3 * kPage));
			  fill(buf, 3 * kPage, 0x10);
			  if (sr_node_memory_bind(buf, 3 * kPage) != 0)
				  return std::string("bind: ") +
					 strerror(errno);
			  // A PUT's source: 100 bytes in, across all three
			  // pages.
			  char *src = buf + 100;
			  // The range runs from byte 100 to byte 8342: 3996 bytes in the first page, 4096 in
			  // the second and 150 in the third. Both ends are thus partial pages.
			  size_t len = 2 * kPage + 50;
			  uint32_t md;
			  if (s.bind(src, len, &md) != 0)
				  return std::string("md bind");
			  std::vector<char> seen(len);
			  std::string why;
			  if (s.md_io(UKTEST_MD_READ, md, seen.data(), len) !=
				      static_cast<long>(len) ||
			      memcmp(seen.data(), src, len) != 0)
				  why = "the kernel does not read the "
					"process's bytes";
			  // Written after the descriptor was made and with no call in between, so this passes
			  // only if process and kernel share the frames. The start values 0x10, 0x20 and 0x30
			  // differ so that leftover bytes of one step cannot satisfy the next.
			  fill(src, len, 0x20);
			  if (why.empty() &&
			      (s.md_io(UKTEST_MD_READ, md, seen.data(), len) !=
				       static_cast<long>(len) ||
			       !holds(seen.data(), len, 0x20)))
				  why = "the kernel does not read what the "
					"process wrote";
			  fill(seen.data(), len, 0x30);
			  if (why.empty() &&
			      (s.md_io(UKTEST_MD_WRITE, md, seen.data(), len) !=
				       static_cast<long>(len) ||
			       !holds(src, len, 0x30)))
				  why = "the process does not see what the "
					"kernel wrote";
			  if (why.empty() && s.unlink(md) != 0)
				  why = "unlink";
			  return why;
		  }),
		  "");
}

TEST_F(BridgeProc, ForkKeepsTheParentsPinnedFrames)
{
	EXPECT_EQ(
		in_child([] {
			Session s;
			if (!s.why.empty())
				return s.why;
			auto *buf = static_cast<char *>(
				aligned_alloc(kPage, 4 * kPage));
			fill(buf, 4 * kPage, 0x40);
			if (sr_node_memory_bind(buf, 4 * kPage) != 0)
				return std::string("bind: ") + strerror(errno);
			char *src = buf + 100;
			// The range ends at 100 + 12338 = 12438, inside the fourth page. The first and last
			// pages are partly covered and the middle two wholly.
			size_t len = 3 * kPage + 50;
			uint32_t md;
			if (s.bind(src, len, &md) != 0)
				return std::string("md bind");
			// The child writes its first and last pages: its own
			// copies.
			std::string why = in_child([&] {
				// Both bytes lie in pages the descriptor uses but outside its range, before byte
				// 100 and past byte 12437.
				buf[0] = 'c';
				buf[4 * kPage - 1] = 'c';
				if (node_mapped_from(
					    reinterpret_cast<unsigned long>(
						    buf)) != 0)
					return std::string("the child maps the "
							   "parent's frames");
				return std::string();
			});
			if (!why.empty())
				return "child: " + why;
			std::vector<char> seen(len);
			// fill() began at buf, so the byte at src is 0x40 + 100, and the pattern counts on
			// from there.
			if (s.md_io(UKTEST_MD_READ, md, seen.data(), len) !=
				    static_cast<long>(len) ||
			    !holds(seen.data(), len, 0x40 + 100))
				return std::string("the child's writes reached "
						   "the pinned frames");
			// These are the two bytes the child overwrote, read through the parent's own mapping.
			// The last one should be 0x40 + 16383 modulo 256, which is 0x3f.
			if (buf[0] != 0x40 ||
			    buf[4 * kPage - 1] !=
				    static_cast<char>(0x40 + 4 * kPage - 1))
				return std::string("the child's writes reached "
						   "the parent");
			// The parent still writes into the frames the
			// descriptor holds.
			fill(src, len, 0x50);
			if (s.md_io(UKTEST_MD_READ, md, seen.data(), len) !=
				    static_cast<long>(len) ||
			    !holds(seen.data(), len, 0x50))
				return std::string("the parent's writes miss "
						   "the pinned frames");
			return s.unlink(md) == 0 ? std::string()
						 : std::string("unlink");
		}),
		"");
}

TEST_F(BridgeProc, KillAppReachesARegisteredProcess)
{
	int ready[2];
	ASSERT_EQ(pipe(ready), 0);
	// A plain fork rather than in_child, because this child is meant to die by a signal and its
	// wait status is what the test examines.
	pid_t pid = fork();
	if (pid == 0) {
		close(ready[0]);
		// Death by SIGALRM also ends the wait below, but fails the check for SIGKILL.
		alarm(20); // bounded, should the kill never come
		Session s;
		char ok = s.why.empty() ? 'y' : 'n';
		if (write(ready[1], &ok, 1) != 1)
			_exit(2);
		for (;;)
			pause();
	}
	close(ready[1]);
	char ok = 0;
	// Waits until the child has registered, since a kill sent earlier would find no process to
	// reach. With the write end closed above, a child that dies first gives 0 here instead of a
	// hang.
	ASSERT_EQ(read(ready[0], &ok, 1), 1);
	close(ready[0]);
	EXPECT_EQ(ok, 'y');
	EXPECT_EQ(sr_ioctl(dev_, UKTEST_KILL_APP, nullptr), 0);
	int st = 0;
	ASSERT_EQ(waitpid(pid, &st, 0), pid);
	EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

} // namespace
