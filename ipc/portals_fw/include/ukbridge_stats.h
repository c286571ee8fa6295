/*
 * The user-kernel bridge's statistics counters and its message-protocol log.
 */
#ifndef UKBRIDGE_STATS_H
#define UKBRIDGE_STATS_H

#include <linux/types.h>

enum {
	NALSTAT_OPEN_OK, /* 0 */
	NALSTAT_OPEN_FAIL,
	NALSTAT_CLOSE,
	NALSTAT_FWD_OK,
	NALSTAT_FWD_HDR_ACCESS,
	NALSTAT_FWD_ARGS_LONG, /* 5 */
	NALSTAT_FWD_RET_LONG,
	NALSTAT_FWD_ARGS_ACCESS,
	NALSTAT_FWD_RET_ACCESS,
	NALSTAT_FWD_RANGE,
	NALSTAT_FWD_SPID, /* 10 */
	NALSTAT_FWD_RET_WRITE,
	NALSTAT_IOCTL_ACCESS,
	NALSTAT_IOCTL_OK,
	NALSTAT_MLOCKALL,
	NALSTAT_IOCTL_UNKNOWN, /* 15 */
	NALSTAT_ARGLEN_TOTAL,
	NALSTAT_ARGLEN_MAX,
	NALSTAT_ARGLEN_MIN,
	NALSTAT_RETLEN_TOTAL,
	NALSTAT_RETLEN_MAX, /* 20 */
	NALSTAT_RETLEN_MIN,
	NALSTAT_DISPATCH, /* 22 + forward index */
	NALSTAT_COUNT = 64
};
#define NALSTAT_MIN_START 999999999L

extern s64 nalstat[NALSTAT_COUNT];

#define UKBRIDGE_DEBUG_EVENTS 256
#define UKBRIDGE_NERRS 21

struct debug_event {
	u32 action; /* nonzero: record used */
	u32 value;
	u32 error;	       /* index into ukbridge_debug_errstr */
	unsigned char hdr[80]; /* copy of a ptl_hdr */
	u64 time;	       /* jiffies */
};

extern struct debug_event debug_event[UKBRIDGE_DEBUG_EVENTS];
extern int last_debug_event;
extern const char *ukbridge_debug_errstr[UKBRIDGE_NERRS];

struct ptl_hdr;
void ukbridge_debug_add(u32 action, const struct ptl_hdr *hdr, u32 value,
			u32 error);
void ukbridge_debug_init(void);
void ukbridge_stat_init(void);

/*
 * Hooks the Portals library fills once it is built: the three-line header
 * description of a log record and the names of the forwarded API calls.
 * Until then the log uses a formatter of its own and the names are blank.
 */
extern int (*ukbridge_format_header)(char *buf, const struct ptl_hdr *hdr);
extern const char *(*ukbridge_api_name)(int index);

#endif
