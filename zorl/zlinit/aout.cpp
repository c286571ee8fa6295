/*
 * The store of an executable sent down the control tree: its gzip-compressed
 * blocks go through gunzip into the file the PEs will run.
 */
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysroot/sysroot.h>
#include <unistd.h>

#include <string>

#include "zlinit.h"
#include "zllog.h"
#include "vyx.h"
#include "zlsetup.h"

namespace
{

/* One transfer per shepherd: the decompressor and the file it writes. */
pid_t gunzipPid = -1;
// Opened by startTransfer and closed by localAout when the transfer ends; -1 in between.
int fileFd = -1;

// Has the compiler check the arguments against fmt, the second parameter; the variadic ones start
// at the third.
void fail(struct aoutXfer *x, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(struct aoutXfer *x, const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    // A text too long for errText is cut and still terminated.
    vsnprintf(x->errText, sizeof x->errText, fmt, va);
    va_end(va);
}

/*
 * The file is made afresh in its directory, never through a link: the
 * directory belongs to the application's user, and root writes the file.
 */
bool startTransfer(struct apInfo *ap, struct aoutXfer *x)
{
    unsigned long long apid = ap->apid;
    std::string mapped = sysroot::path(x->path);
    // Split at the last slash. For a file directly below the root, dir comes out empty and is
    // opened as "/".
    std::string dir = mapped.substr(0, mapped.rfind('/'));
    std::string name = mapped.substr(mapped.rfind('/') + 1);
    int dfd =
        open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // With the umask cleared the file gets exactly mode 0500. The descriptor can still write,
    // because the mode counts only for later opens.
    mode_t old = umask(0);
    fileFd = dfd < 0 ? -1
                     : openat(dfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0500);
    umask(old);
    // Saved at once, since close may overwrite the error of the failed open.
    int e = errno;
    if (dfd >= 0)
        close(dfd);
    if (fileFd < 0) {
        fail(x, "Apid %llu: cannot make file %s: %s", apid, x->path, strerror(e));
        return false;
    }
    fileFd = highFd(fileFd, 1);
    int p[2];
    // From here on a failure leaves fileFd open; localAout closes it when it ends the failed
    // transfer.
    if (pipe(p) < 0) {
        fail(x, "Apid %llu: popen \"%s\" failed: %s", apid, x->path, strerror(errno));
        return false;
    }
    gunzipPid = fork();
    if (gunzipPid == 0) {
        /* No shell: the name from the request is never a command's text. */
        dup2(p[0], 0);
        // With -c and no file name, gunzip reads descriptor 0 and writes descriptor 1. Copies made
        // by dup2 do not carry close-on-exec, so they outlive the exec.
        dup2(fileFd, 1);
        close(p[0]);
        close(p[1]); /* end of file comes when the shepherd closes its end */
        execlp("gunzip", "gunzip", "-c", static_cast<char *>(nullptr));
        // Reached only if the exec fails. The status shows up as a failure in localAout's wait,
        // and _exit leaves alone the stdio buffers copied from the shepherd.
        _exit(127);
    }
    // If the shepherd kept the read end, a write after gunzip's death would not fail.
    close(p[0]);
    if (gunzipPid < 0) {
        close(p[1]);
        fail(x, "Apid %llu: popen \"%s\" failed: %s", apid, x->path, strerror(errno));
        return false;
    }
    x->gunzip = fdopen(highFd(p[1], 1), "w");
    DEBUG(DBG_GENERAL, "Starting >%s< fp = 0x%llx\n", x->path,
          (unsigned long long)(uintptr_t)x->gunzip);
    // Makes block 0 the first one localAout accepts.
    x->lastBlock = -1;
    return x->gunzip != nullptr;
}

} // namespace

// Takes one block: the first starts the transfer, a flagged one ends it. A failure is returned as
// errText, which belongs to the transfer and is overwritten by later calls.
const char *localAout(struct apInfo *ap, const struct msgHdr *hdr, const char *buf, int len)
{
    struct aoutXfer *x = ap->xfer;
    unsigned long long apid = ap->apid;
    if (len > 0 && !buf)
        PANIC("bufLen > 0 with null buf pointer\n");
    if (!x || !x->path)
        return nullptr;
    bool failed = false;
    if (!x->gunzip) {
        if (x->aoutState == APINFO_AOUT_READY) {
            fail(x, "Apid %llu: localAout() called after transfer completed. Block count %d.", apid,
                 x->lastBlock);
            return nullptr;
        }
        x->errText[0] = 0;
        failed = !startTransfer(ap, x);
    }
    if (!failed) {
        // Blocks must come without gap or repeat: after block 4 only block 5 is taken.
        if (x->lastBlock + 1 == hdr->blockNum) {
            x->lastBlock++;
            // An empty block writes nothing but still counts in the sequence, so it can carry the
            // closing flag.
            size_t put = len > 0 ? fwrite(buf, 1, len, x->gunzip) : 0;
            if (len > 0 && (put != static_cast<size_t>(len) || fflush(x->gunzip) != 0)) {
                if (ferror(x->gunzip))
                    fail(x, "Apid %llu: popen \"%s\" write failed: %s", apid, x->path,
                         strerror(errno));
                else
                    fail(x, "Apid %llu: popen \"%s\" write failed: wrote %d bufLen is %d", apid,
                         x->path, static_cast<int>(put), len);
                failed = true;
            }
        } else {
            fail(x, "Apid %llu: a.out block number is %d should be %d", apid, x->lastBlock + 1,
                 hdr->blockNum);
            failed = true;
        }
    }
    // Bit 0 marks the last block. An error takes the same way out, so the child is reaped and the
    // file closed.
    if (failed || (hdr->blockFlags & 1)) {
        DEBUG(DBG_GENERAL, "Closing gunzip. Last block number %d\n", x->lastBlock);
        // Must come before the wait: gunzip ends only at end of file, and the two would otherwise
        // wait for each other.
        if (x->gunzip)
            fclose(x->gunzip);
        x->gunzip = nullptr;
        int st = 0;
        if (gunzipPid > 0)
            while (waitpid(gunzipPid, &st, 0) < 0 && errno == EINTR) {
            }
        gunzipPid = -1;
        // Damaged data may show only here, in the exit status, after all writes have succeeded.
        if (!failed && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
            fail(x, "Apid %llu: pclose \"%s\" error", apid, x->path);
            failed = true;
        }
        // Done through the descriptor, so it reaches the file written here even if the path now
        // names another.
        if (!failed && fileFd >= 0 && fchown(fileFd, ap->uid, ap->gid) < 0) {
            fail(x, "Apid %llu: cannot chown file %s to uid %d: %s", apid, x->path, ap->uid,
                 strerror(errno));
            close(fileFd);
            fileFd = -1;
            return x->errText;
        }
        if (fileFd >= 0)
            close(fileFd);
        fileFd = -1;
        x->aoutState = APINFO_AOUT_READY;
    }
    if (!failed) {
        x->errText[0] = 0;
        return nullptr;
    }
    return x->errText;
}
