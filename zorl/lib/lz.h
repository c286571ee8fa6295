/*
 * lz: the launch message library. Frames, sends and reads launch messages
 * (XML-RPC method calls or executable blocks behind a 40-byte header), builds
 * and picks apart their members, and opens the sockets the launch protocol uses.
 * Everything that touches the XML-RPC library stays in this library.
 */
#ifndef ZORL_LZ_H
#define ZORL_LZ_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <xmlrpc.h>

#define ZORLXML_MAGIC "ZORLXML"
#define ZORLBLK_MAGIC "ZORLBLK"
#define LZ_MAGIC_LEN 8
#define LZ_BLK_LAST 0x1       /* blockFlags: last block of a transfer */
#define LZ_BLK_ALLCMDS 0x7fff /* blockCmd: every node stores the block */

/* The frame header as it crosses the wire (little-endian host). */
struct __attribute__((packed)) msgHdr {
    char magic[LZ_MAGIC_LEN];
    uint64_t length;
    int16_t blockNum;
    int16_t blockFlags;
    int16_t blockCmd;
    char reserved[18];
};
static_assert(sizeof(msgHdr) == 40, "msgHdr is 40 bytes on the wire");
static_assert(offsetof(msgHdr, length) == 8);
static_assert(offsetof(msgHdr, blockNum) == 16);
static_assert(offsetof(msgHdr, blockFlags) == 18);
static_assert(offsetof(msgHdr, blockCmd) == 20);
static_assert(offsetof(msgHdr, reserved) == 22);

/* One forwarded file of the launcher. filename points into the message. */
struct fileContext {
    int32_t type;
    int32_t fd;
    int32_t flags;
    int32_t position;
    struct sockaddr_in addr;
    const char *filename;
};

/*
 * The largest frame a reader takes. The largest messages list every PE of an
 * application: a launch's pe_nid, pe_cmd and pe_cpus, and the nid, pe and pid
 * arrays gathered at the head node. A machine of 32768 nodes with 8 CPUs each
 * runs at most 262144 PEs; three int arrays of as many elements, at most 35
 * bytes each ("<value><i4>-2147483648</i4></value>"), make about 28 MB, and
 * argv, environment and the rest a few hundred KB more. A frame may be a bit
 * more than twice that.
 */
#define LZ_MAX_FRAME (64u << 20)

/*
 * The deepest message of the protocol, a launch's file records, nests its
 * elements 14 deep (methodCall, params, param, value, struct, member, value,
 * struct, member, value, struct, member, value, i4). The XML-RPC library
 * recurses once per level, so a document nested deeper than twice that is
 * refused before the library sees it.
 */
#define LZ_MAX_XML_DEPTH 28

/*
 * Bounds on how long a silent or slow peer can hold a reader or writer. The
 * frame deadline covers the header peeks and the body of one frame; frames (and
 * unframed documents) longer than maxFrameLen are refused and their bytes
 * discarded, never held.
 */
struct lzLimits {
    int frameMs;
    int writeMs;
    uint64_t maxFrameLen;
};
extern struct lzLimits lz_limits;

/* Transport. */
int lz_readFull(int fd, void *buf, int count);
int lz_writeFull(int fd, const void *buf, int count);
char *recvAttMsg(int fd, int *status, struct msgHdr **hdr, struct sockaddr_in *from);
char *lz_readUnframed(int fd, int *status);
char *lz_frameMsg(const char *payload, int len, int *total, const struct msgHdr *hdr);
void lz_send_msg(int fd, XMLRPC_REQUEST msg, const char *payload, int len,
                 const struct msgHdr *hdr);
XMLRPC_REQUEST lz_read_server_resp(int fd, char **payload, int *len);
XMLRPC_REQUEST lz_recv_server_resp(int fd, char **payload, int *len);
/*
 * Parses an XML-RPC document; none unless it is a well-formed method call with
 * a name, nested no deeper than LZ_MAX_XML_DEPTH and without a document type
 * declaration. A refusal is one LIBZORL_DEBUG line.
 */
XMLRPC_REQUEST lz_parseMsg(const char *buf, int len);
/* Serialises a message; the caller frees the text with free(). */
char *lz_msgToXML(XMLRPC_REQUEST msg, int *len);
void lz_freeMsg(XMLRPC_REQUEST msg);
const char *lz_msgType(XMLRPC_REQUEST msg);

/* Node, hosts and sockets. */
const char *lz_readNid(int *nid);
void lz_hostPort606(char **host, int *port, int nid);
void lz_hostPort607(char **host, int *port, int nid);
int lz_openSocket(const char *host, int port, int myNid, int priv);
int lz_setup_listenPort(int *port, int nid);
int lz_acceptControlConn(int listenFd);
const char *lz_getTcpInfo(int fd, void *info);
int lz_udpPortInUse(const char *path, const struct sockaddr_in *addr, const char **err);

/* Building messages. */
XMLRPC_REQUEST lz_createMsg(const char *method);
/* A built copy of a message (received or built), with every member duplicated; none when out of
 * memory. */
XMLRPC_REQUEST lz_dupMsg(XMLRPC_REQUEST msg);
int lz_setInt(XMLRPC_REQUEST msg, const char *name, int value, int *found);
void lz_setString(XMLRPC_REQUEST msg, const char *name, const char *s, int *found);
void lz_setU64(XMLRPC_REQUEST msg, const char *name, uint64_t v, int *found);
void lz_setBase64(XMLRPC_REQUEST msg, const char *name, const char *bytes, int len, int *found);
void lz_setIntArray(XMLRPC_REQUEST msg, const char *name, const int *v, int n, int *found);
void lz_setStringArray(XMLRPC_REQUEST msg, const char *name, const char *const *v, int n,
                       int *found);
void lz_setBase64Array(XMLRPC_REQUEST msg, const char *name, const char *const *v, const int *lens,
                       int n, int *found);
void lz_setU64Array(XMLRPC_REQUEST msg, const char *name, const uint64_t *v, int n, int *found);
XMLRPC_VALUE lz_setStruct(XMLRPC_REQUEST msg, const char *name, int *found);
void lz_structSetInt(XMLRPC_VALUE st, const char *name, int value);
void lz_structSetString(XMLRPC_VALUE st, const char *name, const char *s);
XMLRPC_VALUE lz_structSetStruct(XMLRPC_VALUE st, const char *name);

/* Reading messages. Every getter sets *found to -1 first, 1 on success. */
int lz_getInt(XMLRPC_REQUEST msg, const char *name, int *found);
int lz_getStructInt(XMLRPC_VALUE st, const char *name, int *found);
uint64_t lz_getU64(XMLRPC_REQUEST msg, const char *name, int *found);
const char *lz_getString(XMLRPC_REQUEST msg, const char *name, int *found);
const char *lz_getStructString(XMLRPC_VALUE st, const char *name, int *found);
XMLRPC_VALUE lz_getStruct(XMLRPC_REQUEST msg, const char *name, int *found);
XMLRPC_VALUE lz_getStructStruct(XMLRPC_VALUE st, const char *name, int *found);
const char *lz_getBase64(XMLRPC_REQUEST msg, const char *name, int *len);
const char **lz_getStringArray(XMLRPC_REQUEST msg, const char *name, int *count, int emptyAsNone);
const char **lz_getBase64Array(XMLRPC_REQUEST msg, const char *name, int *count);
int *lz_getIntArray(XMLRPC_REQUEST msg, const char *name, int *count);
int *lz_getStructIntArray(XMLRPC_VALUE st, const char *name, int *count);
uint64_t *lz_getU64Array(XMLRPC_REQUEST msg, const char *name, int *count);
uint32_t lz_getStructBitMask(XMLRPC_VALUE st, const char *name, int *found);
struct fileContext *lz_getFileContexts(XMLRPC_REQUEST msg, const char *name, int *count);

#endif
