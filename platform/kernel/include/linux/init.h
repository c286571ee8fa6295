/*
 * module_init / module_exit and the initcalls.
 *
 * In a module (compiled with KBUILD_MODNAME=<name>, as nk_module() in
 * platform/kernel/CMakeLists.txt does), init_module and cleanup_module are
 * renamed <name>__init_module and <name>__cleanup_module, so several modules
 * link into one node host; module_init(fn) and module_exit(fn) define them to
 * call fn, and a module may define them itself, as 2.6 modules often do. The
 * loader (<linux/module.h>) finds them under the module's name.
 *
 * In the node kernel itself (no KBUILD_MODNAME), module_init(fn) and the
 * *_initcall macros register fn to run when the node boots, by level.
 */
#ifndef NK_LINUX_INIT_H
#define NK_LINUX_INIT_H

#include <linux/compiler.h>

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

#define __NK_CAT2(a, b) a##b
#define __NK_CAT(a, b) __NK_CAT2(a, b)
#define __NK_UNIQUE(prefix) __NK_CAT(prefix, __COUNTER__)

int nk_initcall(int level, initcall_t fn, const char *name);

#define __define_initcall(level, fn)                                           \
	static const int __NK_UNIQUE(__nk_initcall_) __attribute__((unused)) = \
		nk_initcall(level, fn, #fn)
#define core_initcall(fn) __define_initcall(1, fn)
#define postcore_initcall(fn) __define_initcall(2, fn)
#define arch_initcall(fn) __define_initcall(3, fn)
#define subsys_initcall(fn) __define_initcall(4, fn)
#define fs_initcall(fn) __define_initcall(5, fn)
#define device_initcall(fn) __define_initcall(6, fn)
#define late_initcall(fn) __define_initcall(7, fn)
#define __initcall(fn) device_initcall(fn)

#ifdef KBUILD_MODNAME
#ifndef MODULE
#define MODULE 1
#endif
#define __NK_MODSYM(sym) __NK_CAT(__NK_CAT(KBUILD_MODNAME, __), sym)
#define init_module __NK_MODSYM(init_module)
#define cleanup_module __NK_MODSYM(cleanup_module)
extern "C" int init_module(void) __attribute__((weak));
extern "C" void cleanup_module(void) __attribute__((weak));

#define module_init(initfn)              \
	extern "C" int init_module(void) \
	{                                \
		return initfn();         \
	}
#define module_exit(exitfn)                  \
	extern "C" void cleanup_module(void) \
	{                                    \
		exitfn();                    \
	}
#else
#define module_init(fn) __initcall(fn)
#define module_exit(fn)                               \
	static exitcall_t __NK_UNIQUE(__nk_exitcall_) \
		__attribute__((unused)) = fn
#endif

#endif
