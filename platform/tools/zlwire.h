/*
 * The launch wire format as the launcher outside the system writes and reads it:
 * 40-byte frame headers, XML-RPC method calls with one struct parameter, and the
 * member values they carry. Written independently of the system's own codec so
 * that the two check each other.
 */
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zlpeer
{

inline constexpr size_t kHeaderLen = 40;
inline constexpr char kXmlMagic[8] = {'Z', 'O', 'R', 'L', 'X', 'M', 'L', '\0'};
inline constexpr char kBlockMagic[8] = {'Z', 'O', 'R', 'L', 'B', 'L', 'K', '\0'};
inline constexpr int kLastBlock = 0x1;

/* A frame header as decoded from its 40 bytes (little-endian fields). */
struct FrameHeader {
    bool xml = false;   /* "ZORLXML" */
    bool block = false; /* "ZORLBLK" */
    uint64_t length = 0;
    int16_t block_num = 0, block_flags = 0, block_cmd = 0;
};

/* The 40 header bytes of an XML frame, then the payload. */
std::string frame_xml(std::string_view payload);
/* One executable block with its number, flags and command index. */
std::string frame_block(std::string_view payload, int16_t num, int16_t flags, int16_t cmd);
/* Decodes exactly kHeaderLen bytes. */
FrameHeader decode_header(std::string_view bytes);

/* One XML-RPC value of the kinds a launch message uses. */
struct Value {
    enum class Kind { Int, String, Base64, Array, Struct };
    Kind kind = Kind::String;
    int32_t i = 0;
    std::string s; /* string text, or the decoded base64 bytes */
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;

    static Value integer(int32_t v);
    static Value string(std::string v);
    static Value base64(std::string bytes);
    static Value array(std::vector<Value> items = {});
    static Value structure();

    /* A struct member by name (the first of that name), or none. */
    const Value *member(std::string_view name) const;
    /* Adds a struct member, replacing one of the same name; returns it. */
    Value &set(std::string name, Value v);
};

/* A launch message: its type (the method name) and its members. */
class Msg
{
  public:
    explicit Msg(std::string type) : type_(std::move(type)) {}
    const std::string &type() const { return type_; }
    const Value &body() const { return body_; }

    Msg &set(std::string name, Value v);
    Msg &set_int(std::string name, int32_t v) { return set(std::move(name), Value::integer(v)); }
    Msg &set_u64(std::string name, uint64_t v)
    {
        return set(std::move(name), Value::string(std::to_string(v)));
    }
    Msg &set_string(std::string name, std::string v)
    {
        return set(std::move(name), Value::string(std::move(v)));
    }
    Msg &set_base64(std::string name, std::string v)
    {
        return set(std::move(name), Value::base64(std::move(v)));
    }
    Msg &set_ints(std::string name, const std::vector<int> &v);
    Msg &set_strings(std::string name, const std::vector<std::string> &v);

    const Value *get(std::string_view name) const { return body_.member(name); }
    std::optional<int32_t> get_int(std::string_view name) const;
    std::optional<uint64_t> get_u64(std::string_view name) const;
    std::optional<std::string> get_string(std::string_view name) const;
    std::optional<std::string> get_base64(std::string_view name) const;
    /* Every element must be of the kind asked for; otherwise none. */
    std::optional<std::vector<int>> get_ints(std::string_view name) const;
    std::optional<std::vector<std::string>> get_strings(std::string_view name) const;

    std::string to_xml() const;
    /* A methodCall whose first parameter is a struct; none when it is not one. */
    static std::optional<Msg> from_xml(std::string_view xml);

  private:
    std::string type_;
    Value body_ = Value::structure();
};

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

} // namespace zlpeer
