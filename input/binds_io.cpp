/*
 * Reads and replaces small binding files whole, and cuts their text into lines, pieces and key
 * matches. Reading and writing share one saved errno value: an unreadable file or a failed or
 * refused write sets it, while success or a missing file leaves the old value, so it has meaning
 * only right after such a failure. The write path repeats the read path's checks of type, size and
 * permission before it replaces anything. The INI scan pulls pieces from the piece reader and
 * hands sections and entries to the visitor in text order.
 */
#include "input/binds_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "input/ini_text.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/utf8.h"

namespace {
int s_last_error = 0;
// A binding file is a few kilobytes; anything this large is not one.
constexpr uint64_t k_max_file_bytes = 1u << 20;
} // namespace

BindsFile binds_read_file(const char* path, std::string* out)
{
    out->clear();
    struct stat st;
    if (!path || !path[0] || stat(path, &st) != 0) {
        // A null or empty path never reaches stat, so errno would be stale; ENOENT makes it count
        // as a missing file.
        const int err = path && path[0] ? errno : ENOENT;
        // ENOTDIR means a parent in the path is not a folder, so nothing can exist there either.
        if (err == ENOENT || err == ENOTDIR)
            return BINDS_FILE_MISSING;
        s_last_error = err;
        return BINDS_FILE_UNREADABLE;
    }
    if (!S_ISREG(st.st_mode)) {
        s_last_error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return BINDS_FILE_UNREADABLE;
    }
    // Success with *out still empty has to be settled here, because a null from the reader below
    // counts as a failure.
    if (st.st_size == 0)
        return BINDS_FILE_READ;
    uint64_t size = 0;
    // Cleared so that an older error is not taken for the reader's; if it is still 0 after a
    // failure, EIO is kept.
    errno = 0;
    uint8_t* data = platform_read_file_limited(path, k_max_file_bytes, &size, nullptr);
    if (!data) {
        s_last_error = (uint64_t)st.st_size > k_max_file_bytes ? EFBIG : (errno ? errno : EIO);
        return BINDS_FILE_UNREADABLE;
    }
    out->assign((const char*)data, (size_t)size);
    std::free(data);
    return BINDS_FILE_READ;
}

int32_t binds_write_file(const char* path, std::string_view text)
{
    // What could not be read was never loaded, so a rewrite would lose it.
    struct stat st;
    // When stat fails the checks are skipped and the write goes ahead, which is how a new file
    // gets created.
    if (path && path[0] && stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return binds_refuse_write(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        if ((uint64_t)st.st_size > k_max_file_bytes)
            return binds_refuse_write(EFBIG);
        if (access(path, R_OK) != 0)
            return binds_refuse_write(errno);
    }
    if (platform_write_file_atomic(path, text.data(), text.size()) == 0)
        return BINDS_WRITE_OK;
    s_last_error = errno ? errno : EIO;
    return BINDS_WRITE_FAILED;
}

int32_t binds_refuse_write(int err)
{
    s_last_error = err ? err : EIO;
    return BINDS_WRITE_FAILED;
}

int binds_last_error() { return s_last_error; }

bool binds_next_piece(std::string_view* rest, size_t max_chars, std::string_view* piece)
{
    if (rest->empty())
        return false;
    // The line feed counts towards max_chars: with a limit of 2, "ab\n" comes out as "ab" and then
    // "\n". A limit of 0 would never shorten *rest, so callers must pass at least 1.
    size_t n = rest->find('\n');
    n = n == std::string_view::npos ? rest->size() : n + 1;
    if (n > max_chars)
        n = max_chars;
    *piece = rest->substr(0, n);
    rest->remove_prefix(n);
    return true;
}

void binds_copy(char* dst, int64_t size, std::string_view text)
{
    if (!dst || size < 1)
        return;
    // Names (a gamepad's, a key's) are cut between characters.
    const size_t n = platform_utf8_cut(text.data(), text.size(), (size_t)(size - 1));
    std::memmove(dst, text.data(), n);
    dst[n] = '\0';
}

std::vector<std::string> binds_split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // A last line without a line feed is taken as it is, including a carriage return at its
        // end.
        if (end == std::string_view::npos) {
            lines.emplace_back(text);
            break;
        }
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        text.remove_prefix(end + 1);
    }
    return lines;
}

static std::string_view skip_blanks(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

bool binds_line_has_key(std::string_view line, std::string_view key, bool ignore_case, bool comment_ok)
{
    line = skip_blanks(line);
    if (comment_ok && !line.empty() && line.front() == '#')
        line = skip_blanks(line.substr(1));
    if (line.size() < key.size())
        return false;
    const std::string_view head = line.substr(0, key.size());
    if (ignore_case ? !ascii_iequal(head, key) : head != key)
        return false;
    // The '=' test after the key rejects longer names: key "up" matches "up = a" but not "up2 =
    // a".
    line = skip_blanks(line.substr(key.size()));
    return !line.empty() && line.front() == '=';
}

std::string binds_join_lines(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += '\n';
    }
    return out;
}

void binds_scan_ini(std::string_view text, BindsIniVisitor& visitor)
{
    std::string_view piece;
    while (binds_next_piece(&text, 255, &piece)) {
        const std::string_view line = ini_trim(piece);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const std::string_view name = line.substr(1);
            visitor.section(name.substr(0, name.find(']')));
            continue;
        }
        // The first '=' splits the line, so "a = b=c" gives the value "b=c". Both views point into
        // the caller's text.
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            visitor.entry(ini_trim(line.substr(0, eq)), ini_trim(line.substr(eq + 1)));
    }
}
