/*
 * Formats each log line into one string and writes it to the day's file, or to standard output
 * when toStdout is set. Every prefixed line passes through vlogLine, which first lets logCheckDay
 * compare the clock with the open day and call openDailyLog when they differ. All state sits in
 * the global zlLog: the macros store the call site and errno there just before the call, so
 * nothing may log in between. Opening a file also redirects stdout and stderr into it.
 */
#include "zllog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include <string>

struct zlLogState zlLog = {
    stdout,  0, 0, 0, nullptr, 0, 0, 0, -1, ZLINIT_PORT, 0, 0, program_invocation_short_name,
    nullptr,
};

namespace
{

const char kBuild[] = __DATE__ " " __TIME__;

struct tm localNow()
{
    time_t t = zlLog.now ? zlLog.now() : time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    return tm;
}

void appendf(std::string &out, const char *fmt, va_list ap)
{
    va_list again;
    // The first vsnprintf uses up ap, so the second pass for long text needs its own copy.
    va_copy(again, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, n);
    } else {
        size_t at = out.size();
        // One byte extra holds the terminating NUL and is trimmed afterwards: for n = 600 the
        // string grows by 601, then shrinks by 1.
        out.resize(at + n + 1);
        vsnprintf(&out[at], n + 1, fmt, again);
        out.resize(at + n);
    }
    va_end(again);
}

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    appendf(out, fmt, ap);
    va_end(ap);
}

/*
 * Several processes share one file: a line leaves in one write(2) on the
 * O_APPEND descriptor, so lines of any length never interleave.
 */
void emitLine(const std::string &line)
{
    // Text still buffered in stdio must go out first, or it would land after this line although it
    // was printed before it.
    fflush(zlLog.stream);
    int fd = fileno(zlLog.stream);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // After a partial write the loop resumes at the first unsent byte. Errors other than EINTR
        // drop the rest of the line.
        done += static_cast<size_t>(n);
    }
}

void vlogLine(const char *lead, const char *fmt, va_list ap)
{
    // Callers may test errno after logging, so it is put back once the line is out.
    int saved = errno;
    struct tm tm = logCheckDay();
    std::string line = lead ? lead : "";
    if (zlLog.func)
        appendf(line, "%05d %02d:%02d:%02d ...%s:%d[%d]: ", zlLog.nid, tm.tm_hour, tm.tm_min,
                tm.tm_sec, zlLog.func, zlLog.line, static_cast<int>(getpid()));
    else
        appendf(line, "%05d %02d:%02d:%02d: ", zlLog.nid, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (zlLog.err) {
        char cut[256];
        snprintf(cut, sizeof cut, "%s", fmt);
        // The error text has to precede the newline: "open failed\n" with ENOENT becomes "open
        // failed: No such file or directory\n".
        char *nl = strrchr(cut, '\n');
        if (nl)
            *nl = '\0';
        /* A cut may split a conversion; never hand a dangling '%' to printf. */
        size_t len = strlen(cut), pct = 0;
        while (pct < len && cut[len - 1 - pct] == '%')
            pct++;
        // An even run of '%' is made of complete "%%" pairs and stays; an odd run ends in a lone
        // '%', which is dropped.
        if (pct % 2)
            cut[len - 1] = '\0';
        appendf(line, cut, ap);
        appendf(line, ": %s\n", strerror(zlLog.err));
    } else {
        appendf(line, fmt, ap);
    }
    emitLine(line);
    errno = saved;
}

void vlogLine(const char *fmt, va_list ap)
{
    vlogLine(nullptr, fmt, ap);
}

void logLine(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void logLine(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogLine(fmt, ap);
    va_end(ap);
}

[[noreturn]] void setupFailed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void setupFailed(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Writes directly to the stream, because logLine would check the day again and re-enter
    // openDailyLog before openDay is updated.
    vfprintf(zlLog.stream, fmt, ap);
    va_end(ap);
    fflush(zlLog.stream);
    exit(1);
}

} // namespace

struct tm logCheckDay(void)
{
    struct tm tm = localNow();
    if (tm.tm_mday != zlLog.openDay || tm.tm_mon != zlLog.openMonth) {
        /* Switching logs lines of its own: keep the call site of the line being written. */
        const char *func = zlLog.func;
        int line = zlLog.line, err = zlLog.err;
        // The lines openDailyLog writes come back through this check. They do not recurse because
        // it sets openDay and openMonth before logging.
        openDailyLog();
        zlLog.func = func;
        zlLog.line = line;
        zlLog.err = err;
    }
    return tm;
}

int logMsg(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogLine(fmt, ap);
    va_end(ap);
    return 1;
}

void logPanic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogLine("PANIC: ", fmt, ap);
    va_end(ap);
    abort();
}

void logStop(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogLine("STOP: ", fmt, ap);
    va_end(ap);
    exit(9);
}

void openDailyLog(void)
{
    // The nid is part of the file name, so no file can be opened before it is known.
    if (zlLog.nid < 0)
        return;
    /* A process of an application keeps the file it inherited, whatever the day. */
    if (zlLog.apid && zlLog.openDay)
        return;
    struct tm tm = localNow();
    if (zlLog.toStdout) {
        // Recording the day here keeps logCheckDay from calling again for each line.
        zlLog.openDay = tm.tm_mday;
        zlLog.openMonth = tm.tm_mon;
        if (!zlLog.bannerWritten) {
            zlLog.bannerWritten = 1;
            fprintf(zlLog.stream, "*** NID %d: %s build: %s stdout log\n", zlLog.nid,
                    zlLog.progName, kBuild);
            fflush(zlLog.stream);
        }
        return;
    }
    // With the mask cleared, mkdir applies 0755 exactly. The old mask returns at the end; the
    // failure paths exit instead.
    mode_t mask = umask(0);
    std::string dir = sysroot::path(ZORL_LOG_DIR);
    if (mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST)
        setupFailed("Cannot create " ZORL_LOG_DIR " %s\n", strerror(errno));
    char name[32];
    if (zlLog.port == ZLINIT_PORT)
        snprintf(name, sizeof name, "zlinit");
    else
        snprintf(name, sizeof name, "zlinit%d", zlLog.port);
    char path[4096];
    // Port 607, nid 42 on 5 March gives zlinit0305.00042; port 608 gives zlinit6080305.00042.
    snprintf(path, sizeof path, "%s/%s%02d%02d.%05d", dir.c_str(), name, tm.tm_mon + 1, tm.tm_mday,
             zlLog.nid);
    FILE *f = fopen(path, "a");
    if (!f)
        setupFailed("Log file open %s %s\n", path, strerror(errno));
    if (fchmod(fileno(f), 0644) < 0)
        setupFailed("fchmod %s %s\n", path, strerror(errno));
    if (fcntl(fileno(f), F_SETFD, FD_CLOEXEC) < 0)
        setupFailed("fcntl FD_CLOEXEC %s %s\n", path, strerror(errno));
    fprintf(zlLog.stream, "%d %02d:%02d:%02d: Switching pid %d to log file %s\n", zlLog.nid,
            tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(getpid()), path);
    // stdout is only flushed, since freopen below still needs it; an earlier day's file is closed.
    if (zlLog.stream == stdout)
        fflush(stdout);
    else
        fclose(zlLog.stream);
    zlLog.stream = f;
    zlLog.openDay = tm.tm_mday;
    zlLog.openMonth = tm.tm_mon;
    /* Whatever else the process prints lands in the same file. */
    if (!freopen(path, "a", stdout))
        setupFailed("log freopen stdout %s\n", strerror(errno));
    if (!freopen(path, "a", stderr))
        setupFailed("log freopen stderr %s\n", strerror(errno));
    umask(mask);
    zlLog.func = "openDailyLog";
    zlLog.line = __LINE__;
    // Clears an errno left by the line that triggered the switch, which would otherwise be
    // appended to the two lines below.
    zlLog.err = 0;
    logLine("*** %s opening log file %s pid %d\n", zlLog.progName, path,
            static_cast<int>(getpid()));
    logLine("*** %s build: %s\n", zlLog.progName, kBuild);
}
