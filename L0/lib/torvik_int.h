/* What the parts of libtorvik share. */
#ifndef TORVIK_INT_H
#define TORVIK_INT_H

#include <glib.h>

#include "libtorvik.h"

#define LOG(...) g_log(G_LOG_DOMAIN, G_LOG_LEVEL_MESSAGE, __VA_ARGS__)

extern int torvik_debug;
extern int torvik_test;

/* Node 1 of a blade is reached through the second memory path. */
static inline int torvik_mem_flag(int node)
{
    return node == 1 ? 2 : 0;
}

/* The applet files of a cold start, looked up in the controller's applet directory. */
#define APPLET_DISPATCH "dispatch"
#define APPLET_HT_HD "ht_setup_hd"
#define APPLET_HT "ht_setup"
#define APPLET_HT_FALLBACK "ht_setup_fallback"
#define APPLET_MULTICORE "multicore"
#define APPLET_FIDVID "fidvid"
#define APPLET_MICROCODE "microcode"
#define APPLET_MEM_DDR1_SPD "meminit_ddr1_spd"
#define APPLET_MEM_DDR1_CFG "meminit_ddr1_cfg"
#define APPLET_MEM_DDR2 "meminit_ddr2"
#define APPLET_MEM_DUAL "meminit_dual"
#define APPLET_MEM_DUAL667 "meminit_dual667"
#define APPLET_MEM_DUAL800 "meminit_dual800"
#define APPLET_MEM_DUAL_HD "meminit_dual_hd"
#define APPLET_RAMQUELL "ramquell"
#define APPLET_CACHESET "cacheset"
#define APPLET_PCI "pcitables"
#define APPLET_MPTABLE "mptable"
#define APPLET_CACHE "cache"
#define APPLET_CMDLINE "cmdline"
#define APPLET_WAITBOOT "waitboot"
#define MARKER_SKIP_FIXUP "skip_fixup"
#define TOOL_HDT "hdt"

#endif
