/*
 * Per-task descriptor tables. A descriptor is taken with get_unused_fd, bound
 * with fd_install (or given back with put_unused_fd); fget/fput hold a file,
 * and the file is released when its last reference goes.
 */
#ifndef NK_LINUX_FILE_H
#define NK_LINUX_FILE_H

#include <linux/fs.h>

#define NR_OPEN_DEFAULT 1024

int get_unused_fd(void);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
struct file *fget(unsigned int fd);
void fput(struct file *file);
struct file *get_file(struct file *file);
long file_count(struct file *file);

#endif
