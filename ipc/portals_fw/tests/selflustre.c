/*
 * The request-and-bulk self test behind /dev/kb_test ioctls 3 and 4. It
 * moves traffic the way a file system's remote procedure calls do: a
 * client sends small requests to a server's pool of request buffers; for
 * each request a server thread moves a bulk payload to or from the pages
 * the client exposed for it, matched by the request's transaction id.
 * Both sides check every payload against the data pattern.
 *
 * Every MD carries as its user pointer a callback pair {operation, owner};
 * all events arrive through the one queue's callback, in the library's
 * event delivery, where nothing may sleep or call back into the library.
 *
 * This file holds memory accounting, the pages, and the interface both
 * sides share; the server is in selflustre_srv.c, the client and the run in
 * selflustre_cli.c.
 */
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/mm.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/wait.h>
#include <asm/io.h>
#include <asm/page.h>

#include "selflustre.h"

/* The shared interface and its queue. */
u32 pni = PTL_HANDLE_NONE;
u32 pni_eq_h = PTL_HANDLE_NONE;
int pni_refcnt;
DEFINE_MUTEX(pni_lock);
int lus_debug;

static int obd_memory, obd_memmax;
static DEFINE_SPINLOCK(obd_memlock);

static void ptlrpc_master_callback(struct ptl_event *ev);

/* ---- memory accounting ---- */

void *obd_alloc(int size, const char *name, int line)
{
	void *p = kmalloc(size, GFP_KERNEL);
	unsigned long flags;
	int tot;

	if (!p) {
		printk("kmalloc of '%s' (%d bytes) failed at %s:%d\n", name,
		       size, "selflustre", line);
		printk("%d total bytes allocated by Lustre, %d by Portals\n",
		       obd_memory, 0);
		return NULL;
	}
	memset(p, 0, size);
	spin_lock_irqsave(&obd_memlock, flags);
	obd_memory += size;
	if (obd_memory > obd_memmax)
		obd_memmax = obd_memory;
	tot = obd_memory;
	spin_unlock_irqrestore(&obd_memlock, flags);
	if (lus_debug)
		printk("kmalloced '%s': %d at %p (tot %d)\n", name, size, p,
		       tot);
	return p;
}

void obd_free(void *p, int size, const char *name)
{
	unsigned long flags;
	int tot;

	if (!p) {
		printk("OBD_FREE, NULL ptr\n");
		return;
	}
	memset(p, 0x5A, size);
	kfree(p);
	spin_lock_irqsave(&obd_memlock, flags);
	obd_memory -= size;
	tot = obd_memory;
	spin_unlock_irqrestore(&obd_memlock, flags);
	if (lus_debug)
		printk("kfreed '%s': %d at %p (tot %d).\n", name, size, p, tot);
}

/* ---- pages ---- */

void *phys_xlate(u64 phys)
{
	return phys_to_virt((unsigned long)phys);
}

void dealloc_phys_iov_region_cfs(struct ptlrpc_bulk_desc *desc)
{
	int i, n = desc->bd_iov_count;

	for (i = 0; desc->bd_pages && i < n; i++)
		if (desc->bd_pages[i])
			__free_page(desc->bd_pages[i]);
	if (desc->bd_pages)
		OBD_FREE(desc->bd_pages,
			 (n ? n : 1) * (int)sizeof(struct page *),
			 "desc->bd_pages");
	if (desc->bd_iov)
		OBD_FREE(desc->bd_iov,
			 (n ? n : 1) * (int)sizeof(struct api_iov), "vec");
	desc->bd_iov_count = 0;
}

/*
 * The page list of size bytes starting offset bytes into the first page,
 * and an MD description over it.
 */
int alloc_phys_iov_region_cfs(struct ptl_md_desc *md,
			      struct ptlrpc_bulk_desc *desc, int size,
			      int offset)
{
	int c = (size + offset + 4095) >> 12, i, a = c ? c : 1;
	u64 end = (u64)size + offset;

	OBD_ALLOC(desc->bd_iov, a * (int)sizeof(struct api_iov), "vec");
	OBD_ALLOC(desc->bd_pages, a * (int)sizeof(struct page *),
		  "desc->bd_pages");
	/* The count covers the arrays from here on, so a failure frees all. */
	desc->bd_iov_count = c;
	if (!desc->bd_iov || !desc->bd_pages)
		goto fail;
	for (i = 0; i < c; i++) {
		u64 lo = i == 0 ? (u64)offset : 0;
		u64 hi = end - (u64)i * PAGE_SIZE < PAGE_SIZE
				 ? end - (u64)i * PAGE_SIZE
				 : PAGE_SIZE;
		struct page *pg = alloc_page(GFP_KERNEL);

		if (!pg) {
			printk("alloc_phys_iov_region_cfs: ERROR: INSUFFICIENT "
			       "MEMORY!!\n");
			goto fail;
		}
		desc->bd_pages[i] = pg;
		desc->bd_iov[i].base = page_to_phys(pg) + lo;
		desc->bd_iov[i].len = hi - lo;
	}
	memset(md, 0, sizeof(*md));
	md->start = (u64)(unsigned long)desc->bd_iov;
	md->length = c;
	md->options = BULK_MD_OPTIONS;
	return 0;
fail:
	dealloc_phys_iov_region_cfs(desc);
	return -ENOMEM;
}

/* ---- the shared interface ---- */

void pni_release(void)
{
	int rc, tries = 0;

	mutex_lock(&pni_lock);
	if (pni_refcnt > 0 && --pni_refcnt == 0) {
		printk("free eq, ni\n");
		for (;;) {
			rc = PtlEQFree(pni_eq_h);
			if (rc != PTL_EQ_IN_USE || ++tries >= 20)
				break;
			schedule_timeout_interruptible(10);
		}
		if (rc != PTL_OK)
			printk("PtlEQFree error %s\n", err_name(rc));
		pni_eq_h = PTL_HANDLE_NONE;
		rc = PtlNIFini(pni);
		if (rc != PTL_OK)
			printk("PtlNIFini error %s\n", err_name(rc));
		pni = PTL_HANDLE_NONE;
	}
	mutex_unlock(&pni_lock);
}

int setup_test_lustre(struct kb_test_setup_args *a, u32 *handle,
		      struct ptl_process_id *id)
{
	struct ni_limits limits;
	int rc;

	mutex_lock(&pni_lock);
	if (pni_refcnt == 0) {
		printk("initialize eq, ni\n");
		memset(&limits, 0xff, sizeof(limits));
		rc = PtlNIInit(a->ni, PTL_PID_ANY, &limits, NULL, &pni);
		if (rc != PTL_OK && rc != PTL_IFACE_DUP) {
			mutex_unlock(&pni_lock);
			printk("PtlNIInit error %s\n", err_name(rc));
			return 1;
		}
		rc = PtlEQAlloc(pni, 1024, ptlrpc_master_callback, &pni_eq_h);
		if (rc != PTL_OK) {
			PtlNIFini(pni);
			pni = PTL_HANDLE_NONE;
			mutex_unlock(&pni_lock);
			printk("PtlEQAlloc error %s\n", err_name(rc));
			return 1;
		}
	}
	pni_refcnt++;
	*handle = pni;
	mutex_unlock(&pni_lock);

	if (a->debug) {
		PtlNIDebug(pni, 0xffffffff);
		lus_debug = 1;
	} else {
		lus_debug = 0;
	}
	rc = PtlGetId(pni, id);
	if (rc != PTL_OK) {
		printk("PtlGetId error %s\n", err_name(rc));
		pni_release();
		return 1;
	}
	printk("setup_test_lustre: my -nid 0x%08x -pid %d\n", id->nid, id->pid);
	return 0;
}

static void ptlrpc_master_callback(struct ptl_event *ev)
{
	struct ptlrpc_cb_id *cbid =
		(struct ptlrpc_cb_id *)(unsigned long)ev->md.user_ptr;
	void (*fn)(struct ptl_event *) = cbid ? cbid->cbid_fn : NULL;

	if (fn != request_out_callback && fn != request_in_callback &&
	    fn != server_bulk_callback && fn != client_bulk_callback) {
		printk("ptlrpc_master_callback: BAD EVENT!! no such "
		       "callback\n");
		return;
	}
	fn(ev);
}
