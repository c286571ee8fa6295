/*
 * Checks the applets' own printf in two ways. The formatter is called directly on a local buffer,
 * and l0_printf is run as a small applet on a simulated machine, where the mailbox requests and
 * the print buffer can be inspected.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "l0_printf.h"
#include "machine.h"
#include "l0_mailbox.h"

namespace
{

int format_into(char *buf, unsigned size, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = _vsprintf(buf, size, fmt, ap);
	va_end(ap);
	return n;
}

// Drops the returned count, so expected texts must fit in 255 characters.
template <typename... Args> std::string format(const char *fmt, Args... args)
{
	char buf[256];
	format_into(buf, sizeof buf, fmt, args...);
	return buf;
}

TEST(AppletPrint, Conversions)
{
	// Some results differ from standard C: the 0 flag pads strings and characters with zeros, %p
	// gives eight bare digits, and an unknown conversion prints nothing and takes no argument, so
	// "%q%d" with 7 gives "7". A minus flag overrides 0.
	struct Case {
		std::string got, want;
	} cases[] = {
		{format("%5d", -42), "  -42"},
		{format("%05d", -42), "-0042"},
		{format("%-5d|", -42), "-42  |"},
		{format("%-05d|", 42), "42   |"},
		{format("%p", 0xABC), "00000ABC"},
		{format("%x", 0), "0"},
		{format("%x %X", 0xBEEFu, 0xBEEFu), "beef BEEF"},
		{format("%u", 0xFFFFFFFFu), "4294967295"},
		{format("%d", static_cast<int>(0x80000000u)), "-2147483648"},
		{format("%c%c", 'o', 'k'), "ok"},
		{format("[%s]", static_cast<const char *>(nullptr)),
		 "[(null)]"},
		{format("[%6s][%-4s]", "ab", "cd"), "[    ab][cd  ]"},
		{format("[%05s][%03c][%-05s]", "ab", 'z', "cd"),
		 "[000ab][00z][cd   ]"},
		{format("%q%d", 7), "7"},
		{format("100%%"), "100%"},
		{format("%08X-%02X", 0x1234u, 0xFu), "00001234-0F"},
		{format("tail %"), "tail "},
	};
	for (const Case &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST(AppletPrint, BoundedOutputAlwaysTerminated)
{
	char buf[8];
	// The count is what was stored, 7, and not the 10 characters that vsnprintf would report.
	EXPECT_EQ(format_into(buf, sizeof buf, "0123456789"), 7);
	EXPECT_STREQ(buf, "0123456");
}

int print_nothing(std::uint32_t *)
{
	return l0_printf("%s", "");
}
int print_two(std::uint32_t *)
{
	// "a 1\n" is 4 characters and "b\n" is 2, so the applet returns 6.
	return l0_printf("a %d\n", 1) + l0_printf("b\n");
}
int print_long(std::uint32_t *)
{
	std::string s(3000, 'x');
	return l0_printf("%s", s.c_str());
}

TEST(AppletPrint, EmptyTextLeavesTheMailboxAlone)
{
	appletsim::Machine m(1, 1, 0x00100F22);
	EXPECT_EQ(m.run(0, print_nothing, 0).ret, 0);
	EXPECT_TRUE(m.printed.empty());
}

TEST(AppletPrint, EachTextIsOneAnsweredRequest)
{
	appletsim::Machine m(1, 1, 0x00100F22);
	EXPECT_EQ(m.run(0, print_two, 0).ret, 6);
	EXPECT_EQ(m.printed, (std::vector<std::string>{"a 1\n", "b\n"}));
}

TEST(AppletPrint, LongTextStaysInsideThePrintBuffer)
{
	appletsim::Machine m(1, 1, 0x00100F22);
	// A guard byte just past the buffer, at 0xFFFFF000, shows whether the 3000-character text
	// spills over.
	m.write(PRINTBUF_ADDR + PRINTBUF_SIZE, 0x5A, 1);
	EXPECT_EQ(m.run(0, print_long, 0).ret, PRINTBUF_SIZE - 1);
	ASSERT_EQ(m.printed.size(), 1u);
	EXPECT_EQ(m.printed[0].size(), PRINTBUF_SIZE - 1);
	EXPECT_EQ(m.read(PRINTBUF_ADDR + PRINTBUF_SIZE, 1), 0x5Au);
}

} // namespace
