#include "node_memory.h"

#include "sysroot/sysroot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim
{

namespace
{

// The file on /dev/shm the link at path names, or "" when path is no such link.
std::string made_file(const std::string &path)
{
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return "";
    target[n] = '\0';
    std::string prefix = std::string(kNodeMemoryDir) + "/" + kNodeMemoryPrefix;
    std::string t(target);
    if (t.compare(0, prefix.size(), prefix) != 0 || t.find('/', prefix.size()) != std::string::npos)
        return "";
    return t;
}

} // namespace

bool node_memory_publish(const std::string &root, unsigned long size, bool *made,
                         std::string *error)
{
    *made = false;
    std::string path = root + SR_MEM_FILE;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return true;
    // A link whose file is gone (its host was killed, the file removed) is
    // laid anew.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        unlink(path.c_str());

    std::string file = std::string(kNodeMemoryDir) + "/" + kNodeMemoryPrefix + "XXXXXX";
    int fd = mkostemp(file.data(), O_CLOEXEC);
    if (fd < 0) {
        *error =
            "cannot make node memory in " + std::string(kNodeMemoryDir) + ": " + strerror(errno);
        return false;
    }
    // Full length before anyone can find it: whoever maps it at once maps
    // what is there.
    int r = ftruncate(fd, static_cast<off_t>(size));
    int err = errno;
    close(fd);
    if (r < 0) {
        unlink(file.c_str());
        *error = "cannot size node memory " + file + ": " + strerror(err);
        return false;
    }
    if (symlink(file.c_str(), path.c_str()) < 0) {
        err = errno;
        unlink(file.c_str());
        // Another one laid it out first: that one is the node's memory.
        if (err == EEXIST && stat(path.c_str(), &st) == 0)
            return true;
        *error = "cannot link node memory at " + path + ": " + strerror(err);
        return false;
    }
    *made = true;
    return true;
}

void node_memory_remove(const std::string &root)
{
    std::string path = root + SR_MEM_FILE;
    std::string file = made_file(path);
    if (file.empty())
        return;
    unlink(file.c_str());
    unlink(path.c_str());
}

} // namespace sim
