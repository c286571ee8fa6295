/*
 * The exported Portals calls of kernel clients: a table of up to 8 open
 * interfaces, calls forwarded by API number to the library, and event
 * queues read straight from their kernel rings.
 */
#include <linux/hardirq.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <asm/system.h>

#include "ptl_module.h"
#include "ukbridge_abi.h"
#include "ptl_api.h"

/* Turns a client call into a record for one interface: the upper half of a handle picks the slot
   in ptl_interfaces, the lower half names an object within that interface. PtlInit must come
   first, then PtlNIInit, which builds an interface through its bridge and publishes it in a slot.
   After that, most calls pack their arguments, go through fwd or ptl_do_forward to the interface's
   forward operation, and stamp the interface number onto returned handles. Event reads go another
   way, through the descriptor in eq_table that PtlEQAlloc fills. Opening and closing are
   serialized by ptl_ni_mutex, while lookups take no lock and rely on acquire and release access to
   the slots. */
struct api_nal *ptl_interfaces[PTL_MAX_INTERFACES];
int ptl_num_interfaces;
int ptl_init;
int __p30_initialized;

/* Kernel clients open and close interfaces from their own set-up paths,
 * several at once. */
static DEFINE_MUTEX(ptl_ni_mutex);

/* The queue tables come from the module allocator like the records. */
static struct nal_cb api_pool_owner;

/* Fills in the two allocator hooks on every call. The values are the same each time, so repeated
   calls change nothing, and no separate set-up step has to run before the first pool is created or
   destroyed. */
static struct nal_cb *pool_owner(void)
{
	api_pool_owner.cb_malloc = __portals_mem_alloc;
	api_pool_owner.cb_free = portals_mem_free;
	return &api_pool_owner;
}

/* Finds the interface from the upper 16 bits of any handle, be it for an interface, entry,
   descriptor or queue. For 0x30012 it reads slot 3. The result is NULL for an empty slot or a
   handle out of range, so callers must test it. */
static struct api_nal *api_of(u32 handle)
{
	u32 index = handle >> 16;

	/* The largest accepted handle, 0x7ffff, gives index 7, the last slot. The index test keeps the
	   array access in bounds even if the two constants are changed separately. */
	if (handle > PTL_HANDLE_MAX || index >= PTL_MAX_INTERFACES)
		return NULL;
	/* Pairs with the release store in PtlNIInit: a reader that sees the pointer also sees the
	   refcount and queue table written before it. */
	return __atomic_load_n(&ptl_interfaces[index], __ATOMIC_ACQUIRE);
}

struct api_nal *ptl_hndl2nal(u32 handle)
{
	return api_of(handle);
}
EXPORT_SYMBOL(ptl_hndl2nal);

/* Hands back the result of the forward operation alone. The library's own verdict is inside the
   reply buffer, so callers that bypass fwd must check both. */
int ptl_do_forward(u32 handle, u32 api, void *args, size_t args_len, void *ret,
		   size_t ret_len)
{
	struct api_nal *a = api_of(handle);

	if (!a)
		return PTL_NI_INVALID;
	return a->forward(a, api, args, args_len, ret, ret_len);
}

/* Forwards and answers the reply's code; `none` when no interface. */
static int fwd(u32 handle, u32 api, void *args, size_t alen, void *ret,
	       size_t rlen, int none)
{
	/* Two failures are kept apart here: rc tells whether the call reached the library, and the
	   reply tells what the library answered. A PTL_NI_INVALID from forwarding becomes the caller's
	   `none`, so a bad entry handle can be reported as PTL_ME_INVALID, while the same code inside
	   a reply passes through unchanged. */
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	rc = ptl_do_forward(handle, api, args, alen, ret, rlen);
	if (rc == PTL_NI_INVALID)
		return none;
	if (rc)
		return rc;
	/* The cast requires every reply structure used with fwd to begin with the same rc field as
	   ptl_rc_reply. */
	return (int)((struct ptl_rc_reply *)ret)->rc;
}

/*
 * The data-moving calls repeat while the library has no message or credit
 * free. A caller that cannot sleep (interrupt or atomic context) would
 * spin for ever waiting for the completion its own CPU must run: it gets
 * PTL_AGAIN back instead.
 */
static int fwd_again(u32 handle, u32 api, void *args, size_t alen, void *ret,
		     size_t rlen, int none)
{
	/* The same argument record is sent again on each round, and there is no limit on the number of
	   rounds. PTL_AGAIN is recognized whether it comes from forwarding or from the reply, since
	   fwd merges the two. */
	int rc;

	for (;;) {
		rc = fwd(handle, api, args, alen, ret, rlen, none);
		if (rc != PTL_AGAIN)
			return rc;
		if (in_interrupt() || in_atomic() || irqs_disabled())
			return rc;
		/* Gives the CPU to other tasks between attempts, so that work which frees a message or
		   credit can run. */
		yield();
	}
}

/* Builds a client handle from the interface half of the caller's handle and the object half of the
   library's. With caller 0x20005 and index 0x10007 the result is 0x20007, so later calls with it
   are routed to slot 2. */
static inline u32 with_ni(u32 caller, u32 index)
{
	return (caller & 0xffff0000u) | (index & 0xffff);
}

/* ---- interfaces ---- */

int PtlInit(int *max_interfaces)
{
	mutex_lock(&ptl_ni_mutex);
	/* A repeated call must leave the table alone, since clearing it would lose interfaces that are
	   already open. The slot limit is reported on repeated calls too. */
	if (!ptl_init) {
		memset(ptl_interfaces, 0, sizeof(ptl_interfaces));
		ptl_num_interfaces = 0;
		ptl_init = 1;
		__p30_initialized = 1;
	}
	mutex_unlock(&ptl_ni_mutex);
	if (max_interfaces)
		*max_interfaces = PTL_MAX_INTERFACES;
	return PTL_OK;
}
EXPORT_SYMBOL(PtlInit);

/* Closes the interface in a slot. The caller must hold ptl_ni_mutex and have checked that the slot
   is occupied, as the pointer is used without a test. */
static int ni_close(int index)
{
	struct api_nal *a = ptl_interfaces[index];
	int rc;

	/* The slot is emptied before anything is torn down, so new lookups already fail while the
	   queue table and the bridge are being released. */
	__atomic_store_n(&ptl_interfaces[index], (struct api_nal *)NULL,
			 __ATOMIC_RELEASE);
	lib_pool_destroy(pool_owner(), &a->eq_table);
	/* The shutdown operation comes last, and the record is not touched after it returns. Its
	   result becomes the result of PtlNIFini. */
	rc = a->shutdown(a, index);
	ptl_num_interfaces--;
	return rc;
}

void PtlFini(void)
{
	int i;

	mutex_lock(&ptl_ni_mutex);
	if (ptl_init) {
		/* Closes whatever is still open without regard to refcount, and drops the shutdown
		   results. */
		for (i = 0; i < PTL_MAX_INTERFACES; i++)
			if (ptl_interfaces[i])
				ni_close(i);
		ptl_init = 0;
		__p30_initialized = 0;
	}
	mutex_unlock(&ptl_ni_mutex);
}
EXPORT_SYMBOL(PtlFini);

/* Opens an interface in the first free slot. The bridge constructor makes the record, the queue
   table is sized from the limits it granted, and the record is published once both are ready. The
   mutex is held throughout, so two openers cannot choose the same slot. */
int PtlNIInit(u32 ni, u16 pid, struct ni_limits *desired,
	      struct ni_limits *actual, u32 *handle)
{
	struct ni_limits scratch;
	struct api_nal *a;
	u32 bridge = NI_BRIDGE_TYPE(ni), layer = NI_LAYER_ID(ni);
	int rc = PTL_OK, i, eqs;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!handle)
		return PTL_SEGV;
	/* The bridge number is checked against the table size before it is used as an index, and an
	   empty table entry is refused as well. */
	if (layer > 8 || bridge >= BRIDGE_TABLE_SLOTS || !bridge_table[bridge])
		return PTL_IFACE_INVALID;
	/* The granted limits are needed below to size the queue table, so a caller that does not want
	   them still gets a local structure filled on its behalf. */
	if (!actual)
		actual = &scratch;

	mutex_lock(&ptl_ni_mutex);
	a = (struct api_nal *)bridge_table[bridge](ni, pid, desired, actual,
						   &rc);
	if (!a) {
		mutex_unlock(&ptl_ni_mutex);
		/* A constructor that returns no record without giving a reason is reported as
		   PTL_NO_SPACE. */
		return rc ? rc : PTL_NO_SPACE;
	}
	if (rc) {
		mutex_unlock(&ptl_ni_mutex);
		return rc;
	}
	/* The queue table has one descriptor per granted queue, because PtlEQAlloc uses the library's
	   slot index directly as the index here. */
	eqs = (int)actual->max_eqs;
	if (eqs < 0)
		eqs = 0;
	rc = lib_pool_create(pool_owner(), &a->eq_table, eqs,
			     sizeof(struct api_eq));
	/* Stops at the first empty slot, or with i equal to PTL_MAX_INTERFACES when all 8 are taken.
	   The bound is tested first, so the array is not read past its end. */
	for (i = 0; i < PTL_MAX_INTERFACES && ptl_interfaces[i]; i++)
		;
	if (rc || i == PTL_MAX_INTERFACES) {
		/* Nothing of the refused interface stays behind. */
		if (!rc)
			lib_pool_destroy(pool_owner(), &a->eq_table);
		/* The index -1 tells the bridge that this record never got a slot in the table. */
		a->shutdown(a, -1);
		mutex_unlock(&ptl_ni_mutex);
		return PTL_NO_SPACE;
	}
	a->refcount = 1;
	ptl_num_interfaces++;
	/* Publishing is the last step on the record: from here on, lookups without the lock can find
	   it. The handle repeats the slot in both halves, so slot 3 gives 0x30003. */
	__atomic_store_n(&ptl_interfaces[i], a, __ATOMIC_RELEASE);
	*handle = (u32)i << 16 | (u32)i;
	mutex_unlock(&ptl_ni_mutex);
	return PTL_OK;
}
EXPORT_SYMBOL(PtlNIInit);

int PtlNIFini(u32 ni)
{
	struct api_nal *a;
	int rc = PTL_OK;

	if (!ptl_init)
		return PTL_NO_INIT;
	mutex_lock(&ptl_ni_mutex);
	a = api_of(ni);
	if (!a) {
		mutex_unlock(&ptl_ni_mutex);
		return PTL_NI_INVALID;
	}
	/* PtlNIInit sets the count to 1, so a single matching call closes the interface. While other
	   references remain, the call answers PTL_OK and leaves the interface open. The shift is a
	   valid slot because api_of has just accepted the handle. */
	if (--a->refcount < 1)
		rc = ni_close((int)(ni >> 16));
	mutex_unlock(&ptl_ni_mutex);
	return rc;
}
EXPORT_SYMBOL(PtlNIFini);

/* ---- identity and status ---- */

int PtlGetId(u32 ni, struct ptl_process_id *id)
{
	struct ptl_ni_args a = {ni};
	struct ptl_getid_reply r;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!id)
		return PTL_SEGV;
	/* Zeroing the reply means that fields the library leaves unwritten read as 0 and not as stack
	   contents. */
	memset(&r, 0, sizeof(r));
	rc = fwd(ni, PTL_API_GETID, &a, sizeof(a), &r, sizeof(r),
		 PTL_NI_INVALID);
	if (rc == PTL_OK) {
		id->nid = r.nid;
		id->pid = r.pid;
		id->pad = 0;
	}
	return rc;
}
EXPORT_SYMBOL(PtlGetId);

/* Shared by the calls that return one 32-bit value. With `always` set, the output is written even
   when the call fails, provided the interface exists; the reply starts zeroed, so the caller then
   sees 0 unless the library stored a value. */
static int get_u32(u32 ni, u32 api, u32 *out, int always)
{
	struct ptl_ni_args a = {ni};
	struct ptl_u32_reply r;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!out)
		return PTL_SEGV;
	memset(&r, 0, sizeof(r));
	rc = fwd(ni, api, &a, sizeof(a), &r, sizeof(r), PTL_NI_INVALID);
	if (rc == PTL_OK || (always && api_of(ni)))
		*out = r.value;
	return rc;
}

int PtlGetUid(u32 ni, u32 *uid)
{
	return get_u32(ni, PTL_API_GETUID, uid, 0);
}

int PtlGetJid(u32 ni, u32 *jid)
{
	return get_u32(ni, PTL_API_GETJID, jid, 1);
}

int PtlNIStatus(u32 ni, u32 reg, s64 *status)
{
	struct ptl_nistatus_args a = {ni, reg};
	struct ptl_nistatus_reply r;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!status)
		return PTL_SEGV;
	memset(&r, 0, sizeof(r));
	rc = fwd(ni, PTL_API_NISTATUS, &a, sizeof(a), &r, sizeof(r),
		 PTL_NI_INVALID);
	if (rc == PTL_OK)
		*status = r.value;
	return rc;
}

int PtlNIDist(u32 ni, struct ptl_process_id id, u64 *dist)
{
	struct ptl_nidist_args a;
	struct ptl_nidist_reply r;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	a.ni = ni;
	a.id = id;
	memset(&r, 0, sizeof(r));
	rc = fwd(ni, PTL_API_NIDIST, &a, sizeof(a), &r, sizeof(r),
		 PTL_NI_INVALID);
	/* The distance is optional: a NULL dist still performs the call and returns its code. */
	if (rc == PTL_OK && dist)
		*dist = r.dist;
	return rc;
}

int PtlNIDebug(u32 ni, u32 mask)
{
	struct ptl_nidebug_args a = {mask};
	struct ptl_nidebug_reply r = {0};
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	rc = ptl_do_forward(ni, PTL_API_NIDEBUG, &a, sizeof(a), &r, sizeof(r));
	/* On success the return value is the previous mask, not a status code. Forwarding errors come
	   back through the same int, so a caller cannot always tell the two apart by value. */
	return rc ? rc : (int)r.prev;
}
EXPORT_SYMBOL(PtlNIDebug);

int PtlNIHandle(u32 handle, u32 *ni)
{
	if (!ptl_init)
		return PTL_NO_INIT;
	if (!api_of(handle))
		return PTL_HANDLE_INVALID;
	/* Rebuilds the interface handle from any object handle by copying the slot into both halves,
	   as PtlNIInit does: 0x30012 becomes 0x30003. The object itself is not looked up, only its
	   interface. */
	if (ni)
		*ni = (handle >> 16) << 16 | (handle >> 16);
	return PTL_OK;
}

/* ---- match entries and memory descriptors ---- */

int PtlMEAttach(u32 ni, u32 portal, struct ptl_process_id match_id,
		u64 match_bits, u64 ignore_bits, u32 unlink, u32 position,
		u32 *handle)
{
	struct ptl_me_args a;
	struct ptl_me_reply r;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!handle)
		return PTL_SEGV;
	memset(&a, 0, sizeof(a));
	memset(&r, 0, sizeof(r));
	a.ni = ni;
	a.portal = (u16)portal;
	a.position = position;
	a.match_id = match_id;
	a.match_bits = match_bits;
	a.ignore_bits = ignore_bits;
	a.unlink = unlink;
	rc = fwd(ni, PTL_API_MEATTACH, &a, sizeof(a), &r, sizeof(r),
		 PTL_NI_INVALID);
	if (rc == PTL_OK)
		*handle = with_ni(ni, r.handle);
	return rc;
}
EXPORT_SYMBOL(PtlMEAttach);

/* Works like PtlMEAttach but places the new entry relative to an existing one. The base handle
   therefore serves twice: it routes the call, and it travels as ref_handle to name the neighbour. */
int PtlMEInsert(u32 base, struct ptl_process_id match_id, u64 match_bits,
		u64 ignore_bits, u32 unlink, u32 position, u32 *handle)
{
	struct ptl_me_args a;
	struct ptl_me_reply r;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!handle)
		return PTL_SEGV;
	memset(&a, 0, sizeof(a));
	memset(&r, 0, sizeof(r));
	a.ni = base;
	a.position = position;
	a.match_id = match_id;
	a.match_bits = match_bits;
	a.ignore_bits = ignore_bits;
	a.unlink = unlink;
	a.ref_handle = base;
	rc = fwd(base, PTL_API_MEINSERT, &a, sizeof(a), &r, sizeof(r),
		 PTL_ME_INVALID);
	if (rc == PTL_OK)
		*handle = with_ni(base, r.handle);
	return rc;
}

int PtlMEUnlink(u32 me)
{
	struct ptl_handle_args a = {me};
	struct ptl_rc_reply r = {0};

	return fwd(me, PTL_API_MEUNLINK, &a, sizeof(a), &r, sizeof(r),
		   PTL_ME_INVALID);
}
EXPORT_SYMBOL(PtlMEUnlink);

/* Common path of attach and bind. The handle is a match entry for the first and an interface for
   the second, and `none` carries the matching error code. The descriptor is copied into the
   record, so the md pointer need only be valid during the call. */
static int md_call(u32 handle, u32 api, struct ptl_md_desc *md, u32 unlink,
		   u32 *out, int none)
{
	struct ptl_md_args a;
	struct ptl_md_reply r;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!out)
		return PTL_SEGV;
	memset(&a, 0, sizeof(a));
	memset(&r, 0, sizeof(r));
	a.ni = handle;
	a.handle = handle;
	a.md = *md;
	a.unlink = unlink;
	rc = fwd(handle, api, &a, sizeof(a), &r, sizeof(r), none);
	if (rc == PTL_OK)
		*out = with_ni(handle, r.handle);
	return rc;
}

int PtlMDAttach(u32 me, struct ptl_md_desc md, u32 unlink, u32 *handle)
{
	return md_call(me, PTL_API_MDATTACH, &md, unlink, handle,
		       PTL_MD_INVALID);
}
EXPORT_SYMBOL(PtlMDAttach);

int PtlMDBind(u32 ni, struct ptl_md_desc md, u32 unlink, u32 *handle)
{
	return md_call(ni, PTL_API_MDBIND, &md, unlink, handle, PTL_NI_INVALID);
}
EXPORT_SYMBOL(PtlMDBind);

int PtlMDUnlink(u32 md)
{
	struct ptl_md_args a;
	struct ptl_md_reply r;

	memset(&a, 0, sizeof(a));
	memset(&r, 0, sizeof(r));
	a.handle = md;
	return fwd(md, PTL_API_MDUNLINK, &a, sizeof(a), &r, sizeof(r),
		   PTL_MD_INVALID);
}
EXPORT_SYMBOL(PtlMDUnlink);

static struct api_eq *eq_desc(struct api_nal *a, u32 handle);

/* The test queue of an update or post: its next sequence to read, or
 * none when the handle names no queue of the API's. */
static int test_queue(u32 eq, u32 *consumer)
{
	struct api_nal *a = api_of(eq);
	struct api_eq *d;

	/* The lower half is compared with PTL_HANDLE_NONE first, so a handle that names no queue is
	   refused before the table lookup. */
	if ((eq & 0xffff) == PTL_HANDLE_NONE || !a)
		return PTL_EQ_INVALID;
	d = eq_desc(a, eq);
	if (!d)
		return PTL_EQ_INVALID;
	*consumer = d->next;
	return PTL_OK;
}

int PtlMDUpdate(u32 md, struct ptl_md_desc *old, struct ptl_md_desc *nmd,
		u32 test_eq)
{
	struct ptl_md_args a;
	struct ptl_md_reply r;
	u32 consumer = 0;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	memset(&a, 0, sizeof(a));
	memset(&r, 0, sizeof(r));
	/* The test queue is resolved before anything is forwarded, so a bad queue handle leaves the
	   descriptor as it was. The sequence found goes along as `consumer`, giving the library this
	   reader's position. */
	rc = test_queue(test_eq, &consumer);
	if (rc)
		return rc;
	a.consumer = consumer;
	a.ni = md;
	a.handle = md;
	/* Without a new descriptor, new_md stays 0 and the library can tell that from an update to an
	   all-zero one. */
	if (nmd) {
		a.md = *nmd;
		a.new_md = 1;
	}
	a.test_eq = test_eq;
	rc = fwd(md, PTL_API_MDUPDATE, &a, sizeof(a), &r, sizeof(r),
		 PTL_MD_INVALID);
	/* The old descriptor is also delivered on PTL_MD_NO_UPDATE. On other errors *old is left
	   untouched. */
	if (old && (rc == PTL_OK || rc == PTL_MD_NO_UPDATE))
		*old = r.md;
	return rc;
}

/* Sends a combined entry-and-descriptor request and returns two handles, both stamped with the
   interface of `via`. It bypasses fwd, so a missing interface is reported as PTL_NI_INVALID.
   Neither output is written unless the library answers PTL_OK. */
static int memd_call(u32 api, u32 via, struct ptl_memd_args *a, u32 *me_out,
		     u32 *md_out)
{
	struct ptl_memd_reply r;
	int rc;

	if (!me_out || !md_out)
		return PTL_SEGV;
	memset(&r, 0, sizeof(r));
	rc = ptl_do_forward(via, api, a, sizeof(*a), &r, sizeof(r));
	if (rc)
		return rc;
	if (r.rc == PTL_OK) {
		*me_out = with_ni(via, r.me_handle);
		*md_out = with_ni(via, r.md_handle);
	}
	return (int)r.rc;
}

/* Clears the record before filling it, so consumer and test_eq must be set after this call, as
   PtlMEMDPost does. The meaning of `ref` depends on the request: a handle for post and insert, a
   portal number for attach. */
static void memd_fill(struct ptl_memd_args *a, struct ptl_process_id match_id,
		      u64 match_bits, u64 ignore_bits, u32 me_unlink,
		      u32 position, struct ptl_md_desc *md, u32 ref,
		      u32 md_unlink)
{
	memset(a, 0, sizeof(*a));
	a->match_id = match_id;
	a->match_bits = match_bits;
	a->ignore_bits = ignore_bits;
	a->me_unlink = me_unlink;
	a->position = position;
	a->md = *md;
	a->ref = ref;
	a->md_unlink = md_unlink;
}

int PtlMEMDPost(u32 ni, u32 ref, struct ptl_process_id match_id, u64 match_bits,
		u64 ignore_bits, u32 me_unlink, u32 position,
		struct ptl_md_desc md, u32 md_unlink, u32 *me_out, u32 *md_out,
		u32 test_eq)
{
	struct ptl_memd_args a;
	u32 consumer = 0;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	memd_fill(&a, match_id, match_bits, ignore_bits, me_unlink, position,
		  &md, ref, md_unlink);
	rc = test_queue(test_eq, &consumer);
	if (rc)
		return rc;
	a.consumer = consumer;
	a.test_eq = test_eq;
	/* The request is routed by ref, not by ni, so the returned handles belong to the interface of
	   ref. */
	return memd_call(PTL_API_MEMDPOST, ref, &a, me_out, md_out);
}
EXPORT_SYMBOL(PtlMEMDPost);

int PtlMEMDInsert(u32 ni, u32 ref, struct ptl_process_id match_id,
		  u64 match_bits, u64 ignore_bits, u32 me_unlink, u32 position,
		  struct ptl_md_desc md, u32 md_unlink, u32 *me_out,
		  u32 *md_out)
{
	struct ptl_memd_args a;

	if (!ptl_init)
		return PTL_NO_INIT;
	memd_fill(&a, match_id, match_bits, ignore_bits, me_unlink, position,
		  &md, ref, md_unlink);
	return memd_call(PTL_API_MEMDINSERT, ref, &a, me_out, md_out);
}
EXPORT_SYMBOL(PtlMEMDInsert);

int PtlMEMDAttach(u32 ni, u32 portal, struct ptl_process_id match_id,
		  u64 match_bits, u64 ignore_bits, u32 me_unlink, u32 position,
		  struct ptl_md_desc md, u32 md_unlink, u32 *me_out,
		  u32 *md_out)
{
	struct ptl_memd_args a;

	if (!ptl_init)
		return PTL_NO_INIT;
	memd_fill(&a, match_id, match_bits, ignore_bits, me_unlink, position,
		  &md, portal, md_unlink);
	/* Here ref holds the portal number and cannot name an interface, so the call is routed by ni. */
	return memd_call(PTL_API_MEMDATTACH, ni, &a, me_out, md_out);
}
EXPORT_SYMBOL(PtlMEMDAttach);

/* ---- data movement ---- */

static int move(u32 api, u32 md, u64 offset, u64 length, u32 ack,
		struct ptl_process_id target, u32 portal, u32 ac_index,
		u64 match_bits, u64 remote_offset, u64 hdr_data)
{
	struct ptl_move_args a;
	struct ptl_rc_reply r = {0};

	if (!ptl_init)
		return PTL_NO_INIT;
	memset(&a, 0, sizeof(a));
	a.offset = offset;
	a.length = length;
	a.md = md;
	a.ack = ack;
	a.target = target;
	a.portal = (u16)portal;
	a.ac_index = ac_index;
	a.match_bits = match_bits;
	a.remote_offset = remote_offset;
	a.hdr_data = hdr_data;
	/* The descriptor handle selects the interface. Puts and gets share this one path, with
	   arguments a call does not have passed as 0. */
	return fwd_again(md, api, &a, sizeof(a), &r, sizeof(r), PTL_MD_INVALID);
}

int PtlPut(u32 md, u32 ack, struct ptl_process_id target, u32 portal,
	   u32 ac_index, u64 match_bits, u64 remote_offset, u64 hdr_data)
{
	return move(PTL_API_PUT, md, 0, 0, ack, target, portal, ac_index,
		    match_bits, remote_offset, hdr_data);
}
EXPORT_SYMBOL(PtlPut);

int PtlGet(u32 md, struct ptl_process_id target, u32 portal, u32 ac_index,
	   u64 match_bits, u64 remote_offset)
{
	return move(PTL_API_GET, md, 0, 0, 0, target, portal, ac_index,
		    match_bits, remote_offset, 0);
}
EXPORT_SYMBOL(PtlGet);

int PtlPutRegion(u32 md, u64 local_offset, u64 length, u32 ack,
		 struct ptl_process_id target, u32 portal, u32 ac_index,
		 u64 match_bits, u64 remote_offset, u64 hdr_data)
{
	return move(PTL_API_PUTREGION, md, local_offset, length, ack, target,
		    portal, ac_index, match_bits, remote_offset, hdr_data);
}
EXPORT_SYMBOL(PtlPutRegion);

int PtlGetRegion(u32 md, u64 local_offset, u64 length,
		 struct ptl_process_id target, u32 portal, u32 ac_index,
		 u64 match_bits, u64 remote_offset)
{
	return move(PTL_API_GETREGION, md, local_offset, length, 0, target,
		    portal, ac_index, match_bits, remote_offset, 0);
}
EXPORT_SYMBOL(PtlGetRegion);

int PtlMDMDCopy(u32 md, struct ptl_process_id target, u32 portal, u32 ac_index,
		u64 match_bits, u64 remote_offset, u64 hdr_data)
{
	return move(PTL_API_MDMDCOPY, md, 0, 0, 0, target, portal, ac_index,
		    match_bits, remote_offset, hdr_data);
}

static int amo(u32 api, u32 get_md, u64 get_off, u32 put_md, u64 put_off,
	       u32 op_md, u64 op_off, u64 length, struct ptl_process_id target,
	       u32 portal, u32 ac_index, u64 match_bits, u64 remote_offset,
	       u64 hdr_data)
{
	struct ptl_amo_args a;
	struct ptl_rc_reply r = {0};
	/* Picks the handle that routes the call: the put descriptor if there is one, otherwise the
	   operand descriptor, as in PtlGetAdd. The checks below tie either of them to the interface of
	   get_md. */
	u32 via = put_md != PTL_HANDLE_NONE ? put_md : op_md;

	if (!ptl_init)
		return PTL_NO_INIT;
	/* One library call works on one interface. */
	if (put_md != PTL_HANDLE_NONE && (get_md >> 16) != (put_md >> 16))
		return PTL_MD_INVALID;
	if (op_md != PTL_HANDLE_NONE && (get_md >> 16) != (op_md >> 16))
		return PTL_MD_INVALID;
	memset(&a, 0, sizeof(a));
	a.get_offset = get_off;
	a.put_offset = put_off;
	a.op_offset = op_off;
	a.length = length;
	a.get_md = get_md;
	a.put_md = put_md;
	a.op_md = op_md;
	a.target = target;
	a.portal = (u16)portal;
	a.ac_index = ac_index;
	a.match_bits = match_bits;
	a.remote_offset = remote_offset;
	a.hdr_data = hdr_data;
	return fwd_again(via, api, &a, sizeof(a), &r, sizeof(r),
			 PTL_MD_INVALID);
}

int PtlGetPut(u32 get_md, u32 put_md, struct ptl_process_id target, u32 portal,
	      u32 ac_index, u64 match_bits, u64 remote_offset, u64 hdr_data)
{
	return amo(PTL_API_GETPUT, get_md, 0, put_md, 0, PTL_HANDLE_NONE, 0, 0,
		   target, portal, ac_index, match_bits, remote_offset,
		   hdr_data);
}

/* The compare descriptor travels in the operand slot, so put and operand are both present and both
   must share the interface of get_md. */
int PtlCGetPut(u32 get_md, u32 put_md, u32 cmp_md, struct ptl_process_id target,
	       u32 portal, u32 ac_index, u64 match_bits, u64 remote_offset,
	       u64 hdr_data)
{
	return amo(PTL_API_CGETPUT, get_md, 0, put_md, 0, cmp_md, 0, 0, target,
		   portal, ac_index, match_bits, remote_offset, hdr_data);
}

/* The value to add also uses the operand slot and the put slot is marked PTL_HANDLE_NONE, which
   makes amo route by add_md. */
int PtlGetAdd(u32 get_md, u32 add_md, struct ptl_process_id target, u32 portal,
	      u32 ac_index, u64 match_bits, u64 remote_offset, u64 hdr_data)
{
	return amo(PTL_API_GETADD, get_md, 0, PTL_HANDLE_NONE, 0, add_md, 0, 0,
		   target, portal, ac_index, match_bits, remote_offset,
		   hdr_data);
}

int PtlGetPutRegion(u32 get_md, u64 get_offset, u32 put_md, u64 put_offset,
		    u64 length, struct ptl_process_id target, u32 portal,
		    u32 ac_index, u64 match_bits, u64 remote_offset,
		    u64 hdr_data)
{
	return amo(PTL_API_GETPUTREGION, get_md, get_offset, put_md, put_offset,
		   PTL_HANDLE_NONE, 0, length, target, portal, ac_index,
		   match_bits, remote_offset, hdr_data);
}

int PtlCGetPutRegion(u32 get_md, u64 get_offset, u32 put_md, u64 put_offset,
		     u32 cmp_md, u64 cmp_offset, u64 length,
		     struct ptl_process_id target, u32 portal, u32 ac_index,
		     u64 match_bits, u64 remote_offset, u64 hdr_data)
{
	return amo(PTL_API_CGETPUTREGION, get_md, get_offset, put_md,
		   put_offset, cmp_md, cmp_offset, length, target, portal,
		   ac_index, match_bits, remote_offset, hdr_data);
}

int PtlGetAddRegion(u32 get_md, u64 get_offset, u32 add_md, u64 add_offset,
		    u64 length, struct ptl_process_id target, u32 portal,
		    u32 ac_index, u64 match_bits, u64 remote_offset,
		    u64 hdr_data)
{
	return amo(PTL_API_GETADDREGION, get_md, get_offset, PTL_HANDLE_NONE, 0,
		   add_md, add_offset, length, target, portal, ac_index,
		   match_bits, remote_offset, hdr_data);
}

/* ---- event queues ---- */

static struct api_eq *eq_desc(struct api_nal *a, u32 handle)
{
	/* Masking lets callers pass either a full handle or a bare index, as PtlEQAlloc does. */
	return (struct api_eq *)lib_pool_lookup(&a->eq_table, handle & 0xffff);
}

/* Creates a queue in two halves: the library allocates the ring and picks a slot, then the API
   sets up its own descriptor at the same slot. Reads can then find the ring without another
   library call. */
int PtlEQAlloc(u32 ni, u64 count, void (*handler)(struct ptl_event *),
	       u32 *handle)
{
	struct ukbridge_eqalloc_args args;
	struct ukbridge_eq_reply r;
	struct handle_pool *t;
	struct api_nal *a;
	struct api_eq *d;
	unsigned long flags;
	u32 index;
	u64 i;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!count || !handle)
		return PTL_SEGV;
	a = api_of(ni);
	if (!a)
		return PTL_NI_INVALID;
	/* Keeps both int conversions below from overflowing. With 128-byte events the largest count is
	   16777215, a ring of 2147483520 bytes; one more event would need 2147483648, which does not
	   fit in an int. */
	if (count > 0x7fffffff / sizeof(struct ptl_event))
		return PTL_NO_SPACE;
	memset(&args, 0, sizeof(args));
	memset(&r, 0, sizeof(r));
	args.ni = ni;
	args.count = (int)count;
	args.ring_bytes = (int)(count * sizeof(struct ptl_event));
	args.callback = (u64)(unsigned long)handler;
	rc = ptl_do_forward(ni, PTL_API_EQALLOC, &args, sizeof(args), &r,
			    sizeof(r));
	if (rc == PTL_NI_INVALID)
		return PTL_NI_INVALID;
	if (rc)
		return PTL_NAL_FAILED;
	if (r.rc)
		return r.rc;

	index = r.handle & 0xffff;
	t = &a->eq_table;
	/* The index comes from the library, so it is checked against this table's own size before it
	   is used on the bitmap. */
	if (index >= t->count)
		return PTL_EQ_INVALID;
	spin_lock_irqsave(&t->lock, flags);
	/* The library has already chosen the slot, so its bit is set directly and no free slot is
	   searched for. Index 37 is bit 5 of word 1. The lock keeps this read and write from losing a
	   bit set or cleared for another queue. */
	__atomic_store_n(&t->bitmap[index / 32],
			 t->bitmap[index / 32] | (1u << (index % 32)),
			 __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&t->lock, flags);
	d = eq_desc(a, index);
	if (!d)
		return PTL_EQ_INVALID;
	memset(d, 0, sizeof(*d));
	d->handler = handler;
	d->size = count;
	/* Reading starts at sequence 1 because cleared slots hold 0: a slot still at 0 is behind the
	   reader and counts as empty. */
	d->next = 1;
	d->ring = (struct ptl_event *)(unsigned long)r.uaddr;
	d->word8 = (u64)r.fd;
	for (i = 0; i < count; i++)
		d->ring[i].sequence = 0;
	*handle = with_ni(ni, index);
	return PTL_OK;
}
EXPORT_SYMBOL(PtlEQAlloc);

int PtlEQFree(u32 eq)
{
	struct ptl_handle_args args = {eq};
	struct ptl_rc_reply r = {0};
	struct api_nal *a;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	a = api_of(eq);
	if (!a)
		return PTL_EQ_INVALID;
	rc = ptl_do_forward(eq, PTL_API_EQFREE, &args, sizeof(args), &r,
			    sizeof(r));
	if (rc == PTL_NI_INVALID)
		return PTL_EQ_INVALID;
	if (rc)
		return rc;
	/* The API's slot is given up after the library has agreed to free the queue. If it refuses,
	   the descriptor stays and the handle keeps working. */
	if (r.rc == 0)
		lib_pool_free_index(&a->eq_table, eq & 0xffff);
	return (int)r.rc;
}
EXPORT_SYMBOL(PtlEQFree);

/*
 * Reads the next event. The producer writes a slot's body and then its
 * sequence; when it laps this reader during the copy the body may be half
 * new, so the sequence is read again after the copy and the read repeated
 * until both agree.
 */
static int eq_peek(struct api_nal *a, u32 eq, struct api_eq *d,
		   struct ptl_event *ev)
{
	/* The event is collected here first, so the caller's buffer is not touched when the queue is
	   empty or a copy has to be repeated. */
	u32 words[sizeof(struct ptl_event) / 4];
	u32 *slot, *seq, s, i;

	if (d->size == 0)
		return PTL_INV_EQ_SIZE;
	/* Sequences map to slots by remainder: with 4 slots, sequence 5 is in slot 1, and so is
	   sequence 9 after the producer has gone round once more. */
	slot = (u32 *)((char *)d->ring +
		       (d->next % d->size) * sizeof(struct ptl_event));
	seq = slot + offsetof(struct ptl_event, sequence) / 4;
	for (;;) {
		s = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
		/* The signed difference keeps the order right when the 32-bit sequence wraps. With next at
		   5, a slot holding 1 gives 4, so nothing new is there; 5 gives 0 and is read; 9 gives -4,
		   meaning the reader was lapped, and that newer event is read. */
		if ((s32)(d->next - s) > 0)
			return PTL_EQ_EMPTY;
		/* word by word, as the kernel bridge writes the ring */
		for (i = 0; i < sizeof(words) / 4; i++)
			words[i] = __atomic_load_n(slot + i, __ATOMIC_RELAXED);
		/* Keeps the body loads ahead of the second sequence load. The acquire on that load orders
		   what follows it, not what precedes it, so without this barrier a torn body could pass
		   the comparison. */
		smp_rmb();
		if (__atomic_load_n(seq, __ATOMIC_ACQUIRE) == s)
			break;
	}
	memcpy(ev, words, sizeof(*ev));
	ev->sequence = s;
	/* Replaces the upper half of the event's descriptor handle with the queue's interface, so the
	   client can use it directly. For queue 0x30002 and descriptor 0x11 it becomes 0x30011. */
	ev->md_handle = (ev->md_handle & 0xffff) | ((eq >> 16) << 16);
	return PTL_OK;
}

/* Looks at the next event without moving the read position, so repeating the call can return the
   same event. */
int PtlEQPeek(u32 eq, struct ptl_event *ev)
{
	struct api_nal *a;
	struct api_eq *d;

	if (!ptl_init)
		return PTL_NO_INIT;
	a = api_of(eq);
	d = a ? eq_desc(a, eq) : NULL;
	if (!d)
		return PTL_EQ_INVALID;
	return eq_peek(a, eq, d, ev);
}

/* Reads one event and advances the queue. On PTL_EQ_DROPPED the event in ev is still valid; the
   code says that events before it were overwritten. */
int PtlEQGet_internal(struct api_nal *a, u32 eq, struct ptl_event *ev)
{
	struct api_eq *d = eq_desc(a, eq);
	u32 expected;
	int rc;

	if (!d)
		return PTL_EQ_INVALID;
	rc = eq_peek(a, eq, d, ev);
	if (rc)
		return rc;
	expected = d->next;
	/* Decides where to go on after a loss. If 5 was expected and 9 was found, draining continues
	   at 10, while the other setting continues at 6 and visits the following slots in turn.
	   Without a loss both give the same position. */
	d->next = PtlEQ_drain_on_drop ? ev->sequence + 1 : expected + 1;
	d->cleared = 0;
	/* The optional hook runs after next has moved, so it can see the new read position. */
	if (a->consumer)
		a->consumer(a, eq);
	return expected == ev->sequence ? PTL_OK : PTL_EQ_DROPPED;
}

int PtlEQGet(u32 eq, struct ptl_event *ev)
{
	struct api_nal *a;
	unsigned long flags;
	int rc;

	if (!ptl_init)
		return PTL_NO_INIT;
	a = api_of(eq);
	if (!a || !eq_desc(a, eq))
		return PTL_EQ_INVALID;
	if (!ev)
		return PTL_SEGV;
	/* With fewer than two references the read goes ahead without the lock; a shared interface
	   takes it around the read, so two readers do not advance the same position at once. */
	if (a->refcount < 2)
		return a->eq_get(a, eq, ev);
	a->lock(a, &flags);
	rc = a->eq_get(a, eq, ev);
	a->unlock(a, &flags);
	return rc;
}
EXPORT_SYMBOL(PtlEQGet);

int PtlEQPoll(u32 *eqs, int count, int timeout, struct ptl_event *ev,
	      int *which)
{
	struct api_nal *a;
	int i;

	if (!ptl_init)
		return PTL_NO_INIT;
	if (!ev || !which)
		return PTL_SEGV;
	/* An empty set succeeds at once and leaves ev and which unwritten, so callers must not read
	   them in that case. */
	if (count == 0)
		return PTL_OK;
	if (!eqs || count < 0)
		return PTL_SEGV;
	a = api_of(eqs[0]);
	if (!a)
		return PTL_EQ_INVALID;
	/* The wait is on one interface's queue: handles of another would
	 * never wake it. */
	for (i = 1; i < count; i++)
		if ((eqs[i] >> 16) != (eqs[0] >> 16))
			return PTL_EQ_INVALID;
	return a->poll(a, eqs, count, timeout, ev, which);
}
EXPORT_SYMBOL(PtlEQPoll);

/* A poll on a set of one queue, with -1 as the timeout. The index it reports can only refer to
   that queue and is dropped; a NULL ev is refused by PtlEQPoll. */
int PtlEQWait(u32 eq, struct ptl_event *ev)
{
	int which;

	return PtlEQPoll(&eq, 1, -1, ev, &which);
}
EXPORT_SYMBOL(PtlEQWait);

int PtlSnprintHandle(char *buf, size_t size, u32 handle)
{
	/* Returns what snprintf does: the length the full text needs, which can be size or more when
	   the output was cut short. */
	return snprintf(buf, size, "0x%x", handle);
}
EXPORT_SYMBOL(PtlSnprintHandle);
