// The module loader: the registry of modules linked into the host (filled as
// the host starts), loading and unloading by name, parameters, the symbol
// table of exports, weak imports and use counts.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "internal.h"
#include "nk/inject.h"
#include "nk/modules.h"

#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>

using namespace nk::core;

namespace
{

// A parameter with up to two memory areas and the bytes they held at registration, which
// restore_defaults copies back.
struct ParamRec {
    kernel_param *kp;
    void *area;
    std::vector<char> snap;
    void *area2;
    std::vector<char> snap2;
};

// A pointer in the module that is filled with the symbol's address at load, or stays zero when
// nothing exports the symbol.
struct WeakRec {
    std::string name;
    void *slot;
    size_t size;
};

// Made by the first registration that names the module and kept for the life of the process.
// Loading and unloading change its state, counts and holds but not what was registered.
struct ModRec {
    struct module *mod;
    int (*init)(void) = nullptr;
    void (*exit)(void) = nullptr;
    std::vector<ParamRec> params;
    std::vector<std::pair<std::string, std::string>> info;
    std::vector<std::pair<std::string, const void *>> exports;
    std::vector<WeakRec> weak;
    // Counts explicit gets as well as the holds of other modules; do_unload refuses while it is
    // not 0.
    unsigned refcnt = 0;
    std::vector<ModRec *> holds; // modules this one keeps in place while loaded
    std::string args;            // the parameter text; charp parameters point into it
};

struct Sym {
    const void *addr;
    ModRec *owner; // NULL: the kernel's own
};

// When both locks are needed, load_mu is taken before mu.
struct Loader {
    std::mutex mu;                // the tables below; never held while a module's code runs
    std::recursive_mutex load_mu; // one load or unload at a time (init may load)
    std::map<std::string, ModRec *, std::less<>> by_name;
    std::map<std::string, Sym, std::less<>> symtab;
    std::vector<ModRec *> order; // loaded, oldest first
};

Loader &loader()
{
    // Built on first use, so it is ready for whichever registration comes first, and never
    // destroyed.
    static auto *l = new Loader;
    return *l;
}

// Links the module and its record both ways and enters the name. The caller must hold mu.
ModRec *rec_of(struct module *mod)
{
    if (!mod->nk) {
        auto *r = new ModRec;
        r->mod = mod;
        mod->nk = r;
        loader().by_name[mod->name] = r;
    }
    return static_cast<ModRec *>(mod->nk);
}

// Acquire here and release in set_state, so whoever sees a new state also sees what was written
// before it.
enum module_state state_of(const ModRec *r)
{
    return __atomic_load_n(&r->mod->state, __ATOMIC_ACQUIRE);
}

void set_state(ModRec *r, enum module_state s)
{
    __atomic_store_n(&r->mod->state, s, __ATOMIC_RELEASE);
}

// A module counts as live while its init is still running, so init can take references on its own
// module.
bool live(const ModRec *r)
{
    auto s = state_of(r);
    return s == MODULE_STATE_LIVE || s == MODULE_STATE_COMING;
}

std::vector<std::string> info_values(const ModRec *r, std::string_view tag)
{
    std::vector<std::string> v;
    for (auto &[t, val] : r->info)
        if (t == tag)
            v.push_back(val);
    return v;
}

void restore_defaults(ModRec *r)
{
    // Runs both before a load and when one is undone, so values given to one load never show up in
    // the next.
    for (auto &p : r->params) {
        if (p.area && !p.snap.empty())
            memcpy(p.area, p.snap.data(), p.snap.size());
        if (p.area2 && !p.snap2.empty())
            memcpy(p.area2, p.snap2.data(), p.snap2.size());
    }
}

bool param_eq(const char *a, const char *b)
{
    // Dash and underscore are the same, so max-size matches max_size. If one name is shorter, its
    // terminator differs from the other's character and the loop stops there.
    for (; *a || *b; a++, b++) {
        char x = *a == '-' ? '_' : *a;
        char y = *b == '-' ? '_' : *b;
        if (x != y)
            return false;
    }
    return true;
}

// The kernel's next_arg: splits "name=value" off args in place, honouring
// double quotes; returns the rest.
char *next_arg(char *args, char **param, char **val)
{
    // equals stays 0 when no separator is found, so a word that begins with '=' is taken as a name
    // without a value.
    unsigned i, equals = 0;
    int in_quote = 0, quoted = 0;
    // A quote in front of the name encloses the whole name=value pair.
    if (*args == '"') {
        args++;
        in_quote = 1;
        quoted = 1;
    }
    for (i = 0; args[i]; i++) {
        // A space inside quotes does not end the argument. For name="a b" x=1 the loop stops at
        // index 10, the value becomes a b without its quotes, and the returned rest is x=1.
        if (args[i] == ' ' && !in_quote)
            break;
        if (equals == 0 && args[i] == '=')
            equals = i;
        if (args[i] == '"')
            in_quote = !in_quote;
    }
    *param = args;
    if (!equals) {
        *val = nullptr;
    } else {
        args[equals] = '\0';
        *val = args + equals + 1;
        if (**val == '"') {
            (*val)++;
            if (args[i - 1] == '"')
                args[i - 1] = '\0';
        }
        // Drops the quote that closes a fully quoted pair.
        if (quoted && args[i - 1] == '"')
            args[i - 1] = '\0';
    }
    char *next;
    if (args[i]) {
        args[i] = '\0';
        next = args + i + 1;
    } else {
        // At the end of the text this points at the terminator, which ends the loop in parse_args.
        next = args + i;
    }
    while (*next == ' ')
        next++;
    return next;
}

// Applies the arguments from left to right and stops at the first error. Parameters already set
// keep their new values; do_load puts the defaults back.
int parse_args(ModRec *r)
{
    // The record's own text is cut up in place and setters may keep pointers into it, so it must
    // not change while the module is loaded.
    char *args = r->args.data();
    while (*args == ' ')
        args++;
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        ParamRec *found = nullptr;
        // If two parameters match, the one registered last is used.
        for (auto &p : r->params)
            if (param_eq(p.kp->name, param))
                found = &p;
        if (!found) {
            printk(KERN_ERR "%s: Unknown parameter `%s'\n", r->mod->name, param);
            return -ENOENT;
        }
        // val is null for a bare name; the setter decides whether that is allowed.
        int ret = found->kp->set(val, found->kp);
        if (ret) {
            // The string setters have already printed their own message when they return -ENOSPC.
            // Other errors are reported here and become -EINVAL.
            if (ret != -ENOSPC)
                printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", r->mod->name,
                       val ? val : "", param);
            return ret == -ENOSPC ? -ENOSPC : -EINVAL;
        }
    }
    return 0;
}

// Undoes what a load set up before the module's init ran (mu held).
void unpublish(ModRec *r)
{
    Loader &l = loader();
    for (auto &[name, addr] : r->exports) {
        auto it = l.symtab.find(name);
        // Removes only what this module published; a symbol of the same name with another owner
        // stays.
        if (it != l.symtab.end() && it->second.owner == r)
            l.symtab.erase(it);
    }
    // With the slot zeroed, the module no longer points into one that may be unloaded next.
    for (auto &w : r->weak)
        memset(w.slot, 0, w.size);
    // holds has one entry for each count taken, and may list a module twice if it is both a
    // dependency and a weak provider, so each entry gives back exactly one.
    for (ModRec *h : r->holds)
        h->refcnt--;
    r->holds.clear();
    // Comes before the text is cleared, because string parameters may still point into it.
    restore_defaults(r);
    r->args.clear();
    set_state(r, MODULE_STATE_UNLOADED);
    auto it = std::find(l.order.begin(), l.order.end(), r);
    if (it != l.order.end())
        l.order.erase(it);
}

int do_load(std::string_view name, std::string_view params)
{
    Loader &l = loader();
    // Held until the load has finished, init included. It is recursive because init may load
    // further modules on the same thread.
    std::lock_guard lg(l.load_mu);
    ModRec *r;
    {
        std::lock_guard g(l.mu);
        auto it = l.by_name.find(name);
        if (it == l.by_name.end()) {
            printk(KERN_WARNING "nk: no module %.*s in this node host\n",
                   static_cast<int>(name.size()), name.data());
            return -ENOENT;
        }
        r = it->second;
        // A module still in its init also counts as loaded, so an init that requests its own
        // module gets -EEXIST.
        if (state_of(r) != MODULE_STATE_UNLOADED)
            return -EEXIST;
        if (nk::inject_should_fail("module_load"))
            return -ENOMEM;
        // Dependencies are collected here and counted only after the parameters are accepted, so
        // the early returns have no counts to undo.
        std::vector<ModRec *> deps;
        for (auto &d : info_values(r, "depends")) {
            size_t pos = 0;
            // For "a,b", pos goes 0, 2, 4 and the loop ends. An empty list gives one empty name,
            // which is skipped.
            while (pos <= d.size()) {
                size_t comma = d.find(',', pos);
                std::string dep =
                    d.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                pos = comma == std::string::npos ? d.size() + 1 : comma + 1;
                if (dep.empty())
                    continue;
                auto dit = l.by_name.find(dep);
                // A dependency whose init has not finished is not good enough; its exports may not
                // be ready for use.
                if (dit == l.by_name.end() || state_of(dit->second) != MODULE_STATE_LIVE) {
                    printk(KERN_WARNING
                           "%s: Unknown symbol (module %s, which it uses, is not loaded)\n",
                           r->mod->name, dep.c_str());
                    return -ENOENT;
                }
                deps.push_back(dit->second);
            }
        }
        // The names are checked before the first one is published, so a clash leaves the symbol
        // table untouched.
        for (auto &[sym, addr] : r->exports) {
            auto sit = l.symtab.find(sym);
            if (sit != l.symtab.end()) {
                printk(KERN_WARNING "%s: exports duplicate symbol %s (owned by %s)\n", r->mod->name,
                       sym.c_str(), sit->second.owner ? sit->second.owner->mod->name : "kernel");
                return -ENOEXEC;
            }
        }
        restore_defaults(r);
        r->args.assign(params.data(), params.size());
        int ret = parse_args(r);
        if (ret) {
            // Some parameters may have been set before the one that failed.
            restore_defaults(r);
            r->args.clear();
            return ret;
        }
        // From here on the module can be referenced, which its init may need.
        set_state(r, MODULE_STATE_COMING);
        for (auto &[sym, addr] : r->exports)
            l.symtab[sym] = Sym{addr, r};
        for (ModRec *d : deps) {
            d->refcnt++;
            r->holds.push_back(d);
        }
        // Weak symbols are looked up once, at load. A provider loaded later does not fill the slot
        // until this module is loaded again.
        for (auto &w : r->weak) {
            auto sit = l.symtab.find(w.name);
            const void *addr = nullptr;
            if (sit != l.symtab.end()) {
                addr = sit->second.addr;
                // Keeps the provider loaded for as long as the slot points into it. A module's own
                // symbol needs no count, which would block its own unload.
                if (sit->second.owner && sit->second.owner != r) {
                    sit->second.owner->refcnt++;
                    r->holds.push_back(sit->second.owner);
                }
            }
            memset(w.slot, 0, w.size);
            // The address is copied as bytes, so the slot may be a pointer of any type.
            memcpy(w.slot, &addr, w.size < sizeof addr ? w.size : sizeof addr);
        }
        // Listed before init runs, so a module loaded from within init comes later in the order;
        // modules_loaded filters out those not live yet.
        l.order.push_back(r);
    }
    int ret = 0;
    // mu has been released, so init may use the reference, symbol and load functions. load_mu
    // still keeps loads and unloads on other threads out.
    try {
        if (r->init)
            ret = r->init();
    } catch (...) {
        // An exception out of init, such as the node's death, undoes the load like an error would
        // and then travels on.
        std::lock_guard g(l.mu);
        unpublish(r);
        throw;
    }
    std::lock_guard g(l.mu);
    // A positive result is only warned about; the module still goes live.
    if (ret > 0)
        printk(KERN_WARNING "sys_init_module: '%s'->init suspiciously returned %d, it should "
                            "follow 0/-E convention\n",
               r->mod->name, ret);
    if (ret < 0) {
        // Also gives back the counts taken on dependencies and weak providers.
        unpublish(r);
        return ret;
    }
    set_state(r, MODULE_STATE_LIVE);
    return 0;
}

int do_unload(std::string_view name)
{
    Loader &l = loader();
    std::lock_guard lg(l.load_mu);
    ModRec *r;
    {
        std::lock_guard g(l.mu);
        auto it = l.by_name.find(name);
        // A module that is still loading or already going cannot be unloaded either, and gives the
        // same error as an unknown name.
        if (it == l.by_name.end() || state_of(it->second) != MODULE_STATE_LIVE)
            return -ENOENT;
        r = it->second;
        if (r->refcnt) {
            printk(KERN_WARNING "nk: module %s is in use (use count %u)\n", r->mod->name,
                   r->refcnt);
            return -EWOULDBLOCK;
        }
        // With an init but no exit there is no way to undo what init set up, so the module stays.
        // One with neither can go.
        if (r->init && !r->exit)
            return -EBUSY;
        // While exit runs without mu, try_module_get and __symbol_get now refuse new references.
        set_state(r, MODULE_STATE_GOING);
    }
    try {
        if (r->exit)
            r->exit();
    } catch (...) {
        // The module is taken out even if its exit throws.
        std::lock_guard g(l.mu);
        unpublish(r);
        throw;
    }
    std::lock_guard g(l.mu);
    unpublish(r);
    return 0;
}

} // namespace

// ---- registration, as the host starts ----

int nk_module_part(struct module *mod, int (*init)(void), void (*exit)(void))
{
    // Init and exit may arrive in separate calls, so a null argument leaves what an earlier call
    // set.
    std::lock_guard g(loader().mu);
    ModRec *r = rec_of(mod);
    if (init)
        r->init = init;
    if (exit)
        r->exit = exit;
    return 0;
}

int nk_module_info(struct module *mod, const char *tag, const char *value)
{
    // A null module is the kernel itself, for which no information is kept.
    if (!mod)
        return 0;
    std::lock_guard g(loader().mu);
    ModRec *r = rec_of(mod);
    // The same tag and value twice are stored once, so repeated registration does no harm.
    for (auto &[t, v] : r->info)
        if (t == tag && v == value)
            return 0;
    r->info.emplace_back(tag, value);
    return 0;
}

int nk_export_symbol(struct module *mod, const char *name, const void *addr)
{
    std::lock_guard g(loader().mu);
    if (!mod) {
        // The kernel's own symbols go straight into the table and have no owner to count. A
        // module's are only noted here and published by do_load.
        loader().symtab[name] = Sym{addr, nullptr};
        return 0;
    }
    rec_of(mod)->exports.emplace_back(name, addr);
    return 0;
}

int nk_weak_import(struct module *mod, const char *name, void *slot, size_t size)
{
    if (!mod)
        return 0;
    std::lock_guard g(loader().mu);
    // Only recorded; the slot is not written until the module loads.
    rec_of(mod)->weak.push_back({name, slot, size});
    return 0;
}

int nk_module_param(struct module *mod, struct kernel_param *kp, void *area, size_t size,
                    void *area2, size_t size2)
{
    if (!mod)
        return 0;
    std::lock_guard g(loader().mu);
    ParamRec p{kp, area, {}, area2, {}};
    // Taken at registration, before a load can change the variable, so these are the compiled-in
    // defaults. A missing or empty area leaves the snapshot empty, and restoring skips it.
    if (area && size)
        p.snap.assign(static_cast<char *>(area), static_cast<char *>(area) + size);
    if (area2 && size2)
        p.snap2.assign(static_cast<char *>(area2), static_cast<char *>(area2) + size2);
    rec_of(mod)->params.push_back(std::move(p));
    return 0;
}

// ---- use counts and symbols ----

int try_module_get(struct module *mod)
{
    // Code that belongs to no module cannot go away, so the reference always succeeds.
    if (!mod)
        return 1;
    std::lock_guard g(loader().mu);
    ModRec *r = rec_of(mod);
    // Fails for a module that is not loaded or has started to unload, so the caller must check the
    // result before using it.
    if (!live(r))
        return 0;
    r->refcnt++;
    return 1;
}

void __module_get(struct module *mod)
{
    if (!mod)
        return;
    std::lock_guard g(loader().mu);
    // Does not look at the state, unlike try_module_get, so the caller must already know that the
    // module stays loaded.
    rec_of(mod)->refcnt++;
}

void module_put(struct module *mod)
{
    if (!mod)
        return;
    std::lock_guard g(loader().mu);
    ModRec *r = rec_of(mod);
    // Going below 0 would wrap the unsigned count to a huge value and keep the module from ever
    // unloading, so the extra put is only reported.
    if (r->refcnt == 0) {
        printk(KERN_ERR "nk: module_put(%s) with a use count of 0\n", mod->name);
        node().warnings++;
        return;
    }
    r->refcnt--;
}

unsigned int module_refcount(struct module *mod)
{
    if (!mod)
        return 0;
    std::lock_guard g(loader().mu);
    return rec_of(mod)->refcnt;
}

int module_is_live(struct module *mod)
{
    if (!mod)
        return 1;
    std::lock_guard g(loader().mu);
    return live(rec_of(mod));
}

// Success also takes a count on the exporting module, to be returned with __symbol_put or
// symbol_put_addr. The kernel's own symbols have no count.
void *__symbol_get(const char *symbol)
{
    std::lock_guard g(loader().mu);
    auto it = loader().symtab.find(symbol);
    if (it == loader().symtab.end())
        return nullptr;
    if (it->second.owner) {
        // An export stays in the table while its module's exit runs, so the state has to be
        // checked as well.
        if (!live(it->second.owner))
            return nullptr;
        it->second.owner->refcnt++;
    }
    return const_cast<void *>(it->second.addr);
}

void __symbol_put(const char *symbol)
{
    std::lock_guard g(loader().mu);
    auto it = loader().symtab.find(symbol);
    if (it == loader().symtab.end()) {
        printk(KERN_ERR "nk: symbol_put(%s) of a symbol no loaded module exports\n", symbol);
        node().warnings++;
        return;
    }
    if (it->second.owner && it->second.owner->refcnt)
        it->second.owner->refcnt--;
}

void symbol_put_addr(void *addr)
{
    std::lock_guard g(loader().mu);
    // The table is ordered by name, so finding an address means walking it. The first match is
    // used, and an unknown address is ignored.
    for (auto &[name, s] : loader().symtab) {
        if (s.addr == addr) {
            if (s.owner && s.owner->refcnt)
                s.owner->refcnt--;
            return;
        }
    }
}

int request_module(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string name = vformat(fmt, ap);
    va_end(ap);
    int ret = do_load(name, {});
    // A module that is already there is what the caller wanted, so that counts as success.
    return ret == -EEXIST ? 0 : ret;
}

// ---- parameters ----

#define STANDARD_PARAM_DEF(name, type, format, tmptype, strtolfn)                                  \
    int param_set_##name(const char *val, struct kernel_param *kp)                                 \
    {                                                                                              \
        char *endp;                                                                                \
        tmptype l;                                                                                 \
        if (!val)                                                                                  \
            return -EINVAL;                                                                        \
        l = strtolfn(val, &endp, 0);                                                               \
        if (endp == val || static_cast<tmptype>(static_cast<type>(l)) != l)                        \
            return -EINVAL;                                                                        \
        *static_cast<type *>(kp->arg) = static_cast<type>(l);                                      \
        return 0;                                                                                  \
    }                                                                                              \
    int param_get_##name(char *buffer, struct kernel_param *kp)                                    \
    {                                                                                              \
        return sprintf(buffer, format, *static_cast<type *>(kp->arg));                             \
    }

// Base 0 accepts decimal, 0x and leading-zero octal. The cast there and back rejects values too
// big for the type: 300 as a byte becomes 44, which differs, so the setter returns -EINVAL. Text
// without a number fails because endp has not moved.
STANDARD_PARAM_DEF(byte, unsigned char, "%c", unsigned long, simple_strtoul)
STANDARD_PARAM_DEF(short, short, "%hi", long, simple_strtol)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", unsigned long, simple_strtoul)
STANDARD_PARAM_DEF(int, int, "%i", long, simple_strtol)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", unsigned long, simple_strtoul)
STANDARD_PARAM_DEF(long, long, "%li", long, simple_strtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", unsigned long, simple_strtoul)

int param_set_charp(const char *val, struct kernel_param *kp)
{
    // A bare name has no text to point at. Otherwise the parameter is set to val itself, not to a
    // copy, so the text must last as long as the module uses it.
    if (!val) {
        printk(KERN_ERR "%s: string parameter expected\n", kp->name);
        return -EINVAL;
    }
    // 1024 characters are still accepted. parse_args passes this error on unchanged.
    if (strlen(val) > 1024) {
        printk(KERN_ERR "%s: string parameter too long\n", kp->name);
        return -ENOSPC;
    }
    *static_cast<char **>(kp->arg) = const_cast<char *>(val);
    return 0;
}

int param_get_charp(char *buffer, struct kernel_param *kp)
{
    return sprintf(buffer, "%s", *static_cast<char **>(kp->arg));
}

int param_set_bool(const char *val, struct kernel_param *kp)
{
    // A bare name switches the option on.
    if (!val)
        val = "1";
    // Only the first character counts: "yes" is on and "no" is off, while "true" gives -EINVAL.
    switch (val[0]) {
    case 'y':
    case 'Y':
    case '1':
        *static_cast<int *>(kp->arg) = 1;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *static_cast<int *>(kp->arg) = 0;
        return 0;
    }
    return -EINVAL;
}

int param_get_bool(char *buffer, struct kernel_param *kp)
{
    return sprintf(buffer, "%c", *static_cast<int *>(kp->arg) ? 'Y' : 'N');
}

int param_set_invbool(const char *val, struct kernel_param *kp)
{
    int boolval;
    // The value is parsed through a copy of the parameter that points at a local, so the module's
    // variable stays untouched when parsing fails.
    struct kernel_param dummy = *kp;
    dummy.arg = &boolval;
    int ret = param_set_bool(val, &dummy);
    if (ret == 0)
        *static_cast<int *>(kp->arg) = !boolval;
    return ret;
}

int param_get_invbool(char *buffer, struct kernel_param *kp)
{
    return sprintf(buffer, "%c", *static_cast<int *>(kp->arg) ? 'N' : 'Y');
}

int param_array_set(const char *val, struct kernel_param *kp)
{
    auto *arr = static_cast<kparam_array *>(kp->arg);
    if (!val) {
        printk(KERN_ERR "%s: expects arguments\n", kp->name);
        return -EINVAL;
    }
    // As the kernel does, the values are cut in place in the module's
    // argument text, so charp elements point into it.
    char *p = const_cast<char *>(val);
    // The copy keeps the parameter's name for the element setter's messages; only arg changes from
    // one element to the next.
    struct kernel_param elem = *kp;
    unsigned n = 0;
    char save;
    do {
        // Checked before each element, so with a maximum of 2 the text "1,2,3" stores two values
        // and then fails.
        if (n >= arr->max) {
            printk(KERN_ERR "%s: can only take %i arguments\n", kp->name, arr->max);
            return -EINVAL;
        }
        size_t len = strcspn(p, ",");
        // The separator is remembered before it is overwritten, because the loop condition still
        // has to know whether it was a comma or the end.
        save = p[len];
        p[len] = '\0';
        // Elements are found by their size in bytes, since their type is not known here.
        elem.arg = static_cast<char *>(arr->elem) + static_cast<size_t>(arr->elemsize) * n;
        int ret = arr->set(p, &elem);
        if (ret)
            return ret;
        n++;
        p += len + 1;
    } while (save == ',');
    // The count is written only when all elements were accepted. An empty text still passes one
    // empty element to the setter.
    if (arr->num)
        *arr->num = static_cast<int>(n);
    return 0;
}

int param_array_get(char *buffer, struct kernel_param *kp)
{
    auto *arr = static_cast<kparam_array *>(kp->arg);
    struct kernel_param elem = *kp;
    int off = 0;
    // Without a stored count the array is shown up to its full size.
    unsigned n = arr->num ? static_cast<unsigned>(*arr->num) : arr->max;
    for (unsigned i = 0; i < n; i++) {
        // A comma goes before each element but the first, so the values 1 and 2 read "1,2".
        if (i)
            buffer[off++] = ',';
        elem.arg = static_cast<char *>(arr->elem) + static_cast<size_t>(arr->elemsize) * i;
        off += arr->get(buffer + off, &elem);
    }
    // Needed for an array with no elements, where no getter has written a terminator.
    buffer[off] = '\0';
    return off;
}

int param_set_copystring(const char *val, struct kernel_param *kp)
{
    auto *kps = static_cast<kparam_string *>(kp->arg);
    if (!val) {
        printk(KERN_ERR "%s: missing param set value\n", kp->name);
        return -EINVAL;
    }
    // The terminator needs room too: with maxlen 8 the longest text is 7 characters.
    if (strlen(val) + 1 > kps->maxlen) {
        printk(KERN_ERR "%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
        return -ENOSPC;
    }
    // The text is copied into the module's buffer, so unlike a charp parameter it does not depend
    // on the argument text.
    strcpy(kps->string, val);
    return 0;
}

int param_get_string(char *buffer, struct kernel_param *kp)
{
    auto *kps = static_cast<kparam_string *>(kp->arg);
    return static_cast<int>(strlcpy(buffer, kps->string, kps->maxlen));
}

// ---- nk/modules.h ----

namespace nk
{

int module_load(std::string_view name, std::string_view params)
{
    return do_load(name, params);
}

int module_unload(std::string_view name)
{
    return do_unload(name);
}

bool module_loaded(std::string_view name)
{
    std::lock_guard g(loader().mu);
    auto it = loader().by_name.find(name);
    // False while init or exit is still running.
    return it != loader().by_name.end() && state_of(it->second) == MODULE_STATE_LIVE;
}

// Oldest first. Modules in the middle of loading or unloading are left out.
std::vector<std::string> modules_loaded()
{
    std::lock_guard g(loader().mu);
    std::vector<std::string> v;
    for (ModRec *r : loader().order)
        if (state_of(r) == MODULE_STATE_LIVE)
            v.emplace_back(r->mod->name);
    return v;
}

// The names come in sorted order, whether the modules are loaded or not.
std::vector<std::string> modules_linked()
{
    std::lock_guard g(loader().mu);
    std::vector<std::string> v;
    for (auto &[name, r] : loader().by_name)
        v.push_back(name);
    return v;
}

unsigned module_use_count(std::string_view name)
{
    std::lock_guard g(loader().mu);
    auto it = loader().by_name.find(name);
    // An unknown name also gives 0.
    return it == loader().by_name.end() ? 0 : it->second->refcnt;
}

std::vector<std::string> module_info(std::string_view name, std::string_view tag)
{
    std::lock_guard g(loader().mu);
    auto it = loader().by_name.find(name);
    if (it == loader().by_name.end())
        return {};
    return info_values(it->second, tag);
}

int modules_unload_all()
{
    for (;;) {
        std::vector<std::string> loaded = modules_loaded();
        if (loaded.empty())
            return 0;
        bool progress = false;
        // Newest first, so users tend to go before what they use. Each unload gives back its
        // holds, so a module refused in this pass may go in the next.
        for (auto it = loaded.rbegin(); it != loaded.rend(); ++it)
            if (do_unload(*it) == 0)
                progress = true;
        // A whole pass without an unload means another would change nothing. The result is the
        // number of modules left.
        if (!progress) {
            for (auto &n : loaded)
                printk(KERN_WARNING "nk: module %s stays loaded (in use)\n", n.c_str());
            return static_cast<int>(loaded.size());
        }
    }
}

} // namespace nk

namespace nk::core
{

// At halt: modules that would not unload (in use, or without cleanup) are
// dropped without running any more of their code, as a reboot drops them.
void modules_forget_all()
{
    Loader &l = loader();
    std::lock_guard lg(l.load_mu);
    std::lock_guard g(l.mu);
    // unpublish takes the record out of the order list, which is what ends the loop. Going from
    // the newest back drops users before the modules they hold.
    while (!l.order.empty()) {
        ModRec *r = l.order.back();
        printk(KERN_WARNING "nk: module %s dropped at halt\n", r->mod->name);
        unpublish(r);
    }
    // References that were never put back would otherwise block unloading after the next load.
    for (auto &[name, r] : l.by_name)
        r->refcnt = 0;
}

} // namespace nk::core
