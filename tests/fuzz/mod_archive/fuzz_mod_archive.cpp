// Arbitrary bytes three times: as a mod archive installed into a scratch
// mods folder, as a toolchain pack unpacked into a folder, and as a raw
// DEFLATE stream inflated by our decoder (whole and streaming) and by zlib.
//
// The install must succeed with the package in place or fail with a
// message, and either way leave no staging folder and write nothing outside
// the mods folder. The two decoders must give the same bytes or both refuse,
// except where the stream uses what RFC 1951 allows and zlib refuses
// (incomplete codes, HLIT or HDIST above their largest used values) or zlib
// allows and we refuse (a dynamic block without distance codes).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "mods/mod_inflate.h"
#include "mods/mod_packages.h"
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

    // The streaming decoder, with a limit of the same size and pieces small
    // enough that copies reach back across them, gives the same verdict and
    // the same bytes in order.
    struct Collected {
        std::vector<uint8_t> bytes;
        static bool put(void* user, const uint8_t* data, size_t size, size_t)
        {
            auto* self = static_cast<Collected*>(user);
            self->bytes.insert(self->bytes.end(), data, data + size);
            return true;
        }
    } streamed;
    uint64_t stream_produced = 0;
    const bool stream_ok = inflate_raw_stream(data, size, kInflateLimit, Collected::put, &streamed, &stream_produced, nullptr,
                                             nullptr, 300 + size % 4096);
    check(stream_ok == our_ok);
    if (our_ok)
        check(stream_produced == produced && streamed.bytes.size() == produced &&
              (produced == 0 || std::memcmp(streamed.bytes.data(), ours.data(), produced) == 0));
    else if (zlib_ok)
        check(notes.empty_distance_code);
    else if (our_ok)
        check(notes.incomplete_code || notes.counts_over_max);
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
    std::error_code ec;
    fs::remove_all(root / "packages", ec);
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
    const fs::path real = fs::canonical(folder, ec);
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_symlink(ec))
            check(!ok || path_depth_below(fs::weakly_canonical(it->path(), ec), real) >= 0);
    }
    for (const std::string& n : names(scratch))
        check(n == "in.psxmod" || n == "mods" || n == "pack");
    fs::remove_all(folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    compare_inflaters(data, size);
    install(data, size);
    extract(data, size);
    return 0;
}
