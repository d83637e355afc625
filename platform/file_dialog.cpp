#include "platform/file_dialog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "platform/dialog_tool.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace {

// The pieces of text between the separators (empty pieces kept).
std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

// The program's full path when an executable of that name is on PATH.
std::string find_on_path(const char* program)
{
    std::string found;
    return platform_find_program(program, found) == 0 ? found : std::string();
}

// One character of a name as a glob that takes it in either case: the
// desktop dialogs match with case, the launcher's own rule (and the
// player) without. Glob characters stand for themselves in brackets; a
// blank, a bar and a backslash cannot be given to both tools as they are
// (zenity splits on blanks and bars, backslashes escape differently) and
// become "?", which takes a little more: the answer is judged again by the
// launcher's rule anyway.
void append_glob_char(std::string& glob, char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        glob += '[';
        glob += ascii_lower(c);
        glob += ascii_upper(c);
        glob += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
        glob += '[';
        glob += c;
        glob += ']';
    } else if (c == ' ' || c == '|' || c == '\\') {
        glob += '?';
    } else {
        glob += c;
    }
}

// The glob that lists what the launcher's pattern rule accepts: "*" and
// "*.*" take every name; a leading star followed by text takes the names
// ending in that text (later stars are plain characters); "*." takes no
// name ("/" is in no file name); any other pattern is one whole name.
// Empty patterns are passed over.
std::string glob_for_pattern(const std::string& p)
{
    if (p == "*" || p == "*.*")
        return "*";
    if (p == "*.")
        return "/";
    std::string glob;
    size_t from = 0;
    if (p[0] == '*') {
        glob = "*";
        from = 1;
    }
    for (size_t i = from; i < p.size(); ++i)
        append_glob_char(glob, p[i]);
    return glob;
}

// A filter without patterns takes every file, as the launcher's rule does;
// handed to a tool empty it would list none.
std::vector<std::string> split_patterns(const char* patterns)
{
    std::vector<std::string> out;
    for (const std::string& p : split(patterns ? patterns : "", ';'))
        if (!p.empty())
            out.push_back(glob_for_pattern(p));
    if (out.empty())
        out.push_back("*");
    return out;
}

std::string joined(const std::vector<std::string>& parts, const char* sep)
{
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            s += sep;
        s += parts[i];
    }
    return s;
}

std::vector<std::string> zenity_args(const std::string& exe, const char* title, const PlatformFileFilter* filters,
                                     int32_t count)
{
    std::vector<std::string> args{exe, "--file-selection", std::string("--title=") + (title ? title : "")};
    for (int32_t i = 0; i < count; ++i) {
        const char* desc = filters[i].description ? filters[i].description : "";
        args.push_back(std::string("--file-filter=") + desc + " | " + joined(split_patterns(filters[i].patterns), " "));
    }
    return args;
}

std::vector<std::string> kdialog_args(const std::string& exe, const char* title, const PlatformFileFilter* filters,
                                      int32_t count)
{
    std::vector<std::string> lines;
    for (int32_t i = 0; i < count; ++i) {
        const char* desc = filters[i].description ? filters[i].description : "";
        lines.push_back(joined(split_patterns(filters[i].patterns), " ") + "|" + desc);
    }
    return {exe, "--title", title ? title : "", "--getopenfilename", ".", joined(lines, "\n")};
}

// The path as a dialog can show it: bytes that are not UTF-8 (legal in a
// Linux name, refused by the toolkits' labels) as U+FFFD each.
std::string shown_path(const std::string& path)
{
    std::string out;
    for (size_t at = 0; at < path.size();) {
        uint32_t cp = 0;
        const size_t n = platform_utf8_next(path.data() + at, path.size() - at, &cp);
        if (cp == 0xFFFD && !(n == 3 && path.compare(at, 3, "\xEF\xBF\xBD") == 0))
            out += "\xEF\xBF\xBD";
        else
            out.append(path, at, n);
        at += n;
    }
    return out;
}

} // namespace

namespace {

enum class DialogKind { Open, Folder, Save };

// Why the answer cannot be taken for the file the player picked (empty
// when it can): a path the system cannot open whole, one the caller has no
// room for, or one that does not name what was asked for, as an answer the
// dialog mangled does not.
std::string answer_refusal(DialogKind kind, const std::string& picked, uint64_t out_size)
{
    if (const char* why = platform_path_refusal(picked.c_str()))
        return why;
    if (picked.size() >= out_size)
        return "it is longer than this request takes";
    if (picked[0] != '/')
        return "it is not a whole path";
    struct stat st;
    const bool exists = stat(picked.c_str(), &st) == 0;
    const int err = errno;
    switch (kind) {
    case DialogKind::Open:
        if (!exists)
            return err == ENOENT || err == ENOTDIR ? "it names no file"
                                                   : std::string("it cannot be opened: ") + std::strerror(err);
        if (S_ISDIR(st.st_mode))
            return "it is a folder, not a file";
        break;
    case DialogKind::Folder:
        if (!exists)
            return err == ENOENT || err == ENOTDIR ? "it names no folder"
                                                   : std::string("it cannot be opened: ") + std::strerror(err);
        if (!S_ISDIR(st.st_mode))
            return "it is not a folder";
        break;
    case DialogKind::Save: {
        if (exists && S_ISDIR(st.st_mode))
            return "it is a folder, not a file";
        const size_t slash = picked.rfind('/');
        const std::string folder = slash == 0 ? std::string("/") : picked.substr(0, slash);
        struct stat fst;
        if (stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode))
            return "its folder does not exist";
        break;
    }
    }
    return {};
}

// Asks the player, by the very name that will be written, whether the
// existing file may be replaced. Only this question counts: the tool's own
// would be about the name it read, which is not always the one it prints
// (zenity is not asked for one; kdialog asks its own as well).
bool replace_confirmed(const std::string& exe, bool zenity, const char* title, const std::string& path)
{
    const std::string text =
        "The file " + shown_path(path) + " already exists.\n\nReplace it? What it holds now is lost.";
    const std::string shown_title = title ? title : "";
    const std::vector<std::string> args =
        zenity ? std::vector<std::string>{exe,           "--question",       "--title=" + shown_title,
                                          "--no-markup", "--default-cancel", "--text=" + text}
               : std::vector<std::string>{exe, "--title", shown_title, "--warningyesno", text};
    std::string ignored;
    const int status = platform_dialog_run(args, false, ignored);
    if (status < 0)
        std::fprintf(stderr, "kestrovan: %s was not replaced: the question whether to replace it could not be shown\n",
                     path.c_str());
    return status == 0;
}

// Runs zenity or kdialog for one kind of prompt; the answer, whole, into
// picked (a caller with room for fewer than out_size bytes refuses a longer
// one by name).
int32_t run_dialog(DialogKind kind, const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                   std::string& picked, uint64_t out_size)
{
    picked.clear();
    if (g_headless || out_size == 0)
        return PLATFORM_DIALOG_NONE;
    if (!filters || filter_count < 0)
        filter_count = 0;
    std::vector<std::string> args;
    std::string exe = find_on_path("zenity");
    const bool zenity = !exe.empty();
    if (zenity) {
        args = zenity_args(exe, title, filters, filter_count);
        if (kind == DialogKind::Folder)
            args.insert(args.begin() + 2, "--directory");
        if (kind == DialogKind::Save)
            args.insert(args.begin() + 2, "--save");
    } else {
        exe = find_on_path("kdialog");
        if (exe.empty())
            return PLATFORM_DIALOG_NONE;
        args = kdialog_args(exe, title, filters, filter_count);
        if (kind == DialogKind::Folder)
            args = {exe, "--title", title ? title : "", "--getexistingdirectory", "."};
        if (kind == DialogKind::Save)
            args[3] = "--getsavefilename";
    }
    const int status = platform_dialog_run(args, false, picked);
    if (status < 0)
        return PLATFORM_DIALOG_NONE;
    // The tools end the path with one line feed; a name may end in another.
    if (!picked.empty() && picked.back() == '\n')
        picked.pop_back();
    if (status != 0 || picked.empty())
        return PLATFORM_DIALOG_CANCELLED;
    // An answer is taken whole or refused by name, never cut into a path
    // naming another file, and never passed over without a word: the old
    // choice stays, and the player hears why.
    const std::string why = answer_refusal(kind, picked, out_size);
    if (!why.empty()) {
        const std::string text = "The chosen path " + shown_path(picked) + " cannot be used: " + why +
                                 ". Nothing was changed.";
        launcher_warning(title && *title ? title : "File dialog", text.c_str());
        return PLATFORM_DIALOG_CANCELLED;
    }
    struct stat st;
    if (kind == DialogKind::Save && stat(picked.c_str(), &st) == 0 && !replace_confirmed(exe, zenity, title, picked))
        return PLATFORM_DIALOG_CANCELLED;
    return PLATFORM_DIALOG_PICKED;
}

// The answer into the caller's buffer, which it fits (or the dialog refused
// it); the buffer is left as it was otherwise.
int32_t answer_into(int32_t rc, const std::string& picked, char* out)
{
    if (rc == PLATFORM_DIALOG_PICKED)
        std::memcpy(out, picked.c_str(), picked.size() + 1);
    return rc;
}

} // namespace

int32_t platform_open_file_dialog(const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                                  char* out, uint64_t out_size)
{
    std::string picked;
    if (!out)
        return PLATFORM_DIALOG_NONE;
    return answer_into(run_dialog(DialogKind::Open, title, filters, filter_count, picked, out_size), picked, out);
}

int32_t platform_select_folder_dialog(const char* title, char* out, uint64_t out_size)
{
    std::string picked;
    if (!out)
        return PLATFORM_DIALOG_NONE;
    return answer_into(run_dialog(DialogKind::Folder, title, nullptr, 0, picked, out_size), picked, out);
}

int32_t platform_save_file_dialog(const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                                  char* out, uint64_t out_size)
{
    std::string picked;
    if (!out)
        return PLATFORM_DIALOG_NONE;
    return answer_into(run_dialog(DialogKind::Save, title, filters, filter_count, picked, out_size), picked, out);
}

int32_t platform_open_file_dialog(const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                                  std::string& out)
{
    std::string picked;
    const int32_t rc = run_dialog(DialogKind::Open, title, filters, filter_count, picked, UINT64_MAX);
    if (rc == PLATFORM_DIALOG_PICKED)
        out = picked;
    return rc;
}

int32_t platform_file_dialog_available(void)
{
    return !find_on_path("zenity").empty() || !find_on_path("kdialog").empty();
}
