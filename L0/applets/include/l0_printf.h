/* Applet print library: text goes to the controller through the print buffer.
 */
#ifndef APPLETS_L0_PRINTF_H
#define APPLETS_L0_PRINTF_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats at most size - 1 characters and always terminates; returns the
 * number of characters stored. */
int _vsprintf(char *buf, unsigned size, const char *fmt, va_list ap);
int l0_sprintf(char *buf, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
int l0_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
