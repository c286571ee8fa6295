/* Building and reading launch messages through the XML-RPC library. */
#include "lz.h"
#include "lz_priv.h"

#include <ctype.h>
#include <errno.h>
#include <expat.h>
#include <inttypes.h>
#include <string.h>

#include <string>

namespace
{

/*
 * Text values must be UTF-8 holding only characters XML allows, or no
 * reader takes the document. A byte that cannot stand as it is (not part of
 * a valid UTF-8 sequence, or a control character XML forbids) travels as
 * the private-use character U+F700 plus the byte, and a reader of this
 * library turns it back into the byte. Characters U+F700 to U+F7FF that a
 * text really holds travel byte by byte the same way, so every text comes
 * back exactly as it was sent.
 */
constexpr unsigned kByteEscape = 0xF700;

void escapeByte(std::string &out, unsigned char b)
{
    unsigned cp = kByteEscape + b;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

/* Length of the valid UTF-8 sequence at s (and its code point), 0 when there is none. */
int utf8Seq(const unsigned char *s, size_t left, unsigned *cp)
{
    unsigned c = s[0];
    int n;
    unsigned min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2, min = 0x80, c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, min = 0x800, c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, min = 0x10000, c &= 0x07;
    } else {
        return 0;
    }
    if (left < static_cast<size_t>(n))
        return 0;
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        c = c << 6 | (s[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
        return 0;
    *cp = c;
    return n;
}

bool xmlControl(unsigned cp)
{
    return cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r';
}

std::string encodeText(const char *text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t len = strlen(text);
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len;) {
        unsigned cp = 0;
        int n = utf8Seq(s + i, len - i, &cp);
        if (n == 0 || xmlControl(cp) || (cp >= kByteEscape && cp <= kByteEscape + 0xFF)) {
            int bytes = n ? n : 1;
            for (int k = 0; k < bytes; k++)
                escapeByte(out, s[i + k]);
            i += bytes;
        } else {
            out.append(text + i, n);
            i += n;
        }
    }
    return out;
}

XMLRPC_VALUE textValue(const char *name, const char *s)
{
    std::string t = encodeText(s ? s : "");
    return XMLRPC_CreateValueString(name, t.c_str(), static_cast<int>(t.size()));
}

/* Turns escaped bytes back into bytes, in every text value below v. */
void decodeTexts(XMLRPC_VALUE v, int depth)
{
    if (!v || depth > LZ_MAX_XML_DEPTH)
        return;
    if (XMLRPC_GetValueType(v) == xmlrpc_vector) {
        for (XMLRPC_VALUE e = XMLRPC_VectorRewind(v); e; e = XMLRPC_VectorNext(v))
            decodeTexts(e, depth + 1);
        XMLRPC_VectorRewind(v);
        return;
    }
    if (XMLRPC_GetValueType(v) != xmlrpc_string)
        return;
    const char *text = XMLRPC_GetValueString(v);
    int len = XMLRPC_GetValueStringLen(v);
    if (!text || len <= 0 || !memchr(text, 0xEF, len))
        return;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    std::string out;
    bool changed = false;
    for (int i = 0; i < len;) {
        unsigned cp = 0;
        int n = utf8Seq(s + i, len - i, &cp);
        if (n == 3 && cp >= kByteEscape && cp <= kByteEscape + 0xFF) {
            out += static_cast<char>(cp - kByteEscape);
            changed = true;
        } else {
            out.append(text + i, n ? n : 1);
        }
        i += n ? n : 1;
    }
    if (changed)
        XMLRPC_SetValueString(v, out.data(), static_cast<int>(out.size()));
}

XMLRPC_VALUE member(XMLRPC_VALUE st, const char *name)
{
    if (!st || !name)
        return nullptr;
    return XMLRPC_VectorGetValueWithID(st, name);
}

/* Built messages hold the struct as their data; parsed ones hold the params, struct first. */
XMLRPC_VALUE msgStruct(XMLRPC_REQUEST msg)
{
    return msg ? XMLRPC_VectorRewind(XMLRPC_RequestGetData(msg)) : nullptr;
}

XMLRPC_VALUE msgMember(XMLRPC_REQUEST msg, const char *name)
{
    return member(msgStruct(msg), name);
}

bool isVector(XMLRPC_VALUE v, XMLRPC_VECTOR_TYPE kind)
{
    return v && XMLRPC_GetValueType(v) == xmlrpc_vector && XMLRPC_GetVectorType(v) == kind;
}

/* Replaces any member of the same name: a struct holds each name once. */
void putMember(XMLRPC_VALUE st, XMLRPC_VALUE v, int *found)
{
    if (found)
        *found = -1;
    if (!st || !v) {
        XMLRPC_CleanupValue(v);
        return;
    }
    const char *name = XMLRPC_GetValueID(v);
    XMLRPC_VALUE old = name ? XMLRPC_VectorGetValueWithID(st, name) : nullptr;
    if (old)
        XMLRPC_VectorRemoveValue(st, old);
    if (XMLRPC_AddValueToVector(st, v)) {
        if (found)
            *found = 1;
    }
}

XMLRPC_VALUE builtStruct(XMLRPC_REQUEST msg)
{
    return msg ? XMLRPC_RequestGetData(msg) : nullptr;
}

/* Whole-string unsigned conversion: decimal, 0x hexadecimal or leading-0 octal. */
bool toU64(const char *s, uint64_t *out)
{
    if (!s || !isdigit(static_cast<unsigned char>(s[0])))
        return false;
    errno = 0;
    char *end;
    unsigned long long v = strtoull(s, &end, 0);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

/*
 * An array element: a decimal, signed or not ("%lld" and "%llu" writers both
 * occur), kept as its 64-bit pattern (a signal mask written signed is still a
 * mask). The whole string must convert.
 */
bool decimalToU64(const char *s, uint64_t *out)
{
    if (!s)
        return false;
    bool neg = s[0] == '-';
    if (!isdigit(static_cast<unsigned char>(s[neg ? 1 : 0])))
        return false;
    errno = 0;
    char *end;
    uint64_t v = neg ? static_cast<uint64_t>(strtoll(s, &end, 10)) : strtoull(s, &end, 10);
    if (errno || *end)
        return false;
    *out = v;
    return true;
}

int getInt(XMLRPC_VALUE v, int *found)
{
    *found = -1;
    if (!v || XMLRPC_GetValueType(v) != xmlrpc_int)
        return -1;
    *found = 1;
    return XMLRPC_GetValueInt(v);
}

const char *getString(XMLRPC_VALUE v, int *found)
{
    *found = -1;
    if (!v || XMLRPC_GetValueType(v) != xmlrpc_string)
        return nullptr;
    *found = 1;
    return XMLRPC_GetValueString(v);
}

XMLRPC_VALUE getStruct(XMLRPC_VALUE v, int *found)
{
    *found = -1;
    if (!isVector(v, xmlrpc_vector_struct))
        return nullptr;
    *found = 1;
    return v;
}

/*
 * Walks every element of an array; take() stores one element and answers false
 * to refuse the whole vector. Returns the vector (caller frees) or none.
 */
template <typename T, typename Take> T *collect(XMLRPC_VALUE arr, int *count, Take take)
{
    *count = -1;
    if (!arr)
        return nullptr;
    int n = XMLRPC_VectorSize(arr);
    T *vec = static_cast<T *>(calloc(n > 0 ? n : 1, sizeof(T)));
    if (!vec)
        return nullptr;
    int stored = 0;
    for (XMLRPC_VALUE e = XMLRPC_VectorRewind(arr); e; e = XMLRPC_VectorNext(arr)) {
        if (stored >= n || !take(e, &vec[stored], &stored)) {
            free(vec);
            return nullptr;
        }
    }
    *count = stored;
    return vec;
}

XMLRPC_VALUE arrayValue(const char *name)
{
    return XMLRPC_CreateVector(name, xmlrpc_vector_array);
}

struct XmlCheck {
    XML_Parser parser;
    int depth;
    const char *stop; /* why the check stopped the parser */
};

void XMLCALL checkStart(void *data, const XML_Char *, const XML_Char **)
{
    auto *c = static_cast<XmlCheck *>(data);
    if (++c->depth > LZ_MAX_XML_DEPTH) {
        c->stop = "nested too deep";
        XML_StopParser(c->parser, XML_FALSE);
    }
}

void XMLCALL checkEnd(void *data, const XML_Char *)
{
    static_cast<XmlCheck *>(data)->depth--;
}

/* A launch message has no use for one, and entities declared in it can multiply the text. */
void XMLCALL checkDoctype(void *data, const XML_Char *, const XML_Char *, const XML_Char *, int)
{
    auto *c = static_cast<XmlCheck *>(data);
    c->stop = "document type declaration";
    XML_StopParser(c->parser, XML_FALSE);
}

/*
 * The XML-RPC library parses with expat too, but it leaks what it built and
 * prints the document to stderr when expat gives up, and it recurses once per
 * level of nesting. So every document goes through expat here first; only
 * one that is well-formed and shallow enough reaches the library.
 */
bool wellFormed(const char *buf, int len, char *why, size_t whyLen)
{
    XmlCheck c = {XML_ParserCreate(nullptr), 0, nullptr};
    if (!c.parser) {
        snprintf(why, whyLen, "out of memory");
        return false;
    }
    XML_SetUserData(c.parser, &c);
    XML_SetElementHandler(c.parser, checkStart, checkEnd);
    XML_SetStartDoctypeDeclHandler(c.parser, checkDoctype);
    bool ok = XML_Parse(c.parser, buf, len, XML_TRUE) == XML_STATUS_OK;
    if (!ok)
        snprintf(why, whyLen, "%s at line %lu",
                 c.stop ? c.stop : XML_ErrorString(XML_GetErrorCode(c.parser)),
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(c.parser)));
    XML_ParserFree(c.parser);
    return ok;
}

} // namespace

XMLRPC_REQUEST lz_parseDoc(const char *buf, int len, char *why, size_t whyLen)
{
    if (!buf || len <= 0) {
        snprintf(why, whyLen, "empty document");
        return nullptr;
    }
    if (!wellFormed(buf, len, why, whyLen))
        return nullptr;
    /* Should the library still fail, it quotes the input as a C string: hand it a terminated copy.
     */
    char *text = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
    if (!text) {
        snprintf(why, whyLen, "out of memory");
        return nullptr;
    }
    memcpy(text, buf, len);
    text[len] = '\0';
    XMLRPC_REQUEST msg = XMLRPC_REQUEST_FromXML(text, len, nullptr);
    free(text);
    /* The library answers a document that is no call with a request that has no method. */
    if (msg && !XMLRPC_RequestGetMethodName(msg)) {
        XMLRPC_RequestFree(msg, 1);
        msg = nullptr;
    }
    if (!msg)
        snprintf(why, whyLen, "not an XML-RPC method call");
    else
        decodeTexts(XMLRPC_RequestGetData(msg), 0);
    return msg;
}

XMLRPC_REQUEST lz_parseMsg(const char *buf, int len)
{
    char why[160];
    XMLRPC_REQUEST msg = lz_parseDoc(buf, len, why, sizeof why);
    if (!msg)
        LZ_DEBUG("lz_parseMsg: %d-byte document refused: %s\n", len, why);
    return msg;
}

char *lz_msgToXML(XMLRPC_REQUEST msg, int *len)
{
    *len = 0;
    if (!msg)
        return nullptr;
    return XMLRPC_REQUEST_ToXML(msg, len);
}

void lz_freeMsg(XMLRPC_REQUEST msg)
{
    if (msg)
        XMLRPC_RequestFree(msg, 1);
}

const char *lz_msgType(XMLRPC_REQUEST msg)
{
    return msg ? XMLRPC_RequestGetMethodName(msg) : nullptr;
}

XMLRPC_REQUEST lz_createMsg(const char *method)
{
    XMLRPC_REQUEST msg = XMLRPC_RequestNew();
    if (!msg) {
        LZ_DEBUG("lz_createMsg:  allocation of the %s message failed\n", method);
        return nullptr;
    }
    if (!XMLRPC_RequestSetMethodName(msg, method)) {
        LZ_DEBUG("lz_createMsg: set method name failed\n");
        XMLRPC_RequestFree(msg, 1);
        return nullptr;
    }
    if (XMLRPC_RequestSetRequestType(msg, xmlrpc_request_call) != xmlrpc_request_call) {
        LZ_DEBUG("lz_createMsg: unable to set request type\n");
        XMLRPC_RequestFree(msg, 1);
        return nullptr;
    }
    XMLRPC_VALUE st = XMLRPC_CreateVector(nullptr, xmlrpc_vector_struct);
    if (!st || !XMLRPC_RequestSetData(msg, st)) {
        LZ_DEBUG("lz_createMsg: unable to set request data\n");
        XMLRPC_CleanupValue(st);
        XMLRPC_RequestFree(msg, 1);
        return nullptr;
    }
    /*
     * The library writes text values unescaped by default, so a working
     * directory or message text holding '<' or '&' would not parse at the peer.
     */
    STRUCT_XMLRPC_REQUEST_OUTPUT_OPTIONS out;
    memset(&out, 0, sizeof out);
    out.xml_elem_opts.verbosity = xml_elem_no_white_space;
    out.xml_elem_opts.escaping = xml_elem_markup_escaping;
    out.version = xmlrpc_version_1_0;
    XMLRPC_RequestSetOutputOptions(msg, &out);
    LZ_DEBUG("lz_createMsg %s message\n", method);
    return msg;
}

/*
 * A deep copy of a value. The library's own copy turns base64 values into
 * strings, which would cost a forwarded launch its environment.
 */
static XMLRPC_VALUE dupValue(XMLRPC_VALUE v)
{
    const char *id = XMLRPC_GetValueID(v);
    switch (XMLRPC_GetValueType(v)) {
    case xmlrpc_base64: {
        const char *bytes = XMLRPC_GetValueBase64(v);
        return XMLRPC_CreateValueBase64(id, bytes ? bytes : "",
                                        bytes ? XMLRPC_GetValueStringLen(v) : 0);
    }
    case xmlrpc_vector: {
        XMLRPC_VALUE out = XMLRPC_CreateVector(id, XMLRPC_GetVectorType(v));
        for (XMLRPC_VALUE e = XMLRPC_VectorRewind(v); out && e; e = XMLRPC_VectorNext(v)) {
            XMLRPC_VALUE d = dupValue(e);
            if (!d || !XMLRPC_AddValueToVector(out, d)) {
                XMLRPC_CleanupValue(d);
                XMLRPC_CleanupValue(out);
                return nullptr;
            }
        }
        return out;
    }
    default:
        return XMLRPC_DupValueNew(v);
    }
}

XMLRPC_REQUEST lz_dupMsg(XMLRPC_REQUEST msg)
{
    XMLRPC_VALUE st = msgStruct(msg);
    if (!st || !lz_msgType(msg))
        return nullptr;
    XMLRPC_REQUEST out = lz_createMsg(lz_msgType(msg));
    XMLRPC_VALUE to = builtStruct(out);
    if (!to)
        return out;
    /* Member by member, so the copy is a built message whatever the source was. */
    for (XMLRPC_VALUE v = XMLRPC_VectorRewind(st); v; v = XMLRPC_VectorNext(st)) {
        XMLRPC_VALUE dup = dupValue(v);
        if (!dup || !XMLRPC_AddValueToVector(to, dup)) {
            XMLRPC_CleanupValue(dup);
            lz_freeMsg(out);
            return nullptr;
        }
    }
    return out;
}

int lz_setInt(XMLRPC_REQUEST msg, const char *name, int value, int *found)
{
    putMember(builtStruct(msg), XMLRPC_CreateValueInt(name, value), found);
    return value;
}

void lz_setString(XMLRPC_REQUEST msg, const char *name, const char *s, int *found)
{
    putMember(builtStruct(msg), textValue(name, s), found);
}

void lz_setU64(XMLRPC_REQUEST msg, const char *name, uint64_t v, int *found)
{
    char text[24];
    snprintf(text, sizeof text, "%" PRIu64, v);
    lz_setString(msg, name, text, found);
}

void lz_setBase64(XMLRPC_REQUEST msg, const char *name, const char *bytes, int len, int *found)
{
    putMember(builtStruct(msg), XMLRPC_CreateValueBase64(name, bytes, len), found);
}

void lz_setIntArray(XMLRPC_REQUEST msg, const char *name, const int *v, int n, int *found)
{
    XMLRPC_VALUE arr = arrayValue(name);
    for (int i = 0; arr && i < n; i++)
        XMLRPC_AddValueToVector(arr, XMLRPC_CreateValueInt(nullptr, v[i]));
    putMember(builtStruct(msg), arr, found);
}

void lz_setStringArray(XMLRPC_REQUEST msg, const char *name, const char *const *v, int n,
                       int *found)
{
    XMLRPC_VALUE arr = arrayValue(name);
    for (int i = 0; arr && i < n; i++)
        XMLRPC_AddValueToVector(arr, textValue(nullptr, v[i]));
    putMember(builtStruct(msg), arr, found);
}

void lz_setBase64Array(XMLRPC_REQUEST msg, const char *name, const char *const *v, const int *lens,
                       int n, int *found)
{
    XMLRPC_VALUE arr = arrayValue(name);
    for (int i = 0; arr && i < n; i++)
        XMLRPC_AddValueToVector(
            arr, XMLRPC_CreateValueBase64(nullptr, v[i] ? v[i] : "", v[i] ? lens[i] : 0));
    putMember(builtStruct(msg), arr, found);
}

void lz_setU64Array(XMLRPC_REQUEST msg, const char *name, const uint64_t *v, int n, int *found)
{
    XMLRPC_VALUE arr = arrayValue(name);
    for (int i = 0; arr && i < n; i++) {
        char text[24];
        snprintf(text, sizeof text, "%" PRIu64, v[i]);
        XMLRPC_AddValueToVector(arr, XMLRPC_CreateValueString(nullptr, text, 0));
    }
    putMember(builtStruct(msg), arr, found);
}

XMLRPC_VALUE lz_setStruct(XMLRPC_REQUEST msg, const char *name, int *found)
{
    XMLRPC_VALUE st = XMLRPC_CreateVector(name, xmlrpc_vector_struct);
    putMember(builtStruct(msg), st, found);
    return *found == 1 ? st : nullptr;
}

void lz_structSetInt(XMLRPC_VALUE st, const char *name, int value)
{
    putMember(st, XMLRPC_CreateValueInt(name, value), nullptr);
}

void lz_structSetString(XMLRPC_VALUE st, const char *name, const char *s)
{
    putMember(st, textValue(name, s), nullptr);
}

XMLRPC_VALUE lz_structSetStruct(XMLRPC_VALUE st, const char *name)
{
    int found;
    XMLRPC_VALUE inner = XMLRPC_CreateVector(name, xmlrpc_vector_struct);
    putMember(st, inner, &found);
    return found == 1 ? inner : nullptr;
}

int lz_getInt(XMLRPC_REQUEST msg, const char *name, int *found)
{
    return getInt(msgMember(msg, name), found);
}

int lz_getStructInt(XMLRPC_VALUE st, const char *name, int *found)
{
    return getInt(member(st, name), found);
}

uint64_t lz_getU64(XMLRPC_REQUEST msg, const char *name, int *found)
{
    const char *s = getString(msgMember(msg, name), found);
    uint64_t v = 0;
    if (*found == 1 && !toU64(s, &v)) {
        *found = -1;
        return 0;
    }
    return v;
}

const char *lz_getString(XMLRPC_REQUEST msg, const char *name, int *found)
{
    return getString(msgMember(msg, name), found);
}

const char *lz_getStructString(XMLRPC_VALUE st, const char *name, int *found)
{
    return getString(member(st, name), found);
}

XMLRPC_VALUE lz_getStruct(XMLRPC_REQUEST msg, const char *name, int *found)
{
    return getStruct(msgMember(msg, name), found);
}

XMLRPC_VALUE lz_getStructStruct(XMLRPC_VALUE st, const char *name, int *found)
{
    return getStruct(member(st, name), found);
}

const char *lz_getBase64(XMLRPC_REQUEST msg, const char *name, int *len)
{
    XMLRPC_VALUE v = msgMember(msg, name);
    *len = -1;
    if (!v || XMLRPC_GetValueType(v) != xmlrpc_base64)
        return nullptr;
    *len = XMLRPC_GetValueStringLen(v);
    return XMLRPC_GetValueBase64(v);
}

const char **lz_getStringArray(XMLRPC_REQUEST msg, const char *name, int *count, int emptyAsNone)
{
    XMLRPC_VALUE arr = msgMember(msg, name);
    if (!isVector(arr, xmlrpc_vector_array)) {
        *count = -1;
        return nullptr;
    }
    return collect<const char *>(arr, count, [&](XMLRPC_VALUE e, const char **slot, int *stored) {
        if (XMLRPC_GetValueType(e) != xmlrpc_string)
            return false;
        const char *s = XMLRPC_GetValueString(e);
        *slot = emptyAsNone && (!s || !*s) ? nullptr : s;
        ++*stored;
        return true;
    });
}

const char **lz_getBase64Array(XMLRPC_REQUEST msg, const char *name, int *count)
{
    XMLRPC_VALUE arr = msgMember(msg, name);
    if (!isVector(arr, xmlrpc_vector_array)) {
        *count = -1;
        return nullptr;
    }
    return collect<const char *>(arr, count, [](XMLRPC_VALUE e, const char **slot, int *stored) {
        if (XMLRPC_GetValueType(e) != xmlrpc_base64)
            return false;
        *slot = XMLRPC_GetValueStringLen(e) > 0 ? XMLRPC_GetValueBase64(e) : nullptr;
        ++*stored;
        return true;
    });
}

static int *intArray(XMLRPC_VALUE arr, int *count)
{
    return collect<int>(arr, count, [](XMLRPC_VALUE e, int *slot, int *stored) {
        if (XMLRPC_GetValueType(e) != xmlrpc_int)
            return false;
        *slot = XMLRPC_GetValueInt(e);
        ++*stored;
        return true;
    });
}

int *lz_getIntArray(XMLRPC_REQUEST msg, const char *name, int *count)
{
    XMLRPC_VALUE arr = msgMember(msg, name);
    if (!isVector(arr, xmlrpc_vector_array)) {
        *count = -1;
        return nullptr;
    }
    return intArray(arr, count);
}

int *lz_getStructIntArray(XMLRPC_VALUE st, const char *name, int *count)
{
    XMLRPC_VALUE arr = member(st, name);
    if (!isVector(arr, xmlrpc_vector_array) && !isVector(arr, xmlrpc_vector_struct)) {
        *count = -1;
        return nullptr;
    }
    return intArray(arr, count);
}

uint64_t *lz_getU64Array(XMLRPC_REQUEST msg, const char *name, int *count)
{
    XMLRPC_VALUE arr = msgMember(msg, name);
    if (!isVector(arr, xmlrpc_vector_array)) {
        *count = -1;
        return nullptr;
    }
    /* Non-strings are skipped as ever; a string that is not a whole number refuses the vector. */
    return collect<uint64_t>(arr, count, [](XMLRPC_VALUE e, uint64_t *slot, int *stored) {
        if (XMLRPC_GetValueType(e) != xmlrpc_string)
            return true;
        if (!decimalToU64(XMLRPC_GetValueString(e), slot))
            return false;
        ++*stored;
        return true;
    });
}

uint32_t lz_getStructBitMask(XMLRPC_VALUE st, const char *name, int *found)
{
    XMLRPC_VALUE arr = member(st, name);
    *found = 0;
    if (!isVector(arr, xmlrpc_vector_array) && !isVector(arr, xmlrpc_vector_struct))
        return 0;
    uint32_t mask = 0;
    for (XMLRPC_VALUE e = XMLRPC_VectorRewind(arr); e; e = XMLRPC_VectorNext(arr)) {
        int v = XMLRPC_GetValueType(e) == xmlrpc_int ? XMLRPC_GetValueInt(e) : -1;
        if (v < 0 || v > 31) {
            *found = -1;
            return 0;
        }
        mask |= 1u << v;
    }
    *found = 1;
    return mask;
}

struct fileContext *lz_getFileContexts(XMLRPC_REQUEST msg, const char *name, int *count)
{
    *count = -1;
    int found;
    XMLRPC_VALUE st = lz_getStruct(msg, name, &found);
    if (!st)
        return nullptr;
    int n = lz_getStructInt(st, "Count", &found);
    /* A record per member at most: a count the document does not hold cannot make us allocate. */
    if (found != 1 || n <= 0 || n > XMLRPC_VectorSize(st))
        return nullptr;
    struct fileContext *ctx = static_cast<fileContext *>(calloc(n, sizeof *ctx));
    if (!ctx)
        return nullptr;
    for (int i = 0; i < n; i++) {
        char key[24];
        snprintf(key, sizeof key, "Fds%d", i);
        XMLRPC_VALUE fds = lz_getStructStruct(st, key, &found);
        if (!fds)
            continue;
        auto intOf = [&](const char *m) {
            int f;
            int v = lz_getStructInt(fds, m, &f);
            return f == 1 ? v : 0;
        };
        ctx[i].type = intOf("type");
        ctx[i].fd = intOf("fd");
        ctx[i].flags = intOf("flags");
        ctx[i].position = intOf("position");
        ctx[i].addr.sin_family = AF_INET;
        ctx[i].addr.sin_port = static_cast<in_port_t>(intOf("port") & 0xffff);
        ctx[i].addr.sin_addr.s_addr = static_cast<in_addr_t>(intOf("ipaddr"));
        ctx[i].filename = lz_getStructString(fds, "filename", &found);
    }
    *count = n;
    return ctx;
}
