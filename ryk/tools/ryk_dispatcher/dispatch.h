/*
 * ryk_dispatcher's configuration (/etc/ryk_dispatcher.conf: "name: program
 * args...", one entry a logical line) and what an ec_run_command asks for:
 * the entry its name chooses and the environment the command runs with.
 */
#ifndef RYK_DISPATCHER_DISPATCH_H
#define RYK_DISPATCHER_DISPATCH_H

#include <ryk/vk_types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace dispatch
{

struct Entry {
    std::string name;
    std::vector<std::string> argv; // the program first
};

// One logical line: false when it makes no entry (no name, no program).
bool parse_line(const std::string &line, Entry *e);

// Reads the configuration from fd in blocks. The entries come last in the
// file first, so the first match is the last entry of a name. False on a
// read error (the entries read so far are kept).
bool read_config(int fd, std::vector<Entry> *entries);

// The entry the payload's first string names: the name followed by a NUL or
// by the payload's end. Null when none does.
const Entry *match(const std::vector<Entry> &entries, const unsigned char *payload, size_t len);

// The rule for the names an event may set, in words, for the usage text. It
// is built from the same tables env_allowed uses, so the two cannot differ.
const std::string &env_rule();

// An environment string an event may set, taken alone: NAME=VALUE with NAME
// a plain identifier that neither starts with _SRC_ (the agent's stamp of the
// source) nor is a loader, shell or interpreter control (env_rule).
bool env_allowed(const std::string &s);

// The command's environment: the fixed PATH, the source node's _SRC_*
// values, then the payload's strings after its name that env_allowed takes
// and whose name is not set yet (an earlier string does not give way to a
// later one). Those it refuses go to *refused.
std::vector<std::string> build_env(vk_node_t src, const unsigned char *payload, size_t len,
                                   std::vector<std::string> *refused);

} // namespace dispatch

#endif
