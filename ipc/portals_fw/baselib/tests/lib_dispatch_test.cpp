// API calls by number and the identity calls.
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_nal.h"

namespace
{

class Dispatch : public fake::Fixture
{
};

// Fills the reply with 0xa5 before each call, so a single byte written for an unhandled number
// shows up. Each number runs with debug bit 0x2 clear and set, because the only permitted effect
// is the debug line.
TEST_F(Dispatch, NumbersWithoutAHandlerLeaveTheReplyAlone)
{
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	for (u32 n : {0u, 24u, 25u, 26u, 41u, 42u, 0xffffffffu}) {
		for (u32 debug : {0x0u, 0x2u}) {
			nal->debug = debug;
			fake::lines.clear();
			unsigned char reply[16];
			std::memset(reply, 0xa5, sizeof(reply));
			u32 args[8] = {};
			lib_dispatch(nal, nullptr, n, args, reply);
			for (unsigned char byte : reply)
				EXPECT_EQ(byte, 0xa5) << n;
			if (debug) {
				ASSERT_EQ(fake::lines.size(), 1u) << n;
				// The number is printed as signed: 0xffffffff must appear as -1.
				EXPECT_EQ(fake::lines[0],
					  "7: Invalid API call " +
						  std::to_string(int(n)) +
						  "\n");
			} else {
				EXPECT_TRUE(fake::lines.empty());
			}
		}
	}
}

TEST_F(Dispatch, CallsReachTheirHandlers)
{
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	nal->debug = 0x2;

	ptl_getid_reply id{};
	lib_dispatch(nal, nullptr, PTL_API_GETID, nullptr, &id);
	EXPECT_EQ(id.rc, u32(PTL_OK));
	EXPECT_EQ(id.nid, 7u);
	// open() asked for PTL_PID_ANY, so the pid comes from start_hint, which the fixture sets to
	// 16.
	EXPECT_EQ(id.pid, 16);
	EXPECT_EQ(fake::lines.back(), "API call PtlGetId (1)\n");

	ptl_u32_reply uid{}, jid{};
	lib_dispatch(nal, nullptr, PTL_API_GETUID, nullptr, &uid);
	EXPECT_EQ(uid.value, 1234u);
	// Preset to a wrong value so that the 0 expected below must have been written by the handler.
	jid.value = 99;
	lib_dispatch(nal, nullptr, PTL_API_GETJID, nullptr, &jid);
	EXPECT_EQ(jid.rc, u32(PTL_OK));
	EXPECT_EQ(jid.value, 0u);

	ptl_acentry_args ac{};
	ptl_rc_reply rc{};
	lib_dispatch(nal, nullptr, PTL_API_ACENTRY, &ac, &rc);
	EXPECT_EQ(rc.rc, u32(PTL_NOT_IMPLEMENTED));
	// Null arguments must be caught before the handler reads them, and PTL_SEGV must replace the
	// code left in rc by the call above.
	lib_dispatch(nal, nullptr, PTL_API_ACENTRY, nullptr, &rc);
	EXPECT_EQ(rc.rc, u32(PTL_SEGV));

	atomic_set(&nal->stats[LIB_STAT_SEND_COUNT], 5);
	ptl_nistatus_args sa{0, 4};
	ptl_nistatus_reply sr{};
	lib_dispatch(nal, nullptr, PTL_API_NISTATUS, &sa, &sr);
	EXPECT_EQ(sr.rc, u32(PTL_OK));
	EXPECT_EQ(sr.value, 5);

	// The interconnect layer has no set-up of its own: both set-up calls
	// leave the reply as the caller prepared it.
	static int eq_allocs;
	// Static because a lambda that converts to a plain function pointer cannot capture a local;
	// reset here so that a repeated run starts from zero.
	eq_allocs = 0;
	nal->cb_eq_alloc = [](nal_cb *, void *, void *, void *) {
		return ++eq_allocs, 0;
	};
	u32 untouched = 0x5a5a5a5a;
	lib_dispatch(nal, nullptr, PTL_API_NALSETUP, nullptr, &untouched);
	lib_dispatch(nal, nullptr, PTL_API_NALEQALLOC, nullptr, &untouched);
	EXPECT_EQ(untouched, 0x5a5a5a5au);
	EXPECT_EQ(eq_allocs, 0);
	// Shows that the hook is really reachable, so the zero count above means that the set-up calls
	// did not use it.
	lib_dispatch(nal, nullptr, PTL_API_EQALLOC, nullptr, &untouched);
	EXPECT_EQ(eq_allocs, 1);

	EXPECT_STREQ(dispatch_name(40), "PtlEQCheckpoint");
	EXPECT_STREQ(dispatch_name(11), "do_PtlNalSetup");
	EXPECT_STREQ(dispatch_name(0), "");
}

// One captured debug call. The strings are copies, as the formatted text lives in a buffer local
// to hook().
struct HookLine {
	int subsys, mask, line;
	std::string file, fn, text;
};
std::vector<HookLine> hook_lines;

// Stands in for the kernel client's debug function. It formats the line as printf would, cutting
// it at 255 characters, and appends it to hook_lines.
void hook(int subsys, int mask, const char *file, const char *fn, int line,
	  unsigned long, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	hook_lines.push_back({subsys, mask, line, file, fn, buf});
}

TEST_F(Dispatch, DebugLinesGoToAKernelClientsHookWhenSet)
{
	nal_cb *nal = open();
	ASSERT_NE(nal, nullptr);
	nal->debug = 0x2;
	hook_lines.clear();
	lus_portals_debug = hook;
	// Null arguments and reply are enough here: 24 has no handler, so neither is touched.
	lib_dispatch(nal, nullptr, 24, nullptr, nullptr);
	// Cleared before the first assertion, as a failing ASSERT returns at once and would leave the
	// hook set for later tests.
	lus_portals_debug = nullptr;
	EXPECT_TRUE(fake::lines.empty());
	ASSERT_EQ(hook_lines.size(), 1u);
	EXPECT_EQ(hook_lines[0].subsys, 0x400);
	EXPECT_EQ(hook_lines[0].mask, 0x4000);
	EXPECT_EQ(hook_lines[0].fn, "lib_dispatch");
	EXPECT_NE(hook_lines[0].file.find("lib_dispatch.c"), std::string::npos);
	EXPECT_EQ(hook_lines[0].text, "7: Invalid API call 24\n");
}

// A name missing from or doubled in the table shifts those after it, which the checks at later
// codes catch; the loop checks only the prefix.
TEST(ErrorNames, OneNamePerCodeInOrder)
{
	EXPECT_STREQ(ptl_err_str[PTL_OK], "PTL_OK");
	EXPECT_STREQ(ptl_err_str[PTL_VAL_FAILED], "PTL_VAL_FAILED");
	EXPECT_STREQ(ptl_err_str[PTL_NOT_REGISTERED], "PTL_NOT_REGISTERED");
	for (const char *name : ptl_err_str)
		EXPECT_EQ(std::strncmp(name, "PTL_", 4), 0);
}

} // namespace
