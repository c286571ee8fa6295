/* The C library's string functions plus the kernel's own. */
#ifndef NK_LINUX_STRING_H
#define NK_LINUX_STRING_H

#include_next <linux/string.h>

#include <string.h>
#include <strings.h>

#include <linux/types.h>

size_t strlcpy(char *dest, const char *src, size_t size);
size_t strlcat(char *dest, const char *src, size_t count);
#define strnicmp strncasecmp

#endif
