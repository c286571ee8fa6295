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

namespace
{

/*
 * Names that steer how a program is loaded, how a shell reads its script or
 * what code an interpreter runs before the script: an event must not be able
 * to choose them for a command run as root. Kept as families (prefixes and
 * suffixes) rather than a list of names, so a new variable of a known
 * interpreter is refused without anyone having to list it, and a user can
 * tell from the rule alone whether a name passes.
 */
const char *const kControlPrefixes[] = {
    // dynamic loader and C library
    "LD_", "GCONV", "GLIBC_", "MALLOC",
    // shells
    "BASH",
    // interpreters and language runtimes
    "PERL", "PYTHON", "RUBY", "GEM_", "NODE_", "NPM_", "JAVA", "_JAVA", "JDK_", "LUA_", "TCL",
    "PHP", "GUILE", "OPENSSL",
    // where programs find their settings (git's configuration by environment
    // runs commands; the XDG directories hold start-up files)
    "GIT_", "XDG_"};
// Search paths, option strings and home directories, whoever reads them
// (CLASSPATH, AWKPATH, RUBYLIB, PERL5OPT, HOME, whose user site-packages an
// interpreter run as root would load, and their kin).
const char *const kControlSuffixes[] = {"PATH", "LIB", "OPT", "OPTS", "OPTIONS", "HOME"};
// Single names: the C library's list of those it ignores for set-user-id
// programs, and the shells' start-up and parsing controls.
const char *const kControlNames[] = {
    "GETCONF_DIR", "HOSTALIASES", "LOCALDOMAIN", "RESOLV_HOST_CONF", "TMPDIR", "TZDIR",
    "ENV",         "IFS",         "PS4",         "GLOBIGNORE",       "ZDOTDIR"};
constexpr const char kSrcPrefix[] = "_SRC_";

bool starts(const std::string &s, const char *p)
{
    return s.rfind(p, 0) == 0;
}

bool ends(const std::string &s, const char *p)
{
    size_t n = strlen(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

bool control(const std::string &name)
{
    for (const char *p : kControlPrefixes)
        if (starts(name, p))
            return true;
    for (const char *p : kControlSuffixes)
        if (ends(name, p))
            return true;
    for (const char *p : kControlNames)
        if (name == p)
            return true;
    return false;
}

template <size_t N> std::string listed(const char *const (&words)[N])
{
    std::string out;
    size_t col = 6;
    for (const char *w : words) {
        if (col + strlen(w) + 1 > 76) {
            out += "\n     ";
            col = 6;
        }
        out += ' ';
        out += w;
        col += strlen(w) + 1;
    }
    return out;
}

} // namespace

const std::string &env_rule()
{
    static const std::string text = [] {
        std::string t =
            "A command runs with PATH=/bin:/usr/bin:/usr/sbin:/sbin, the event source's\n"
            "_SRC_CNAME, _SRC_NID, _SRC_CAB, _SRC_ROW, _SRC_CAGE, _SRC_SLOT and _SRC_MCOMP,\n"
            "then each further string of the event that is NAME=VALUE where NAME\n"
            "  - is letters, digits and underscores, not starting with a digit;\n"
            "  - is not set yet: not PATH, not starting with _SRC_, not the name of an\n"
            "    earlier string of the same event;\n"
            "  - is no loader, shell or interpreter control, that is, it\n"
            "    - does not start with any of:\n     ";
        t += listed(kControlPrefixes);
        t += "\n    - does not end with any of:\n     ";
        t += listed(kControlSuffixes);
        t += "\n    - is none of:\n     ";
        t += listed(kControlNames);
        t += "\n"
             "Names are compared as written (upper case). Every other string is left out\n"
             "and reported on standard error.\n";
        return t;
    }();
    return text;
}

bool env_allowed(const std::string &s)
{
    size_t eq = s.find('=');
    if (eq == std::string::npos)
        return false;
    std::string name = s.substr(0, eq);
    return identifier(name) && !starts(name, kSrcPrefix) && name != "PATH" && !control(name);
}

namespace
{

bool set_already(const std::vector<std::string> &env, const std::string &name)
{
    for (const std::string &e : env)
        if (e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0)
            return true;
    return false;
}

} // namespace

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
        // The shell keeps the last of two entries of one name, so a repeat
        // would override what is already there: the first one stands.
        if (env_allowed(s) && !set_already(env, s.substr(0, s.find('='))))
            env.push_back(s);
        else if (!s.empty() && refused)
            refused->push_back(s);
        p = stop + 1;
    }
    return env;
}

} // namespace dispatch
