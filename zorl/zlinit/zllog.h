/*
 * The log facility of zlinit and every process it forks: prefixed lines into one
 * file a day under /var/log/zorl, or onto standard output with -t.
 */
#ifndef ZORL_ZLLOG_H
#define ZORL_ZLLOG_H

#include <stdint.h>
#include <stdio.h>
#include <time.h>

/* -D bits selecting debug lines. */
#define DBG_GENERAL 0x1
#define DBG_PROCESS 0x2
#define DBG_PORTS 0x4
#define DBG_XML 0x8
#define DBG_PLACEMENT 0x10
#define DBG_COMBLOCK 0x20
#define DBG_ADMIN 0x40
#define DBG_ACCOUNTING 0x80
#define DBG_DETAIL 0x800

#define ZLINIT_PORT 607
#define ZORL_LOG_DIR "/var/log/zorl"

struct zlLogState {
    FILE *stream;      /* standard output until the day's file is open */
    int openDay;       /* day of the month of the file in use, 0 before any */
    int openMonth;     /* 0 to 11 */
    int bannerWritten; /* -t: the one-time banner is out */
    const char *func;  /* call site of the line being written, or none */
    int line;
    int err;       /* errno to report with the line, or 0 */
    uint64_t apid; /* set in a process forked for an application */
    /* Owned by daemon start-up, read here. */
    int nid;            /* -1 until the nid file has been read */
    int port;           /* the daemon port */
    int toStdout;       /* -t */
    unsigned debugMask; /* -D */
    const char *progName;
    time_t (*now)(void); /* the clock, replaceable so the day can be made to turn */
};
extern struct zlLogState zlLog;

int logMsg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void logPanic(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void logStop(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void openDailyLog(void);
/* Opens or switches the day's file when the day has turned; the local time. */
struct tm logCheckDay(void);

/* The errno form cuts a format at 255 characters: keep every format shorter. */
#define ZL_FMT_CHECK(fmt) static_assert(sizeof(fmt) <= 255, "log format too long")

#define ZL_SITE(e) (zlLog.func = __func__, zlLog.line = __LINE__, zlLog.err = (e))

#define LOG(fmt, ...)                                                                              \
    do {                                                                                           \
        ZL_FMT_CHECK(fmt);                                                                         \
        ZL_SITE(0);                                                                                \
        logMsg(fmt __VA_OPT__(, ) __VA_ARGS__);                                                    \
    } while (0)

#define LOGERR(e, fmt, ...)                                                                        \
    do {                                                                                           \
        ZL_FMT_CHECK(fmt);                                                                         \
        ZL_SITE(e);                                                                                \
        logMsg(fmt __VA_OPT__(, ) __VA_ARGS__);                                                    \
    } while (0)

#define DEBUG(bit, fmt, ...)                                                                       \
    do {                                                                                           \
        if (zlLog.debugMask & (bit))                                                               \
            LOG(fmt __VA_OPT__(, ) __VA_ARGS__);                                                   \
    } while (0)

#define PANIC(fmt, ...)                                                                            \
    do {                                                                                           \
        ZL_FMT_CHECK(fmt);                                                                         \
        ZL_SITE(0);                                                                                \
        logPanic(fmt __VA_OPT__(, ) __VA_ARGS__);                                                  \
    } while (0)

#define STOP(fmt, ...)                                                                             \
    do {                                                                                           \
        ZL_FMT_CHECK(fmt);                                                                         \
        ZL_SITE(0);                                                                                \
        logStop(fmt __VA_OPT__(, ) __VA_ARGS__);                                                   \
    } while (0)

#endif
