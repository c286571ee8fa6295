/*
 * Applet print library.  Every argument is one 32-bit word: the formatter
 * knows d, u, x, X, p, c and s with "-", "0" and a width, and nothing more.
 */
#include "l0_printf.h"
#include "hw.h"
#include "l0_mailbox.h"

/* Formats text into a caller's buffer, or sends it to the controller and waits for it to be taken.
   _vsprintf walks the format and hands each conversion to number or field, which lay out sign,
   fill and digits and store them through put. The struct carries the buffer, its size and the
   count stored so far through these calls. l0_printf formats locally, copies the result to the
   shared buffer and then raises the request. */
struct out {
	char *buf;
	unsigned size;
	unsigned len;
};

/* Text beyond the caller's room is dropped; the terminator always fits. */
static void put(struct out *o, char c)
{
	if (o->len + 1 < o->size)
		o->buf[o->len++] = c;
}

static void pad(struct out *o, char c, int n)
{
	while (n-- > 0)
		put(o, c);
}

static void field(struct out *o, const char *sign, const char *text, int len,
		  int width, int zero, int left)
{
	int signlen = sign ? 1 : 0;
	/* For "%05d" and -42, len is 2 and signlen 1, so fill is 2 and the output is -0042. A negative
	   fill pads nothing and the text is not cut. */
	int fill = width - len - signlen;

	/* Zeros fill before any text; behind a left-justified number they would
	 * change its value, so a left-justified field fills with spaces. */
	if (!left && !zero)
		pad(o, ' ', fill);
	if (sign)
		put(o, *sign);
	if (!left && zero)
		pad(o, '0', fill);
	while (len-- > 0)
		put(o, *text++);
	if (left)
		pad(o, ' ', fill);
}

static void number(struct out *o, u32 value, u32 base, int upper, int negative,
		   int width, int zero, int left)
{
	const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
	char tmp[12];
	int i = sizeof(tmp);

	/* Digits come out lowest first, so tmp fills from its end; testing after the division gives
	   zero its one digit. */
	do {
		tmp[--i] = digits[value % base];
		value /= base;
	} while (value);
	field(o, negative ? "-" : 0, tmp + i, (int)sizeof(tmp) - i, width, zero,
	      left);
}

int _vsprintf(char *buf, unsigned size, const char *fmt, va_list ap)
{
	struct out o = {buf, size, 0};

	if (size == 0)
		return 0;
	while (*fmt) {
		int left = 0, zero = 0, width = 0;
		const char *s;
		int len;
		u32 v;
		char c;

		if (*fmt != '%') {
			put(&o, *fmt++);
			continue;
		}
		fmt++;
		if (*fmt == '%') {
			put(&o, *fmt++);
			continue;
		}
		if (*fmt == '-') {
			left = 1;
			fmt++;
		}
		while (*fmt == '0') {
			zero = 1;
			fmt++;
		}
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		c = *fmt;
		if (c == '\0')
			break;
		fmt++;
		switch (c) {
		case 'd':
			v = va_arg(ap, u32);
			/* Unsigned negation also gives the right magnitude for 0x80000000, which has no
			   positive int32_t. */
			if ((int32_t)v < 0)
				number(&o, 0u - v, 10, 0, 1, width, zero, left);
			else
				number(&o, v, 10, 0, 0, width, zero, left);
			break;
		case 'u':
			number(&o, va_arg(ap, u32), 10, 0, 0, width, zero,
			       left);
			break;
		case 'x':
			number(&o, va_arg(ap, u32), 16, 0, 0, width, zero,
			       left);
			break;
		case 'X':
			number(&o, va_arg(ap, u32), 16, 1, 0, width, zero,
			       left);
			break;
		case 'p':
			number(&o, va_arg(ap, u32), 16, 1, 0, 8, 1, 0);
			break;
		case 'c':
			c = (char)va_arg(ap, u32);
			field(&o, 0, &c, 1, width, zero, left);
			break;
		case 's':
			s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			for (len = 0; s[len]; len++)
				;
			field(&o, 0, s, len, width, zero, left);
			break;
		/* An unknown letter prints nothing and takes no argument. */
		default:
			break;
		}
	}
	o.buf[o.len] = '\0';
	return (int)o.len;
}

int l0_sprintf(char *buf, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	/* With this size put does not cut the text, so the caller's buffer must hold all of it. */
	n = _vsprintf(buf, ~0u, fmt, ap);
	va_end(ap);
	return n;
}

int l0_printf(const char *fmt, ...)
{
	char text[PRINTBUF_SIZE];
	va_list ap;
	int i, n;

	va_start(ap, fmt);
	n = _vsprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	if (n == 0)
		return 0;
	/* The bound i <= n copies the terminator too, and the text must be complete before the request
	   is written. */
	for (i = 0; i <= n; i++)
		hw_write8(PRINTBUF_ADDR + (u32)i, (u8)text[i]);
	hw_write32(SYNCAPI_CMDSTS, (SYNCAPI_REQUEST | SYNCAPI_REQ_PRINT));
	/* Waiting here keeps the next message from overwriting this one; the loop has no limit of its
	   own. */
	while (hw_read32(SYNCAPI_CMDSTS) ==
	       (SYNCAPI_REQUEST | SYNCAPI_REQ_PRINT))
		;
	return n;
}
