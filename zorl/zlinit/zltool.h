/*
 * The tool helper: a command a tool (a debugger, say) asks to have run
 * beside a running application on all of its nodes. The request spreads
 * down the application's control tree; each node's helper answers
 * "toolhelprep" upward and, when asked, runs the command as the
 * application's user inside a job container of its own.
 */
#ifndef ZORL_ZLTOOL_H
#define ZORL_ZLTOOL_H

#include "apinfo.h"
#include "lz.h"

/* The daemon's handling of "toolhelp"; every refusal is answered with "toolhelprep". */
void doLaunchAssist(XMLRPC_REQUEST req, const char *raw, int len);
/* Runs in the forked helper: its exit code (0, 100, 103, 107, 108, 110). */
int startToolAssist(struct apInfo *ap, const char *raw, int len);

/* A zeroed tool entry at the end of the application's array (grown by doubling); its index. */
int addToolEntry(struct apInfo *ap);
/* The name a sent helper executable gets on the node: cmd's first word's last component; none when
 * empty. */
char *toolLocalName(const char *cmd);
/* The shell's command line: the local path in place of cmd's first word, or cmd itself. */
char *toolCommandLine(const char *cmd, const char *localPath);

#endif
