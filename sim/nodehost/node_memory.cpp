#include "node_memory.h"

#include "sysroot/sysroot.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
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

// The note beside a memory file: the root it was made for.
std::string note_of(const std::string &file)
{
    return file + ".root";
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
    // Which root it is for, so that a file whose run died and whose
    // directory went can be told from one in use.
    std::string note = note_of(file);
    if (r == 0) {
        char at[PATH_MAX];
        std::string whole = root;
        if (root[0] != '/' && getcwd(at, sizeof at))
            whole = std::string(at) + "/" + root;
        whole += "\n";
        int nfd = open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (nfd < 0 || write(nfd, whole.data(), whole.size()) != ssize_t(whole.size()))
            r = -1, err = errno;
        if (nfd >= 0)
            close(nfd);
    }
    if (r < 0) {
        unlink(note.c_str());
        unlink(file.c_str());
        *error = "cannot lay out node memory " + file + ": " + strerror(err);
        return false;
    }
    if (symlink(file.c_str(), path.c_str()) < 0) {
        err = errno;
        unlink(note.c_str());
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
    unlink(note_of(file).c_str());
    unlink(path.c_str());
}

std::vector<std::string> node_memory_sweep_unreachable()
{
    std::vector<std::string> out;
    DIR *d = opendir(kNodeMemoryDir);
    if (!d)
        return out;
    const std::string prefix = kNodeMemoryPrefix;
    const std::string suffix = ".root";
    std::vector<std::string> notes;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > prefix.size() + suffix.size() &&
            name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            notes.push_back(std::string(kNodeMemoryDir) + "/" + name);
    }
    closedir(d);
    time_t now = time(nullptr);
    for (const std::string &note : notes) {
        std::string file = note.substr(0, note.size() - suffix.size());
        struct stat st;
        if (stat(file.c_str(), &st) < 0) {
            // A note whose file went: the rest of a removal cut short.
            if (errno == ENOENT && stat(note.c_str(), &st) == 0 && now - st.st_mtime >= 10 &&
                unlink(note.c_str()) == 0)
                out.push_back("removed " + note + ", the note of a node memory already gone");
            continue;
        }
        // The note is written just before the link: a young one's link may be on its way.
        if (stat(note.c_str(), &st) < 0 || now - st.st_mtime < 10)
            continue;
        char buf[PATH_MAX + 1];
        int fd = open(note.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 1 || buf[n - 1] != '\n')
            continue;
        std::string root(buf, size_t(n - 1));
        if (made_file(root + SR_MEM_FILE) == file)
            continue;
        // Another user's memory is theirs to sweep.
        if (unlink(file.c_str()) < 0)
            continue;
        unlink(note.c_str());
        out.push_back("removed the node memory " + file + " of " + root +
                      ", which no longer links to it");
    }
    return out;
}

} // namespace sim
