/*
 * The parts of rykd_svcs that decide without touching the system: splitting
 * a service's command line, checking a record from the service stream and
 * choosing whether a shutdown event names this node.
 */
#ifndef RYKD_SVCS_SVCS_H
#define RYKD_SVCS_SVCS_H

#include "svinfo.h"

#include <ryk/vk_types.h>

#include <cstdint>

namespace svcs
{

constexpr int kCmdBytes = 1024; // the words and their NULs
constexpr int kCmdWords = 63;   // and the null end of the list

struct CmdWords {
    char buf[kCmdBytes];
    char *argv[kCmdWords + 1];
    int argc;
};

/*
 * Splits cmd into words: runs of white space separate them; a white-space
 * character after a backslash is kept with the backslash and does not
 * separate; a double quote ends the word and starts one that runs to the
 * next quote, white space and all. Returns 0; -3 when the first word is
 * empty (an empty command, or one starting with white space or a quote);
 * -E2BIG when the words do not fit (they are refused, never cut).
 */
int split_command(const char *cmd, CmdWords *w);

// A record's size lies between the fixed part and the longest command.
constexpr int32_t kMinRecord = (int32_t)sizeof(svinfo) + 1;
constexpr int32_t kMaxRecord = kMinRecord + SVINFO_CMD_MAX;

/*
 * Checks a whole record as read (size bytes): its size field, and its command
 * terminated at the record's end. Terminates the name. False when refused.
 */
bool check_record(unsigned char *bytes, int32_t size);

/*
 * Whether an ec_ryk_shutdown names this node. The count is the data's first
 * byte, signed; the ids follow the 4-byte count word, as many as the count and
 * the event's length allow. Walking them in order, the first id of node type
 * rt_smw or rt_node decides alone: an rt_smw id matches when its nid is 0
 * (the whole system), an rt_node id when its nid is this node's; ids of other
 * node types are skipped. Returns 1 or 0, or -1 for a count of 0 (*count says
 * what it was).
 */
int shutdown_selects(const vk_event_t &ev, unsigned nid, int *count);

} // namespace svcs

#endif
