// The C++ library first: the kernel annotations take names it uses.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nk/files.h"
#include "nk/mem.h"
#include "nk/task.h"

#include <asm/uaccess.h>
#include <linux/capability.h>
#include <linux/file.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/hugetlb.h>
#include <linux/ioproc.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/syscalls.h>

namespace
{

// Checks how simulated tasks and real host processes look to kernel code: user copies, page
// pinning, fork, notifiers, descriptors, credentials and driver mappings. The Process fixture
// spawns a task for each test, and an nk::AsTask scope makes a task current so that the system
// calls and user copies inside it act on that task. Notifier and device callbacks append to the
// shared events list, whose order the tests compare. The RemoteTask tests fork a real child,
// attach a task record to its pid and end that record with remote_task_gone.
constexpr int RW = PROT_READ | PROT_WRITE;

void *user(unsigned long a)
{
    return reinterpret_cast<void *>(a);
}

// Reaches the frame through the kernel's own mapping, so a test sees its bytes whatever the task's
// page table says by then.
char *kaddr(struct page *p)
{
    return static_cast<char *>(page_address(p));
}

// What the notifier callbacks and a test device's release saw, in order.
std::vector<std::string> events;

void ev_release(void *, struct mm_struct *)
{
    events.push_back("release");
}
// Records the length in pages and not the addresses, so the expected strings do not depend on
// where a mapping landed.
void ev_invalidate_range(void *, struct vm_area_struct *, unsigned long s, unsigned long e)
{
    events.push_back("invalidate_range " + std::to_string((e - s) / PAGE_SIZE));
}
// The write bit of the new protection picks the suffix: one page changed to PROT_READ gives
// "change_protection 1 ro".
void ev_change_protection(void *, struct vm_area_struct *, unsigned long s, unsigned long e,
                          pgprot_t prot)
{
    events.push_back("change_protection " + std::to_string((e - s) / PAGE_SIZE) +
                     (pgprot_val(prot) & _PAGE_RW ? " rw" : " ro"));
}
void ev_invalidate_page(void *, struct vm_area_struct *, unsigned long)
{
    events.push_back("invalidate_page");
}
// Hands the child's address space out through arg, which the registering test points at a variable
// of its own. The name of the current task shows in whose context the callback ran.
void ev_fork(void *arg, struct mm_struct *child)
{
    events.push_back(std::string("fork as ") + current->comm);
    *static_cast<struct mm_struct **>(arg) = child;
}

// Runs when the last reference to the open file goes, not at each close, so an entry in events
// means that no task holds the file any more.
int dev_release(struct inode *, struct file *)
{
    events.push_back("file release");
    return 0;
}
const struct file_operations dev_fops = {.release = dev_release};

// A test that exits t itself must set it to null afterwards, because TearDown exits whatever t
// still points at.
class Process : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The list is global, so entries left by an earlier test would spoil the comparison.
        events.clear();
        t = nk::task_spawn("client");
        ASSERT_NE(t, nullptr);
    }
    void TearDown() override
    {
        if (t)
            nk::task_exit(t);
    }
    unsigned long map(size_t len, int prot = RW)
    {
        long a = nk::task_mmap(t, 0, len, prot);
        // A failed mmap gives a negative errno, which has to be caught before the cast to unsigned
        // turns it into a large address.
        EXPECT_GT(a, 0);
        return static_cast<unsigned long>(a);
    }
    // Pins one page of task `of` for writing, as a driver would.
    static struct page *pin(task_struct *of, unsigned long a, int write = 1, int force = 0)
    {
        struct page *p = nullptr;
        // get_user_pages walks the areas of the address space, so mmap_sem is held for reading
        // across the call.
        down_read(&of->mm->mmap_sem);
        int n = get_user_pages(of, of->mm, a, 1, write, force, &p, nullptr);
        up_read(&of->mm->mmap_sem);
        // The result is the number of pages pinned or a negative errno, so only 1 means that p was
        // filled in. The reference then belongs to the caller, who drops it with put_page.
        return n == 1 ? p : nullptr;
    }
    // Opens a device as kernel code does, with the path in kernel memory.
    static long open_as(task_struct *as_task, const char *path)
    {
        // The descriptor goes into the table of the current task, so the switch has to cover the
        // open.
        nk::AsTask as(as_task);
        mm_segment_t fs = get_fs();
        // sys_open takes its path from user memory; KERNEL_DS lets the kernel pointer through, and
        // the old limit is put back once the call is done.
        set_fs(KERNEL_DS);
        long fd = sys_open(path, O_RDWR, 0);
        set_fs(fs);
        return fd;
    }
    task_struct *t = nullptr;
};

// The copy functions return the number of bytes they did not copy, so 0 is success. Unmapping the
// second of two pages gives each copy across the edge a known place to stop.
TEST_F(Process, UserCopiesGoThroughThePageTableAndStopAtTheFirstFault)
{
    unsigned long a = map(2 * PAGE_SIZE);
    nk::AsTask as(t);
    ASSERT_EQ(sys_munmap(a + PAGE_SIZE, PAGE_SIZE), 0);
    char buf[200];
    memset(buf, 'k', sizeof buf);
    // Of 200 bytes from here, 100 lie on the mapped page and 100 in the hole, so 100 are left
    // over. The read that starts 10 bytes earlier gets 110 and leaves 90.
    unsigned long edge = a + PAGE_SIZE - 100;
    EXPECT_EQ(copy_to_user(user(edge), buf, 200), 100u);
    EXPECT_EQ(copy_from_user(buf, user(edge - 10), 200), 90u);
    // Skips the 10 bytes in front of edge, which were not written; the 100 after them are what
    // copy_to_user managed to store.
    EXPECT_EQ(memcmp(buf + 10, std::string(100, 'k').data(), 100), 0);
    EXPECT_EQ(clear_user(user(edge), 200), 100u);
    EXPECT_EQ(copy_from_user(buf, user(a + 2 * PAGE_SIZE), 1), 1u); // never mapped

    int v = 7;
    EXPECT_EQ(put_user(41, static_cast<int __user *>(user(a))), 0);
    EXPECT_EQ(get_user(v, static_cast<int __user *>(user(a))), 0);
    EXPECT_EQ(v, 41);
    EXPECT_EQ(get_user(v, static_cast<int __user *>(user(a + PAGE_SIZE))), -EFAULT);
    // The range starts 4 bytes below TASK_SIZE and ends 4 above it, so a check of the start
    // address alone would let it pass.
    EXPECT_FALSE(access_ok(VERIFY_READ, TASK_SIZE - 4, 8));

    // A read-only page takes no copy; kernel addresses pass under KERNEL_DS.
    ASSERT_EQ(sys_mprotect(a, PAGE_SIZE, PROT_READ), 0);
    EXPECT_EQ(copy_to_user(user(a), buf, 4), 4u);
    EXPECT_EQ(copy_from_user(&v, user(a), 4), 0u);
    mm_segment_t fs = get_fs();
    // v is on this thread's own stack, not in t's memory, so as a copy target it counts as a
    // kernel address and needs the wider limit.
    set_fs(KERNEL_DS);
    EXPECT_EQ(copy_to_user(&v, buf, 1), 0u);
    set_fs(fs);
}

TEST_F(Process, GetUserPagesPinsNodeFramesFaultingInZeroPages)
{
    unsigned long a = map(3 * PAGE_SIZE);
    // Asked for 64 pages above a, so that the page right behind the three-page area stays a hole
    // for the checks at the end.
    unsigned long ro =
        static_cast<unsigned long>(nk::task_mmap(t, a + 64 * PAGE_SIZE, PAGE_SIZE, PROT_READ));
    // Touches only the middle page. The first and last have no contents yet, and the pin has to
    // supply zeroed frames for them.
    ASSERT_EQ(nk::task_poke(t, a + PAGE_SIZE + 10, "hello", 5), 5u);

    struct page *pages[3];
    struct vm_area_struct *vmas[3];
    down_read(&t->mm->mmap_sem);
    ASSERT_EQ(get_user_pages(t, t->mm, a, 3, 1, 0, pages, vmas), 3);
    up_read(&t->mm->mmap_sem);
    EXPECT_EQ(vmas[0]->vm_start, a);
    EXPECT_EQ(std::string(kaddr(pages[0]), 8), std::string(8, '\0'));
    EXPECT_EQ(std::string(kaddr(pages[1]) + 10, 5), "hello");
    // What a device writes at the frame's physical address the process reads.
    memcpy(__va(page_to_pfn(pages[2]) << PAGE_SHIFT), "dma", 3);
    char got[4] = {};
    EXPECT_EQ(nk::task_peek(t, a + 2 * PAGE_SIZE, got, 3), 3u);
    EXPECT_STREQ(got, "dma");
    // Without FOLL_GET the lookup takes no reference, so only the three pins need a put_page.
    EXPECT_EQ(follow_page(t->mm, a + PAGE_SIZE, 0), pages[1]);
    for (struct page *p : pages)
        put_page(p);

    // A hole ends the run; no access, no page.
    struct page *p[2];
    down_read(&t->mm->mmap_sem);
    // Two pages are asked for, but the area ends after the first, so the count is 1. An errno
    // comes back only when not even the first page can be had, as in the next call.
    EXPECT_EQ(get_user_pages(t, t->mm, a + 2 * PAGE_SIZE, 2, 0, 0, p, nullptr), 1);
    put_page(p[0]);
    EXPECT_EQ(get_user_pages(t, t->mm, a + 3 * PAGE_SIZE, 1, 0, 0, p, nullptr), -EFAULT);
    // Asking to write to a PROT_READ area fails while force is 0; the same request with force set
    // gets the page.
    EXPECT_EQ(get_user_pages(t, t->mm, ro, 1, 1, 0, p, nullptr), -EFAULT);
    ASSERT_EQ(get_user_pages(t, t->mm, ro, 1, 1, 1, p, nullptr), 1); // forced, as a debugger
    put_page(p[0]);
    up_read(&t->mm->mmap_sem);
}

// Follows one pinned frame through a fork. A driver has given its physical address to a device, so
// if the parent's next write moved the parent to a new frame, process and device would no longer
// see the same memory.
TEST_F(Process, ForkSharesPagesCopyOnWriteAndPinnedPagesStayTheParents)
{
    unsigned long a = map(PAGE_SIZE);
    ASSERT_EQ(nk::task_poke(t, a, "parent", 6), 6u);
    struct page *pinned = pin(t, a);
    ASSERT_NE(pinned, nullptr);

    task_struct *child = nk::task_fork(t);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->parent, t);
    EXPECT_EQ(follow_page(child->mm, a, 0), pinned); // shared until a write
    // FOLL_WRITE accepts only a writable entry. Fork has write-protected the parent's, so the
    // lookup fails although the page is still mapped.
    EXPECT_EQ(follow_page(t->mm, a, FOLL_WRITE), nullptr);
    {
        nk::AsTask as(child);
        // Six bytes include the terminating zero. The write makes the child take a copy and leave
        // the shared frame.
        EXPECT_EQ(copy_to_user(user(a), "child", 6), 0u);
    }
    EXPECT_NE(follow_page(child->mm, a, 0), pinned);
    // The parent is alone on its page again: its write keeps the pinned frame.
    {
        nk::AsTask as(t);
        EXPECT_EQ(copy_to_user(user(a), "PARENT", 6), 0u);
    }
    EXPECT_EQ(follow_page(t->mm, a, 0), pinned);
    EXPECT_EQ(std::string(kaddr(pinned), 6), "PARENT");
    char got[7] = {};
    nk::task_peek(child, a, got, 6);
    EXPECT_STREQ(got, "child");
    put_page(pinned);
    nk::task_exit(child);
}

// A driver that keeps pinned pages private to the parent at fork, as the
// user-kernel bridge does: the child takes its own copy at once and the
// parent's entry is made writable again through the page table.
void keep_private(void *arg, struct mm_struct *child)
{
    unsigned long a = *static_cast<unsigned long *>(arg);
    struct page *p;
    // Asking for write access in the child's space forces the copy now, so the new frame goes to
    // the child and the pinned one stays with the parent.
    ASSERT_EQ(get_user_pages(current, child, a, 1, 1, 1, &p, nullptr), 1);
    // The pin was needed only to bring about the copy; the child's page table keeps the new frame.
    put_page(p);
    struct mm_struct *mm = current->mm;
    pgd_t *pgd = pgd_offset(mm, a);
    ASSERT_FALSE(pgd_none(*pgd));
    pmd_t *pmd = pmd_offset(pud_offset(pgd, a), a);
    spinlock_t *ptl;
    // Holds the page table lock from reading the entry to storing it, so that no other change to
    // it is lost in between.
    pte_t *pte = pte_offset_map_lock(mm, pmd, a, &ptl);
    ASSERT_TRUE(pte_present(*pte));
    // Write access may come back only once the child has its own frame; on a frame still shared,
    // the parent's writes would show in the child.
    set_pte_at(mm, a, pte, pte_mkdirty(pte_mkwrite(pte_mkyoung(*pte))));
    // A cached translation could still say read-only, so it is dropped after the entry changes.
    flush_tlb_page(find_vma(mm, a), a);
    pte_unmap_unlock(pte, ptl);
}

TEST_F(Process, ForkNotifierCanKeepPinnedPagesWithTheParent)
{
    unsigned long a = map(PAGE_SIZE);
    struct page *pinned = pin(t, a);
    ASSERT_NE(pinned, nullptr);
    struct ioproc_ops ops = {};
    ops.arg = &a;
    ops.fork = keep_private;
    // The caller takes page_table_lock around both registering and unregistering, since the calls
    // change a list that hangs off the address space.
    spin_lock(&t->mm->page_table_lock);
    ioproc_register_ops(t->mm, &ops);
    spin_unlock(&t->mm->page_table_lock);

    task_struct *child = nk::task_fork(t);
    ASSERT_NE(child, nullptr);
    // With plain copy-on-write this lookup gives null until the parent writes; here keep_private
    // has already made the entry writable during the fork.
    EXPECT_EQ(follow_page(t->mm, a, FOLL_WRITE), pinned);
    EXPECT_NE(follow_page(child->mm, a, 0), pinned);
    EXPECT_TRUE(child->mm->ioproc_ops == nullptr); // notifiers stay with their space
    nk::task_exit(child);
    put_page(pinned);
    spin_lock(&t->mm->page_table_lock);
    // ops is a local variable, so it has to leave the list before the test returns and TearDown
    // exits t. The second call finds nothing to remove and says so.
    EXPECT_EQ(ioproc_unregister_ops(t->mm, &ops), 0);
    EXPECT_EQ(ioproc_unregister_ops(t->mm, &ops), -EINVAL);
    spin_unlock(&t->mm->page_table_lock);
}

// Causes each kind of event once, in a fixed order, and compares the whole list only after the
// task is gone, so a missing, doubled or misplaced callback shows up.
TEST_F(Process, NotifiersHearUnmapProtectSwapForkAndExitInOrder)
{
    ASSERT_EQ(register_chrdev(241, "nkt_ev", &dev_fops), 241);
    ASSERT_EQ(nk::mknod("/dev/nkt_ev", 241, 0), 0);
    unsigned long a = map(4 * PAGE_SIZE);
    // Puts a frame behind the first page, since the swap-out below needs something to take.
    ASSERT_EQ(nk::task_poke(t, a, "x", 1), 1u);
    struct mm_struct *forked = nullptr;
    struct ioproc_ops ops = {};
    ops.arg = &forked;
    ops.release = ev_release;
    ops.invalidate_range = ev_invalidate_range;
    ops.change_protection = ev_change_protection;
    ops.invalidate_page = ev_invalidate_page;
    ops.fork = ev_fork;
    spin_lock(&t->mm->page_table_lock);
    ASSERT_EQ(ioproc_register_ops(t->mm, &ops), 0);
    spin_unlock(&t->mm->page_table_lock);
    ASSERT_GE(open_as(t, "/dev/nkt_ev"), 0);
    {
        nk::AsTask as(t);
        // Both calls cover one of the four pages, which gives the 1 in "invalidate_range 1" and
        // "change_protection 1 ro". Neither touches the first page, which the swap step uses.
        EXPECT_EQ(sys_munmap(a + 3 * PAGE_SIZE, PAGE_SIZE), 0);
        EXPECT_EQ(sys_mprotect(a + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
    }
    EXPECT_TRUE(nk::task_swap_out(t, a));
    EXPECT_FALSE(nk::task_swap_out(t, a)); // nothing there any more
    char got = 0;
    EXPECT_EQ(nk::task_peek(t, a, &got, 1), 1u); // swapped back in
    EXPECT_EQ(got, 'x');

    task_struct *child = nk::task_fork(t);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(forked, child->mm);
    nk::task_exit(child); // the child's space has no notifier; its file reference goes
    nk::task_exit(t);
    // Keeps TearDown from exiting the same task a second time.
    t = nullptr;
    // "release" precedes "file release" because the address space goes before the open files. The
    // child's earlier exit adds no entry, as the parent still held the file.
    EXPECT_EQ(events, (std::vector<std::string>{"invalidate_range 1", "change_protection 1 ro",
                                                "invalidate_page", "fork as client", "release",
                                                "file release"}));
    nk::unlink_node("/dev/nkt_ev");
    unregister_chrdev(241, "nkt_ev");
}

// Fork gives the child a table of its own that refers to the same open file, so the device's
// release has to wait for the second task to exit.
TEST_F(Process, DescriptorTablesAreTheTasksOwnAndForkCopiesThem)
{
    ASSERT_EQ(register_chrdev(241, "nkt_ev", &dev_fops), 241);
    ASSERT_EQ(nk::mknod("/dev/nkt_ev", 241, 0), 0);
    long fd = open_as(t, "/dev/nkt_ev");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fget(static_cast<unsigned>(fd)), nullptr); // not this thread's table
    task_struct *child = nk::task_fork(t);
    {
        nk::AsTask as(child);
        struct file *f = fget(static_cast<unsigned>(fd));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(file_count(f), 3); // parent, child, this call
        // The reference from fget must go back, or the child's exit would not be the last one and
        // release would not run.
        fput(f);
    }
    nk::task_exit(t);
    t = nullptr;
    EXPECT_TRUE(events.empty()); // the child still holds the file
    nk::task_exit(child);
    EXPECT_EQ(events, std::vector<std::string>{"file release"});
    nk::unlink_node("/dev/nkt_ev");
    unregister_chrdev(241, "nkt_ev");
}

TEST_F(Process, CredentialsCapabilitiesAndSignalsOfTasks)
{
    {
        nk::AsTask as(t);
        // A check that succeeds also marks the task as having used its privilege, which the flag
        // test after it looks for.
        EXPECT_TRUE(capable(CAP_SYS_ADMIN));
        EXPECT_TRUE(current->flags & PF_SUPERPRIV);
    }
    // Changes the parent before the fork, so that what the child shows must have been inherited.
    t->uid = t->euid = 1000;
    cap_lower(t->cap_effective, CAP_SYS_ADMIN);
    task_struct *child = nk::task_fork(t);
    {
        nk::AsTask as(child);
        EXPECT_FALSE(capable(CAP_SYS_ADMIN));
        EXPECT_EQ(current->euid, 1000u);
    }
    EXPECT_EQ(child->signal->session, t->signal->session);
    EXPECT_EQ(child->signal->rlim[RLIMIT_NOFILE].rlim_cur, static_cast<rlim_t>(NR_OPEN_DEFAULT));

    pid_t pid = child->pid;
    EXPECT_EQ(find_task_by_pid(pid), child);
    EXPECT_EQ(send_sig(SIGUSR1, child, 0), 0);
    EXPECT_TRUE(signal_pending(child));
    // Holds the task record beyond the exit, because the pointer is still passed to send_sig
    // afterwards; put_task_struct at the end drops it.
    get_task_struct(child);
    nk::task_exit(child);
    EXPECT_EQ(find_task_by_pid(pid), nullptr);
    EXPECT_EQ(send_sig(SIGKILL, child, 1), -ESRCH);
    EXPECT_EQ(kill_proc(pid, SIGKILL, 1), -ESRCH);
    put_task_struct(child);
}

TEST_F(Process, HugeAreasMapTwoMegabytePages)
{
    long a = nk::task_mmap_huge(t, 0, HPAGE_SIZE, RW);
    ASSERT_GT(a, 0);
    ASSERT_EQ(a & ~HPAGE_MASK, 0);
    unsigned long h = static_cast<unsigned long>(a);
    // Writes to the second small page of the area, so the pin has to find a frame inside the huge
    // page and not just its first one.
    ASSERT_EQ(nk::task_poke(t, h + PAGE_SIZE, "huge", 4), 4u);
    struct page *p = pin(t, h + PAGE_SIZE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(kaddr(p), 4), "huge");
    // A huge page spans 2 MB / 4 KB = 512 frames and starts at a multiple of 512, so the frame of
    // its second small page leaves remainder 1.
    EXPECT_EQ(page_to_pfn(p) % (HPAGE_SIZE / PAGE_SIZE), 1u); // inside one aligned block
    pte_t *huge = huge_pte_offset(t->mm, h);
    ASSERT_NE(huge, nullptr);
    // _PAGE_PSE marks an entry that maps a large page itself instead of pointing to a further
    // table.
    EXPECT_TRUE(pte_val(*huge) & _PAGE_PSE);

    task_struct *child = nk::task_fork(t);
    // The child's write must copy the huge page and leave the parent's pinned frame with its old
    // text.
    ASSERT_EQ(nk::task_poke(child, h + PAGE_SIZE, "copy", 4), 4u);
    EXPECT_EQ(std::string(kaddr(p), 4), "huge");
    {
        nk::AsTask as(t);
        EXPECT_EQ(sys_munmap(h, PAGE_SIZE), -EINVAL); // not on the 2 MB grid
    }
    nk::task_exit(child);
    put_page(p);
}

// A driver's mapping whose pages come from its nopage operation, as an event
// queue is mapped into a process.
struct page *queue_page;
int queue_closes;

// Serves only the first page of the mapping; a fault at an offset of PAGE_SIZE or more gets a bus
// error. The reference taken for each fault belongs to the mapping, which gives it back at unmap.
struct page *queue_nopage(struct vm_area_struct *vma, unsigned long address, int *type)
{
    if (address - vma->vm_start >= PAGE_SIZE)
        return NOPAGE_SIGBUS;
    *type = VM_FAULT_MINOR;
    get_page(queue_page);
    return queue_page;
}
void queue_close(struct vm_area_struct *)
{
    queue_closes++;
}
struct vm_operations_struct queue_vm_ops = {.close = queue_close, .nopage = queue_nopage};

int queue_mmap(struct file *, struct vm_area_struct *vma)
{
    // Maps nothing yet: pages arrive through queue_nopage at the first touch.
    vma->vm_ops = &queue_vm_ops;
    // Tells the memory management not to page this area out, as its page belongs to the driver.
    vma->vm_flags |= VM_RESERVED;
    return 0;
}
const struct file_operations queue_fops = {.mmap = queue_mmap};

TEST_F(Process, DeviceMappingsFaultInTheDriversPages)
{
    queue_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    ASSERT_NE(queue_page, nullptr);
    strcpy(kaddr(queue_page), "event");
    ASSERT_EQ(register_chrdev(242, "nkt_q", &queue_fops), 242);
    ASSERT_EQ(nk::mknod("/dev/nkt_q", 242, 0), 0);
    long fd = open_as(t, "/dev/nkt_q");
    ASSERT_GE(fd, 0);
    {
        nk::AsTask as(t);
        // Maps twice what the driver can serve, so that the second page reaches the refusal in
        // queue_nopage.
        long a =
            sys_mmap(0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, static_cast<unsigned long>(fd), 0);
        ASSERT_GT(a, 0);
        char got[6] = {};
        EXPECT_EQ(copy_from_user(got, user(a), 5), 0u);
        EXPECT_STREQ(got, "event");
        EXPECT_EQ(follow_page(t->mm, a, 0), queue_page);
        EXPECT_EQ(copy_from_user(got, user(a + PAGE_SIZE), 1), 1u); // the driver's bus error
        EXPECT_EQ(sys_munmap(a, 2 * PAGE_SIZE), 0);
        // close runs once for the whole area, not once for each page.
        EXPECT_EQ(queue_closes, 1);
        sys_close(static_cast<unsigned>(fd));
    }
    // Only the reference from alloc_page is left, which shows that the unmap gave back the one
    // taken in queue_nopage. The page can then be freed.
    EXPECT_EQ(page_count(queue_page), 1);
    __free_page(queue_page);
    nk::unlink_node("/dev/nkt_q");
    unregister_chrdev(242, "nkt_q");
}

// A real process as a remote task: its memory through process_vm_*, its
// signals through kill().
char remote_buf[64] = "remote text";

// The child process of a test, killed and reaped whatever the test's end.
struct Child {
    // Declaring a Child forks. In the new process pid is 0, and the code there must loop or exit
    // and not run on into the rest of the test.
    pid_t pid = fork();
    // Set by a test that has waited for the child itself; the pid may then belong to another
    // process and must not be signalled.
    bool reaped = false;
    ~Child()
    {
        // A pid of 0 or -1 must not reach kill: 0 would signal the whole process group and -1
        // every process the caller may signal.
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(RemoteTask, MemoryAndSignalsReachTheRealProcess)
{
    Child child;
    pid_t pid = child.pid;
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child only has to stay alive with its memory in place. pause returns after a handled
        // signal, hence the loop.
        for (;;)
            pause();
    }
    int err = 0;
    task_struct *t = nk::remote_task_get(pid, getuid(), getgid(), &err);
    ASSERT_NE(t, nullptr) << err;
    EXPECT_TRUE(nk::task_is_remote(t));
    EXPECT_EQ(t->pid, pid);
    EXPECT_EQ(t->euid, getuid());
    unsigned long long own_caps = 0;
    FILE *own = fopen("/proc/self/status", "r");
    char line[256];
    // sscanf leaves own_caps untouched on a line that does not match, so it can be tried on each
    // line in turn.
    while (own && fgets(line, sizeof line, own))
        sscanf(line, "CapEff: %llx", &own_caps);
    if (own)
        fclose(own);
    // The child was forked from this process and has changed nothing, so its effective
    // capabilities equal our own.
    EXPECT_EQ(t->cap_effective, static_cast<kernel_cap_t>(own_caps));
    // A second request finds the same record and adds a reference, which the next line drops; the
    // first one stays with t.
    EXPECT_EQ(nk::remote_task_get(pid, getuid(), getgid()), t);
    put_task_struct(t);
    {
        nk::AsTask as(t);
        char got[64] = {};
        // After a fork remote_buf has the same address in both processes, so our pointer names the
        // child's copy here.
        EXPECT_EQ(copy_from_user(got, remote_buf, sizeof got), 0u);
        EXPECT_STREQ(got, "remote text");
        EXPECT_EQ(copy_to_user(remote_buf, "changed", 8), 0u);
        EXPECT_EQ(copy_from_user(got, remote_buf, 8), 0u);
        EXPECT_STREQ(got, "changed");
        EXPECT_STREQ(remote_buf, "remote text"); // the child's copy changed, not ours
        EXPECT_EQ(copy_from_user(got, user(PAGE_SIZE), 8), 8u);
    }
    // The node's setting grants what the host does not.
    nk::remote_task_gone(pid);
    put_task_struct(t);
    // The grant is on for this one call only. The capability check below runs with the setting
    // back at None, so what was granted stays with the task.
    nk::set_remote_grant(nk::RemoteGrant::SysAdmin);
    t = nk::remote_task_get(pid, getuid(), getgid(), &err);
    nk::set_remote_grant(nk::RemoteGrant::None);
    ASSERT_NE(t, nullptr) << err;
    EXPECT_EQ(t->euid, getuid());
    {
        nk::AsTask as(t);
        EXPECT_TRUE(capable(CAP_SYS_ADMIN));
    }
    EXPECT_EQ(send_sig(SIGTERM, t, 0), 0);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    // The wait above has already collected the child, so the destructor must leave the pid alone.
    child.reaped = true;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    nk::remote_task_gone(pid);
    // t is still held and can be used, but with its process gone there is nobody to deliver a
    // signal to.
    EXPECT_EQ(send_sig(SIGTERM, t, 0), -ESRCH);
    put_task_struct(t);
    EXPECT_EQ(nk::remote_task_get(pid, 0, 0, &err), nullptr);
    EXPECT_EQ(err, -ESRCH);
}

pid_t member_pid;
bool is_member(pid_t pid)
{
    return pid == member_pid;
}

TEST(RemoteTask, FoundBeforeItCallsWhenTheNodeOwnsItAndSeenAsItIsNow)
{
    // The two pipes make the processes take turns: a byte on go tells the child to drop its
    // rights, and its answer on done is y or n.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    Child child;
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        char c;
        // setuid comes last because the two calls before it need root's rights. The chain stops at
        // the first failure, and the child then answers n.
        if (read(go[0], &c, 1) == 1 && setgroups(0, nullptr) == 0 && setgid(65534) == 0 &&
            setuid(65534) == 0)
            c = 'y';
        else
            c = 'n';
        if (write(done[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    EXPECT_EQ(find_task_by_pid(child.pid), nullptr); // nobody says it is the node's
    // Must be set before the query is registered, since is_member compares against it.
    member_pid = child.pid;
    nk::add_member_query(is_member);
    task_struct *t = find_task_by_pid(child.pid);
    nk::remove_member_query(is_member);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(nk::task_is_remote(t));
    EXPECT_EQ(t->pid, child.pid);
    EXPECT_EQ(t->euid, geteuid());
    // The query has been removed by now, so this answer comes from the record made by the first
    // lookup.
    EXPECT_EQ(find_task_by_pid(child.pid), t); // its record, kept

    // Only root can switch to another user. Otherwise the child gets no byte and stays blocked in
    // read until the destructor kills it.
    if (geteuid() == 0) {
        // Root drops to nobody between two calls: the second has nobody's rights.
        char c = 'g';
        ASSERT_EQ(write(go[1], &c, 1), 1);
        // Waits until the child has finished changing its ids; without this the lookups below
        // could still see root.
        ASSERT_EQ(read(done[0], &c, 1), 1);
        ASSERT_EQ(c, 'y');
        int err = 0;
        EXPECT_EQ(nk::remote_task_get(child.pid, 0, 0, &err), nullptr); // not the ids it has now
        EXPECT_EQ(err, -EPERM);
        task_struct *now = nk::remote_task_get(child.pid, 65534, 65534, &err);
        // The same record comes back with the new ids filled in, so holders of the old pointer see
        // the change as well.
        ASSERT_EQ(now, t) << err;
        EXPECT_EQ(now->uid, 65534u);
        EXPECT_EQ(now->euid, 65534u);
        EXPECT_EQ(now->group_info->ngroups, 0);
        {
            nk::AsTask as(now);
            EXPECT_FALSE(capable(CAP_SYS_ADMIN));
        }
        put_task_struct(now);
    }
    nk::remote_task_gone(child.pid);
    for (int fd : {go[0], go[1], done[0], done[1]})
        close(fd);
}

// A remote task's address space holds only what the node host put there for
// its process; a page the process still maps stays out of reuse.
TEST(RemoteTask, OnlyBoundNodeMemoryIsPinnable)
{
    Child child;
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        for (;;)
            pause();
    }
    // Taken before the task record exists, so the comparison at the end also covers the frames
    // used for its page tables.
    unsigned long free_start = nk::mem_free_pages();
    task_struct *t = nk::remote_task_get(child.pid, getuid(), getgid());
    ASSERT_NE(t, nullptr);
    const unsigned long a = 0x10000000;
    struct page *pages[2];
    {
        nk::AsTask as(t);
        ASSERT_NE(t->mm, nullptr);
        EXPECT_EQ(get_user_pages(t, t->mm, a, 1, 1, 0, pages, nullptr), -EFAULT);
    }
    // Answers whether the process still maps a given physical frame. This one always says no, so
    // frames that are let go become free at once.
    auto nothing = [](unsigned long) { return false; };
    unsigned long phys[2];
    ASSERT_EQ(nk::remote_bind(t, a, 2 * PAGE_SIZE, RW, nothing, phys), 0);
    ASSERT_EQ(get_user_pages(t, t->mm, a, 2, 1, 0, pages, nullptr), 2);
    for (int i = 0; i < 2; i++) {
        // phys returns the physical address of each frame, and it must name the very frames that
        // kernel code then pins.
        EXPECT_EQ(page_to_pfn(pages[i]) << PAGE_SHIFT, phys[i]);
        EXPECT_EQ(follow_page(t->mm, a + i * PAGE_SIZE, 0), pages[i]);
        EXPECT_EQ(kaddr(pages[i])[0], 0); // fresh frames hold nothing of anyone's
        put_page(pages[i]);
    }

    // Rebinding while the process still maps the first old frame elsewhere.
    unsigned long old0 = phys[0], free_before = nk::mem_free_pages();
    ASSERT_EQ(nk::remote_bind(
                  t, a, 2 * PAGE_SIZE, RW, [old0](unsigned long p) { return p == old0; }, phys),
              0);
    // Rebinding takes two new frames and frees one old one, a net loss of 1. The other, old0, is
    // held back because the callback says it is still mapped.
    EXPECT_EQ(nk::mem_free_pages(), free_before - 1);
    EXPECT_NE(phys[0], old0);
    ASSERT_EQ(nk::remote_unmap(t, a, 2 * PAGE_SIZE, nothing), 0);
    // The count stood at free_before - 1. The unmap frees the two current frames and also old0,
    // which the callback no longer reports as mapped: -1 + 2 + 1 = +2.
    EXPECT_EQ(nk::mem_free_pages(), free_before + 2);
    EXPECT_EQ(get_user_pages(t, t->mm, a, 1, 0, 0, pages, nullptr), -EFAULT);

    ASSERT_EQ(nk::remote_bind(t, a, PAGE_SIZE, PROT_READ, nothing, phys), 0);
    EXPECT_EQ(get_user_pages(t, t->mm, a, 1, 1, 0, pages, nullptr), -EFAULT); // read-only as bound
    nk::remote_task_gone(child.pid);
    EXPECT_EQ(nk::mem_free_pages(), free_start); // page tables and all
    // The record is still held but its process has been declared gone, so nothing can be bound to
    // it any more.
    EXPECT_EQ(nk::remote_bind(t, a, PAGE_SIZE, RW, nothing, phys), -ESRCH);
    put_task_struct(t);
}

// Whether the process maps anything in [a, a + len).
bool process_maps(pid_t pid, unsigned long a, unsigned long len)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long lo, hi;
        // Two half-open ranges overlap when each starts before the other ends. A mapping 1000-3000
        // does not count for a = 0x3000, because hi > a is false.
        if (sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && lo < a + len && hi > a)
            return true;
    }
    return false;
}

// What kernel code maps and unmaps in a real process is handed to the process
// in order; the pages of a range unmapped there stay out of reuse until the
// process no longer maps them.
TEST(RemoteTask, KernelMappingsAreHandedToTheProcess)
{
    Child child;
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        for (;;)
            pause();
    }
    unsigned long free_start = nk::mem_free_pages();
    task_struct *t = nk::remote_task_get(child.pid, getuid(), getgid());
    ASSERT_NE(t, nullptr);
    auto nothing = [](unsigned long) { return false; };
    // Runs the system call as the remote task, which records the mapping on the node's side and
    // queues it for the process.
    auto kernel_mmap = [t](unsigned long len) {
        nk::AsTask as(t);
        return sys_mmap(0, len, RW, MAP_SHARED | MAP_ANONYMOUS, 0, 0);
    };
    auto kernel_munmap = [t](unsigned long a, unsigned long len) {
        nk::AsTask as(t);
        return sys_munmap(a, len);
    };
    nk::RemoteChange c{};
    unsigned long phys[2];

    long a = kernel_mmap(2 * PAGE_SIZE);
    ASSERT_GT(a, 0);
    // The real process has nothing at this address yet; it learns of the mapping only by taking
    // the change.
    EXPECT_FALSE(process_maps(child.pid, a, 2 * PAGE_SIZE));
    EXPECT_TRUE(nk::remote_changes_pending(t));
    // One slot is too few for two pages. The call fails but still reports the length, and the
    // change stays queued for the retry with enough room.
    EXPECT_EQ(nk::remote_next_change(t, &c, phys, 1, nothing), -ENOSPC);
    EXPECT_EQ(c.len, 2 * PAGE_SIZE);
    ASSERT_EQ(nk::remote_next_change(t, &c, phys, 2, nothing), 1);
    EXPECT_TRUE(c.map);
    EXPECT_EQ(c.addr, static_cast<unsigned long>(a));
    EXPECT_EQ(c.prot, RW);
    EXPECT_FALSE(c.fixed);
    struct page *pages[2];
    ASSERT_EQ(get_user_pages(t, t->mm, a, 2, 1, 0, pages, nullptr), 2);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(page_to_pfn(pages[i]) << PAGE_SHIFT, phys[i]);
        put_page(pages[i]);
    }
    // A result of 0 means that the queue is empty, where 1 means that a change was delivered.
    EXPECT_EQ(nk::remote_next_change(t, &c, phys, 2, nothing), 0);
    EXPECT_FALSE(nk::remote_changes_pending(t));

    unsigned long free_mapped = nk::mem_free_pages();
    ASSERT_EQ(kernel_munmap(a, 2 * PAGE_SIZE), 0);
    EXPECT_EQ(nk::mem_free_pages(), free_mapped); // the process still maps them
    // The unmap is delivered as a change too, so the process can drop its own mapping before the
    // frames are reused.
    ASSERT_EQ(nk::remote_next_change(t, &c, phys, 2, nothing), 1);
    EXPECT_FALSE(c.map);
    EXPECT_EQ(c.addr, static_cast<unsigned long>(a));
    EXPECT_EQ(c.len, 2 * PAGE_SIZE);
    EXPECT_EQ(nk::remote_next_change(t, &c, phys, 2, nothing), 0);
    EXPECT_EQ(nk::mem_free_pages(), free_mapped + 2); // let go once it no longer does

    // A mapping gone again before the process took it is not handed over.
    long b = kernel_mmap(PAGE_SIZE);
    ASSERT_GT(b, 0);
    ASSERT_EQ(kernel_munmap(b, PAGE_SIZE), 0);
    // Two calls were made but one change arrives: the map has been dropped, and only the unmap is
    // still reported.
    ASSERT_EQ(nk::remote_next_change(t, &c, phys, 2, nothing), 1);
    EXPECT_FALSE(c.map);
    EXPECT_EQ(nk::remote_next_change(t, &c, phys, 2, nothing), 0);

    // Changes never taken go with the process.
    long d = kernel_mmap(2 * PAGE_SIZE);
    ASSERT_GT(d, 0);
    // Pinning gives both pages frames, so the final count would show it if the changes left in the
    // queue kept them from being freed.
    ASSERT_EQ(get_user_pages(t, t->mm, d, 2, 1, 0, pages, nullptr), 2);
    put_page(pages[0]);
    put_page(pages[1]);
    ASSERT_EQ(kernel_munmap(d, 2 * PAGE_SIZE), 0);
    nk::remote_task_gone(child.pid);
    // Ending the record returns the two unmapped frames and the page tables, although the process
    // took none of the last changes.
    EXPECT_EQ(nk::mem_free_pages(), free_start);
    EXPECT_FALSE(nk::remote_changes_pending(t));
    put_task_struct(t);
}

} // namespace
