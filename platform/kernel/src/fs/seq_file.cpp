// seq_file reads: a buffer of whole records, grown until one record fits,
// handed out across read calls.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <asm/uaccess.h>
#include <linux/errno.h>
#include <linux/seq_file.h>
#include <linux/slab.h>

#include "nk/inject.h"

namespace
{

// Serves reads from records that a seq_operations iterator renders into a kernel buffer. seq_open
// attaches the state to the file, seq_read drives start, show, next and stop under the box's lock,
// and the seq_put and seq_printf helpers append text for show. A full buffer (count equal to size)
// is the sign of overflow that links the helpers with the reader. Between calls, `index` names the
// next record to render, or the one whose unread tail of `count` bytes lies at `from`. The single_
// functions wrap one show callback as a one-record file.
constexpr size_t page_size = 4096;

// The seq_file with the lock that makes one read at a time of it.
struct SeqBox {
    // Must stay the first member: box_of casts the seq_file's address straight to the box. The
    // braces zero it, so a new file has no buffer, no leftover and index 0.
    struct seq_file m {
    };
    std::mutex lock;
};

SeqBox *box_of(struct seq_file *m)
{
    return reinterpret_cast<SeqBox *>(m);
}

bool is_err(void *p)
{
    // Error pointers are the top 4095 addresses: -ENOMEM cast to a pointer lies there, while null
    // does not.
    return reinterpret_cast<unsigned long>(p) >= static_cast<unsigned long>(-4095);
}

long ptr_err(void *p)
{
    return static_cast<long>(reinterpret_cast<unsigned long>(p));
}

// Renders records from m->index until the buffer holds one, growing it as
// needed. Answers 1 with the record's position and pointer, else the result
// for the caller (0 at the end, -errno); stop has run in both cases.
long fill_one(struct seq_file *m, loff_t *pos, void **pv)
{
    for (;;) {
        *pos = m->index;
        void *p = m->op->start(m, pos);
        *pv = p;
        long err = p ? ptr_err(p) : 0;
        if (p && !is_err(p)) {
            err = m->op->show(m, p);
            // Success returns with the iteration still open, so seq_read owes the stop call. A
            // record that fills the buffer exactly counts as overflow too and is rendered again in
            // a larger one.
            if (!err && m->count < m->size)
                return 1;
        }
        m->op->stop(m, p);
        if (err || !p || is_err(p)) {
            m->count = 0;
            return err;
        }
        // The old text need not be kept, since start runs again at the same index. The size
        // doubles each time: 4096, 8192, 16384.
        kfree(m->buf);
        m->size <<= 1;
        m->buf = static_cast<char *>(kmalloc(m->size, GFP_KERNEL));
        m->count = 0;
        // buf is null now, so the next seq_read starts over with a one-page buffer.
        if (!m->buf)
            return -ENOMEM;
    }
}

} // namespace

int seq_open(struct file *file, const struct seq_operations *op)
{
    if (nk::inject_should_fail("seq_open"))
        return -ENOMEM;
    auto *box = new SeqBox;
    box->m.op = op;
    file->private_data = &box->m;
    return 0;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    std::lock_guard g(box_of(m)->lock);
    size_t copied = 0;
    long err = 0;
    if (!m->buf) {
        m->buf = static_cast<char *>(kmalloc(m->size = page_size, GFP_KERNEL));
        if (!m->buf)
            return -ENOMEM;
    }
    // What the last call could not hand out goes first.
    if (m->count) {
        // Hands out the tail of the record at `index`; only when it is used up does the index move
        // to the next one.
        size_t n = std::min(m->count, size);
        if (copy_to_user(buf, m->buf + m->from, n))
            return -EFAULT;
        m->count -= n;
        m->from += n;
        size -= n;
        buf += n;
        copied += n;
        if (!m->count)
            m->index++;
        if (!size) {
            *ppos += copied;
            return static_cast<ssize_t>(copied);
        }
    }
    loff_t pos;
    void *p;
    err = fill_one(m, &pos, &p);
    if (err == 1) {
        err = 0;
        // With records of 40 bytes and room for 100, rendering stops at 120: 100 bytes go out, 20
        // stay with `from` at 100, and the index remains on the third record.
        while (m->count < size) {
            size_t offs = m->count;
            // next works on a copy, so a record that is dropped or missing leaves `pos` at the
            // last one kept.
            loff_t next = pos;
            p = m->op->next(m, p, &next);
            if (!p || is_err(p)) {
                err = p ? ptr_err(p) : 0;
                break;
            }
            err = m->op->show(m, p);
            if (err || m->count == m->size) {
                // Cuts the unfinished record off. The next call begins with it, and fill_one then
                // grows the buffer or reports the error.
                m->count = offs;
                break;
            }
            pos = next;
        }
        // stop runs before the copy, so what start acquired is not held while user memory is
        // written.
        m->op->stop(m, p);
        size_t n = std::min(m->count, size);
        if (copy_to_user(buf, m->buf, n))
            return copied ? static_cast<ssize_t>(copied) : -EFAULT;
        copied += n;
        m->count -= n;
        if (m->count)
            m->from = n;
        else
            pos++;
        m->index = pos;
    }
    if (!copied)
        return err;
    *ppos += copied;
    return static_cast<ssize_t>(copied);
}

loff_t seq_lseek(struct file *file, loff_t offset, int origin)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    std::lock_guard g(box_of(m)->lock);
    if (origin == SEEK_CUR) {
        if (__builtin_add_overflow(offset, file->f_pos, &offset))
            return -EINVAL;
    } else if (origin != SEEK_SET)
        return -EINVAL;
    if (offset < 0)
        return -EINVAL;
    // Only a rewind or the current position is accepted, so SEEK_CUR with 0 works as a query. The
    // rewind also drops any unread tail.
    if (offset == 0) {
        // Back to the first record; other offsets would need the records walked.
        m->index = 0;
        m->count = 0;
        m->from = 0;
        file->f_pos = 0;
        return 0;
    }
    return offset == file->f_pos ? offset : -EINVAL;
}

int seq_release(struct inode *, struct file *file)
{
    auto *m = static_cast<struct seq_file *>(file->private_data);
    // buf is still null if the file was never read, which kfree accepts.
    kfree(m->buf);
    delete box_of(m);
    return 0;
}

int seq_putc(struct seq_file *m, char c)
{
    // When full, count already equals size, so the overflow mark stands without setting it.
    if (m->count < m->size) {
        m->buf[m->count++] = c;
        return 0;
    }
    return -1;
}

int seq_puts(struct seq_file *m, const char *s)
{
    size_t len = std::strlen(s);
    if (len <= m->size - m->count) {
        std::memcpy(m->buf + m->count, s, len);
        m->count += len;
        return 0;
    }
    m->count = m->size;
    return -1;
}

int seq_printf(struct seq_file *m, const char *fmt, ...)
{
    if (m->count < m->size) {
        va_list args;
        va_start(args, fmt);
        int len = std::vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        va_end(args);
        // vsnprintf needs a byte for the terminator, so the test is strict: with 10 bytes free, 9
        // characters fit and 10 count as overflow.
        if (len >= 0 && m->count + static_cast<size_t>(len) < m->size) {
            m->count += static_cast<size_t>(len);
            return 0;
        }
    }
    // An overflowing record marks the buffer full, so seq_read grows it.
    m->count = m->size;
    return -1;
}

namespace
{

void *single_start(struct seq_file *, loff_t *pos)
{
    // The 1 is a mere non-null token for the only record, passed to show and not to be
    // dereferenced. Any other position is the end.
    return *pos ? nullptr : reinterpret_cast<void *>(1);
}

void *single_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return nullptr;
}

void single_stop(struct seq_file *, void *) {}

} // namespace

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
    // Allocated for each open because it carries the caller's show; single_release, not
    // seq_release alone, has to free it.
    auto *op = new seq_operations{single_start, single_stop, single_next, show};
    int err = seq_open(file, op);
    if (err) {
        delete op;
        return err;
    }
    static_cast<struct seq_file *>(file->private_data)->private_data = data;
    return 0;
}

int single_release(struct inode *inode, struct file *file)
{
    // Fetched first, because seq_release frees the seq_file that holds the pointer.
    const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
    int err = seq_release(inode, file);
    delete op;
    return err;
}
