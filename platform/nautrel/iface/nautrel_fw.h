/*
 * What the Nautrel driver and the chip firmware share: the two windows and
 * their fixed places, the mailbox with its command and result rings, the
 * command slots, event words, the pending record, the firmware information
 * block and the DMA descriptor. Every record here is a hardware or firmware
 * format: little-endian, packed, fixed offsets.
 */
#ifndef NAUTREL_FW_H
#define NAUTREL_FW_H

#include <linux/types.h>
#include <stddef.h>

/* ---- windows ---- */
#define NT_CHIP_PHYS 0xFFFA0000UL /* chip memory window */
#define NT_CHIP_SIZE 0x60000UL
#define NT_DMA_PHYS 0xFFE00000UL /* DMA window */
#define NT_DMA_SIZE 0x30000UL

/* chip memory window offsets */
#define NT_MAILBOX 0x0
#define NT_IP_RX_TABLE 0x4000 /* 64 u64 word addresses */
#define NT_IP_RX_SLOTS 64
#define NT_DESC_REGION 0x5000 /* DMA descriptor lists */
#define NT_DESC_REGION_SIZE 0x10000
#define NT_FWSTRUCT_PHYS 0xFFFB5000UL /* firmware structures, by chip address */
#define NT_FWSTRUCT_SIZE 0x1B000
#define NT_INFO_BLOCK 0x5E000

/* A window offset as the chip itself addresses it. */
#define NT_CHIP_LOCAL(off) ((u32)((off) + 0xFEFA0000UL))
#define NT_CHIP_LOCAL_BASE 0xFEFA0000U

/* DMA window offsets */
#define NT_DMA_NID 0x108        /* u32: this node's nid */
#define NT_DMA_HOSTWIN0 0x20020 /* host-window registers */
#define NT_DMA_HOSTWIN1 0x20024
#define NT_HOSTWIN_ENABLE 0x8000

/*
 * Host-window addresses: 0x80000000-0x8FFFFFFF reach the 256 MiB page
 * named by register 0, 0x90000000-0x9FFFFFFF the page of register 1.
 */
#define NT_HOSTWIN_BASE 0x80000000U

/* ---- mailbox (chip window offset 0) ---- */
#define NT_CMD_SLOTS 63
#define NT_CMD_SLOT_SIZE 64
#define NT_RESULT_SLOTS 2

struct nt_mailbox {
    u8 cmd[NT_CMD_SLOTS][NT_CMD_SLOT_SIZE];
    u32 result[NT_RESULT_SLOTS]; /* firmware */
    u32 result_cons;             /* driver */
    u32 result_prod;             /* firmware (driver sets it once) */
    u32 cmd_prod;                /* driver */
    u32 cmd_cons;                /* firmware */
} __attribute__((packed, aligned(8)));
static_assert(sizeof(struct nt_mailbox) == 0xFD8, "mailbox");
static_assert(offsetof(struct nt_mailbox, result) == 0xFC0, "mailbox");
static_assert(offsetof(struct nt_mailbox, result_cons) == 0xFC8, "mailbox");
static_assert(offsetof(struct nt_mailbox, result_prod) == 0xFCC, "mailbox");
static_assert(offsetof(struct nt_mailbox, cmd_prod) == 0xFD0, "mailbox");
static_assert(offsetof(struct nt_mailbox, cmd_cons) == 0xFD4, "mailbox");

/* command codes (byte 0 of a slot) */
#define COMMAND_INIT_PROCESS 0
#define COMMAND_MARK_ALIVE 1
#define COMMAND_INIT_EQCB 2
#define COMMAND_SEND_LIST 4
#define COMMAND_RECV_LIST 5
#define COMMAND_SEND 6
#define COMMAND_RECV 7
#define COMMAND_RETURN_PENDING 10
#define COMMAND_IP_SEND 13
#define COMMAND_FREE_PENDING 14
#define COMMAND_SET_CAM_LEN 29
#define COMMAND_SET_RX_PENDINGS 30

/* success statuses of the control commands */
#define NT_INIT_PROCESS_OK 0
#define NT_MARK_ALIVE_OK 0
#define NT_INIT_EQCB_OK 1

/* Records placed in the chip window are aligned as the window places them,
 * so that each field is one access of its width. */

/* Each slot defines only its own fields; the bytes between are left as
 * they were and the firmware does not read them. */
struct nt_cmd_init_process {
    u8 code;
    u8 process;
    u8 _r2[2];
    u16 pid;
    u8 _r6[2];
    u16 npendings;
    u8 _r10[2];
    u16 flag;
    u16 ntx;
    u32 fw_pendings;        /* chip address */
    u32 host_pendings;      /* host-window address */
    u32 host_pendings_word; /* word address, then u32 0 */
    u32 _r28;
    u32 eqcb;      /* chip address */
    u32 shdr_word; /* word address of the header table */
    u32 zero40;
    u32 event_region; /* host-window address */
    u32 event_region_size;
    u32 _r52;
    u32 zero56;
    u8 one60;
    u8 _r61[3];
} __attribute__((packed, aligned(8)));
static_assert(sizeof(struct nt_cmd_init_process) == 64, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, pid) == 4, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, npendings) == 8, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, flag) == 12, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, ntx) == 14, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, fw_pendings) == 16, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, eqcb) == 32, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, event_region) == 44, "INIT_PROCESS");
static_assert(offsetof(struct nt_cmd_init_process, one60) == 60, "INIT_PROCESS");

struct nt_cmd_mark_alive {
    u8 code;
    u8 process;
} __attribute__((packed));

struct nt_cmd_init_eqcb {
    u8 code;
    u8 _r1;
    u16 index;
    u32 words_hw; /* host-window address of the word array */
    u32 nwords;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct nt_cmd_init_eqcb) == 12, "INIT_EQCB");

/* commands 4 and 5 */
struct nt_cmd_list {
    u8 code;
    u8 zero;
    u8 _r2[2];
    u16 pending;
    u16 nid;
    u32 count;
    u32 list; /* chip-local or host-window address */
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct nt_cmd_list) == 16, "list command");

struct nt_cmd_send {
    u8 code;
    u8 zero;
    u16 pending;
    u32 words; /* 0: payload inline in the pending */
    u64 word_addr;
    u16 nid;
} __attribute__((packed, aligned(8)));
static_assert(offsetof(struct nt_cmd_send, nid) == 16, "send command");

struct nt_cmd_recv {
    u8 code;
    u8 _r1;
    u16 pending;
    u32 length;
    u64 phys;
} __attribute__((packed, aligned(8)));
static_assert(sizeof(struct nt_cmd_recv) == 16, "recv command");

/* commands 10, 14, 29, 30 */
struct nt_cmd_short {
    u8 code;
    u8 _r1;
    u16 arg; /* pending index, CAM length or receive pendings */
    u16 zero;
} __attribute__((packed, aligned(2)));

struct nt_cmd_ip_send {
    u8 code;
    u8 _r1;
    u16 nid;
    u16 hdr;
    u8 _r6[2];
    u64 word_addr;
    u16 pending;
} __attribute__((packed, aligned(8)));
static_assert(offsetof(struct nt_cmd_ip_send, pending) == 16, "IP send command");

/* ---- event words ---- */
#define NT_EVENT(code, arg) (((u32)(code) << 16) | ((u32)(arg)&0xFFFF))
#define NT_EVENT_CODE(w) ((w) >> 16)
#define NT_EVENT_ARG(w) ((w)&0xFFFF)
#define NT_EVENT_IGNORE 0xFFFFFFFFU
#define NT_EVENT_QUEUES 16

#define NT_EV_PUT_START 2
#define NT_EV_SEND_END 9
#define NT_EV_INLINE 123
#define NT_EV_IP_TX_END 125
#define NT_EV_IP_RX 126
#define NT_EV_IP_NO_BUFS 127
#define NT_EV_CAM_OVERFLOW 64
#define NT_EV_KILL_PID 65
#define NT_EV_TX_DMA_PARITY 129 /* 129-135: hardware errors */
#define NT_EV_RX_HDR_CRC 135
#define NT_EV_FIFO_FULL 136
#define NT_EV_FIFO_CLEAR 137
/* the completion code of a message of type t */
#define NT_EV_END(t) (2 * ((t)&0x3F) + 1)

/* ---- pending records (128 bytes each, host memory) ---- */
#define NT_PENDING_SIZE 128
#define NT_FW_PENDING_SIZE 32
#define NT_EQCB_SIZE 32
#define NT_PEND_WORD0 0
#define NT_PEND_LENGTH 4
#define NT_PEND_TYPE 14
#define NT_PEND_SRC_PID 20 /* as the sender writes it; */
#define NT_PEND_DST_PID 22 /* a receive pending has them swapped */
#define NT_PEND_INLINE 44
#define NT_PEND_OPERAND2 52
#define NT_PEND_MSG 60 /* host only */
#define NT_PEND_NID 68 /* host only */

/*
 * A pending record as the transmit side writes it. The firmware hands a
 * receive pending back with the type byte XOR 1, the destination pid at 20
 * and the source pid at 22, and the source nid at 68.
 */
struct nt_pending {
    u32 word0; /* DMA bit, source alignment, two sequence words */
    u32 length;
    u32 roff_lo; /* remote offset bits 0-31 */
    u8 roff_hi;  /* bits 32-39 */
    u8 portal;
    u8 type;
    u8 one;
    u32 uid;
    u16 src_pid;
    u16 dst_pid;
    u64 match_bits;
    u64 ioff_data; /* initiator offset (GET and atomics) or header data */
    u16 md_handle;
    u16 unlink_count;
    u8 inline_data[16]; /* atomics: second operand at 52 */
    u64 msg;            /* host only: the NIC message */
    u16 nid;            /* host only: the unhashed nid */
    u8 _r70[58];
} __attribute__((packed));
static_assert(sizeof(struct nt_pending) == NT_PENDING_SIZE, "pending");
static_assert(offsetof(struct nt_pending, roff_hi) == 12, "pending");
static_assert(offsetof(struct nt_pending, type) == NT_PEND_TYPE, "pending");
static_assert(offsetof(struct nt_pending, uid) == 16, "pending");
static_assert(offsetof(struct nt_pending, src_pid) == NT_PEND_SRC_PID, "pending");
static_assert(offsetof(struct nt_pending, match_bits) == 24, "pending");
static_assert(offsetof(struct nt_pending, ioff_data) == 32, "pending");
static_assert(offsetof(struct nt_pending, md_handle) == 40, "pending");
static_assert(offsetof(struct nt_pending, inline_data) == NT_PEND_INLINE, "pending");
static_assert(offsetof(struct nt_pending, msg) == NT_PEND_MSG, "pending");
static_assert(offsetof(struct nt_pending, nid) == NT_PEND_NID, "pending");
#define NT_PEND_SEQ0(w0) ((w0)&0x1FFF)
#define NT_PEND_SEQ1(w0) (((w0) >> 13) & 0x1FFF)
#define NT_PEND_DMA 0x20000000U /* word 0: payload moved by DMA */
#define NT_PEND_ALIGN(w0) (((w0) >> 27) & 3)
#define NT_INLINE_MAX 16

/* Header table of a process: 2 x 4 x 8192 u32. */
#define NT_SHDR_ENTRIES (2 * 4 * 8192)
#define NT_EVENT_REGION_SIZE 0x100000

/* ---- firmware information block (chip window + NT_INFO_BLOCK) ---- */
#define NT_INFO_VERSION 0x00
#define NT_INFO_BUILD_TIME 0x1C
#define NT_INFO_CAM_HIGH 0x3C
#define NT_INFO_CAM_DROPS 0x60
#define NT_INFO_IP_TX_DROPS 0x68
#define NT_INFO_IP_RX_DROPS 0x70
#define NT_INFO_TRACE_PHYS 0xC0
#define NT_INFO_TRACE_SLOTS 0xC4
#define NT_INFO_TRACE_ENABLE 0xDC

#define NT_FW_MAJOR(v) ((v) >> 24)
#define NT_FW_MINOR(v) (((v) >> 16) & 0xFF)
#define NT_FW_BUILD(v) ((v)&0xFFFF)

/* ---- DMA descriptor (u64) ---- */
#define NT_DESC_WORD_MASK ((1ULL << 38) - 1)
#define NT_DESC_FIELD_SHIFT 38 /* word count - 1, or a byte mask */
#define NT_DESC_FIELD_MASK 0xFFFFULL
#define NT_DESC_RSVD_MASK (0xFULL << 54)
#define NT_DESC_SHIFT_SHIFT 58
#define NT_DESC_KIND_SHIFT 60

#define NT_DESC(kind, shift, field, word)                                                          \
    (((u64)(kind) << NT_DESC_KIND_SHIFT) | ((u64)((shift)&3) << NT_DESC_SHIFT_SHIFT) |             \
     (((u64)(field)&NT_DESC_FIELD_MASK) << NT_DESC_FIELD_SHIFT) | ((u64)(word)&NT_DESC_WORD_MASK))
#define NT_DESC_KIND(d) ((unsigned)((d) >> NT_DESC_KIND_SHIFT))
#define NT_DESC_SHIFTOF(d) ((unsigned)(((d) >> NT_DESC_SHIFT_SHIFT) & 3))
#define NT_DESC_FIELD(d) ((unsigned)(((d) >> NT_DESC_FIELD_SHIFT) & NT_DESC_FIELD_MASK))
#define NT_DESC_WORD(d) ((d)&NT_DESC_WORD_MASK)

#define NT_DK_MORE 0x4      /* whole words, more follow */
#define NT_DK_SEND_LAST 0xF /* send: whole words, last */
#define NT_DK_RECV_LAST 0x7 /* receive: whole words, last */
#define NT_DK_PART_MORE 0xC /* receive: partial word, more follow; shift adjust */
#define NT_DK_PART_LAST 0xF /* receive: partial word, last */
#define NT_DK_SKIP_MORE 0x0 /* skip incoming words, more follow */
#define NT_DK_SKIP_LAST 0x3 /* skip incoming words, last */

#define NT_DESC_MASK_CARRY 0x10   /* partial word from the held word only */
#define NT_SEND_PIECE_MAX 0x3FFF8 /* bytes, leading misalignment included */
#define NT_RECV_DESC_WORDS 65535

#endif
