/*
 * Exercises the XML message layer of lz.h: parsing, the typed getters and setters, and the trip
 * from one to the other. Tests write a document with call, member and array, or build a request
 * with the setters, and hand either to Parsed, which owns the resulting message. Getters report
 * through an extra int: scalar ones set found to 1 or -1, array ones give the element count or -1.
 * Documents that are no message must give null, with one debug line at most, no leak and a bound
 * on nesting; Captured and residentBytes provide the means to see that.
 */
#include "lz.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

/* A parsed message, as received from the wire. */
struct Parsed {
    // Null when the document is refused; the destructor hands that to lz_freeMsg as well.
    XMLRPC_REQUEST msg;
    explicit Parsed(const std::string &xml)
        : msg(lz_parseMsg(xml.data(), static_cast<int>(xml.size())))
    {
    }
    // Takes ownership of built: it is serialised, parsed again and freed here, so the caller must
    // not use or free it afterwards. Tests that come this way see only what survives the wire
    // form.
    explicit Parsed(XMLRPC_REQUEST built)
    {
        int len;
        char *xml = lz_msgToXML(built, &len);
        msg = lz_parseMsg(xml, len);
        free(xml);
        lz_freeMsg(built);
    }
    ~Parsed() { lz_freeMsg(msg); }
};

// Wraps the members in the one struct parameter of a complete call. Nothing is escaped, so broken
// text passes through as it is, which badDocuments makes use of.
std::string call(const std::string &members, const char *method = "launch")
{
    return std::string("<?xml version=\"1.0\"?><methodCall><methodName>") + method +
           "</methodName><params><param><value><struct>" + members +
           "</struct></value></param></params></methodCall>";
}

// The value is what goes inside the value element: a typed element, or bare text.
std::string member(const char *name, const std::string &value)
{
    return std::string("<member><name>") + name + "</name><value>" + value + "</value></member>";
}

// Unlike in member, each value must bring its own value element; an empty string gives an empty
// array.
std::string array(const std::string &values)
{
    return "<array><data>" + values + "</data></array>";
}

TEST(LzXml, LibraryShapesTheGettersRelyOn)
{
    /* built: the data is the struct; serialised: one param; parsed: a params array, struct first */
    XMLRPC_REQUEST built = lz_createMsg("status");
    int found;
    lz_setInt(built, "a", 1, &found);
    int len;
    char *xml = lz_msgToXML(built, &len);
    std::string text(xml, len);
    free(xml);
    // First and last occurrence at the same place means that the tag does not occur twice.
    EXPECT_EQ(text.find("<param>"), text.rfind("<param>"));
    Parsed p(built);
    ASSERT_NE(p.msg, nullptr);
    // After parsing, the data is the params array, so code that uses the library directly has to
    // step to its first element to reach the struct.
    XMLRPC_VALUE data = XMLRPC_RequestGetData(p.msg);
    EXPECT_EQ(XMLRPC_GetVectorType(data), xmlrpc_vector_array);
    EXPECT_EQ(XMLRPC_VectorSize(data), 1);
    EXPECT_EQ(lz_getInt(p.msg, "a", &found), 1);
}

/* Everything written to one of our descriptors (stdout, stderr) while it lives. */
class Captured
{
  public:
    // What stdio still holds is flushed first, so that earlier output goes to the real descriptor
    // and is not counted as captured.
    explicit Captured(int fd) : fd_(fd)
    {
        fflush(nullptr);
        char name[] = "/tmp/lz_capture_XXXXXX";
        file_ = mkstemp(name);
        // The open descriptor keeps the file usable; with the name gone, nothing stays in /tmp
        // even if the test dies.
        unlink(name);
        saved_ = dup(fd);
        dup2(file_, fd);
    }
    ~Captured()
    {
        restore();
        close(file_);
    }
    // Ends the capture before reading, so whatever is printed after this call reaches the original
    // descriptor again.
    std::string text()
    {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        // dup2 made both descriptors share one offset, which stands at the end after the writes.
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, buf, sizeof buf)) > 0)
            out.append(buf, n);
        return out;
    }

  private:
    // Has an effect only once: saved_ turns -1, so the destructor after text() does not close the
    // descriptor a second time.
    void restore()
    {
        if (saved_ < 0)
            return;
        // Must come before dup2, or text still buffered in stdio would land in the original output
        // and be missing from the capture.
        fflush(nullptr);
        dup2(saved_, fd_);
        close(saved_);
        saved_ = -1;
    }
    int fd_, file_, saved_;
};

// One level adds three elements around the innermost value. With the envelope and that value
// counted in, 100 levels make a document 9 + 3 * 100 = 309 elements deep.
std::string nested(int levels)
{
    std::string open, close;
    for (int i = 0; i < levels; i++) {
        open += "<value><array><data>";
        close += "</data></array></value>";
    }
    return call(member("deep", open + "<value><i4>1</i4></value>" + close));
}

/* Documents a hostile or broken peer sends; none is a message. */
std::vector<std::pair<const char *, std::string>> badDocuments()
{
    /* entities that would expand a 1 KB document to 1 GB of text */
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaaaaaaaa\">";
    // Each entity from b to h is sixteen references to the one before it, so seven steps turn h
    // into 16^7 = 268,435,456 copies of a.
    for (char c = 'b'; c <= 'h'; c++) {
        std::string refs;
        for (int i = 0; i < 16; i++)
            refs += std::string("&") + char(c - 1) + ";";
        laughs += std::string("<!ENTITY ") + c + " \"" + refs + "\">";
    }
    laughs += "]><methodCall><methodName>&h;</methodName></methodCall>";
    // The array and data elements are never closed: the parser meets the wrong end tag only after
    // 82,000 characters of text.
    std::string bigBroken = call(member("env", "<array><data>" + std::string(82000, 'x')));
    return {
        {"garbage", "garbage SECRET"},
        {"empty call", "<methodCall></methodCall>"},
        {"no call", "<x>SECRET</x>"},
        {"unclosed", "<methodCall><methodName>SECRET"},
        {"mismatched", call(member("a", "<i4>1</string>"))},
        {"82 KB unclosed", bigBroken},
        {"50000 levels", nested(50000)},
        {"100 levels", nested(100)},
        {"entities", laughs},
    };
}

TEST(LzXml, BadDocumentsAreNotMessages)
{
    for (const auto &[name, doc] : badDocuments())
        EXPECT_EQ(lz_parseMsg(doc.data(), static_cast<int>(doc.size())), nullptr) << name;
}

TEST(LzXml, RefusalIsOneDebugLineAndNothingOnStderr)
{
    // The library prints its reason for a refusal only with this set, so it is removed again at
    // the end to keep other tests quiet.
    setenv("LIBZORL_DEBUG", "1", 1);
    for (const auto &[name, doc] : badDocuments()) {
        // Fresh captures for each document, so that the count of one line holds for every refusal
        // by itself. A failing expectation on the parse prints to stdout too and would end up in
        // the captured text.
        Captured out(1), err(2);
        EXPECT_EQ(lz_parseMsg(doc.data(), static_cast<int>(doc.size())), nullptr);
        // Reading also puts stdout back, so failures reported from here on are visible.
        std::string said = out.text();
        EXPECT_EQ(err.text(), "") << name;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << name << ": " << said;
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        EXPECT_EQ(said.rfind("lz_parseMsg: ", 0), 0u) << name << ": " << said;
        // SECRET marks content of the bad documents that must not be repeated in the debug line.
        EXPECT_EQ(said.find("SECRET"), std::string::npos) << name;
    }
    unsetenv("LIBZORL_DEBUG");
}

TEST(LzXml, NestingLimit)
{
    /* a message nested as deep as the limit allows: 7 levels to the member's value, 3 per array, 2
     * inside */
    Parsed p(nested((LZ_MAX_XML_DEPTH - 9) / 3));
    ASSERT_NE(p.msg, nullptr);
    int n;
    EXPECT_EQ(lz_getIntArray(p.msg, "deep", &n), nullptr); /* its element is an array, not an int */
    EXPECT_EQ(n, -1);

    // Nests plain elements that are no message at any depth, so the parse gives null either way
    // and only the debug text tells whether depth was the reason.
    auto reason = [](int depth) {
        std::string doc;
        for (int i = 0; i < depth; i++)
            doc += "<e>";
        for (int i = 0; i < depth; i++)
            doc += "</e>";
        setenv("LIBZORL_DEBUG", "1", 1);
        Captured out(1);
        EXPECT_EQ(lz_parseMsg(doc.data(), static_cast<int>(doc.size())), nullptr);
        unsetenv("LIBZORL_DEBUG");
        return out.text();
    };
    // The limit itself is still allowed; one element more is refused for its depth.
    EXPECT_EQ(reason(LZ_MAX_XML_DEPTH).find("too deep"), std::string::npos);
    EXPECT_NE(reason(LZ_MAX_XML_DEPTH + 1).find("too deep"), std::string::npos);
}

// The second number in statm is the resident set in pages. If the file cannot be read or parsed
// the result is 0.
size_t residentBytes()
{
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, rss = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        fclose(f);
    }
    return static_cast<size_t>(rss) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang tells of its sanitizers through __has_feature, GCC through predefined macros; both ways
// lead to the same define.
#define LZ_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LZ_SANITIZED 1
#endif

TEST(LzXml, BadDocumentsLeaveNothingBehind)
{
    /* The leak checker of the sanitizer builds sees any leak; the plain build bounds RSS. */
    /* the 2 MB nesting costs time under the sanitizers and nothing more to the leak check */
    auto docs = badDocuments();
    // A nesting level takes 43 bytes of tags, so 50,000 levels exceed 2 MB and are dropped here,
    // while the 82 KB document stays.
    std::erase_if(docs, [](const auto &d) { return d.second.size() > (1u << 20); });
    // Takes the documents in turn, so 10,000 runs parse each of the eight that remain 1,250 times.
    auto runOnce = [&](int i) {
        const std::string &doc = docs[i % docs.size()].second;
        lz_freeMsg(lz_parseMsg(doc.data(), static_cast<int>(doc.size())));
    };
    // A warm-up, so that memory the allocator and the library take on first use does not count as
    // growth.
    for (int i = 0; i < 100; i++)
        runOnce(i);
    size_t before = residentBytes();
    for (int i = 0; i < 10000; i++)
        runOnce(i);
    size_t after = residentBytes();
#ifndef LZ_SANITIZED
    // 8 MiB over 10,000 parses is about 839 bytes for each, so losing 1 KB per document would
    // already fail. Under a sanitizer the resident size says little, hence the condition.
    EXPECT_LT(after, before + (8u << 20)) << "grew from " << before << " to " << after;
#else
    (void)before;
    (void)after;
#endif
}

TEST(LzXml, U64Conversion)
{
    // The whole text must be a number in C notation: 0x means hexadecimal and a leading 0 octal,
    // so 017 is 15. An empty text, a sign, a leading space, trailing letters or a value above 2^64
    // - 1 gives found -1.
    struct Case {
        const char *text;
        int found;
        uint64_t value;
    } cases[] = {
        {"12", 1, 12},
        {"18446744073709551615", 1, UINT64_MAX},
        {"0x1F", 1, 31},
        {"017", 1, 15},
        {"12abc", -1, 0},
        {"", -1, 0},
        {"-1", -1, 0},
        {" 5", -1, 0},
        {"18446744073709551616", -1, 0},
    };
    for (const auto &c : cases) {
        Parsed p(call(member("apid", std::string("<string>") + c.text + "</string>")));
        int found;
        uint64_t v = lz_getU64(p.msg, "apid", &found);
        EXPECT_EQ(found, c.found) << c.text;
        if (c.found == 1) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // A real int is refused too, although 5 would fit: the getter wants a string.
    Parsed notString(call(member("apid", "<int>5</int>")));
    int found;
    lz_getU64(notString.msg, "apid", &found);
    EXPECT_EQ(found, -1);
}

TEST(LzXml, ScalarGettersCheckTypeAndPresence)
{
    Parsed p(call(member("i", "<i4>-4</i4>") + member("s", "<string>text</string>") +
                  member("n", "plain")));
    int found;
    EXPECT_EQ(lz_getInt(p.msg, "i", &found), -4);
    EXPECT_EQ(found, 1);
    // The value -1 is also a legal int, so only found tells a failure from a stored -1.
    EXPECT_EQ(lz_getInt(p.msg, "s", &found), -1);
    EXPECT_EQ(found, -1);
    EXPECT_EQ(lz_getInt(p.msg, "missing", &found), -1);
    EXPECT_EQ(found, -1);
    // A null name counts as a missing member.
    EXPECT_EQ(lz_getInt(p.msg, nullptr, &found), -1);
    EXPECT_EQ(found, -1);
    EXPECT_STREQ(lz_getString(p.msg, "s", &found), "text");
    EXPECT_STREQ(lz_getString(p.msg, "n", &found), "plain"); /* a bare value is a string */
    EXPECT_EQ(lz_getString(p.msg, "i", &found), nullptr);
    EXPECT_EQ(found, -1);
}

TEST(LzXml, ArrayGettersRefuseMixedElements)
{
    Parsed p(call(
        member("ints", array("<value><i4>1</i4></value><value><int>2</int></value>")) +
        member("oneString", array("<value><string>x</string></value>")) +
        member("empty", array("")) + member("notArray", "<i4>3</i4>") +
        member("strs", array("<value><string>a</string></value><value><string></string></value>")) +
        member("mixedStrs", array("<value><string>a</string></value><value><i4>1</i4></value>")) +
        member("u64s",
               array("<value><string>9223372036854775809</string></value><value><i4>9</i4></value>"
                     "<value><string>010</string></value><value><string>-2</string></value>")) +
        member("badU64", array("<value><string>7x</string></value>")) +
        member("hexU64", array("<value><string>0x10</string></value>"))));
    int n;
    // Array getters return a block that the caller frees.
    int *ints = lz_getIntArray(p.msg, "ints", &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(ints[0] + ints[1], 3);
    free(ints);
    EXPECT_EQ(lz_getIntArray(p.msg, "oneString", &n), nullptr);
    EXPECT_EQ(n, -1);
    // An empty array is a success with n at 0. The pointer is left unchecked, since free takes
    // null as well.
    free(lz_getIntArray(p.msg, "empty", &n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(lz_getIntArray(p.msg, "notArray", &n), nullptr);
    EXPECT_EQ(n, -1);

    // The last argument decides what becomes of empty strings: 1 turns them into null pointers, 0
    // keeps them as they are. Only the array is freed, not the strings in it.
    const char **s = lz_getStringArray(p.msg, "strs", &n, 1);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(s[0], "a");
    EXPECT_EQ(s[1], nullptr);
    free(s);
    s = lz_getStringArray(p.msg, "strs", &n, 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(s[1], "");
    free(s);
    // Here one element of another type spoils the whole array, whereas lz_getU64Array below passes
    // over it.
    EXPECT_EQ(lz_getStringArray(p.msg, "mixedStrs", &n, 0), nullptr);
    EXPECT_EQ(n, -1);

    uint64_t *u = lz_getU64Array(p.msg, "u64s", &n);
    ASSERT_EQ(n, 3); /* the int is skipped */
    // 9223372036854775809 is 2^63 + 1, which a signed conversion could not hold.
    EXPECT_EQ(u[0], 0x8000000000000001ull);
    // The scalar getter differs: lz_getU64 would read 010 as octal 8, and it refuses a minus sign,
    // while here -2 becomes 2^64 - 2.
    EXPECT_EQ(u[1], 10u) << "elements are decimal";
    EXPECT_EQ(u[2], 0xfffffffffffffffeull) << "a negative element keeps its bit pattern";
    free(u);
    EXPECT_EQ(lz_getU64Array(p.msg, "badU64", &n), nullptr);
    EXPECT_EQ(n, -1);
    // In decimal the number ends at the x, so the rest is trailing text and the array is refused
    // just like 7x.
    EXPECT_EQ(lz_getU64Array(p.msg, "hexU64", &n), nullptr);
    EXPECT_EQ(n, -1);
}

TEST(LzXml, SetIntReplaces)
{
    XMLRPC_REQUEST m = lz_createMsg("launch");
    int found;
    EXPECT_EQ(lz_setInt(m, "flags", 1, &found), 1);
    EXPECT_EQ(found, 1);
    lz_setInt(m, "flags", 5, &found);
    // Setting the same name again must not append: a second member would leave it to the order of
    // lookup which value is read.
    EXPECT_EQ(XMLRPC_VectorSize(XMLRPC_RequestGetData(m)), 1);
    Parsed p(m);
    EXPECT_EQ(lz_getInt(p.msg, "flags", &found), 5);
}

TEST(LzXml, BitMask)
{
    Parsed p(call(member("cpus", array("<value><i4>0</i4></value><value><i4>31</i4></value>")) +
                  member("big", array("<value><i4>32</i4></value>")) +
                  member("scalar", "<i4>1</i4>") + member("none", array(""))));
    // The struct getters take the struct itself, so step from the params array to its first
    // element.
    XMLRPC_VALUE st = XMLRPC_VectorRewind(XMLRPC_RequestGetData(p.msg));
    // Elements are bit numbers: 0 and 31 give 1 + 0x80000000. A number above 31 sets found to -1,
    // a member that is absent or no array sets it to 0, and an empty array is found with an empty
    // mask.
    struct Case {
        const char *name;
        uint32_t mask;
        int found;
    } cases[] = {{"cpus", 0x80000001u, 1},
                 {"big", 0, -1},
                 {"scalar", 0, 0},
                 {"missing", 0, 0},
                 {"none", 0, 1}};
    for (const auto &c : cases) {
        int found;
        EXPECT_EQ(lz_getStructBitMask(st, c.name, &found), c.mask) << c.name;
        EXPECT_EQ(found, c.found) << c.name;
    }
}

TEST(LzXml, FileContexts)
{
    auto fds = [](int fd, const char *file) {
        return std::string("<struct>") + member("type", "<i4>1</i4>") +
               member("fd", "<i4>" + std::to_string(fd) + "</i4>") + member("flags", "<i4>2</i4>") +
               member("position", "<i4>3</i4>") + member("ipaddr", "<i4>16777343</i4>") +
               member("port", "<i4>305419896</i4>") +
               member("filename", std::string("<string>") + file + "</string>") + "</struct>";
    };
    // Count is 3 but Fds1 is left out. Records are placed by their number, so the gap stays at
    // index 1 as a zeroed record and Fds2 does not move up.
    Parsed p(call(member("fdCtx", "<struct>" + member("Count", "<i4>3</i4>") +
                                      member("Fds0", fds(0, "in")) + member("Fds2", fds(2, "err")) +
                                      "</struct>") +
                  member("noCount", "<struct></struct>")));
    int n;
    fileContext *ctx = lz_getFileContexts(p.msg, "fdCtx", &n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(ctx[0].filename, "in");
    // The port was sent as 305419896, which is 0x12345678; the field takes the low 16 bits,
    // without a byte swap.
    EXPECT_EQ(ctx[0].addr.sin_port, 0x5678);
    EXPECT_EQ(ctx[0].addr.sin_addr.s_addr, 16777343u);
    EXPECT_EQ(ctx[0].position, 3);
    EXPECT_EQ(ctx[1].filename, nullptr);
    EXPECT_EQ(ctx[1].fd, 0);
    EXPECT_EQ(ctx[2].fd, 2);
    free(ctx);
    // Without a Count the struct is refused rather than taken as empty.
    EXPECT_EQ(lz_getFileContexts(p.msg, "noCount", &n), nullptr);
    EXPECT_EQ(n, -1);
}

TEST(LzXml, FileContextCountBeyondTheDocumentIsRefused)
{
    /* a 1 KB launch must not make the reader allocate for a hundred million records */
    for (const char *count : {"100000000", "2147483647", "3"}) {
        // A Count of 3 passes in FileContexts, where the struct has three members with Count
        // itself, and is refused here, where it has two.
        Parsed p(call(member("fdCtx", "<struct>" +
                                          member("Count", std::string("<i4>") + count + "</i4>") +
                                          member("Fds0", "<struct></struct>") + "</struct>")));
        // Starts at 0, so that the -1 expected below must come from the getter.
        int n = 0;
        EXPECT_EQ(lz_getFileContexts(p.msg, "fdCtx", &n), nullptr) << count;
        EXPECT_EQ(n, -1) << count;
    }
}

TEST(LzXml, RoundTripOfEveryKind)
{
    XMLRPC_REQUEST m = lz_createMsg("launch");
    int found;
    const int nids[] = {3, 4, 5};
    const char *argv[] = {"/bin/a.out", "a.out", ""};
    const char *env[] = {"A=1", "", "B=2"};
    // Base64 data goes with explicit lengths, because it may hold zero bytes where a string length
    // would stop.
    const int envLen[] = {3, 0, 3};
    // The top bit alone, to show that a value beyond the signed range survives.
    const uint64_t mask[] = {1ull << 63};
    lz_setU64(m, "apid", 1234567890123ull, &found);
    // These characters have a meaning in XML, so they come back only if the writer escapes them.
    lz_setString(m, "cwd", "/tmp/<&>", &found);
    lz_setIntArray(m, "pe_nid", nids, 3, &found);
    lz_setStringArray(m, "argv", argv, 3, &found);
    lz_setBase64Array(m, "env", env, envLen, 3, &found);
    lz_setU64Array(m, "sigmask", mask, 1, &found);
    lz_setBase64(m, "msgtext", "a\0b", 3, &found);
    XMLRPC_VALUE cmds = lz_setStruct(m, "cmds", &found);
    lz_structSetInt(cmds, "cmdcount", 1);
    // The nested struct is attached to its parent first and filled through the returned value
    // afterwards.
    lz_structSetInt(lz_structSetStruct(cmds, "cmdinfo0"), "mem", 512);
    XMLRPC_VALUE aff = lz_setStruct(m, "affinity", &found);
    lz_structSetString(lz_structSetStruct(aff, "affinityinfo0"), "cpubind", "0-3");
    Parsed p(m);
    ASSERT_NE(p.msg, nullptr);
    EXPECT_STREQ(lz_msgType(p.msg), "launch");
    EXPECT_EQ(lz_getU64(p.msg, "apid", &found), 1234567890123ull);
    EXPECT_STREQ(lz_getString(p.msg, "cwd", &found), "/tmp/<&>");
    int n;
    int *got = lz_getIntArray(p.msg, "pe_nid", &n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(got[2], 5);
    free(got);
    const char **a = lz_getStringArray(p.msg, "argv", &n, 1);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(a[1], "a.out");
    // The last argument was sent as an empty string and is null because of the 1 passed above;
    // empty base64 elements come back as null too.
    EXPECT_EQ(a[2], nullptr);
    free(a);
    const char **e = lz_getBase64Array(p.msg, "env", &n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(e[0], "A=1");
    EXPECT_EQ(e[1], nullptr);
    free(e);
    uint64_t *sm = lz_getU64Array(p.msg, "sigmask", &n);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(sm[0], 1ull << 63);
    free(sm);
    const char *b = lz_getBase64(p.msg, "msgtext", &n);
    // Compared by length, so that the byte after the embedded zero is checked as well.
    EXPECT_EQ(std::string(b, n), std::string("a\0b", 3));
    XMLRPC_VALUE c = lz_getStruct(p.msg, "cmds", &found);
    EXPECT_EQ(lz_getStructInt(c, "cmdcount", &found), 1);
    EXPECT_EQ(lz_getStructInt(lz_getStructStruct(c, "cmdinfo0", &found), "mem", &found), 512);
    XMLRPC_VALUE ai =
        lz_getStructStruct(lz_getStruct(p.msg, "affinity", &found), "affinityinfo0", &found);
    EXPECT_STREQ(lz_getStructString(ai, "cpubind", &found), "0-3");
    lz_getBase64(p.msg, "missing", &n);
    EXPECT_EQ(n, -1);
}

TEST(LzXml, ACopyForwardedOnKeepsEveryKind)
{
    /* A launch as it arrived, copied and sent on down the tree. */
    Parsed in(call(
        member("env",
               array("<value><base64>QT0xAA==</base64></value><value><base64></base64></value>")) +
        member("msgtext", "<base64>YQBi</base64>") +
        member("cmds", "<struct>" + member("argv", array("<value><base64>eA==</base64></value>")) +
                           "</struct>")));
    ASSERT_NE(in.msg, nullptr);
    // Parsed serialises and frees the copy, while in keeps its own message, so each is freed once.
    Parsed p(lz_dupMsg(in.msg));
    ASSERT_NE(p.msg, nullptr);
    int n;
    const char **e = lz_getBase64Array(p.msg, "env", &n);
    ASSERT_EQ(n, 2) << "the environment is still base64";
    EXPECT_STREQ(e[0], "A=1");
    EXPECT_EQ(e[1], nullptr);
    free(e);
    const char *b = lz_getBase64(p.msg, "msgtext", &n);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(std::string(b, n), std::string("a\0b", 3));
    int found;
    XMLRPC_VALUE cmds = lz_getStruct(p.msg, "cmds", &found);
    ASSERT_EQ(found, 1);
    // Looks at the stored type through the library itself, since a decoded text would not show
    // whether the kind was kept.
    XMLRPC_VALUE argv = XMLRPC_VectorRewind(XMLRPC_VectorGetValueWithID(cmds, "argv"));
    EXPECT_EQ(XMLRPC_GetValueType(argv), xmlrpc_base64) << "nested values keep their kind too";
}

TEST(LzXml, TextsThatAreNotUtf8ComeBackByteForByte)
{
    // U+F700 and U+F7FF are valid UTF-8 as well; getting them back exactly shows that they are not
    // mistaken for an escaped byte.
    const std::string texts[] = {
        "plain",
        "caf\xc3\xa9 \xe2\x82\xac",  /* valid UTF-8 travels as it is */
        "\xff\xfe raw \x80",         /* bytes of no sequence */
        "\xc3",                      /* a sequence cut short */
        "\xc0\xaf overlong",         /* an overlong form */
        "ctl \x01\x1b[0m \t\n",      /* control characters XML forbids, and those it allows */
        "\xef\x9c\x80 \xef\x9f\xbf", /* the escape characters themselves */
        "\xed\xa0\x80 surrogate",    /* a surrogate is no character */
    };
    for (const auto &t : texts) {
        XMLRPC_REQUEST m = lz_createMsg("msgfatal");
        int found;
        lz_setString(m, "msgtext", t.c_str(), &found);
        // The same text goes through the array setter too, so both ways of writing strings are
        // covered.
        const char *arr[] = {t.c_str()};
        lz_setStringArray(m, "argv", arr, 1, &found);
        int len;
        char *xml = lz_msgToXML(m, &len);
        // Index 1 is the valid multi-byte text. It has to stand in the document itself, so that a
        // reader without knowledge of the escapes sees it right.
        if (t == texts[1]) {
            EXPECT_NE(std::string(xml, len).find(t), std::string::npos)
                << "valid text is written unchanged";
        }
        free(xml);
        Parsed p(m);
        ASSERT_NE(p.msg, nullptr) << t;
        EXPECT_EQ(lz_getString(p.msg, "msgtext", &found), t);
        int n;
        const char **a = lz_getStringArray(p.msg, "argv", &n, 0);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(std::string(a[0]), t);
        free(a);
    }
}

TEST(LzXml, GoldenDocumentOfAnotherClient)
{
    /* what a launcher of its own writes: i4 and int, white space, wrapped base64 */
    const char *doc =
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
        "<methodCall>\n  <methodName>stdout</methodName>\n  <params>\n   <param>\n    <value>\n"
        "     <struct>\n"
        "      <member><name>nid</name><value><i4>12</i4></value></member>\n"
        "      <member>\n       <name>fd</name>\n       <value><int>1</int></value>\n      "
        "</member>\n"
        "      "
        "<member><name>msgtext</name><value><base64>aGVsbG8g\nd29y\r\nbGQK</base64></value></"
        "member>\n"
        "     </struct>\n    </value>\n   </param>\n  </params>\n</methodCall>\n";
    // The braces matter: with parentheses this line would declare a function p with a parameter
    // named doc.
    Parsed p{std::string(doc)};
    ASSERT_NE(p.msg, nullptr);
    EXPECT_STREQ(lz_msgType(p.msg), "stdout");
    int found, len;
    EXPECT_EQ(lz_getInt(p.msg, "nid", &found), 12);
    EXPECT_EQ(lz_getInt(p.msg, "fd", &found), 1);
    // Line breaks inside the base64 text, both LF and CR LF, are skipped in decoding.
    const char *text = lz_getBase64(p.msg, "msgtext", &len);
    EXPECT_EQ(std::string(text, len), "hello world\n");
}

} // namespace
