/*
 * The service configuration and the service record svinfod hands to
 * rykd_svcs: one record per configured service, written on descriptor 3
 * after the cookie and the stream version.
 */
#ifndef SVINFO_H
#define SVINFO_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#define SVINFO_COOKIE "!<RYK_SVC>"
#define SVINFO_VERSION "01"
#define SVINFO_NAME_MAX 64
#define SVINFO_CMD_MAX 1024
#define SVINFO_MAX_RECORDS 32
#define SVINFO_FLAG_STOP 0x2
#define SVINFO_FLAG_CRITICAL 0x4

/* The record's fixed head; the NUL-terminated command follows it. */
struct __attribute__((packed)) svinfo {
    int32_t size; /* command length + 105 */
    int32_t svc_inst;
    int32_t svc_type;
    int32_t hrtbt;
    int32_t react;
    int32_t flag;
    char name[SVINFO_NAME_MAX + 1];
    char pad[3];
    int32_t reserved[3];
    char cmd[];
};
static_assert(sizeof(svinfo) == 104);
static_assert(offsetof(svinfo, svc_inst) == 4);
static_assert(offsetof(svinfo, flag) == 20);
static_assert(offsetof(svinfo, name) == 24);
static_assert(offsetof(svinfo, pad) == 89);
static_assert(offsetof(svinfo, reserved) == 92);
static_assert(offsetof(svinfo, cmd) == 104);

/* One parsed service: the record's bytes as they go on the stream. */
struct SvRecord {
    std::vector<unsigned char> bytes;
    const svinfo &rec() const { return *reinterpret_cast<const svinfo *>(bytes.data()); }
};

/*
 * Parses a configuration into table (emptied first). Messages go to out.
 * Returns 0, or -1 after a parse error; records built before an error stay.
 */
int svinfo_parse(FILE *in, FILE *out, std::vector<SvRecord> &table);

/* The -p listing of table. */
void svinfo_print(FILE *out, const std::vector<SvRecord> &table);

/* The stream bytes of one record: cookie, version and the record. */
std::string svinfo_stream(const SvRecord &r);

#endif
