// The node: boot and halt, the printk log, death (panic, BUG), WARN_ON,
// the initcalls, and the kernel's small helpers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"
#include "nk/inject.h"
#include "nk/context.h"
#include "nk/modules.h"

#include <linux/cpumask.h>
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/nmi.h>
#include <linux/percpu.h>
#include <linux/string.h>

cpumask_t cpu_online_map;
cpumask_t cpu_possible_map;
cpumask_t cpu_present_map;
int oops_in_progress;

namespace nk::core
{
namespace
{

// The mutex guards both text and at_line_start. The flag outlives a call, so a line built from
// several printk calls gets a single level prefix.
struct Log {
    std::mutex mu;
    std::condition_variable grew;
    std::string text;
    bool at_line_start = true;
};

Log &klog()
{
    // Never freed, so code that runs during static destruction can still log.
    static auto *l = new Log;
    return *l;
}

// Upper bound of the kept text, 8 MiB. Passing it drops the oldest part and leaves the newest 4
// MiB, so trimming is rare rather than done on each append.
constexpr size_t kLogMax = 8u << 20;

struct Initcall {
    int level;
    initcall_t fn;
    const char *name;
};

std::vector<Initcall> &initcalls()
{
    static auto *v = new std::vector<Initcall>;
    return *v;
}

// Builds the map locally and then publishes it word by word, so a concurrent reader never meets a
// word that is cleared but not yet filled. Four CPUs give a first word of 0xf.
void set_cpu_maps(int cpus)
{
    cpumask_t m;
    cpus_clear(m);
    for (int i = 0; i < cpus && i < NR_CPUS; i++)
        cpu_set(i, m);
    for (unsigned i = 0; i < BITS_TO_LONGS(NR_CPUS); i++) {
        __atomic_store_n(&cpu_online_map.bits[i], m.bits[i], __ATOMIC_RELEASE);
        __atomic_store_n(&cpu_possible_map.bits[i], m.bits[i], __ATOMIC_RELEASE);
        __atomic_store_n(&cpu_present_map.bits[i], m.bits[i], __ATOMIC_RELEASE);
    }
}

// Fills the maps during static initialisation, so they already describe the default CPU count
// before the first node_boot.
struct DefaultMaps {
    DefaultMaps() { set_cpu_maps(NodeConfig().cpus); }
} default_maps;

} // namespace

NodeState &node()
{
    static auto *n = new NodeState;
    return *n;
}

std::string vformat(const char *fmt, va_list ap)
{
    char small[512];
    va_list ap2;
    // The first vsnprintf consumes its argument list, so it works on a copy and leaves ap intact
    // for the second pass.
    va_copy(ap2, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap2);
    va_end(ap2);
    if (n < 0)
        return {};
    // n excludes the terminator: 511 characters still fit in the 512-byte buffer, while 512 need
    // the second pass.
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string s(static_cast<size_t>(n), '\0');
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    return s;
}

std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// Appends printk text: a line that does not start with a level "<n>" gets
// the default one, as 2.6's log buffer does.
void log_text(const std::string &s)
{
    Log &l = klog();
    std::string out;
    {
        std::lock_guard g(l.mu);
        for (size_t i = 0; i < s.size(); i++) {
            if (l.at_line_start) {
                // A level needs three characters within this same call, from "<0>" to "<7>"; "<8>"
                // counts as ordinary text and gets the default in front.
                bool has_level = i + 2 < s.size() && s[i] == '<' && s[i + 1] >= '0' &&
                                 s[i + 1] <= '7' && s[i + 2] == '>';
                if (!has_level)
                    out += "<4>";
                l.at_line_start = false;
            }
            out += s[i];
            if (s[i] == '\n')
                l.at_line_start = true;
        }
        l.text += out;
        if (l.text.size() > kLogMax)
            l.text.erase(0, l.text.size() - kLogMax / 2);
        l.grew.notify_all();
    }
    // Echoing happens after the log lock is dropped, so a slow console does not hold up other
    // threads that log.
    if (node().echo.load()) {
        nk::host::ops.console(out.data(), out.size());
    }
}

// Logs the text, records the death, then either ends the process or throws NodeDeath, as the boot
// configuration chose. Code after a call to it is not reached, though a throw still unwinds the
// callers' scopes.
[[noreturn]] void die(const std::string &text)
{
    NodeState &n = node();
    log_text("<0>" + text + "\n");
    {
        std::lock_guard g(n.mu);
        // The first death keeps its text; later ones reach only the log.
        if (!n.dead.load())
            n.death_text = text;
        n.dead = true;
    }
    if (n.death_exit.load()) {
        std::string line = "node " + std::to_string(n.cfg.nid) + " died: " + text + "\n";
        nk::host::ops.console(line.data(), line.size());
        nk::host::ops.exit_now(134);
    }
    throw NodeDeath(text);
}

void initcalls_run()
{
    // Works on a copy, so an initcall that registers another does not disturb the loop; the
    // newcomer waits for the next boot. The registered list is kept, and each boot runs it again.
    std::vector<Initcall> calls = initcalls();
    // The stable sort keeps registration order within a level: levels 6, 1, 6 run as the 1, then
    // the two 6s in the order they were added.
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Initcall &a, const Initcall &b) { return a.level < b.level; });
    for (auto &c : calls) {
        int r = c.fn();
        if (r)
            printk(KERN_WARNING "initcall %s returned %d\n", c.name, r);
    }
}

} // namespace nk::core

using namespace nk::core;

// ---- the kernel side ----

int vprintk(const char *fmt, va_list args)
{
    // The log lock is not a kernel lock: printk works in any context.
    std::string s = vformat(fmt, args);
    log_text(s);
    // Counts the formatted text only, without any level prefix that log_text adds.
    return static_cast<int>(s.size());
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void dump_stack(void)
{
    printk(KERN_WARNING "Call Trace: (not kept by the node kernel stand-in)\n");
}

void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    // die adds its own newline, so trailing ones are stripped to keep the log line and the death
    // text tidy.
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    die("Kernel panic - not syncing: " + s);
}

void nk_bug(const char *file, int line)
{
    die(format("kernel BUG at %s:%d!", file, line));
}

// Counts and logs the warning, then returns, so the caller carries on, unlike nk_bug.
void nk_warn_on(const char *file, int line, const char *func)
{
    node().warnings++;
    printk(KERN_ERR "BUG: warning at %s:%d/%s()\n", file, line, func);
    dump_stack();
}

void touch_nmi_watchdog(void)
{
    node().nmi_touches++;
}

int nk_initcall(int level, initcall_t fn, const char *name)
{
    initcalls().push_back({level, fn, name});
    return 0;
}

// Returns the index of the first set bit at or after offset, or size when there is none, so
// callers test for the end with result >= size.
unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    for (unsigned long i = offset; i < size; i++)
        if (addr[i / BITS_PER_LONG] & (1UL << (i % BITS_PER_LONG)))
            return i;
    return size;
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset)
{
    for (unsigned long i = offset; i < size; i++)
        if (!(addr[i / BITS_PER_LONG] & (1UL << (i % BITS_PER_LONG))))
            return i;
    return size;
}

void *__alloc_percpu(size_t size)
{
    if (nk::inject_should_fail("alloc_percpu"))
        return nullptr;
    // The table starts zeroed, so free_percpu can walk one that was only partly filled when an
    // allocation failed.
    auto *p = static_cast<percpu_data *>(calloc(1, sizeof(percpu_data)));
    if (!p)
        return nullptr;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        // A zero size still allocates one byte, so a null pointer here means failure whatever
        // calloc does with zero.
        p->ptrs[cpu] = calloc(1, size ? size : 1);
        if (!p->ptrs[cpu]) {
            free_percpu(p);
            return nullptr;
        }
    }
    return p;
}

void free_percpu(const void *ptr)
{
    if (!ptr)
        return;
    auto *p = static_cast<percpu_data *>(const_cast<void *>(ptr));
    for (void *q : p->ptrs)
        free(q);
    free(p);
}

// ---- strings and numbers ----

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    unsigned long long result = 0;
    // Base 0 picks the base from the prefix: "0x1f" is read as hex and gives 31, "017" as octal
    // and gives 15, "17" as decimal. A lone "0" is consumed here and yields 0.
    if (!base) {
        base = 10;
        if (*cp == '0') {
            base = 8;
            cp++;
            if ((*cp == 'x' || *cp == 'X') && isxdigit(static_cast<unsigned char>(cp[1]))) {
                cp++;
                base = 16;
            }
        }
    } else if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
        cp += 2;
    }
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*cp);
        unsigned value;
        if (isdigit(c))
            value = c - '0';
        else if (isxdigit(c))
            value = static_cast<unsigned>(tolower(c) - 'a' + 10);
        else
            break;
        // A digit too large for the base ends the number, so "129" in base 8 gives 10 and leaves
        // endp at the '9'.
        if (value >= base)
            break;
        // There is no overflow check; the result wraps modulo 2 to the power of 64.
        result = result * base + value;
        cp++;
    }
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -static_cast<long>(simple_strtoull(cp + 1, endp, base));
    return static_cast<long>(simple_strtoull(cp, endp, base));
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -static_cast<long long>(simple_strtoull(cp + 1, endp, base));
    return static_cast<long long>(simple_strtoull(cp, endp, base));
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
    if (!size)
        return 0;
    int i = vsnprintf(buf, size, fmt, args);
    if (i < 0)
        return 0;
    // Reports the characters stored, not those wanted: 20 characters into an 8-byte buffer return
    // 7.
    return static_cast<size_t>(i) >= size ? static_cast<int>(size - 1) : i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int i = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return i;
}

// Returns the full source length, so a result >= size tells the caller of truncation: "abcdef"
// into 4 bytes stores "abc" and returns 6.
size_t strlcpy(char *dest, const char *src, size_t size)
{
    size_t ret = strlen(src);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dest, src, len);
        dest[len] = '\0';
    }
    return ret;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
    size_t dsize = strlen(dest);
    size_t len = strlen(src);
    size_t res = dsize + len;
    // dest must already hold a terminated string shorter than count; otherwise the subtraction
    // below would leave no room for the terminator.
    BUG_ON(dsize >= count);
    dest += dsize;
    count -= dsize;
    // With "ab" in a 5-byte buffer, 3 bytes remain, so appending "cdef" stores "cd" and returns 6,
    // the length it wanted.
    if (len >= count)
        len = count - 1;
    memcpy(dest, src, len);
    dest[len] = 0;
    return res;
}

// ---- nk/node.h ----

namespace nk
{

void node_boot(const NodeConfig &cfg)
{
    NodeState &n = node();
    // Booting a running node halts it first, so the subsystems start from a stopped state.
    if (n.booted)
        node_halt();
    NodeConfig c = cfg;
    if (c.cpus < 1)
        c.cpus = 1;
    if (c.cpus > NR_CPUS)
        c.cpus = NR_CPUS;
    {
        std::lock_guard g(n.mu);
        n.cfg = c;
        n.dead = false;
        n.death_text.clear();
    }
    n.death_exit = c.death == DeathMode::Exit;
    n.sleep_bug = c.sleep_in_atomic_is_bug;
    const char *echo = nk::host::ops.getenv("NK_PRINTK_ECHO");
    // Either the configuration or the environment can turn echo on; a value that is empty or
    // starts with '0' does not.
    n.echo = c.echo_printk || (echo && *echo && *echo != '0');
    n.sleep_reports = 0;
    n.warnings = 0;
    n.nmi_touches = 0;
    // The booting thread starts from a clean context.
    Ctx &x = ctx();
    x.preempt = 0;
    x.irqs_off = false;
    x.cpu_override = -1;
    if (x.task)
        __atomic_store_n(&x.task->cpu, 0, __ATOMIC_RELAXED);
    set_cpu_maps(c.cpus);
    clock_boot(c);
    // The old log goes before the banner is printed, so printk_contains cannot match text from an
    // earlier boot.
    printk_clear();
    printk(KERN_INFO "Linux version 2.6.16-nk (node kernel stand-in) nid %d, %d CPUs, HZ %d\n",
           c.nid, c.cpus, HZ);
    // Set before the initcalls, so they see a booted node, and if one throws, the next node_boot
    // or node_halt still tears everything down.
    n.booted = true;
    initcalls_run();
    nautrel_boot();
}

void node_halt()
{
    NodeState &n = node();
    if (!n.booted)
        return;
    // Modules leave first, while the interrupt line, workqueues, softirqs, threads and clock they
    // may depend on are still up. The death record is not touched, so it stays readable until the
    // next boot.
    modules_unload_all();
    modules_forget_all();
    nautrel_halt();
    workqueues_halt();
    softirq_halt();
    irq_halt();
    kthreads_halt();
    clock_halt();
    n.booted = false;
}

bool node_booted()
{
    return node().booted;
}

const NodeConfig &node_config()
{
    // A reference to the live configuration, which the next node_boot overwrites in place.
    return node().cfg;
}

std::string printk_log()
{
    std::lock_guard g(klog().mu);
    return klog().text;
}

void printk_clear()
{
    std::lock_guard g(klog().mu);
    klog().text.clear();
}

bool printk_contains(std::string_view text)
{
    std::lock_guard g(klog().mu);
    return klog().text.find(text) != std::string::npos;
}

bool printk_wait_for(std::string_view text, int timeout_ms)
{
    Log &l = klog();
    std::unique_lock lk(l.mu);
    // The text is looked for before any waiting, so a message already logged returns true at once;
    // false means it was still absent when the timeout ran out.
    return l.grew.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                           [&] { return l.text.find(text) != std::string::npos; });
}

void printk_echo(bool on)
{
    node().echo = on;
}

bool node_dead()
{
    return node().dead.load();
}

std::string node_death_text()
{
    std::lock_guard g(node().mu);
    return node().death_text;
}

unsigned sleep_in_atomic_reports()
{
    return node().sleep_reports.load();
}

unsigned warnings()
{
    return node().warnings.load();
}

unsigned long nmi_watchdog_touches()
{
    return node().nmi_touches.load();
}

} // namespace nk
