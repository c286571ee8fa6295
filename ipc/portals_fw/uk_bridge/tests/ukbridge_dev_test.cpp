// Device major 62: registration with its handshake, forwarding by API number
// with the statistics it keeps, who may forward, and ptl_kill_app.
#include <cstring>
#include <string>

#include "uk_fixture.h"

#include <linux/signal.h>
#include <asm/timex.h>

#include "lib_data.h"
#include "nk/node.h"
#include "ptl_module.h"

namespace
{

using uktest::Bridge;

// Drives the device's register and forward commands from simulated processes and checks what a
// call leaves behind: the ioctl's return value, the reply record in the process's memory and the
// movement of the nalstat counters. Counters and kernel log carry on from one case to the next, so
// the checks note a value or a log position before the call and look at the difference. The later
// tests fork, exit and close processes to see who may use an interface and which tasks
// ptl_kill_app still finds. It runs inside an IrqScope, and the log is read after that scope ends.
bool contains(const std::string &text, const std::string &what)
{
	return text.find(what) != std::string::npos;
}

// The counters a case expects to move, each by one unless given.
struct Moved {
	int counter;
	long by = 1;
};

class Dev : public Bridge
{
};

// Each case gets a process and an open file of its own, since a successful register binds the file
// and would spoil the next case.
TEST_F(Dev, RegisterHandshake)
{
	const unsigned long unmapped =
		0x100000; // below every mapping of a task
	struct Case {
		const char *what;
		// The full record is 44 bytes. A length of 40 leaves out the version at its end and is
		// answered with a reply code, while 45 fails the ioctl with no reply.
		size_t args_len;
		// The top byte is the major, the next the minor and the low 16 bits the patch: 0x03020001
		// prints as 03.02.0001. Only a different major is refused here, so 0x03ff1234 passes.
		unsigned version;
		unsigned nal;
		int bad_args;  // argument address unmapped
		int bad_reply; // 1: reply unmapped, 2: reply outside user space
		// A positive value is the number of bytes that could not be copied: 44 for the whole
		// argument record, 40 for the whole reply.
		long want;
		int want_rc; // reply code, or -1 when no reply is written
		int counter; // the counter that moves
		const char *line;
	} cases[] = {
		{"good", 44, 0x03020001, 3, 0, 0, 0, PTL_OK, NALSTAT_OPEN_OK,
		 nullptr},
		{"any minor and patch", 44, 0x03ff1234, 3, 0, 0, 0, PTL_OK,
		 NALSTAT_OPEN_OK, nullptr},
		{"no versioning", 40, 0x03020001, 3, 0, 0, 0, PTL_NO_INIT,
		 NALSTAT_OPEN_FAIL,
		 "Portals Init failed, no versioning in request\n"},
		{"old major", 44, 0x02000000, 3, 0, 0, 0, PTL_NO_INIT,
		 NALSTAT_OPEN_FAIL,
		 "Portals Init failed version check, received 02.00.0000 "
		 "expected 03.02.0001\n"},
		{"other layer", 44, 0x03020001, 2, 0, 0, 0, PTL_IFACE_INVALID,
		 NALSTAT_OPEN_FAIL, nullptr},
		{"layer 9", 44, 0x03020001, 9, 0, 0, 0, PTL_IFACE_INVALID,
		 NALSTAT_OPEN_FAIL, nullptr},
		{"over-long arguments", 45, 0x03020001, 3, 0, 0, -EINVAL, -1,
		 NALSTAT_OPEN_FAIL, nullptr},
		{"arguments unreadable", 44, 0x03020001, 3, 1, 0, 44, -1,
		 NALSTAT_OPEN_FAIL, nullptr},
		{"reply unwritable", 44, 0x03020001, 3, 0, 1, 40, -1,
		 NALSTAT_OPEN_FAIL, nullptr},
		{"reply outside", 44, 0x03020001, 3, 0, 2, -EPERM, -1,
		 NALSTAT_FWD_RET_ACCESS, nullptr},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		uktest::Proc &p = proc();
		ukclient::Client cl(p);
		ASSERT_GE(cl.open(), 0);
		ptl_ni_init_args a{};
		a.pid = 0xffff;
		ukclient::Limits l = ukclient::all_ones();
		std::memcpy(&a.limits, &l, sizeof(l));
		a.nal = c.nal;
		a.version = c.version;
		p.put(cl.args_addr(), &a, sizeof(a));
		// Clears the reply area, so a limit or clock value found there later was written by this
		// call.
		std::vector<unsigned char> zero(40);
		p.put(cl.ret_addr(), zero.data(), zero.size());
		// TASK_SIZE - 8 leaves room for 8 of the 40 reply bytes, so the range runs out of user
		// space and is refused with -EPERM. The unmapped address lies inside user space and fails
		// only when the reply is copied out.
		unsigned long ret = c.bad_reply == 1   ? unmapped
				    : c.bad_reply == 2 ? TASK_SIZE - 8
						       : cl.ret_addr();
		ukbridge_fwd_header h{c.bad_args ? unmapped : cl.args_addr(),
				      c.args_len,
				      ret,
				      40,
				      0,
				      0};
		s64 before = nalstat[c.counter];
		size_t mark = nk::printk_log().size();
		EXPECT_EQ(cl.raw(UKBRIDGE_REGISTER, h), c.want);
		EXPECT_EQ(nalstat[c.counter], before + 1);
		ukbridge_init_reply r{};
		p.get(cl.ret_addr(), &r, sizeof(r));
		if (c.want_rc >= 0) {
			EXPECT_EQ(r.rc, c.want_rc);
			EXPECT_EQ(r.cpu_khz, cpu_khz);
		}
		// A granted request comes back with the limits in force, not the ones asked for. A refused
		// one shows all ones in the first five words and zero in the last three. Cases with
		// want_rc -1 have no reply and skip both branches.
		if (c.want_rc == PTL_OK) {
			EXPECT_EQ(r.limits.words[0], 65534u);
			EXPECT_EQ(r.limits.words[4], 128u);
			EXPECT_EQ(r.limits.words[7], 8u);
		} else if (c.want_rc > 0) {
			for (int i = 0; i < 8; i++)
				EXPECT_EQ(r.limits.words[i],
					  i < 5 ? 0xffffffffu : 0u)
					<< i;
		}
		if (c.line) {
			EXPECT_TRUE(
				contains(nk::printk_log().substr(mark), c.line))
				<< nk::printk_log().substr(mark);
		}
		// Only a successful register binds the file; every other one
		// can be followed by a good one.
		ukbridge_init_reply again{};
		// The same open file is used again on purpose: -EBUSY shows that it was bound, 0 that the
		// refusal left it free.
		EXPECT_EQ(cl.register_ni(0xffff, &again),
			  c.want_rc == PTL_OK ? -EBUSY : 0);
		// Ends the process here, so its interface does not stay open through the remaining cases.
		p.exit();
	}
}

// All cases share one registered session, and each failing case spoils one part of a valid API 1
// request, so the counter that moves points at the check that refused it.
TEST_F(Dev, ForwardTable)
{
	auto s = session();
	ukclient::Client &cl = *s.c;
	uktest::Proc &p = *s.p;
	const unsigned long unmapped = 0x100000;
	struct Case {
		const char *what;
		int api;
		size_t args_len, ret_len;
		int bad_args, bad_reply; // as in RegisterHandshake
		long want;
		int counter;	  // the counter that moves by one
		// The total takes in the length of a request that is refused later, such as one with API
		// 42, but not a length that is itself refused: 257 adds nothing.
		s64 arg_total_by; // what counter 16 moves by
	} cases[] = {
		{"get id", 1, 4, 12, 0, 0, 0, NALSTAT_FWD_OK, 4},
		{"api 0", 0, 4, 12, 0, 0, -EINVAL, NALSTAT_FWD_RANGE, 4},
		{"api 42", 42, 4, 12, 0, 0, -EINVAL, NALSTAT_FWD_RANGE, 4},
		{"api -1", -1, 4, 12, 0, 0, -EINVAL, NALSTAT_FWD_RANGE, 4},
		{"arguments 257", 1, 257, 12, 0, 0, -EINVAL,
		 NALSTAT_FWD_ARGS_LONG, 0},
		{"reply 129", 1, 4, 129, 0, 0, -EINVAL, NALSTAT_FWD_RET_LONG,
		 4},
		{"arguments unreadable", 1, 4, 12, 1, 0, 4,
		 NALSTAT_FWD_ARGS_ACCESS, 4},
		{"reply outside", 1, 4, 12, 0, 2, -EPERM,
		 NALSTAT_FWD_RET_ACCESS, 4},
		{"reply unwritable", 1, 4, 12, 0, 1, 12, NALSTAT_FWD_RET_WRITE,
		 4},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ptl_ni_args a{0};
		p.put(cl.args_addr(), &a, sizeof(a));
		unsigned long ret = c.bad_reply == 1   ? unmapped
				    : c.bad_reply == 2 ? TASK_SIZE - 8
						       : cl.ret_addr();
		ukbridge_fwd_header h{c.bad_args ? unmapped : cl.args_addr(),
				      c.args_len,
				      ret,
				      c.ret_len,
				      c.api,
				      0};
		s64 moved = nalstat[c.counter],
		    total = nalstat[NALSTAT_ARGLEN_TOTAL];
		// The per-API counters are indexed from NALSTAT_DISPATCH by API number, so -1, 0 and 42
		// must not be used as an index.
		s64 calls = c.api >= 1 && c.api <= 41
				    ? nalstat[NALSTAT_DISPATCH + c.api]
				    : 0;
		EXPECT_EQ(cl.raw(UKBRIDGE_FORWARD, h), c.want);
		EXPECT_EQ(nalstat[c.counter], moved + 1);
		EXPECT_EQ(nalstat[NALSTAT_ARGLEN_TOTAL],
			  total + c.arg_total_by);
		if (c.want == 0) {
			ptl_getid_reply id{};
			p.get(cl.ret_addr(), &id, sizeof(id));
			EXPECT_EQ(id.rc, 0u);
			EXPECT_EQ(id.pid, s.pid);
			EXPECT_EQ(nalstat[NALSTAT_DISPATCH + 1], calls + 1);
		}
	}
	// Calls that no handler serves answer that they are not implemented.
	for (int api : {24, 26}) {
		// Starts at 0, so the code found afterwards must come from the reply. The ioctl itself
		// still returns 0.
		u32 rc = 0;
		ptl_ni_args a{0};
		EXPECT_EQ(cl.forward(api, &a, sizeof(a), &rc, sizeof(rc)), 0);
		EXPECT_EQ(rc, u32(PTL_NOT_IMPLEMENTED)) << api;
	}
}

TEST_F(Dev, CommandsAreCheckedByTypeNumberSizeAndMinor)
{
	auto s = session();
	uktest::Proc &p = *s.p;
	ukbridge_fwd_header h{};
	// Puts a readable header in place, so the refusals below are due to the command and not to its
	// argument.
	p.put(s.c->hdr_addr(), &h, sizeof(h));
	// In the Linux ioctl encoding the first value has type 0x76 where the others have 0x75, the
	// second has number 3, and the last two have sizes 0x20 and 0x30 instead of the header's 0x28,
	// or 40 bytes.
	for (unsigned cmd :
	     {0xC0287600u, 0xC0287503u, 0xC0207501u, 0xC0307500u})
		EXPECT_EQ(p.ioctl(s.c->fd(), cmd, s.c->hdr_addr()), -ENOTTY)
			<< std::hex << cmd;
	// The attach command belongs to minor 1 files only.
	EXPECT_EQ(p.ioctl(s.c->fd(), UKBRIDGE_EQ_ATTACH, 0), -EINVAL);
	long eq_fd = p.open("/dev/ukbridge1");
	ASSERT_GE(eq_fd, 0);
	EXPECT_EQ(p.ioctl(int(eq_fd), UKBRIDGE_FORWARD, s.c->hdr_addr()),
		  -ENOTTY);
	EXPECT_EQ(p.ioctl(int(eq_fd), UKBRIDGE_REGISTER, s.c->hdr_addr()),
		  -ENOTTY);
	// An unreadable header is counted and answered with the bytes missing.
	s64 before = nalstat[NALSTAT_FWD_HDR_ACCESS];
	EXPECT_EQ(p.ioctl(s.c->fd(), UKBRIDGE_FORWARD, 0x100000), 40);
	EXPECT_EQ(nalstat[NALSTAT_FWD_HDR_ACCESS], before + 1);
}

TEST_F(Dev, OnlyTheRegisteringProcessForwards)
{
	auto s = session();
	ptl_ni_args a{0};
	ptl_getid_reply id{};

	// The fork gives the child the same descriptor number for the same open file, so only the
	// identity of the caller differs between the two calls below.
	uktest::Proc &child = adopt(nk::task_fork(s.p->task()));
	ukclient::Client ccl(child);
	ccl.use_fd(s.c->fd());
	EXPECT_EQ(ccl.call(1, a, &id), -EPERM);
	EXPECT_EQ(s.c->call(1, a, &id), 0);

	// Forward 25 closes the interface; the file can register again.
	s64 closes = nalstat[NALSTAT_CLOSE];
	// A value other than 0, so that the 0 checked below must have been written by the close.
	u32 rc = 0xee;
	EXPECT_EQ(s.c->forward(25, nullptr, 0, &rc, sizeof(rc)), 0);
	EXPECT_EQ(rc, 0u);
	EXPECT_EQ(nalstat[NALSTAT_CLOSE], closes + 1);
	EXPECT_EQ(nal_from_pid(s.pid), nullptr);
	EXPECT_EQ(s.c->call(1, a, &id), -EPERM);
	ukbridge_init_reply r{};
	// Asks for the old pid by number, which works only if closing the interface gave it up.
	EXPECT_EQ(s.c->register_ni(s.pid, &r), 0);
	EXPECT_EQ(r.rc, PTL_OK);
	EXPECT_EQ(s.c->call(1, a, &id), 0);
	EXPECT_EQ(id.pid, s.pid);

	// The child's copy of the file closing does not close the interface;
	// the parent's last close does.
	child.exit();
	EXPECT_NE(nal_from_pid(s.pid), nullptr);
	EXPECT_EQ(s.c->close(), 0);
	EXPECT_EQ(nal_from_pid(s.pid), nullptr);
}

TEST_F(Dev, KillAppFromInterruptKillsRegisteredTasks)
{
	// No session exists yet, so the call finds an empty registry and only logs a warning.
	size_t mark = nk::printk_log().size();
	{
		nk::IrqScope irq(0);
		ptl_kill_app();
	}
	EXPECT_EQ(nk::printk_log().substr(mark),
		  "<4>Portals: ptl_kill_app: no tasks to kill.\n");

	auto a = session("appa");
	auto b = session("appb");
	mark = nk::printk_log().size();
	{
		nk::IrqScope irq(0);
		ptl_kill_app();
	}
	std::string log = nk::printk_log().substr(mark);
	for (auto *s : {&a, &b}) {
		task_struct *t = s->p->task();
		// The signal is only pending at this point; the tasks end when TearDown drops their Proc
		// objects.
		EXPECT_TRUE(signal_pending(t));
		char line[160];
		snprintf(line, sizeof(line),
			 "Portals: Nautrel RX FIFO full, sending SIGKILL to "
			 "process '%s' (task %p, pid %d) (send_sig returned: "
			 "0)\n",
			 t->comm, static_cast<void *>(t), t->tgid);
		EXPECT_TRUE(contains(log, line)) << log;
	}
	EXPECT_FALSE(contains(log, "no tasks to kill"));
	// Killed tasks leave the registry.
	mark = nk::printk_log().size();
	{
		nk::IrqScope irq(0);
		ptl_kill_app();
	}
	EXPECT_TRUE(
		contains(nk::printk_log().substr(mark), "no tasks to kill"));
}

TEST_F(Dev, KillAppKeepsTasksItCannotSignal)
{
	// The registering task exits while a child still holds the interface's
	// file: its entry stays, and killing it fails without touching freed
	// memory.
	auto s = session("gone");
	uktest::Proc &child = adopt(nk::task_fork(s.p->task()));
	task_struct *t = s.p->task();
	// The pointer and pid of the task are needed for the expected log line after it has exited, so
	// the test holds a reference of its own until put_task_struct below.
	get_task_struct(t);
	s.p->exit();
	ASSERT_NE(nal_from_pid(s.pid), nullptr);
	// The second round must log the same failure, which shows that a failed signal leaves the
	// entry in the registry.
	for (int round = 0; round < 2; round++) {
		size_t mark = nk::printk_log().size();
		{
			nk::IrqScope irq(0);
			ptl_kill_app();
		}
		char line[160];
		snprintf(line, sizeof(line),
			 "<4>Sending SIGKILL to process 'gone' (task %p, pid "
			 "%d) (send_sig returned: %d)\n",
			 static_cast<void *>(t), t->tgid, -ESRCH);
		std::string log = nk::printk_log().substr(mark);
		EXPECT_TRUE(contains(log, line)) << log;
		// Only tasks that were really signalled count, so the warning appears together with the
		// failed attempt.
		EXPECT_TRUE(contains(log, "no tasks to kill")) << log;
	}
	put_task_struct(t);
	// The child held the last open copy of the file, so its exit closes the interface.
	child.exit();
	EXPECT_EQ(nal_from_pid(s.pid), nullptr);
}

TEST_F(Dev, ClosingAnInterfaceUnregistersOnlyItsTasks)
{
	auto a = session("appa");
	auto b = session("appb");
	// Closing the file is enough to unregister the task: process appa is still alive when
	// ptl_kill_app runs.
	EXPECT_EQ(a.c->close(), 0);
	size_t mark = nk::printk_log().size();
	{
		nk::IrqScope irq(0);
		ptl_kill_app();
	}
	std::string log = nk::printk_log().substr(mark);
	EXPECT_TRUE(contains(log, "'appb'")) << log;
	EXPECT_FALSE(contains(log, "'appa'")) << log;
}

} // namespace
