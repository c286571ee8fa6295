/* Test module: the messaging driver's shape. Defines init_module and
 * cleanup_module itself, takes parameters of every kind, and imports the
 * heartbeat weakly. */
#include <linux/config.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/string.h>

/* Loads with or without a heartbeat exporter and copies its parameters into the global
   nkt_net_seen, where a test can compare them with what it passed. init_module calls the heartbeat
   through the load-time weak reference, while nkt_net_beat looks the symbol up anew on each call. */
extern u32 send_hb_2_l0(void);
module_weak_import(send_hb_2_l0);

static unsigned int maxnid = 16383;
module_param(maxnid, uint, 0);
MODULE_PARM_DESC(maxnid, "maximum node ID in system");
static int level = -1;
module_param(level, int, 0);
static long big = 0;
module_param(big, long, 0);
static char *name = "nt";
module_param(name, charp, 0);
static unsigned int range[2];
/* Receives the number of elements given for range, so it stays 0 without that parameter and
   init_module copies none. */
static int nrange;
module_param_array(range, uint, &nrange, 0);
static char *words[3];
static int nwords;
module_param_array(words, charp, &nwords, 0);
static int verbose;
module_param(verbose, bool, 0);
static char tag[8] = "none";
module_param_string(tag, tag, sizeof(tag), 0);

/* What init saw, for the tests. */
struct nkt_net_seen {
	int had_hb;
	u32 hb;
	unsigned int maxnid;
	int level;
	long big;
	char name[32];
	int nrange;
	unsigned int range[2];
	int nwords;
	char words[3][16];
	int verbose;
	char tag[8];
};
struct nkt_net_seen nkt_net_seen;

int init_module(void)
{
	int i;

	/* Leaves hb at 0 when the weak symbol did not resolve, and the array slots that were not given
	   at zero. */
	memset(&nkt_net_seen, 0, sizeof(nkt_net_seen));
	nkt_net_seen.had_hb = weak_send_hb_2_l0 != NULL;
	if (weak_send_hb_2_l0)
		nkt_net_seen.hb = weak_send_hb_2_l0();
	nkt_net_seen.maxnid = maxnid;
	nkt_net_seen.level = level;
	nkt_net_seen.big = big;
	strlcpy(nkt_net_seen.name, name, sizeof(nkt_net_seen.name));
	nkt_net_seen.nrange = nrange;
	for (i = 0; i < nrange; i++)
		nkt_net_seen.range[i] = range[i];
	nkt_net_seen.nwords = nwords;
	for (i = 0; i < nwords; i++)
		strlcpy(nkt_net_seen.words[i], words[i],
			sizeof(nkt_net_seen.words[i]));
	nkt_net_seen.verbose = verbose;
	strlcpy(nkt_net_seen.tag, tag, sizeof(nkt_net_seen.tag));
	printk(KERN_INFO "nkt_net: maxnid %u name %s\n", maxnid, name);
	return 0;
}

void cleanup_module(void)
{
	printk(KERN_INFO "nkt_net: removed\n");
}

/* A run-time weak import, as an interrupt handler would make it. */
u32 nkt_net_beat(void)
{
	/* A found symbol comes with a reference on its module, which cannot be unloaded until
	   symbol_put; that is why the put follows the call. */
	u32 (*hb)(void) = symbol_get(send_hb_2_l0);
	u32 v;

	if (!hb)
		return 0;
	v = hb();
	symbol_put(send_hb_2_l0);
	return v;
}

MODULE_LICENSE("GPL");
