/*
 * vdxrmclient: this node's side of the resource manager. It registers the
 * node when the RM inquires, takes the configuration the RM pushes, and
 * serves RQ_CONFIG_IOCTL (rm_config) by asking the RM node, or a chosen node,
 * under the caller's identity.
 */
#include "vdx/rm_config.h"

#include <linux/capability.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>

#include "vdx/rm.h"
#include "vdx/ssi_proc.h"

/* Keeps this node's own configuration record, answers the RM's requests about it and turns local
   configuration calls into requests to other nodes. Incoming work enters at do_rm_client, which
   runs it under the sender's identity; an inquiry is answered by a separate registration message,
   not by a reply. Outgoing work enters at rm_config, which checks the caller, copies arguments in,
   sends through rm_config_send and copies the answer out. The record and first_time are guarded by
   rm_sl, which must be initialised before the handlers are registered. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("single-system-image resource-manager client");

#define RM_FILE "rmclient"
#define kmalloc_ssi(size) \
	_kmalloc_ssi(size, GFP_KERNEL, __func__, RM_FILE, __LINE__)
#define kfree_ssi(p) _kfree_ssi(p, __func__)

static struct rm_node_config this_node_configuration;
static struct semaphore rm_sl;
/* Stays 1 until the first inquiry has been either answered or skipped; register_this_node reads
   and clears it under rm_sl. */
static int first_time = 1;
static int ic_type, ic_limit, have_ipc_params;

static struct rm_request *rm_alloc_request(size_t size, int number)
{
	struct rm_request *req = (struct rm_request *)kmalloc_ssi(size);

	memset(req, 0, size);
	req->request = number;
	return req;
}

/* Answers an inquiry: adopts the sender as RM, completes the record on the first call, and sends
   it as RQ_RM_REGISTER. Later inquiries send it again with inuse, serial and pcai reset. */
static void register_this_node(struct rm_request *inquire)
{
	struct rm_node_config *asked =
		(struct rm_node_config *)inquire->payload;
	int from = inquire->hdr.sender;
	struct rm_request *req;
	struct rm_register *reg;
	int err;

	/* The inquirer becomes this node's RM: it must be a node. */
	if (from < 0 || from >= max_nodes) {
		printk(KERN_ERR "WMT: register_this_node: bad node on "
				"inquire: %d\n",
		       from);
		return;
	}
	rm_trace(RM_DBG_CLIENT,
		 "register_this_node: Sending rm register request from %d to "
		 "%d\n",
		 wlx_node_addr, from);
	down(&rm_sl);
	if (wlx_node_addr == rm_get(rm_node)) {
		/* A node that is RM does not give up the role merely because its backup inquired. The
		   second test lets an inquiry from this node itself through when it holds both roles. */
		if (from == rm_get(backup_rm_node) && from != wlx_node_addr) {
			up(&rm_sl);
			printk(KERN_ERR "WMT: Primary RM ignoring inquire from "
					"backup RM (node %d)\n",
			       from);
			return;
		}
		if (first_time) {
			/* The RM's own row is made by the server. */
			first_time = 0;
			up(&rm_sl);
			rm_trace(RM_DBG_CLIENT, "RM skipping first_time\n");
			return;
		}
	}
	req = rm_alloc_request(RM_REQUEST_SIZE, RQ_RM_REGISTER);
	set_rm_node(from);
	if (first_time) {
		this_node_configuration.present = 1;
		this_node_configuration.ncpus = rm_online_cpus();
		this_node_configuration.node = wlx_node_addr;
		this_node_configuration.local_disk = 0;
		this_node_configuration.state = RM_STATE_READY;
		this_node_configuration.roles = asked->roles;
		first_time = 0;
		rm_trace(RM_DBG_CLIENT,
			 "register_this_node: RM first time register %d\n",
			 wlx_node_addr);
	}
	this_node_configuration.launch = asked->launch;
	this_node_configuration.inuse = 0;
	this_node_configuration.serial = 0;
	memset(this_node_configuration.pcai, 0,
	       sizeof(this_node_configuration.pcai));
	reg = (struct rm_register *)req->payload;
	/* The request was zeroed, so suspended_count goes out as 0 and the server takes no suspended
	   entries from this message. */
	reg->cfg = this_node_configuration;
	rm_trace(RM_DBG_CLIENT, "register_this_node: RM sending register %lu\n",
		 (unsigned long)rm_online_cpus());
	capture_context(req);
	err = send_ipc_request_async(rm_get(rm_node), RQ_RESOURCE_CODE, req,
				     RM_REQUEST_SIZE);
	/* A failed send is only traced. The record stays filled, and the next inquiry sends it again. */
	if (err)
		rm_trace(RM_DBG_CLIENT,
			 "register_this_node: ipc call failed %d\n", err);
	up(&rm_sl);
	rm_trace(RM_DBG_CLIENT, "register_this_node: RM server node is %d\n",
		 rm_get(rm_node));
	kfree_ssi(req);
}

/* Runs one request from the RM. Each case must end in break, not return, so that pop_context gives
   the task its own identity back. */
static int do_rm_client(void *request)
{
	struct rm_request *req = (struct rm_request *)request;
	struct rm_saved_context saved;

	/* Nothing of a request is read before it is known to have arrived
	 * whole. */
	if (req->hdr.size < RM_REQUEST_SIZE) {
		printk(KERN_ERR "WMT: do_wlxrm: short request of %u bytes from "
				"node %d\n",
		       req->hdr.size, req->hdr.sender);
		return 0;
	}
	/* push_context reads identity fields throughout the request, so it may only follow the size
	   check. */
	push_context(req, &saved);
	switch (req->request) {
	case RQ_RM_INQUIRE:
		register_this_node(req);
		break;
	case RQ_RM_UPDATE_CONFIG:
		down(&rm_sl);
		memcpy(&this_node_configuration, req->payload,
		       sizeof(this_node_configuration));
		memset(this_node_configuration.pcai, 0,
		       sizeof(this_node_configuration.pcai));
		up(&rm_sl);
		rm_trace(RM_DBG_CLIENT,
			 "do_wlxrm: RQ_RM_UPDATE_CONFIG: Node %d config "
			 "updated\n",
			 this_node_configuration.node);
		break;
	default:
		printk(KERN_ERR "WMT: do_wlxrm: wlxrm illegal request %d\n",
		       req->request);
		break;
	}
	pop_context(&saved);
	return 0;
}

void rm_this_node_get(struct rm_node_config *out)
{
	down(&rm_sl);
	*out = this_node_configuration;
	up(&rm_sl);
}
EXPORT_SYMBOL(rm_this_node_get);

/* The server calls this while holding its own rm_sl, so this file's rm_sl nests inside that one.
   Code here must not call into the server with this lock held. */
void rm_this_node_set(const struct rm_node_config *in)
{
	down(&rm_sl);
	this_node_configuration = *in;
	up(&rm_sl);
}
EXPORT_SYMBOL(rm_this_node_set);

/* Adds role flags to the record and tells the RM that this node is up with a message that is a
   bare header. The send result is not looked at, and the answer is 0 either way. */
int rm_init(int flags)
{
	struct ipc_header hdr;

	rm_trace(RM_DBG_CLIENT, "rm_init: wlx_node_addr %d, rm_node %d\n",
		 wlx_node_addr, rm_get(rm_node));
	if (!have_ipc_params) {
		ipc_get_params(&ic_type, &ic_limit);
		have_ipc_params = 1;
		rm_trace(RM_DBG_CLIENT,
			 "%s: ipc_get_params reports ic_type %d ic_limit %d\n",
			 __func__, ic_type, ic_limit);
	}
	down(&rm_sl);
	this_node_configuration.roles |= flags;
	up(&rm_sl);
	memset(&hdr, 0, sizeof(hdr));
	send_ipc_request_async(rm_get(rm_node), RQ_IPC_NODE_UP_CODE, &hdr,
			       sizeof(hdr));
	rm_trace(RM_DBG_CLIENT, "rm_init: rm register complete from %d to %d\n",
		 wlx_node_addr, rm_get(rm_node));
	return 0;
}
EXPORT_SYMBOL(rm_init);

/* Commands that need CAP_SYS_ADMIN on the calling node. A new command that changes shared state
   belongs here as well as in the first switch of rm_config. */
static int rm_is_admin_command(int cmd)
{
	switch (cmd) {
	case CONFIG_SET:
	case SET_RM:
	case CONFIG_FS_SET:
	case CONFIG_TEST:
	case CONFIG_RM:
	case DELETE_NODE:
		return 1;
	default:
		return 0;
	}
}

/* Sends one configuration request and waits; the reply's status or the send's
 * error. */
static long rm_config_send(int dest, struct rm_request *req, size_t size,
			   struct rm_reply *reply)
{
	int err;

	capture_context(req);
	err = send_ipc_request(dest, RQ_RESOURCE_CODE, req, (int)size, reply,
			       RM_REPLY_SIZE);
	if (err)
		return err;
	return reply->status;
}

/* Fetches the whole table: maps the caller's buffer for remote writes, tells the RM where it is,
   and waits. On success the result is the number of nodes, not 0. */
static long rm_config_get_sys(long n, unsigned long buf, struct rm_reply *reply)
{
	const unsigned long row = sizeof(struct rm_node_config);
	struct rm_request *req;
	struct rm_get_sys *gs;
	unsigned long len;
	void *handle;
	long count;
	size_t size;
	long ret;

	if (n < 1)
		return -EINVAL;
	/*
	 * The caller's buffer holds n rows, but the RM writes no more rows than
	 * there are nodes: only those are mapped, which bounds the request's
	 * list whatever n is. A buffer too large to exist cannot be mapped.
	 */
	handle = NULL;
	/* Dividing avoids the overflow that n * row could meet for a huge n. Once this holds, the
	   product in access_ok cannot wrap. */
	if ((unsigned long)n <= (TASK_SIZE - RM_SYS_HEADER) / row &&
	    access_ok(VERIFY_WRITE, (void __user *)buf,
		      (unsigned long)n * row + RM_SYS_HEADER)) {
		/* With n 1000 and max_nodes 64, access is checked for 1000 rows but only 64 and the header
		   are mapped. */
		len = (unsigned long)(n < max_nodes ? n : max_nodes) * row +
		      RM_SYS_HEADER;
		handle = map_ipc_memory(buf, len, 0);
	}
	if (!handle) {
		printk(KERN_ERR "WMT: rm_config: CONFIG_GET_SYS: "
				"map_ipc_memory failed\n");
		return -EFAULT;
	}
	count = count_ipc_memory(handle);
	/* Each list entry takes 8 bytes beyond the normal request, so 3 entries add 24. The server
	   works out the largest count it accepts from the same sum. */
	size = RM_REQUEST_SIZE + (size_t)count * 8;
	req = rm_alloc_request(size, RQ_RM_CONFIG);
	req->subcmd = CONFIG_GET_SYS;
	gs = (struct rm_get_sys *)req->payload;
	/* Capped so that an n beyond the s32 range does not arrive negative and get refused as below
	   1. */
	gs->n = n > INT_MAX ? INT_MAX : (s32)n;
	gs->buf = buf;
	gs->handle = (u64)(unsigned long)handle;
	gs->count = count;
	build_rma_list(handle, gs->list, count);
	rm_trace(RM_DBG_CLIENT,
		 "rm_config: CONFIG_GET_SYS: expecting RMA to addr=0x%p from "
		 "node=%d len=%d\n",
		 (void *)buf, rm_get(rm_node), (int)len);
	ret = rm_config_send(rm_get(rm_node), req, size, reply);
	/* The mapping must last until the reply is in, because the RM writes into it before replying. */
	unmap_ipc_memory(handle, buf);
	kfree_ssi(req);
	return ret;
}

/* Entry point for local callers. Depending on cmd, value is a user pointer, a node number or a row
   count; buffer is used by CONFIG_GET_SYS alone. Returns 0 or a negative error, except that
   CONFIG_GET_SYS passes the node count back. */
int rm_config(int cmd, long value, unsigned long buffer)
{
	void __user *uptr = (void __user *)value;
	struct rm_request *req;
	struct rm_reply *reply;
	long ret = 0;
	int dest = rm_get(rm_node);

	/* capture_context would only log a missing entry and send the request without its terminal
	   words, so the call is refused here first. */
	if (!ssi_pts_table_find_entry(current)) {
		printk(KERN_ERR "WMT: rm_config: failed to find pts entry for "
				"task %p (pid=%d comm=%s)\n",
		       current, current->pid, current->comm);
		return -ENOMEM;
	}
	if (rm_is_admin_command(cmd) && !capable(CAP_SYS_ADMIN))
		return -EPERM;

	switch (cmd) {
	case GET_RM: {
		int pair[2] = {rm_get(rm_node), rm_get(backup_rm_node)};

		rm_trace(RM_DBG_CLIENT, "%s: Entered GET_RM code...\n",
			 __func__);
		return copy_to_user(uptr, pair, sizeof(pair)) ? -EFAULT : 0;
	}
	case CONFIG_SET:
	case CONFIG_GET:
	case SET_RM:
	case CONFIG_COUNT:
	case CONFIG_FS_SET:
	case CONFIG_FS_GET:
	case CONFIG_TEST:
	case CONFIG_GET_SYS:
	case CONFIG_RM:
	case DELETE_NODE:
		break;
	/* Refused before anything is allocated, so the second switch needs no default. */
	default:
		rm_trace(RM_DBG_CLIENT, "rm_config: command error: %d\n", cmd);
		return -EINVAL;
	}

	reply = (struct rm_reply *)kmalloc_ssi(RM_REPLY_SIZE);
	memset(reply, 0, RM_REPLY_SIZE);
	if (cmd == CONFIG_GET_SYS) {
		ret = rm_config_get_sys(value, buffer, reply);
		kfree_ssi(reply);
		return (int)ret;
	}
	req = rm_alloc_request(RM_REQUEST_SIZE, RQ_RM_CONFIG);
	req->subcmd = cmd;

	switch (cmd) {
	case CONFIG_SET:
	case CONFIG_GET:
		if (copy_from_user(req->payload, uptr,
				   sizeof(struct rm_node_config))) {
			ret = -EFAULT;
			goto out;
		}
		ret = rm_config_send(dest, req, RM_REQUEST_SIZE, reply);
		if (ret >= 0 && cmd == CONFIG_GET &&
		    copy_to_user(uptr, reply->data,
				 sizeof(struct rm_node_config)))
			ret = -EFAULT;
		break;
	case SET_RM:
	case CONFIG_TEST:
		/* value is a node number here: with 8 nodes, 0 to 7 pass. */
		if (value < 0 || value >= max_nodes) {
			ret = -EINVAL;
			goto out;
		}
		*(s32 *)req->payload = (s32)value;
		/* Sent to the named node, not to the RM: the node that is to become RM does the takeover
		   itself, and a test is about reaching that node. */
		ret = rm_config_send((int)value, req, RM_REQUEST_SIZE, reply);
		if (ret < 0 && cmd == CONFIG_TEST)
			rm_trace(RM_DBG_CLIENT,
				 "rm_config: CONFIG_TEST: error=%ld\n", ret);
		break;
	case CONFIG_COUNT:
		*(s32 *)req->payload = rm_get(rm_node);
		ret = rm_config_send(dest, req, RM_REQUEST_SIZE, reply);
		if (ret < 0)
			rm_trace(RM_DBG_CLIENT,
				 "rm_config: CONFIG_COUNT: error=%ld\n", ret);
		else if (copy_to_user(uptr, reply->data, 48))
			ret = -EFAULT;
		break;
	case CONFIG_FS_SET:
		if (copy_from_user(req->payload, uptr, RM_FS_RECORD_SIZE)) {
			ret = -EFAULT;
			goto out;
		}
		/* The record goes as the caller wrote it; its name is read
		 * only up to the end of its field. */
		rm_trace(RM_DBG_CLIENT,
			 "rm_config: CONFIG_FS_SET: %.*s %s %d %d\n",
			 (int)strnlen((char *)req->payload, 256),
			 (char *)req->payload, "", 0, 0);
		ret = rm_config_send(dest, req, RM_REQUEST_SIZE, reply);
		if (ret < 0)
			rm_trace(RM_DBG_CLIENT,
				 "rm_config: CONFIG_FS_SET: error=%ld\n", ret);
		break;
	case CONFIG_FS_GET:
		/* The record named by its first field, read back whole. */
		if (copy_from_user(req->payload, uptr, RM_FS_RECORD_SIZE)) {
			ret = -EFAULT;
			goto out;
		}
		ret = rm_config_send(dest, req, RM_REQUEST_SIZE, reply);
		if (ret >= 0 &&
		    copy_to_user(uptr, reply->data, RM_FS_RECORD_SIZE))
			ret = -EFAULT;
		break;
	case CONFIG_RM:
		if (copy_from_user(req->payload, uptr, sizeof(u32))) {
			ret = -EFAULT;
			goto out;
		}
		ret = rm_config_send(dest, req, RM_REQUEST_SIZE, reply);
		if (ret < 0)
			rm_trace(RM_DBG_CLIENT,
				 "rm_config: CONFIG_RM: error=%ld\n", ret);
		break;
	case DELETE_NODE: {
		struct rm_delete_node del;

		if (copy_from_user(&del, uptr, sizeof(del))) {
			ret = -EFAULT;
			goto out;
		}
		/* The server tests only bit 0x20 (32) and treats everything else as 2, so other kinds are
		   stopped here. */
		if (del.kind != 2 && del.kind != 32) {
			ret = -EINVAL;
			goto out;
		}
		memcpy(req->payload, &del, sizeof(del));
		ret = rm_config_send(dest, req, RM_REQUEST_SIZE, reply);
		if (ret < 0)
			rm_trace(RM_DBG_CLIENT,
				 "rm_config: DELETE_NODE: error=%ld\n", ret);
		break;
	}
	}
	if (ret > 0)
		ret = 0;
out:
	kfree_ssi(req);
	kfree_ssi(reply);
	return (int)ret;
}
EXPORT_SYMBOL(rm_config);

static int __init rm_client_init(void)
{
	/* The semaphore comes first because a handler may run as soon as it is registered, and rm_init
	   takes it as well. */
	sema_init(&rm_sl, 1);
	memset(&this_node_configuration, 0, sizeof(this_node_configuration));
	first_time = 1;
	have_ipc_params = 0;
	ssiutil_register_handlers(IPC_HANDLER_RM_CLIENT, (void *)do_rm_client);
	ssiutil_register_handlers(IPC_HANDLER_CONFIG, (void *)rm_config);
	rm_init(0);
	return 0;
}

static void __exit rm_client_exit(void)
{
	ssiutil_unregister_handlers(IPC_HANDLER_RM_CLIENT,
				    (void *)do_rm_client);
	ssiutil_unregister_handlers(IPC_HANDLER_CONFIG, (void *)rm_config);
}

module_init(rm_client_init);
module_exit(rm_client_exit);
