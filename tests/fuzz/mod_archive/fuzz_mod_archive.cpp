// Arbitrary bytes three times: as a mod archive installed into a scratch
// mods folder, as a toolchain pack unpacked into a folder, and as a raw
// DEFLATE stream inflated by our decoder (whole, streaming, and fed in small
// pieces) and by zlib.
//
// The install must succeed with the package in place or fail with a
// message, and either way leave no staging folder and write nothing outside
// the mods folder. The unpacked pack's links must all lead inside it, judged
// on disk through descriptors (a correct pack may lie deeper than a path can
// name). Our decoders must agree with each other. Ours and zlib's must give
// the same bytes or both refuse, except where the stream uses what RFC 1951
// allows and zlib refuses (incomplete codes, HLIT or HDIST above their
// largest used values) or zlib allows and we refuse (a dynamic block without
// distance codes).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "mods/mod_inflate.h"
#include "mods/mod_packages.h"
#include "platform/fs.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

constexpr size_t kInflateLimit = 1u << 20;

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Hands the stream over in pieces of 1 to 13 bytes, so every read of the
// decoder meets a piece's end somewhere.
struct Pieces {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    static size_t next(void* user, uint8_t* buf, size_t cap)
    {
        Pieces& p = *static_cast<Pieces*>(user);
        size_t n = 1 + (p.at * 7 + p.size) % 13;
        n = std::min({n, cap, p.size - p.at});
        std::memcpy(buf, p.data + p.at, n);
        p.at += n;
        return n;
    }
};

struct Collected {
    std::vector<uint8_t> bytes;
    static bool put(void* user, const uint8_t* data, size_t size, size_t)
    {
        auto* self = static_cast<Collected*>(user);
        self->bytes.insert(self->bytes.end(), data, data + size);
        return true;
    }
};

void compare_inflaters(const uint8_t* data, size_t size)
{
    static std::vector<uint8_t> theirs(kInflateLimit);
    static std::vector<uint8_t> ours(kInflateLimit);
    z_stream z{};
    check(inflateInit2(&z, -15) == Z_OK);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    z.next_out = theirs.data();
    z.avail_out = uInt(theirs.size());
    const bool zlib_ok = inflate(&z, Z_FINISH) == Z_STREAM_END;
    const size_t zlib_size = z.total_out;
    inflateEnd(&z);

    DeflateNotes notes;
    size_t produced = 0;
    const bool our_ok = inflate_raw(data, size, ours.data(), ours.size(), &produced, &notes);
    if (zlib_ok && our_ok)
        check(produced == zlib_size && std::memcmp(ours.data(), theirs.data(), produced) == 0);
    else if (zlib_ok)
        check(notes.empty_distance_code);
    else if (our_ok)
        check(notes.incomplete_code || notes.counts_over_max);

    // The streaming decoder, with a limit of the same size and pieces small
    // enough that copies reach back across them, gives the same verdict and
    // the same bytes in order; so does it fed in small pieces of input.
    Collected streamed;
    uint64_t stream_produced = 0;
    const bool stream_ok = inflate_raw_stream(data, size, kInflateLimit, Collected::put, &streamed, &stream_produced,
                                              nullptr, nullptr, 300 + size % 4096);
    Pieces pieces{data, size};
    Collected sourced;
    uint64_t source_produced = 0;
    const bool source_ok = inflate_source_stream(Pieces::next, &pieces, kInflateLimit, Collected::put, &sourced,
                                                 &source_produced, nullptr, nullptr, 300 + size % 4096);
    check(stream_ok == our_ok && source_ok == our_ok);
    if (our_ok) {
        check(stream_produced == produced && streamed.bytes.size() == produced &&
              (produced == 0 || std::memcmp(streamed.bytes.data(), ours.data(), produced) == 0));
        check(source_produced == produced && sourced.bytes == streamed.bytes);
    }
}

std::vector<std::string> names(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    return out;
}

void install(const uint8_t* data, size_t size)
{
    const fs::path& scratch = kvfuzz::scratch_dir("kv_fuzz_mod_archive");
    const fs::path archive = scratch / "in.psxmod";
    const fs::path root = scratch / "mods";
    kvfuzz::write_file(archive, data, size);
    ModPackageManager m(root);
    std::string id, version, error;
    const bool ok = m.install_archive(archive, &id, &version, &error);
    if (ok) {
        check(error.empty() && m.packages.size() == 1 && m.packages.count(id) && m.packages[id].count(version));
        const fs::path dest = root / "packages" / id / version;
        check(m.packages[id][version].directory == dest && fs::is_regular_file(dest / "manifest.toml"));
        check(dest.parent_path().parent_path() == root / "packages");
    } else {
        check(!error.empty() && m.packages.empty() && !fs::exists(root / "packages"));
    }
    check(names(root / ".staging").empty());
    std::vector<std::string> top = names(scratch);
    check(top.size() <= 2);
    for (const std::string& n : top)
        check(n == "in.psxmod" || n == "mods");
    for (const std::string& n : names(root))
        check(n == ".staging" || n == "packages");
    platform_remove_tree((root / "packages").c_str());
}

// Where a link on disk leads, followed the way the system would from the
// folder open as dir, depth folders below the pack's folder, a part that
// does not exist taken as a folder to be made: false when the way climbs
// above the pack's folder or does not end within 40 links.
bool leads_inside(int dir, int depth, const std::string& target)
{
    int fd = dup(dir);
    int missing = 0;  // parts below fd that do not exist
    int hops = 0;
    std::vector<std::pair<std::string, size_t>> todo{{target, 0}};
    bool inside = true;
    while (inside && !todo.empty()) {
        auto& [text, at] = todo.back();
        if (at > text.size()) {
            todo.pop_back();
            continue;
        }
        const size_t slash = std::min(text.find('/', at), text.size());
        const std::string part = text.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (missing > 0) {
                missing--;
            } else if (depth == 0) {
                inside = false;
            } else {
                const int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
                close(fd);
                fd = up;
                depth--;
                inside = fd >= 0;
            }
            continue;
        }
        struct stat st;
        if (missing > 0 || fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            missing++;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char to[4096];
            const ssize_t n = readlinkat(fd, part.c_str(), to, sizeof to - 1);
            inside = ++hops <= 40 && n > 0 && to[0] != '/';
            if (inside)
                todo.emplace_back(std::string(to, size_t(n)), 0);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int down = openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            close(fd);
            fd = down;
            depth++;
            inside = fd >= 0;
            continue;
        }
        missing++;  // a file: nothing below it can exist
    }
    if (fd >= 0)
        close(fd);
    return inside;
}

// Every link below the folder open as dir (depth folders below the pack's
// folder), found through descriptors: the tree may lie deeper than any
// path can name.
void check_links(int dir, int depth)
{
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0);
    DIR* d = fdopendir(fd);
    check(d != nullptr);
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st;
        check(fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0);
        if (S_ISLNK(st.st_mode)) {
            check(leads_inside(dirfd(d), depth, e->d_name));
        } else if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            check(sub >= 0);
            check_links(sub, depth + 1);
            close(sub);
        }
    }
    closedir(d);
}

// The same bytes unpacked as a toolchain pack: whatever the archive holds,
// nothing appears beside the folder, and every link kept resolves inside it.
void extract(const uint8_t* data, size_t size)
{
    const fs::path& scratch = kvfuzz::scratch_dir("kv_fuzz_mod_archive");
    const fs::path archive = scratch / "in.psxmod";
    const fs::path folder = scratch / "pack";
    std::error_code ec;
    fs::create_directories(folder, ec);
    std::string error;
    const bool ok = extract_zip_archive(archive, folder, &error);
    check(ok || !error.empty());
    if (ok) {
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        check(fd >= 0);
        check_links(fd, 0);
        close(fd);
    }
    for (const std::string& n : names(scratch))
        check(n == "in.psxmod" || n == "mods" || n == "pack");
    check(platform_remove_tree(folder.c_str()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    compare_inflaters(data, size);
    install(data, size);
    extract(data, size);
    return 0;
}
