/*
 * Modules of the node kernel stand-in.
 *
 * Several modules are linked into one node host; each registers itself with
 * the loader under its name (KBUILD_MODNAME) when the host starts: its
 * init_module / cleanup_module, parameters, exported symbols, weak imports
 * and modinfo. The loader (nk/modules.h) then loads a module by name with
 * name=value parameters, runs its init, publishes its exports, and unloads
 * modules in reverse.
 *
 * Imports. A module that calls another module's function directly must name
 * that module as a dependency (MODULE_INFO(depends, "a,b"), which nk_module()
 * writes from its DEPENDS), and loads only after it. A weak import, which
 * Linux resolves from the modules loaded before, cannot use the linker's weak
 * symbols here (every module is linked in, loaded or not); instead either
 *   symbol_get(sym) ... symbol_put(sym)       at run time, or
 *   module_weak_import(sym);                  at file scope, after sym's
 *                                             declaration: the pointer
 *                                             weak_<sym> is set when this
 *                                             module loads if a module loaded
 *                                             earlier exports sym, else NULL.
 * Both hold the exporting module in place until put, or until this module
 * unloads.
 *
 * Use counts: try_module_get / module_put (open files hold their owner);
 * a module in use does not unload.
 */
#ifndef NK_LINUX_MODULE_H
#define NK_LINUX_MODULE_H

#include_next <linux/module.h>

#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/kmod.h>
#include <linux/list.h>
#include <linux/moduleparam.h>
#include <linux/stringify.h>
#include <asm/atomic.h>

#define MODULE_NAME_LEN 60

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
	MODULE_STATE_UNLOADED, /* stand-in: linked into the host, not loaded */
};

struct module {
	enum module_state state; /* read with module_is_live() */
	struct list_head list;
	char name[MODULE_NAME_LEN];
	void *nk; /* the loader's record */
};

int nk_module_part(struct module *mod, int (*init)(void), void (*exit)(void));
int nk_module_info(struct module *mod, const char *tag, const char *value);
int nk_export_symbol(struct module *mod, const char *name, const void *addr);
int nk_weak_import(struct module *mod, const char *name, void *slot,
		   size_t size);

#ifdef KBUILD_MODNAME
inline struct module __NK_MODSYM(__this_module) = {
	MODULE_STATE_UNLOADED, {NULL, NULL}, __stringify(KBUILD_MODNAME), NULL};
#define THIS_MODULE (&__NK_MODSYM(__this_module))
static const int __nk_module_part __attribute__((unused)) =
	nk_module_part(THIS_MODULE, init_module, cleanup_module);
#else
#define THIS_MODULE ((struct module *)0)
#endif

#define MODULE_INFO(tag, info)                                                \
	static const int __NK_UNIQUE(__nk_modinfo_) __attribute__((unused)) = \
		nk_module_info(THIS_MODULE, #tag, info)
#define MODULE_LICENSE(_license) MODULE_INFO(license, _license)
#define MODULE_AUTHOR(_author) MODULE_INFO(author, _author)
#define MODULE_DESCRIPTION(_description) MODULE_INFO(description, _description)
#define MODULE_VERSION(_version) MODULE_INFO(version, _version)
#define MODULE_ALIAS(_alias) MODULE_INFO(alias, _alias)
#define MODULE_PARM_DESC(_parm, desc) MODULE_INFO(parm, #_parm ":" desc)
#define MODULE_SUPPORTED_DEVICE(name)
#define MODULE_DEVICE_TABLE(type, name)
#define MODULE_FIRMWARE(fw)

#if defined(KBUILD_MODNAME) && defined(NK_MODULE_DEPENDS)
MODULE_INFO(depends, NK_MODULE_DEPENDS);
#endif

#define EXPORT_SYMBOL(sym)                                                     \
	static const int __NK_CAT(__nk_export_, sym) __attribute__((unused)) = \
		nk_export_symbol(THIS_MODULE, #sym, (const void *)&(sym))
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_NOVERS(sym) EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL_FUTURE(sym) EXPORT_SYMBOL(sym)

#define module_weak_import(sym)                                              \
	static __typeof__(&(sym)) weak_##sym;                                \
	static const int __NK_CAT(__nk_weak_, sym) __attribute__((unused)) = \
		nk_weak_import(THIS_MODULE, #sym, (void *)&weak_##sym,       \
			       sizeof(weak_##sym))

/* Address of an exported symbol of a loaded module (or of the kernel), with a
 * use count taken on its module; NULL when no loaded module exports it. */
void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);
#define symbol_get(x) ((__typeof__(&(x)))(__symbol_get(#x)))
#define symbol_put(x) __symbol_put(#x)
#define symbol_request(x) symbol_get(x)

int try_module_get(struct module *mod);
void module_put(struct module *mod);
void __module_get(struct module *mod);
unsigned int module_refcount(struct module *mod);
int module_is_live(struct module *mod);
#define module_name(mod) ((mod) ? (mod)->name : "kernel")

#endif
