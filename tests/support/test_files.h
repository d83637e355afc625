// Small file-system and text helpers shared by tests.
#ifndef KESTROVAN_TESTS_SUPPORT_TEST_FILES_H
#define KESTROVAN_TESTS_SUPPORT_TEST_FILES_H

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// A word the shell takes as it is, whatever it holds.
std::string shell_quoted(const std::string& s);
// Runs a shell command; its exit status (-1 when it did not exit), its
// standard output and error together in output.
int run_shell(const std::string& command, std::string& output);
// What a descriptor carries until its end (a pipe: until its writers are
// gone); the descriptor is closed.
std::string read_to_end(int fd);

// A fresh folder in the temporary directory ($TMPDIR, else /tmp) whose name
// starts with "kv_<tag>_".
std::string make_temp_dir(const char* tag);
// The temporary directory tests create their folders in ($TMPDIR, else /tmp).
std::string temp_root();
// The folder under the build folder where failing tests keep what they
// produced (pictures, logs): it outlives every test's scratch folder.
// Created on first use.
std::string failure_dir();
// failure_dir() + "/" + name.
std::string failure_path(const std::string& name);
// Entries of a folder without "." and "..", sorted.
std::vector<std::string> list_dir(const std::string& dir);
std::string read_file(const std::string& path);
// Removes a folder and everything below it, however deep.
void remove_tree(const std::string& dir);
// Bytes this process has read so far through read(2) and its kin (rchar
// of /proc/self/io): a reader that went through a whole large file shows
// up here whatever it read it with.
uint64_t bytes_read_by_process();
// Below dir, a line of `levels` folders with names of 200 bytes and a file
// in each: deeper than any path can name once levels passes 20.
void make_deep_tree(const std::string& dir, int levels);
// The name of a folder below dir that is exactly `bytes` long (made when
// make is set, folder by folder from the one above, so also past what the
// system opens by name), reached through names of at most 200 bytes: a
// program folder longer than any fixed-size path field. Empty when dir is
// already that long.
std::string long_folder_path(const std::string& dir, size_t bytes, bool make = true);
// chdir to path a folder at a time from the first: also a folder whose
// name is longer than the system takes whole. False when a step fails.
bool chdir_by_steps(const std::string& path);
// Every entry below dir (files, folders, links), each named from dir
// ("a", "a/b", ...), read a folder at a time from the one above: also
// below names longer than the system takes whole. Sorted.
std::vector<std::string> tree_entries(const std::string& dir);
// Appends four bytes to data so that its CRC-32 becomes target.
void forge_crc32(std::vector<uint8_t>& data, uint32_t target);
// How often part stands in text, overlapping places counted each.
size_t count_of(const std::string& text, const std::string& part);
// n bytes of xorshift noise, the same on every run: a file of no known
// format.
std::vector<uint8_t> noise_bytes(size_t n);

// Writes past `bytes` fail with EFBIG (File too large) while it lives: a
// disk that takes no more, on a file system with room to spare and without
// mounting one. SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_;
    void (*old_handler_)(int);
};

} // namespace kvtest

#endif
