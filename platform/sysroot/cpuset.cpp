/*
 * The cpuset file system under a node root: a directory tree that answers
 * mkdir and rmdir as the kernel's cpuset file system does.
 */
#include "sysroot/sysroot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char kCpusetDir[] = "/dev/cpuset";

/* The files every cpuset has; the kernel makes them with the directory. */
const char *const kControlFiles[] = {"tasks",
                                     "cpus",
                                     "mems",
                                     "cpu_exclusive",
                                     "mem_exclusive",
                                     "memory_migrate",
                                     "notify_on_release"};

/* A cpuset below the top one, under a node root. */
bool is_simulated_cpuset(const char *path)
{
    size_t n = sizeof kCpusetDir - 1;
    return sr_root() && strncmp(path, kCpusetDir, n) == 0 && path[n] == '/' && path[n + 1] != '\0';
}

/* Copies a control file of the parent so a new cpuset starts as the kernel makes it. */
void write_control(int dfd, const char *name, const char *text)
{
    int fd = openat(dfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    size_t len = strlen(text);
    if (write(fd, text, len) != static_cast<ssize_t>(len)) {
        /* An empty control file reads as an empty set, as a fresh cpuset's does. */
    }
    close(fd);
}

/* True when a task listed in the cpuset's tasks file is alive. */
bool has_live_task(int dfd)
{
    int fd = openat(dfd, "tasks", O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    FILE *f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return false;
    }
    bool live = false;
    char line[64];
    while (!live && fgets(line, sizeof line, f)) {
        char *end;
        long pid = strtol(line, &end, 10);
        if (end != line && pid > 0 && pid <= INT_MAX)
            live = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    }
    fclose(f);
    return live;
}

bool has_child_cpuset(int dfd)
{
    int fd = dup(dfd);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool child = false;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            child = true;
    }
    closedir(d);
    return child;
}

} // namespace

int sr_mkdir(const char *path, mode_t mode)
{
    char mapped[PATH_MAX];
    if (sr_map_path(path, mapped, sizeof mapped) < 0)
        return -1;
    if (mkdir(mapped, mode) < 0)
        return -1;
    if (!is_simulated_cpuset(path))
        return 0;
    int dfd = open(mapped, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0)
        return 0;
    for (const char *name : kControlFiles)
        write_control(dfd, name, "");
    close(dfd);
    return 0;
}

int sr_rmdir(const char *path)
{
    char mapped[PATH_MAX];
    if (sr_map_path(path, mapped, sizeof mapped) < 0)
        return -1;
    if (!is_simulated_cpuset(path))
        return rmdir(mapped);
    int dfd = open(mapped, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dfd < 0)
        return rmdir(mapped); /* ENOENT, ENOTDIR... as the kernel would say */
    if (has_live_task(dfd) || has_child_cpuset(dfd)) {
        close(dfd);
        errno = EBUSY;
        return -1;
    }
    for (const char *name : kControlFiles)
        unlinkat(dfd, name, 0);
    close(dfd);
    return rmdir(mapped);
}
