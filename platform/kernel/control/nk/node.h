/*
 * Control interface of the node kernel stand-in, for the node host and tests
 * (never for module code): boot and halt, per-node facts, the node clock,
 * the captured printk log, node death, and the checks that report misuse.
 *
 * One node kernel per process. Kernel primitives work before any boot (a
 * manual clock at INITIAL_JIFFIES, 4 CPUs); node_boot() sets the node up
 * afresh from a NodeConfig and runs the kernel's initcalls, node_halt()
 * unloads every module (newest first), stops the node's threads and timers.
 */
#ifndef NK_NODE_H
#define NK_NODE_H

#include "nk/cxx_begin.h"
#include <stdexcept>
#include <string>
#include <string_view>
#include "nk/cxx_end.h"

namespace nk
{

enum class ClockMode {
    Manual,   // jiffies move only by clock_advance(): deterministic tests
    RealTime, // a tick thread moves jiffies HZ times a second (node host)
};

enum class DeathMode {
    Throw, // panic/BUG throw nk::NodeDeath in the thread that died
    Exit,  // panic/BUG print the text to stderr and end the process (_exit 134)
};

struct NodeConfig {
    int nid = 0;
    int cpus = 4; // simulated CPUs 0..cpus-1 (at most NR_CPUS)
    ClockMode clock = ClockMode::Manual;
    unsigned long initial_jiffies = 4294892296UL; // INITIAL_JIFFIES
    unsigned cpu_khz = 2400000;
    bool echo_printk = false; // also NK_PRINTK_ECHO=1 in the environment
    DeathMode death = DeathMode::Throw;
    // A sleep in atomic context is reported (printk, counted); with this set
    // it is also a BUG.
    bool sleep_in_atomic_is_bug = false;
};

void node_boot(const NodeConfig &cfg = NodeConfig());
void node_halt();
bool node_booted();
const NodeConfig &node_config();

// Boots in the constructor, halts in the destructor.
struct NodeScope {
    explicit NodeScope(const NodeConfig &cfg = NodeConfig()) { node_boot(cfg); }
    ~NodeScope() { node_halt(); }
    NodeScope(const NodeScope &) = delete;
    NodeScope &operator=(const NodeScope &) = delete;
};

// ---- node clock ----
unsigned long clock_jiffies();
// Moves the clock one tick at a time, running each tick's due timers on the
// calling thread (in softirq context) before the next tick.
void clock_advance(unsigned long ticks);
void clock_advance_ms(unsigned long ms);
void clock_set_mode(ClockMode mode);
ClockMode clock_mode();
// Timers pending now (not counting those running).
unsigned timers_pending();

// ---- printk ----
// The node's log as printk wrote it, each line with its level prefix
// ("<6>text"); a line printed without a level gets "<4>".
std::string printk_log();
void printk_clear();
bool printk_contains(std::string_view text);
// Waits up to timeout_ms (real time) for text to appear in the log.
bool printk_wait_for(std::string_view text, int timeout_ms);
void printk_echo(bool on);

// ---- node death ----
struct NodeDeath : std::runtime_error {
    explicit NodeDeath(const std::string &text) : std::runtime_error(text) {}
};
bool node_dead();
// The panic or BUG text ("Kernel panic - not syncing: ...",
// "kernel BUG at file:line!").
std::string node_death_text();

// ---- misuse reports ----
// Sleeps attempted in atomic context (spinlock held, interrupts off,
// interrupt context) since boot; each is also printed.
unsigned sleep_in_atomic_reports();
// WARN_ON hits since boot.
unsigned warnings();
// touch_nmi_watchdog calls since boot.
unsigned long nmi_watchdog_touches();

} // namespace nk

#endif
