/*
 * BUG and WARN_ON. A BUG ends the node: the text is kept and printed, and the
 * node dies as nk/node.h describes (a thrown nk::NodeDeath, or the process
 * exits), so a test can observe it.
 */
#ifndef NK_ASM_BUG_H
#define NK_ASM_BUG_H

#include <linux/compiler.h>

void nk_bug(const char *file, int line) __attribute__((noreturn));
void nk_warn_on(const char *file, int line, const char *func);

#define HAVE_ARCH_BUG
#define BUG() nk_bug(__FILE__, __LINE__)
#define BUG_ON(condition)                       \
	do {                                    \
		if (unlikely((condition) != 0)) \
			BUG();                  \
	} while (0)
#define WARN_ON(condition)                                            \
	({                                                            \
		int __ret_warn_on = !!(condition);                    \
		if (unlikely(__ret_warn_on))                          \
			nk_warn_on(__FILE__, __LINE__, __FUNCTION__); \
		unlikely(__ret_warn_on);                              \
	})
#define PAGE_BUG(page) BUG()

#endif
