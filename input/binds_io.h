// File access shared by the launcher's binding stores: whole-file reads
// that tell a missing file from one that exists but cannot be read, atomic
// replacement, and the line reader the stores' formats are defined by.
#ifndef KESTROVAN_INPUT_BINDS_IO_H
#define KESTROVAN_INPUT_BINDS_IO_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What a store's changing operation did to its file. The launcher's bridge
// reports a failed write; the store keeps the change in memory either way.
enum : int32_t { BINDS_WRITE_OK = 0, BINDS_WRITE_FAILED = -1 };

enum BindsFile { BINDS_FILE_READ, BINDS_FILE_MISSING, BINDS_FILE_UNREADABLE };

// Reads a whole binding file into *out (empty for an empty file). Nothing
// exists at the path: BINDS_FILE_MISSING. Anything else that cannot be read
// (a folder, no permission, far too large): BINDS_FILE_UNREADABLE, with the
// reason kept for binds_last_error(). *out is empty unless the file was read.
BindsFile binds_read_file(const char* path, std::string* out);

// Replaces the file with text (temporary file, fsync, rename). Something at
// the path that binds_read_file could not read is left alone: the store
// never loaded it, so its rewrite would lose it. Returns BINDS_WRITE_OK or
// BINDS_WRITE_FAILED with the reason kept.
int32_t binds_write_file(const char* path, std::string_view text);

// Records err as the reason of a refused write (a store that will not
// replace a file it could not read) and returns BINDS_WRITE_FAILED.
int32_t binds_refuse_write(int err);

// The errno value of the last failed read or write.
int binds_last_error();

// The next piece of *rest as a C line reader with a buffer of max_chars + 1
// bytes hands it out: up to and including the next line feed, at most
// max_chars characters (a longer line goes on as the next piece). False at
// the end of the text.
bool binds_next_piece(std::string_view* rest, size_t max_chars, std::string_view* piece);

// Walks the INI text the launcher's stores read: lines of at most 255
// characters at a time, trimmed, empty ones and '#' or ';' comments
// skipped. A line starting with '[' names a section (the text up to the
// first ']', or to the line's end); any other line with '=' is an entry,
// its key and value trimmed. Lines before the first header come with an
// empty section name.
class BindsIniVisitor {
public:
    virtual void section(std::string_view name) = 0;
    virtual void entry(std::string_view key, std::string_view value) = 0;

protected:
    ~BindsIniVisitor() = default;
};
void binds_scan_ini(std::string_view text, BindsIniVisitor& visitor);

// The lines of a text split at line feeds, one carriage return before each
// line feed dropped; a last line without a line feed counts when it is not
// empty.
std::vector<std::string> binds_split_lines(std::string_view text);

// Whether line, after blanks and tabs (and, with comment_ok, a '#' and the
// blanks and tabs after it), begins with key followed by optional blanks or
// tabs and '='. Keys compare exactly, or ignoring ASCII case.
bool binds_line_has_key(std::string_view line, std::string_view key, bool ignore_case, bool comment_ok);

// Joins lines, each followed by a line feed.
std::string binds_join_lines(const std::vector<std::string>& lines);

// Copies text into a buffer of size bytes, cut to at most size - 1 bytes
// between two characters and terminated; nothing for a null buffer or a
// size below 1.
void binds_copy(char* dst, int64_t size, std::string_view text);

#endif
