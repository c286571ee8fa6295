#include "dispatch.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace dispatch
{

namespace
{

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Reads one piece of text (name or word) from line at i: backslash escapes,
// quotes and comments applied. Stops at white space (words only), at an
// unquoted colon (the name only) or at a comment.
struct Reader {
    const std::string &line;
    size_t i = 0;
    bool comment = false;

    // Appends to out up to a stop; answers the character it stopped at
    // (0 at the end or a comment). *any tells whether anything was read.
    char read(std::string &out, bool name, bool *any)
    {
        *any = false;
        while (i < line.size()) {
            char c = line[i];
            if (c == '\\') {
                if (i + 1 < line.size())
                    out += line[i + 1];
                i += 2;
                *any = true;
            } else if (c == '"' || c == '\'') {
                size_t end = line.find(c, i + 1);
                if (end == std::string::npos)
                    end = line.size();
                out.append(line, i + 1, end - i - 1);
                i = end + 1;
                *any = true;
            } else if (c == '#') {
                comment = true;
                i = line.size();
                return 0;
            } else if (name && c == ':') {
                i++;
                return ':';
            } else if (!name && blank(c)) {
                return c;
            } else {
                out += c;
                i++;
                *any = true;
            }
        }
        return 0;
    }
};

std::string trim(const std::string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
        e--;
    return s.substr(b, e - b);
}

bool identifier(const std::string &n)
{
    if (n.empty() || !(isalpha((unsigned char)n[0]) || n[0] == '_'))
        return false;
    for (char c : n)
        if (!(isalnum((unsigned char)c) || c == '_'))
            return false;
    return true;
}

} // namespace

bool parse_line(const std::string &line, Entry *e)
{
    Reader r{line};
    std::string name;
    bool any;
    if (r.read(name, true, &any) != ':')
        return false;
    name = trim(name);
    if (name.empty())
        return false;
    std::vector<std::string> words;
    while (r.i < line.size() && !r.comment) {
        while (r.i < line.size() && blank(line[r.i]))
            r.i++;
        std::string w;
        r.read(w, false, &any);
        if (any)
            words.push_back(w);
    }
    if (words.empty())
        return false;
    e->name = name;
    e->argv = std::move(words);
    return true;
}

bool read_config(int fd, std::vector<Entry> *entries)
{
    std::string line;
    auto take = [&] {
        Entry e;
        if (parse_line(line, &e))
            entries->insert(entries->begin(), std::move(e));
        line.clear();
    };
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        for (ssize_t k = 0; k < n; k++) {
            if (buf[k] != '\n') {
                line += buf[k];
            } else if (!line.empty() && line.back() == '\\') {
                line.back() = ' '; // continued on the next line
            } else {
                take();
            }
        }
    }
    take();
    return true;
}

const Entry *match(const std::vector<Entry> &entries, const unsigned char *payload, size_t len)
{
    for (const Entry &e : entries) {
        size_t n = e.name.size();
        if (n <= len && memcmp(payload, e.name.data(), n) == 0 && (n == len || payload[n] == '\0'))
            return &e;
    }
    return nullptr;
}

bool env_allowed(const std::string &s)
{
    size_t eq = s.find('=');
    if (eq == std::string::npos)
        return false;
    std::string name = s.substr(0, eq);
    if (!identifier(name) || name.rfind("LD_", 0) == 0)
        return false;
    for (const char *bad : {"PATH", "IFS", "ENV", "BASH_ENV", "SHELLOPTS"})
        if (name == bad)
            return false;
    return true;
}

std::vector<std::string> build_env(vk_node_t src, const unsigned char *payload, size_t len,
                                   std::vector<std::string> *refused)
{
    const auto &n = src.vk_node_s;
    char cname[64];
    snprintf(cname, sizeof cname, "c%d-%dc%ds%dn%d", (int)n._node_x, (int)n._node_row,
             (int)n._node_cage, (int)n._node_slot, (int)n._node_modcomp);
    std::vector<std::string> env = {
        "PATH=/bin:/usr/bin:/usr/sbin:/sbin",
        std::string("_SRC_CNAME=") + cname,
        "_SRC_NID=" + std::to_string(n._node_id),
        "_SRC_CAB=" + std::to_string(n._node_x),
        "_SRC_ROW=" + std::to_string(n._node_row),
        "_SRC_CAGE=" + std::to_string(n._node_cage),
        "_SRC_SLOT=" + std::to_string(n._node_slot),
        "_SRC_MCOMP=" + std::to_string(n._node_modcomp),
    };
    const unsigned char *end = payload + len;
    const unsigned char *p = static_cast<const unsigned char *>(memchr(payload, 0, len));
    if (!p)
        return env; // the name filled the payload
    for (p++; p < end;) {
        const unsigned char *nul =
            static_cast<const unsigned char *>(memchr(p, 0, (size_t)(end - p)));
        const unsigned char *stop = nul ? nul : end;
        std::string s(reinterpret_cast<const char *>(p), (size_t)(stop - p));
        if (env_allowed(s))
            env.push_back(s);
        else if (!s.empty() && refused)
            refused->push_back(s);
        p = stop + 1;
    }
    return env;
}

} // namespace dispatch
