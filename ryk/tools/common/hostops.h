/*
 * What the ryk programs ask of the host system beyond the agent: locking
 * memory, becoming a daemon, syslog and the system clock. On a simulated
 * node (a node root set) these act on the node, not on the machine that
 * runs it: nothing is locked, syslog lines go to the node's
 * /var/log/messages and the clock is the node's .simnode/clock file.
 */
#ifndef RYKTOOLS_HOSTOPS_H
#define RYKTOOLS_HOSTOPS_H

#include <sys/time.h>

namespace hostops
{

// mlockall of current and future pages: 0 or -1 with errno.
int lock_memory();
// daemon(0, 0): 0 or -1 with errno.
int become_daemon();
void open_syslog(const char *ident, int option, int facility);
void syslog_line(int priority, const char *text);
// settimeofday with a zero time zone: 0 or -1 with errno.
int set_clock(const struct timeval &tv);

} // namespace hostops

#endif
