/*
 * Turns messages into bytes and back: values to XML-RPC text, and payloads to frames with a
 * fixed-size header. Going out, Msg::to_xml walks the value tree through write_value, and
 * frame_xml puts the header in front. Coming in, decode_header reads the header fields and
 * Msg::from_xml runs expat, whose callbacks feed a Reader that rebuilds the tree on a stack. The
 * getters then check the kind of a member and return nothing on a mismatch, so callers can treat a
 * wrong type like an absent member.
 */
#include "zlwire.h"

#include <errno.h>
#include <expat.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

namespace zlpeer
{

namespace
{

// Writes the lowest byte first whatever the host's byte order: 0x0102 in two bytes comes out as 02
// 01.
void put_le(std::string &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller must make sure that off + bytes lies within the input; decode_header does so with its
// size check. The uint8_t cast keeps bytes of 0x80 and up from being sign-extended into v.
uint64_t get_le(std::string_view in, size_t off, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | static_cast<uint8_t>(in[off + i]);
    return v;
}

// Layout: magic at 0, length at 8, then num at 16, flags at 18 and cmd at 20, with zeros up to
// kHeaderLen. decode_header reads the same offsets, so the two must change together. The magic is
// taken as exactly 8 bytes, with no terminator needed.
std::string header(const char (&magic)[8], uint64_t length, int16_t num, int16_t flags, int16_t cmd)
{
    std::string h(magic, 8);
    put_le(h, length, 8);
    put_le(h, static_cast<uint16_t>(num), 2);
    put_le(h, static_cast<uint16_t>(flags), 2);
    put_le(h, static_cast<uint16_t>(cmd), 2);
    h.append(kHeaderLen - h.size(), '\0');
    return h;
}

// Covers element text only, where quotes need no escape; no attribute is written from a value.
std::string escape(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// Recurses into arrays and structures. Integers and base64 text contain no markup characters, so
// strings and member names are what passes through escape.
void write_value(std::string &out, const Value &v)
{
    out += "<value>";
    switch (v.kind) {
    case Value::Kind::Int:
        out += "<i4>" + std::to_string(v.i) + "</i4>";
        break;
    case Value::Kind::String:
        out += "<string>" + escape(v.s) + "</string>";
        break;
    case Value::Kind::Base64:
        out += "<base64>" + base64_encode(v.s) + "</base64>";
        break;
    case Value::Kind::Array:
        out += "<array><data>";
        for (const auto &item : v.items)
            write_value(out, item);
        out += "</data></array>";
        break;
    case Value::Kind::Struct:
        out += "<struct>";
        for (const auto &[name, m] : v.members) {
            out += "<member><name>" + escape(name) + "</name>";
            write_value(out, m);
            out += "</member>";
        }
        out += "</struct>";
        break;
    }
    out += "</value>";
}

/* Builds values from expat's events; any shape outside XML-RPC marks it bad. */
struct Reader {
    std::string method;
    std::vector<Value> params;
    std::vector<Value> open;        /* values being read, innermost last */
    std::vector<bool> typed;        /* whether each open value named its type */
    std::vector<std::string> names; /* member names, innermost last */
    std::string text;
    bool bad = false;

    Value *top() { return open.empty() ? nullptr : &open.back(); }

    // A value is pushed as an empty, untyped string, and a type element inside it then sets its
    // kind. For <value><i4>5</i4></value> the push comes first, i4 makes it an Int, the end of i4
    // stores 5, and the end of value moves it to params.
    void start(std::string_view el)
    {
        // Dropping the text at each tag keeps the whitespace between elements out of the values.
        text.clear();
        if (el == "value") {
            open.push_back(Value::string(""));
            typed.push_back(false);
            return;
        }
        if (el == "member") {
            // Each member has its own slot, so a nested structure's names do not overwrite the
            // outer one: while "b" inside "a" is read, names holds {"a", "b"}.
            names.emplace_back();
            return;
        }
        Value::Kind kind;
        if (el == "i4" || el == "int")
            kind = Value::Kind::Int;
        else if (el == "string")
            kind = Value::Kind::String;
        else if (el == "base64")
            kind = Value::Kind::Base64;
        else if (el == "array")
            kind = Value::Kind::Array;
        else if (el == "struct")
            kind = Value::Kind::Struct;
        else
            return; /* methodCall, params, param, data, name, methodName */
        // A type element needs an open value that has no type yet; a second one in the same value
        // is an error.
        if (!top() || typed.back()) {
            bad = true;
            return;
        }
        top()->kind = kind;
        typed.back() = true;
    }

    // Stores the collected text or closes a level. Errors only set bad and parsing goes on;
    // from_xml looks at the flag at the end.
    void end(std::string_view el)
    {
        if (el == "methodName") {
            method = text;
        } else if (el == "name") {
            if (names.empty())
                bad = true;
            else
                names.back() = text;
        } else if (el == "member") {
            if (names.empty())
                bad = true;
            else
                names.pop_back();
        } else if (el == "i4" || el == "int") {
            errno = 0;
            char *end;
            long v = strtol(text.c_str(), &end, 10);
            // Rejects empty text, trailing characters and numbers outside 32 bits, such as
            // 2147483648, which a 64-bit long would take without an errno.
            if (!top() || text.empty() || *end || errno || v < INT32_MIN || v > INT32_MAX)
                bad = true;
            else
                top()->i = static_cast<int32_t>(v);
        } else if (el == "string") {
            if (top())
                top()->s = text;
        } else if (el == "base64") {
            auto bytes = base64_decode(text);
            if (!top() || !bytes)
                bad = true;
            else
                top()->s = std::move(*bytes);
        } else if (el == "value") {
            if (!top()) {
                bad = true;
                return;
            }
            // The finished value leaves the stack before it is attached, so top() is then its
            // parent. With no parent it is a parameter; a parent that is neither array nor
            // structure is an error.
            Value v = std::move(open.back());
            if (!typed.back())
                v.s = text; /* a value with no type element is a string */
            open.pop_back();
            typed.pop_back();
            if (!top())
                params.push_back(std::move(v));
            else if (top()->kind == Value::Kind::Array)
                top()->items.push_back(std::move(v));
            else if (top()->kind == Value::Kind::Struct && !names.empty())
                top()->members.emplace_back(names.back(), std::move(v));
            else
                bad = true;
        }
        text.clear();
    }
};

void XMLCALL on_start(void *data, const XML_Char *el, const XML_Char **)
{
    static_cast<Reader *>(data)->start(el);
}

void XMLCALL on_end(void *data, const XML_Char *el)
{
    static_cast<Reader *>(data)->end(el);
}

// Appends because expat may deliver one run of text in several calls, for example around an entity
// such as &amp;.
void XMLCALL on_text(void *data, const XML_Char *s, int len)
{
    static_cast<Reader *>(data)->text.append(s, len);
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::string frame_xml(std::string_view payload)
{
    return header(kXmlMagic, payload.size(), 0, 0, 0) + std::string(payload);
}

std::string frame_block(std::string_view payload, int16_t num, int16_t flags, int16_t cmd)
{
    return header(kBlockMagic, payload.size(), num, flags, cmd) + std::string(payload);
}

// Input shorter than a header returns h as constructed, with nothing read. The length is passed on
// as received, and the caller has to check it.
FrameHeader decode_header(std::string_view bytes)
{
    FrameHeader h;
    if (bytes.size() < kHeaderLen)
        return h;
    h.xml = bytes.substr(0, 8) == std::string_view(kXmlMagic, 8);
    h.block = bytes.substr(0, 8) == std::string_view(kBlockMagic, 8);
    h.length = get_le(bytes, 8, 8);
    h.block_num = static_cast<int16_t>(get_le(bytes, 16, 2));
    h.block_flags = static_cast<int16_t>(get_le(bytes, 18, 2));
    h.block_cmd = static_cast<int16_t>(get_le(bytes, 20, 2));
    return h;
}

Value Value::integer(int32_t v)
{
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
}

// Leaves kind untouched, so it relies on a new Value starting out as a String.
Value Value::string(std::string v)
{
    Value x;
    x.s = std::move(v);
    return x;
}

Value Value::base64(std::string bytes)
{
    Value x;
    x.kind = Kind::Base64;
    x.s = std::move(bytes);
    return x;
}

Value Value::array(std::vector<Value> items)
{
    Value x;
    x.kind = Kind::Array;
    x.items = std::move(items);
    return x;
}

Value Value::structure()
{
    Value x;
    x.kind = Kind::Struct;
    return x;
}

// Returns the first match, which matters for received structures: Reader appends members without
// looking for duplicates. The pointer holds only while members is unchanged.
const Value *Value::member(std::string_view name) const
{
    for (const auto &[n, v] : members)
        if (n == name)
            return &v;
    return nullptr;
}

// Replaces a member of the same name in place, otherwise appends. The returned reference is good
// until the next append, which may move the vector's storage.
Value &Value::set(std::string name, Value v)
{
    for (auto &[n, m] : members)
        if (n == name) {
            m = std::move(v);
            return m;
        }
    members.emplace_back(std::move(name), std::move(v));
    return members.back().second;
}

Msg &Msg::set(std::string name, Value v)
{
    body_.set(std::move(name), std::move(v));
    return *this;
}

Msg &Msg::set_ints(std::string name, const std::vector<int> &v)
{
    Value a = Value::array();
    for (int x : v)
        a.items.push_back(Value::integer(x));
    return set(std::move(name), std::move(a));
}

Msg &Msg::set_strings(std::string name, const std::vector<std::string> &v)
{
    Value a = Value::array();
    for (const auto &x : v)
        a.items.push_back(Value::string(x));
    return set(std::move(name), std::move(a));
}

std::optional<int32_t> Msg::get_int(std::string_view name) const
{
    const Value *v = get(name);
    if (!v || v->kind != Value::Kind::Int)
        return std::nullopt;
    return v->i;
}

// Reads 64-bit numbers from decimal strings, since an Int holds 32 bits. Empty text, trailing
// characters and overflow give none.
std::optional<uint64_t> Msg::get_u64(std::string_view name) const
{
    const Value *v = get(name);
    if (!v || v->kind != Value::Kind::String || v->s.empty())
        return std::nullopt;
    errno = 0;
    char *end;
    unsigned long long x = strtoull(v->s.c_str(), &end, 10);
    if (*end || errno)
        return std::nullopt;
    return x;
}

std::optional<std::string> Msg::get_string(std::string_view name) const
{
    const Value *v = get(name);
    if (!v || v->kind != Value::Kind::String)
        return std::nullopt;
    return v->s;
}

std::optional<std::string> Msg::get_base64(std::string_view name) const
{
    const Value *v = get(name);
    if (!v || v->kind != Value::Kind::Base64)
        return std::nullopt;
    return v->s;
}

// All or nothing: one item of another kind discards the whole list. An empty array gives an empty
// vector, which is not the same as none.
std::optional<std::vector<int>> Msg::get_ints(std::string_view name) const
{
    const Value *v = get(name);
    if (!v || v->kind != Value::Kind::Array)
        return std::nullopt;
    std::vector<int> out;
    for (const auto &item : v->items) {
        if (item.kind != Value::Kind::Int)
            return std::nullopt;
        out.push_back(item.i);
    }
    return out;
}

std::optional<std::vector<std::string>> Msg::get_strings(std::string_view name) const
{
    const Value *v = get(name);
    if (!v || v->kind != Value::Kind::Array)
        return std::nullopt;
    std::vector<std::string> out;
    for (const auto &item : v->items) {
        if (item.kind != Value::Kind::String)
            return std::nullopt;
        out.push_back(item.s);
    }
    return out;
}

std::string Msg::to_xml() const
{
    std::string out = "<?xml version=\"1.0\"?><methodCall><methodName>" + escape(type_) +
                      "</methodName><params><param>";
    write_value(out, body_);
    out += "</param></params></methodCall>";
    return out;
}

// Accepts a document that is well formed, has a method name and whose first parameter is a
// structure; that parameter becomes the body and later ones are ignored.
std::optional<Msg> Msg::from_xml(std::string_view xml)
{
    // The unique_ptr frees the parser on each return path.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreate(nullptr),
                                                                   XML_ParserFree);
    if (!p)
        return std::nullopt;
    Reader r;
    XML_SetUserData(p.get(), &r);
    XML_SetElementHandler(p.get(), on_start, on_end);
    XML_SetCharacterDataHandler(p.get(), on_text);
    // The final 1 says that this is the whole document, so a truncated one fails. The size must
    // fit an int, which Link::next ensures with its payload limit.
    if (XML_Parse(p.get(), xml.data(), static_cast<int>(xml.size()), 1) != XML_STATUS_OK || r.bad ||
        r.method.empty() || r.params.empty() || r.params[0].kind != Value::Kind::Struct)
        return std::nullopt;
    Msg m(r.method);
    m.body_ = std::move(r.params[0]);
    return m;
}

// Three bytes make 24 bits and so four characters: "Man" becomes "TWFu".
std::string base64_encode(std::string_view bytes)
{
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                     static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
        for (int k = 3; k >= 0; k--)
            out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
    }
    size_t rest = bytes.size() - i;
    // One or two bytes are left over. The missing bits count as zero and "=" fills up the group:
    // "M" gives "TQ==" and "Ma" gives "TWE=".
    if (rest) {
        uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Shifts in 6 bits per character and takes a byte out once 8 are there. For "TQ==", 19 and 16 make
// 1232 in 12 bits; 1232 >> 4 is 77, "M", and the 4 bits left are dropped. Empty text gives an
// empty string, not none.
std::optional<std::string> base64_decode(std::string_view text)
{
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    bool padded = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
            continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        // strchr also finds the terminating NUL, so a zero byte in the input has to be ruled out
        // first. After a "=", only whitespace or more "=" may follow.
        const char *at = c ? strchr(kAlphabet, c) : nullptr;
        if (!at || padded)
            return std::nullopt;
        // Old bits run off the top of acc harmlessly, as unsigned shifts discard them and the mask
        // below picks out the current byte.
        acc = acc << 6 | static_cast<uint32_t>(at - kAlphabet);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return out;
}

} // namespace zlpeer
