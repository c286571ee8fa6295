/*
 * The node's files as the node host and tests see them: device nodes under
 * /dev, /proc read and written the way read(2) and write(2) would.
 */
#ifndef NK_FILES_H
#define NK_FILES_H

#include <cstddef>
#include <string>
#include <string_view>

struct file;

namespace nk {

/* A character device node at `path` (under /dev). 0 or -EEXIST. */
int mknod(const char *path, unsigned major, unsigned minor);
/* Removes a node made by mknod. 0 or -ENOENT. */
int unlink_node(const char *path);

/* Opens `path`, reads it to the end with read calls of `chunk` bytes and closes
 * it. A failing call ends the text; `error` (when given) receives its result. */
std::string read_file(const char *path, size_t chunk = 4096, long *error = nullptr);
/* Opens `path` for writing, writes `text` in one call and closes it; the write's
 * result (or the open's or the close's error). */
long write_file(const char *path, std::string_view text);

} // namespace nk

#endif
