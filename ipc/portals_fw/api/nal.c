/*
 * The layer and bridge constructor tables and the open and close sequence
 * both bridges share.
 */
#include <linux/kernel.h>
#include <linux/string.h>

#include "../baselib/lib.h"

/* Slot 3 is the interconnect layer's. Bridge slots 0 and 4 are the kernel
 * bridge's. */
int ntnal_init(struct nal_bridge *b, u16 pid, u32 *nid, u16 *pid_out);
void *kbridge_init(u32 ni, u16 pid, struct ni_limits *req,
		   struct ni_limits *granted, int *rc);
/* An empty slot makes nal_ni_open return PTL_NI_INVALID; a number past the table gives
   PTL_IFACE_INVALID. */
nal_init_t nal_table[NAL_TABLE_SLOTS] = {NULL, NULL, NULL, ntnal_init};
bridge_init_t bridge_table[BRIDGE_TABLE_SLOTS] = {kbridge_init, NULL, NULL,
						  NULL, kbridge_init};

/* One ceiling per 32-bit word of struct ni_limits, in its order. The first two are placeholders
   that nal_clamp_limits replaces with the bridge's own maxima. */
static const u32 limit_clamps[8] = {0, 0, 65534, 1, 128, 65534, 65534, 8};

/* Without a request every limit starts at 0xffffffff and so ends at its ceiling. In word 4, a
   request of 500 is granted 128 and one of 10 stays 10. */
void nal_clamp_limits(const struct ni_limits *req, struct ni_limits *granted,
		      u32 max_mes, u32 max_mds)
{
	u32 want[8], clamp[8];
	unsigned i;

	if (req)
		memcpy(want, req, sizeof(want));
	else
		memset(want, 0xff, sizeof(want));
	memcpy(clamp, limit_clamps, sizeof(clamp));
	clamp[0] = max_mes;
	clamp[1] = max_mds;
	for (i = 0; i < 8; i++)
		if (want[i] > clamp[i])
			want[i] = clamp[i];
	memcpy(granted, want, sizeof(want));
}

int nal_ni_open(const struct nal_bridge_desc *desc, void *arg, u32 layer,
		u16 pid, const struct ni_limits *req, struct ni_limits *granted,
		u32 version, struct nal_cb **out)
{
	struct nal_cb *nal;
	struct nal_bridge *b;
	void *priv = NULL;
	u32 nid = 0;
	u16 layer_pid = 0;
	int rc;

	*out = NULL;
	if (layer >= NAL_TABLE_SLOTS)
		return PTL_IFACE_INVALID;

	if (desc->private_size)
		priv = desc->alloc(desc->private_size);
	b = (struct nal_bridge *)desc->alloc(sizeof(*b));
	nal = (struct nal_cb *)desc->alloc(sizeof(*nal));
	/* Checked after all three attempts, so the cleanup has to cope with any of them being null. */
	if ((desc->private_size && !priv) || !b || !nal) {
		rc = PTL_NO_SPACE;
		goto free;
	}
	nal->bridge_private = priv;
	nal->nal_bridge = b;
	b->nal_cb = nal;
	nal->flags = desc->flags;
	nal->version = version;
	spin_lock_init(&nal->nal_lock);
	if (desc->fill)
		desc->fill(nal, b, priv, arg);
	nal_clamp_limits(req, granted, desc->max_mes, desc->max_mds);

	if (!nal_table[layer]) {
		rc = PTL_NI_INVALID;
		goto free;
	}
	rc = nal_table[layer](b, pid, &nid, &layer_pid);
	if (rc)
		goto free;
	rc = lib_init(nal, nid, layer_pid, granted);
	/* The layer is already up here, so it is undone before its bridge is freed. When its
	   constructor fails, only the memory is released. */
	if (rc) {
		if (b->init_undo)
			b->init_undo(b);
		goto free;
	}
	*out = nal;
	return PTL_OK;

free:
	if (nal)
		desc->free(nal);
	if (b)
		desc->free(b);
	if (priv)
		desc->free(priv);
	return rc;
}

/* free must match the allocator nal_ni_open used. The layer's shutdown runs while the library
   state still exists, its fini after lib_fini. */
void nal_ni_close(struct nal_cb *nal, void (*free)(void *ptr))
{
	struct nal_bridge *b = nal->nal_bridge;
	void *priv = nal->bridge_private;

	if (b->shutdown)
		b->shutdown(b);
	lib_fini(nal);
	if (b->fini)
		b->fini(b);
	if (priv)
		free(priv);
	free(nal);
	free(b);
}
