/*
 * What the self-test cases' files share: the table's entry points, the
 * words the cases' calls are written in, the two sides' usual state and
 * the helpers of selftest_cases.c. Not for the harness, which knows the
 * cases only through portals_tests (selftest.h).
 *
 * Include it last: it defines one-letter and common words (M, INF, ...)
 * that would clash with names in other headers.
 */
#ifndef PTL_SELFTEST_CASES_H
#define PTL_SELFTEST_CASES_H

#include "selftest.h"

#define M SELFTEST_HDR_DATA
#define ACK_REQ 0
#define NO_ACK 1
#define RETAIN 0
#define UNLINK 1
#define AFTER 1
#define BEFORE 0
#define INF (-1)

/* ---- the cases' entry points, as rows of portals_tests name them ---- */

typedef test_handler_t stc_init_t(u32 ni, struct ptl_process_id id, int size,
				  int off, int repeat, u32 eq);
typedef void stc_fini_t(u32 ni);

/* selftest_cases_xfer.c */
stc_init_t init_selfput_server, init_selfput_client, init_selfget_server,
	init_selfget_client, init_selfuid_server, init_selfuid_client,
	init_selfnomatch_client, init_selfiov_server, init_selfiov_client,
	init_selfphys_server, init_selfphys_client, init_selfzero_server,
	init_selfzero_client, init_self0trunc_server, init_self0trunc_client;
stc_fini_t fini_selfiov_server, fini_selfiov_client, fini_selfphys_server,
	fini_selfphys_client, fini_selfzero_client;

/* selftest_cases_match.c */
stc_init_t init_selflimit_server, init_selflimit_client,
	init_selfmeorder_server, init_selfmeorder_client,
	init_selfroffset_server, init_selfroffset_client, init_selftrunc_server,
	init_selfupdate_server, init_selfcallback_server,
	init_selfcallback_client;
stc_fini_t fini_selflimit_server, fini_selfmeorder_server,
	fini_selfupdate_server, fini_selfcallback_server,
	fini_selfcallback_client;

/* selftest_cases_region.c */
stc_init_t init_selfregion_server, init_selfregion_client,
	init_selfalign_server, init_selfalign_client;
stc_fini_t fini_selfregion_client, fini_selfalign_server, fini_selfalign_client;

/* selftest_cases_perf.c */
stc_init_t init_selfload_server, init_selfload_client, init_selflat_server,
	init_selflat_client;
stc_fini_t fini_selflat_server, fini_selflat_client;

/* ---- the two sides' usual state ---- */

/* Matches any initiator. */
extern const struct ptl_process_id stc_any_id;
extern struct ptl_md_desc stc_srv_r, stc_cli_r;
extern u32 stc_srv_me, stc_srv_md, stc_cli_md;
extern int stc_cli_events, stc_cli_acks, stc_cli_want;

/* ---- helpers (selftest_cases.c) ---- */

const char *stc_err_name(int rc);
/* Prints a failed call as the cases do and says whether it failed. */
int stc_failed(int rc, const char *call);
/* An entry on portal 0 for `id` at the end of the list, with r on it. */
int stc_attach_entry(u32 ni, struct ptl_process_id id, u64 bits, u32 me_unlink,
		     struct ptl_md_desc *r, u32 md_unlink, u32 *me, u32 *md);
/* Fills r with the pattern and binds it. */
int stc_bind_filled(u32 ni, struct ptl_md_desc *r, u32 unlink, u32 *md);
int stc_put(u32 md, u32 ack, struct ptl_process_id t, u64 bits, u64 hdr);
/* Checks the pattern in what a PUT_END or REPLY_END event delivered. */
int stc_data_check(struct ptl_event *ev);
/* Unlinks md and waits until the library has let go of its buffer. */
int stc_unlink_wait(u32 md, int gone_ok);
int stc_unlink_md(u32 md);
/* An MD gone by its threshold may be; answers whether its buffer may go. */
int stc_md_gone(u32 md);
int stc_handler_zero(struct ptl_event *ev);
/* Counts events and answers -1 at the n-th. */
int stc_done_after(int *count, int n);
void stc_fini_unlink_cli(u32 ni);
/* A server region on an entry for any initiator. */
int stc_serve_region(u32 ni, u64 size, int threshold, u32 options, u32 eq,
		     int offset, int fill);
/* A client region filled with the pattern and bound. */
int stc_client_region(u32 ni, u64 size, int threshold, u32 options, u32 eq,
		      int offset);
struct ptl_process_id stc_initiator_of(struct ptl_event *ev);

/* Client sides that send one ACK put and finish after stc_one_put_n events. */
extern int stc_one_put_n;
int stc_n_events_client(struct ptl_event *ev);
test_handler_t stc_one_put_client(u32 ni, struct ptl_process_id t, int size,
				  int off, int threshold, u32 eq, int n);

#endif
