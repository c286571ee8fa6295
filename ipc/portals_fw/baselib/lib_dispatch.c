/*
 * API calls by number. The numbering is shared with the user-level library,
 * so rows keep their places even while they have no handler.
 */
#include <linux/kernel.h>

#include "lib_data.h"

/* Routes numbered API calls to their handlers and answers the simplest of them. lib_dispatch takes
   the call number as an index into the table, checks it and passes the interface, argument block
   and reply block to the handler found there. Handlers share one signature and report through the
   reply block, since the dispatcher drops their return value. The handlers defined here only read
   interface state or pass the call to optional slots of the network layer. */
struct dispatch_row dispatch_table[LIB_MAX_DISPATCH] = {
	{NULL, ""},
	{do_PtlGetId, "PtlGetId"},
	{do_PtlGetUid, "PtlGetUid"},
	{do_PtlNIStatus, "PtlNIStatus"},
	{do_PtlNIDist, "PtlNIDist"},
	{do_PtlNIDebug, "PtlNIDebug"},
	{do_PtlMEAttach, "PtlMEAttach"},
	{do_PtlMEAttachAny, "PtlMEAttachAny"},
	{do_PtlMEInsert, "PtlMEInsert"},
	{do_PtlMEUnlink, "PtlMEUnlink"},
	{do_PtlGetJid, "PtlGetJid"},
	{do_PtlNalSetup, "do_PtlNalSetup"},
	{do_PtlMDAttach, "PtlMDAttach"},
	{do_PtlMDBind, "PtlMDBind"},
	{do_PtlMDUpdate_internal, "PtlMDUpdate_internal"},
	{do_PtlMDUnlink, "PtlMDUnlink"},
	{do_PtlEQAlloc, "PtlEQAlloc"},
	{do_PtlEQFree_internal, "PtlEQFree_internal"},
	{do_PtlACEntry, "PtlACEntry"},
	{do_PtlPut, "PtlPut"},
	{do_PtlGet, "PtlGet"},
	{do_PtlPutRegion, "PtlPutRegion"},
	{do_PtlGetRegion, "PtlGetRegion"},
	{do_PtlEQGet_internal, "PtlEQGet"},
	{NULL, ""},
	{NULL, ""},
	{NULL, ""},
	{do_PtlNalEQAlloc, "PtlNalEQAlloc"},
	{do_PtlGetPut, "PtlGetPut"},
	{do_PtlCGetPut, "PtlCGetPut"},
	{do_PtlGetAdd, "PtlGetAdd"},
	{do_PtlGetPutRegion, "PtlGetPutRegion"},
	{do_PtlCGetPutRegion, "PtlCGetPutRegion"},
	{do_PtlGetAddRegion, "PtlGetAddRegion"},
	{do_PtlMEMDPost, "PtlMEMDPost"},
	{do_PtlMEMDInsert, "PtlMEMDInsert"},
	{do_PtlMEMDAttach, "PtlMEMDAttach"},
	{do_PtlMDMDCopy, "PtlMDMDCopy"},
	{do_PtlNICheckpoint, "PtlNICheckpoint"},
	{do_PtlNIRestore, "PtlNIRestore"},
	{do_PtlEQCheckpoint, "PtlEQCheckpoint"},
	{NULL, ""},
};

void lib_dispatch(struct nal_cb *nal, void *private_, u32 index, void *args,
		  void *ret)
{
	/* The bound is tested before the row is read, and the handler pointer after it, because rows
	   without a handler exist: index 25 is within the table but ends in the invalid-call message. */
	if (index < LIB_MAX_DISPATCH && dispatch_table[index].fun) {
		LIB_DEBUG(nal, LIB_DBG_API, "API call %s (%d)\n",
			  dispatch_table[index].name, index);
		dispatch_table[index].fun(nal, private_, args, ret);
		return;
	}
	LIB_DEBUG(nal, LIB_DBG_API, "%llu: Invalid API call %d\n",
		  (unsigned long long)nal->nid, index);
}

const char *dispatch_name(u32 index)
{
	/* An empty row yields its empty string, as does an index past the end, so the result is never
	   NULL. */
	return index < LIB_MAX_DISPATCH ? dispatch_table[index].name : "";
}

int do_PtlGetId(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_getid_reply *r = (struct ptl_getid_reply *)ret;

	r->nid = nal->nid;
	r->pid = nal->pid;
	r->rc = PTL_OK;
	return PTL_OK;
}

int do_PtlGetUid(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_u32_reply *r = (struct ptl_u32_reply *)ret;

	/* Both the bridge and its getuid slot are optional; without either the uid is reported as 0,
	   still with PTL_OK. */
	r->value = nal->nal_bridge && nal->nal_bridge->getuid
			   ? nal->nal_bridge->getuid()
			   : 0;
	r->rc = PTL_OK;
	return PTL_OK;
}

int do_PtlGetJid(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_u32_reply *r = (struct ptl_u32_reply *)ret;

	r->value = nal->jid;
	r->rc = PTL_OK;
	return PTL_OK;
}

int do_PtlACEntry(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	struct ptl_rc_reply *r = (struct ptl_rc_reply *)ret;

	/* No access entry is changed in either case; the argument pointer only selects which error is
	   returned. */
	r->rc = args ? PTL_NOT_IMPLEMENTED : PTL_SEGV;
	return r->rc;
}

int do_PtlNalSetup(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	/* The layer's slot gets the reply block and fills it itself. Without a slot the reply stays
	   untouched. */
	if (nal->cb_nal_setup)
		nal->cb_nal_setup(nal, ret);
	return PTL_OK;
}

int do_PtlNalEQAlloc(struct nal_cb *nal, void *private_, void *args, void *ret)
{
	/* Only a layer with its own set-up allocates queues this way. */
	if (nal->cb_nal_setup && nal->cb_eq_alloc)
		return nal->cb_eq_alloc(nal, private_, args, ret);
	return PTL_OK;
}
