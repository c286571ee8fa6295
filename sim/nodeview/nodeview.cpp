// A node's /proc and /dev as ordinary files, for plain tools in a shell on
// the node.
//
//   nodeview ROOT MOUNTPOINT
//
// Under a node root the kernel's /proc and /dev entries are Unix sockets of
// the node host, which only programs that go through the seam can read. This
// file system shows the node's proc/ and dev/ as directories of plain files:
// opening one opens the node's entry through the seam (sr_open under the
// node's root), so reads, writes and closes are the node's calls, made by
// this process, which the node host checks as it checks any caller. Only
// this process's user may open them; the entries' owners and modes are
// shown as the node host's sockets give them, and the kernel holds every
// caller of the view to them too (default_permissions).
// Directories follow the node as entries come and go (nothing is cached),
// and mkdir/rmdir act as the node's (the cpuset tree).
//
// What the node does not have, the host does: a name the node's directory
// lacks and this host's /proc or /dev has (a process's directory, self,
// null, tty, pts) is a symbolic link into ".host" at the top of proc/ and
// dev/, where simblade --on mounts the host's own, so that the view mounted
// over /proc and /dev serves a shell whole: the node's entries are the
// node's, the rest the host's. Without the host's mounted there the links
// lead nowhere.
//
// MOUNTPOINT is a directory, or /dev/fd/N for a /dev/fuse descriptor its
// caller has mounted already (simblade --on mounts the view in the shell's
// own mount namespace and hands the descriptor here). The view ends on
// SIGTERM, SIGINT or SIGHUP, or when its mount goes.
#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include <fuse3/fuse.h>

#include "sysroot/sysroot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr const char *kHost = ".host";

// The top directory of the view that holds path ("/proc" or "/dev"), or
// nullptr for a name the view does not hold.
const char *top_of(const char *path)
{
    for (const char *top : {"/proc", "/dev"}) {
        size_t n = strlen(top);
        if (strncmp(path, top, n) == 0 && (path[n] == '\0' || path[n] == '/'))
            return top;
    }
    return nullptr;
}

bool under_view(const char *path)
{
    return top_of(path) != nullptr;
}

// Where a path of the view is on this host: the node's platform path mapped
// under its root. False (errno set) for a name the view does not hold.
bool host_path(const char *path, std::string *out)
{
    if (!under_view(path)) {
        errno = ENOENT;
        return false;
    }
    char mapped[PATH_MAX];
    if (sr_map_path(path, mapped, sizeof mapped) < 0)
        return false;
    *out = mapped;
    return true;
}

// The top's ".host", where the host's own directory is mounted.
bool is_host_mount(const char *path)
{
    const char *top = top_of(path);
    return top && path[strlen(top)] == '/' && strcmp(path + strlen(top) + 1, kHost) == 0;
}

// The link that stands for a name the node lacks and the host has: relative,
// so that it leads to the host's from wherever the view is mounted.
std::string host_link(const char *path)
{
    const char *rest = path + strlen(top_of(path)) + 1;
    std::string up;
    for (const char *c = rest; *c; c++)
        if (*c == '/')
            up += "../";
    return up + kHost + "/" + rest;
}

// Whether this host has path (its /proc or /dev, as this process sees it).
bool host_has(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// A file of the view is open as the node's file it names.
struct OpenEntry {
    int fd;
    off_t pos = 0;
    std::mutex m;
};

OpenEntry *entry_of(fuse_file_info *fi)
{
    return reinterpret_cast<OpenEntry *>(fi->fh);
}

// Moves the node's file to where the caller reads or writes, when it is not
// there: a file read straight through is never asked to seek.
int seek_to(OpenEntry *e, off_t off)
{
    if (off == e->pos)
        return 0;
    if (sr_lseek(e->fd, off, SEEK_SET) < 0)
        return -errno;
    e->pos = off;
    return 0;
}

void *view_init(fuse_conn_info *, fuse_config *cfg)
{
    // A node's entries come and go and change size as they are read: the
    // kernel keeps nothing of them, and every read reaches the node.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // A caller's signal interrupts the node's call it waits in (the seam's
    // calls end with EINTR); the library installs its signal after this.
    cfg->intr = 1;
    return nullptr;
}

int view_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (strcmp(path, "/") == 0 || is_host_mount(path)) {
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        st->st_uid = getuid();
        st->st_gid = getgid();
        return 0;
    }
    std::string node;
    if (!host_path(path, &node))
        return -errno;
    if (lstat(node.c_str(), st) < 0) {
        if (errno != ENOENT || strcmp(path, top_of(path)) == 0 || !host_has(path))
            return -errno;
        memset(st, 0, sizeof *st);
        st->st_mode = S_IFLNK | 0777;
        st->st_nlink = 1;
        st->st_size = off_t(host_link(path).size());
        return 0;
    }
    // The node host's socket for an entry is the entry: a file, owned and
    // permitted as the node host laid it out.
    if (S_ISSOCK(st->st_mode)) {
        st->st_mode = S_IFREG | (st->st_mode & 07777);
        st->st_size = 0;
        st->st_blocks = 0;
    }
    return 0;
}

int view_readlink(const char *path, char *buf, size_t len)
{
    std::string node;
    if (!host_path(path, &node))
        return -errno;
    ssize_t n = readlink(node.c_str(), buf, len - 1);
    if (n < 0 && errno == ENOENT && host_has(path)) {
        std::string link = host_link(path);
        n = ssize_t(std::min(link.size(), len - 1));
        memcpy(buf, link.data(), size_t(n));
    }
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

// The names of a directory, less . and ..; false (errno set) when it does
// not open.
bool names_in(const char *dir, std::set<std::string> *names)
{
    DIR *d = opendir(dir);
    if (!d)
        return false;
    while (dirent *de = readdir(d))
        if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
            names->insert(de->d_name);
    closedir(d);
    return true;
}

int view_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
                 fuse_readdir_flags)
{
    std::set<std::string> names;
    if (strcmp(path, "/") == 0) {
        names = {"proc", "dev"};
    } else if (!is_host_mount(path)) {
        std::string node;
        if (!host_path(path, &node) || !names_in(node.c_str(), &names))
            return -errno;
        names_in(path, &names);
        if (strcmp(path, top_of(path)) == 0)
            names.insert(kHost);
    }
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const std::string &name : names)
        if (fill(buf, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0)))
            break;
    return 0;
}

// The node's entries are opened as this process's user, so only that user
// opens them: another user in the shell (su, a daemon that drops its rights)
// is refused rather than served with rights it lacks. The host's parts of
// the view are links, followed by the kernel for everyone.
bool caller_is_ours()
{
    return fuse_get_context()->uid == geteuid();
}

int view_open(const char *path, fuse_file_info *fi)
{
    if (!under_view(path))
        return -ENOENT;
    if (!caller_is_ours())
        return -EACCES;
    // What the caller asked for, less what the kernel has done already (the
    // view's own truncation comes as a separate call).
    int flags = fi->flags & (O_ACCMODE | O_NONBLOCK | O_APPEND | O_SYNC | O_DSYNC);
    int fd = sr_open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    auto *e = new OpenEntry;
    e->fd = fd;
    fi->fh = reinterpret_cast<uint64_t>(e);
    fi->direct_io = 1;
    return 0;
}

int view_read(const char *, char *buf, size_t len, off_t off, fuse_file_info *fi)
{
    OpenEntry *e = entry_of(fi);
    std::lock_guard<std::mutex> hold(e->m);
    if (int err = seek_to(e, off))
        return err;
    ssize_t n = sr_read(e->fd, buf, len);
    if (n < 0)
        return -errno;
    e->pos += n;
    return int(n);
}

int view_write(const char *, const char *buf, size_t len, off_t off, fuse_file_info *fi)
{
    OpenEntry *e = entry_of(fi);
    std::lock_guard<std::mutex> hold(e->m);
    // A node's entry takes a write where it is: /proc files are written
    // from the start, each write a whole request.
    if (!(fi->flags & O_APPEND))
        if (int err = seek_to(e, off))
            return err;
    ssize_t n = sr_write(e->fd, buf, len);
    if (n < 0)
        return -errno;
    e->pos += n;
    return int(n);
}

int view_release(const char *, fuse_file_info *fi)
{
    OpenEntry *e = entry_of(fi);
    int r = sr_close(e->fd);
    delete e;
    return r < 0 ? -errno : 0;
}

// `echo x > entry` truncates first: an entry the node host serves has
// nothing to cut, a plain file of the node is cut as it would be.
int view_truncate(const char *path, off_t size, fuse_file_info *)
{
    std::string host;
    struct stat st;
    if (!host_path(path, &host) || lstat(host.c_str(), &st) < 0)
        return -errno;
    if (S_ISSOCK(st.st_mode))
        return 0;
    return truncate(host.c_str(), size) < 0 ? -errno : 0;
}

int view_mkdir(const char *path, mode_t mode)
{
    if (!under_view(path) || !caller_is_ours())
        return -EACCES;
    return sr_mkdir(path, mode) < 0 ? -errno : 0;
}

int view_rmdir(const char *path)
{
    if (!under_view(path) || !caller_is_ours())
        return -EACCES;
    return sr_rmdir(path) < 0 ? -errno : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 || argv[1][0] == '-') {
        fprintf(stderr,
                "usage: nodeview ROOT MOUNTPOINT\n"
                "  shows the node's /proc and /dev under ROOT as plain files at\n"
                "  MOUNTPOINT (a directory, or /dev/fd/N: a mounted /dev/fuse descriptor)\n");
        return 2;
    }
    setenv(SR_ROOT_ENV, argv[1], 1);
    if (!sr_root()) {
        fprintf(stderr, "nodeview: no node root given\n");
        return 2;
    }
    static fuse_operations ops{};
    ops.init = view_init;
    ops.getattr = view_getattr;
    ops.readlink = view_readlink;
    ops.readdir = view_readdir;
    ops.open = view_open;
    ops.read = view_read;
    ops.write = view_write;
    ops.release = view_release;
    ops.truncate = view_truncate;
    ops.mkdir = view_mkdir;
    ops.rmdir = view_rmdir;

    // The kernel checks every caller against the entries' modes; the
    // options apply where this program mounts the view itself.
    char name[] = "nodeview", o[] = "-o", opts[] = "default_permissions,fsname=nodeview";
    char *args_v[] = {name, o, opts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, args_v);
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!f) {
        fprintf(stderr, "nodeview: cannot start the file system\n");
        return 1;
    }
    int status = 1;
    if (fuse_mount(f, argv[2]) != 0) {
        fprintf(stderr, "nodeview: cannot mount at %s\n", argv[2]);
    } else {
        fuse_session *se = fuse_get_session(f);
        if (fuse_set_signal_handlers(se) == 0) {
            fuse_loop_config *lc = fuse_loop_cfg_create();
            status = fuse_loop_mt(f, lc) == 0 ? 0 : 1;
            fuse_loop_cfg_destroy(lc);
            fuse_remove_signal_handlers(se);
        }
        fuse_unmount(f);
    }
    fuse_destroy(f);
    return status;
}
