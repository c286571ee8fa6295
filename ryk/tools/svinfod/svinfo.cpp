// The service configuration parser and the record stream's bytes.
#include "svinfo.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

// end is kept apart from read_error because running out of input is normal between records, while
// the other two failures make svinfo_parse return -1.
enum class Rd { ok, end, read_error, too_long };

// Reads one byte; bytes above 0x7F are a read error like a failing read.
Rd next(FILE *in, int &c)
{
    c = getc(in);
    if (c == EOF)
        return ferror(in) ? Rd::read_error : Rd::end;
    // getc returns the byte as an unsigned value, so 0xC3 arrives as 195 and not as a negative
    // number. errno is set because ferror stays clear here and perror needs a reason to print.
    if (c > 0x7F) {
        errno = EILSEQ;
        return Rd::read_error;
    }
    return Rd::ok;
}

// Eats the newline too. Input that ends inside a comment counts as ok, and the caller meets the
// end at its next read.
Rd skip_comment(FILE *in)
{
    int c;
    Rd r;
    while ((r = next(in, c)) == Rd::ok && c != '\n')
        ;
    return r == Rd::end ? Rd::ok : r;
}

bool blank(int c)
{
    return c != '\n' && isspace(c);
}

// Reads a white-space separated word (fields 1 to 6). The white space that
// ends it stays unread, so the command after the last one starts on its line.
Rd read_word(FILE *in, FILE *out, std::string &w)
{
    w.clear();
    int c;
    Rd r;
    for (;;) { // white space and comments before the word, across lines
        if ((r = next(in, c)) != Rd::ok)
            return r;
        if (c == '#') {
            if ((r = skip_comment(in)) != Rd::ok)
                return r;
            continue;
        }
        if (!isspace(c))
            break;
    }
    for (;;) {
        if (c == '\\') {
            int n;
            r = next(in, n);
            if (r == Rd::read_error)
                return r;
            if (r == Rd::ok && isspace(n))
                c = n;
            else if (r == Rd::ok)
                ungetc(n, in);
        }
        // Checked before the character is added: 64 characters fit and the 65th fails. The number
        // fields share this limit.
        if (w.size() == SVINFO_NAME_MAX) {
            fputs("Error: buffer too small\n", out);
            return Rd::too_long;
        }
        w += (char)c;
        r = next(in, c);
        // The word already holds a character, so it is complete; the next call reports the end.
        if (r == Rd::end)
            return Rd::ok;
        if (r != Rd::ok)
            return r;
        if (isspace(c)) {
            ungetc(c, in);
            return Rd::ok;
        }
    }
}

// Reads the command: the rest of the line up to a comment. The white space
// before it is skipped only up to the line end.
Rd read_cmd(FILE *in, FILE *out, std::string &cmd)
{
    cmd.clear();
    int c;
    Rd r;
    // A line that ends here leaves cmd empty, which svinfo_parse accepts only for a stop record.
    do {
        if ((r = next(in, c)) != Rd::ok)
            return r == Rd::end ? Rd::ok : r;
    } while (blank(c));
    // Blanks inside and after the command are kept: "/bin/b # a comment" gives "/bin/b " with its
    // trailing space.
    for (;;) {
        if (c == '\n')
            return Rd::ok;
        if (c == '#')
            return skip_comment(in);
        if (cmd.size() == SVINFO_CMD_MAX) {
            fputs("Error: buffer too small\n", out);
            return Rd::too_long;
        }
        cmd += (char)c;
        if ((r = next(in, c)) != Rd::ok)
            return r == Rd::end ? Rd::ok : r;
    }
}

// Both arrays are indexed by f in svinfo_parse, so they must follow the order of the fields in the
// text, which differs from their order in svinfo.
const char *const missing[] = {"Error@ svc pre-reg\n", "Error@ recovery\n", "Error@ flags\n",
                               "Error@ svc-type\n", "Error@ svc-inst\n"};
const char *const field_names[] = {"hrtbt", "react", "flag", "svc_type", "svc_inst"};

} // namespace

int svinfo_parse(FILE *in, FILE *out, std::vector<SvRecord> &table)
{
    table.clear();
    Rd err = Rd::ok;
    std::string name, word, cmd;
    // Reading stops once 32 records are stored, so errors in later text are not noticed.
    while (err == Rd::ok && table.size() < SVINFO_MAX_RECORDS) {
        int recno = (int)table.size() + 1;
        Rd r = read_word(in, out, name);
        if (r == Rd::end)
            break;
        if (r != Rd::ok) {
            err = r;
            break;
        }
        int32_t v[5];
        for (int f = 0; f < 5 && err == Rd::ok; f++) {
            r = read_word(in, out, word);
            if (r == Rd::end || r == Rd::read_error) {
                fputs(missing[f], out);
                // Input that ends in mid-record prints the message and drops that record, yet the
                // function returns 0: "b 1 0" at the end gives "Error@ flags" and keeps the
                // earlier records.
                err = r == Rd::end ? Rd::end : r;
                break;
            }
            if (r != Rd::ok) {
                err = r;
                break;
            }
            char *rest = nullptr;
            errno = 0;
            // Only hrtbt is parsed as signed; the others go through uint32_t, so 0xFFFFFFFF and -1
            // store the same bits. Base 0 also takes hex and octal: 017 is 15.
            if (f == 0)
                v[f] = (int32_t)strtol(word.c_str(), &rest, 0);
            else
                v[f] = (int32_t)(uint32_t)strtoul(word.c_str(), &rest, 0);
            // rest points at what the conversion left over, so "7q" is reported as "q".
            if (*rest) {
                fprintf(out, "Error: @%dth config <%s>%s\n", recno, field_names[f], rest);
                return -1;
            }
        }
        if (err != Rd::ok)
            break;
        if ((r = read_cmd(in, out, cmd)) != Rd::ok) {
            err = r;
            break;
        }
        int32_t flag = v[2];
        if (cmd.empty() && !(flag & SVINFO_FLAG_STOP)) {
            fputs("Error@ svc-cmd\n", out);
            return -1;
        }
        SvRecord rec;
        try {
            // The zero fill supplies the padding and the NUL after both name and command, since
            // the copies below bring none.
            rec.bytes.assign(sizeof(svinfo) + cmd.size() + 1, 0);
        } catch (const std::bad_alloc &) {
            fprintf(out, "Error: Couldn't allocate svinfo[%d]: %s\n", recno - 1, strerror(ENOMEM));
            return -1;
        }
        auto *s = reinterpret_cast<svinfo *>(rec.bytes.data());
        // Equals bytes.size(): the 104-byte head, the command and its NUL. A command of 17
        // characters gives 122.
        s->size = (int32_t)(cmd.size() + 105);
        s->hrtbt = v[0];
        s->react = v[1];
        s->flag = v[2];
        s->svc_type = v[3];
        s->svc_inst = v[4];
        memcpy(s->name, name.data(), name.size());
        s->reserved[0] = s->reserved[1] = s->reserved[2] = -1;
        memcpy(s->cmd, cmd.data(), cmd.size());
        table.push_back(std::move(rec));
    }
    if (err == Rd::too_long) {
        fputs("Buffer size error\n", out);
        return -1;
    }
    if (err == Rd::read_error) {
        // Flushed first so that messages already written to out come before the one perror sends
        // to stderr.
        fflush(out);
        perror("Parser read error");
        return -1;
    }
    return 0;
}

void svinfo_print(FILE *out, const std::vector<SvRecord> &table)
{
    fprintf(out, "Configuration: size=%d\n", (int)table.size());
    for (size_t i = 0; i < table.size(); i++) {
        const svinfo &s = table[i].rec();
        fprintf(out, "conf[%d]: <%s>\ti<%d>\tt<%d>\th<%d>\tr<0x%x>\tf<0x%x>\tc<%s>\n", (int)i,
                s.name, s.svc_inst, s.svc_type, s.hrtbt, (unsigned)s.react, (unsigned)s.flag,
                s.cmd);
    }
}

std::string svinfo_stream(const SvRecord &r)
{
    // The two literals join into 12 bytes. The record is appended by length because it contains
    // NUL bytes that would end a C string early.
    std::string s = SVINFO_COOKIE SVINFO_VERSION;
    s.append(reinterpret_cast<const char *>(r.bytes.data()), r.bytes.size());
    return s;
}
