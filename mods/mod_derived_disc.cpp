// Derived discs: a mod's VCDIFF delta turned into a new disc image by the
// xdelta3 decoder, checked against the sizes and fingerprints the package
// declares and kept in the mods folder's cache under the plan's fingerprint.
// Beside each cached image a small record holds its size, modification time
// and SHA-256, so an untouched image starts without hashing while a damaged
// or edited one is noticed and rebuilt.
//
// The delta comes from a package, so the decoder's output is never trusted
// to stop by itself: it arrives through a pipe and no more than the declared
// size reaches the disk, a decoder that falls silent is ended, the decoder
// dies with the process, and the file being built is removed on every
// failure and by a crash (or, after a kill, at the next start).
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "disc/cue_sheet.h"
#include "disc/disc_limits.h"
#include "mods/mod_image_hash.h"
#include "mods/mod_runtime_start.h"
#include "platform/crash.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

// How long the decoder may write nothing before it is taken for stalled:
// a source that never answers (a pipe, a hung mount) or a delta that makes
// it spin. A real decode writes every few megabytes.
uint64_t s_silence_limit_ms = kDerivedDiscSilenceLimitSeconds * 1000u;

// "60 seconds", or "250 ms" for a limit that is no whole number of them.
std::string silence_limit_text(uint64_t ms)
{
    if (ms % 1000u == 0)
        return std::to_string(ms / 1000u) + (ms == 1000u ? " second" : " seconds");
    return std::to_string(ms) + " ms";
}

struct FileStamp {
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
};

bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

bool stamp_of(const fs::path& p, FileStamp& out)
{
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    out.size = uint64_t(st.st_size);
    out.mtime_ns = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    return true;
}

fs::path record_path(const fs::path& image) { return fs::path(image.string() + ".verified"); }

std::string record_text(const FileStamp& stamp, const std::string& sha256)
{
    char text[160];
    std::snprintf(text, sizeof text, "size=%" PRIu64 "\nmtime_ns=%" PRIu64 "\nsha256=%s\n", stamp.size,
                  stamp.mtime_ns, sha256.c_str());
    return text;
}

// The record says the image is the one that was checked when it was
// written: same size, same modification time, the expected fingerprint.
bool record_matches(const fs::path& image, const FileStamp& stamp, const std::string& sha256)
{
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(record_path(image).c_str(), 256, &size, nullptr);
    if (!data)
        return false;
    const std::string text(reinterpret_cast<const char*>(data), size_t(size));
    std::free(data);
    return text == record_text(stamp, sha256);
}

// Best effort: without the record the image is only hashed once more.
void write_record(const fs::path& image, const std::string& sha256)
{
    FileStamp stamp;
    if (!stamp_of(image, stamp))
        return;
    const std::string text = record_text(stamp, sha256);
    platform_write_file_atomic(record_path(image).c_str(), text.data(), text.size());
}

// A cached image that can boot as it stands: the declared size, and either
// an unchanged record or contents that still hash to the declared value.
bool cache_usable(const fs::path& cache, const ModResolution::DerivedDisc& d)
{
    FileStamp stamp;
    if (!stamp_of(cache, stamp) || stamp.size != d.output_size)
        return false;
    if (record_matches(cache, stamp, d.output_sha256))
        return true;
    std::string hash;
    if (!sha256_file(cache, hash, nullptr) || hash != d.output_sha256)
        return false;
    write_record(cache, d.output_sha256);
    return true;
}

bool regular_file(const fs::path& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// KESTROVAN_XDELTA3 when set, else "xdelta3" beside the executable (the
// mods folder's parent), else the system's.
fs::path choose_decoder(const fs::path& mods_root)
{
    const char* env = platform_env_get("KESTROVAN_XDELTA3");
    if (env && env[0])
        return fs::path(env);
    const fs::path beside = mods_root.parent_path() / "xdelta3";
    if (regular_file(beside))
        return beside;
    std::string system_path;
    if (platform_find_program("xdelta3", system_path) == 0)
        return fs::path(system_path);
    return beside;
}

// A name platform_create_held_temp_file gives beside a plan's image: the
// fingerprint (64 hexadecimal digits), ".", 12 letters or digits, ".tmp".
bool is_build_file_name(const char* name)
{
    const size_t n = std::strlen(name);
    if (n != 64 + 1 + 12 + 4 || name[64] != '.' || std::strcmp(name + 77, ".tmp") != 0)
        return false;
    for (size_t i = 0; i < 64; ++i)
        if (!std::isxdigit((unsigned char)name[i]))
            return false;
    for (size_t i = 65; i < 77; ++i)
        if (!std::isalnum((unsigned char)name[i]))
            return false;
    return true;
}

// The file the running build writes, for mod_derived_disc_abort.
char s_building[4096];
std::atomic<bool> s_building_set{false};

// Owns the file being built: removed, whatever ends the build (a crash
// too), unless it was published under the cache name.
class BuildFile {
public:
    BuildFile(int fd, const char* path) : fd_(fd), path_(path)
    {
        const std::string& text = path_.native();
        if (text.size() < sizeof s_building) {
            std::memcpy(s_building, text.c_str(), text.size() + 1);
            s_building_set.store(true);
        }
        crash_slot_ = platform_crash_discard_add(path);
    }
    ~BuildFile()
    {
        s_building_set.store(false);
        platform_crash_discard_drop(crash_slot_);
        if (!published_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
        platform_fd_close(fd_);
    }
    BuildFile(const BuildFile&) = delete;
    BuildFile& operator=(const BuildFile&) = delete;
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    // Renames it over target in one step (an old file there is replaced);
    // 0, or the errno. It stays held until its name has changed.
    int publish(const fs::path& target)
    {
        s_building_set.store(false);
        platform_crash_discard_drop(crash_slot_);
        crash_slot_ = -1;
        if (std::rename(path_.c_str(), target.c_str()) != 0)
            return errno;
        published_ = true;
        return 0;
    }

private:
    int fd_;
    fs::path path_;
    bool published_ = false;
    int32_t crash_slot_ = -1;
};

} // namespace

void remove_abandoned_derived_disc_builds(const fs::path& mods_root)
{
    const fs::path cache_dir = mods_root / "cache";
    PlatformDirEntry* entries = nullptr;
    const int32_t count = platform_list_dir(cache_dir.c_str(), &entries);
    for (int32_t i = 0; i < count; ++i) {
        if (entries[i].type == PLATFORM_DIR_FILE && is_build_file_name(entries[i].name))
            platform_remove_unheld_file((cache_dir / entries[i].name).c_str());
    }
    std::free(entries);
}

void mod_derived_disc_set_silence_limit_for_tests(uint64_t ms)
{
    s_silence_limit_ms = ms ? ms : kDerivedDiscSilenceLimitSeconds * 1000u;
}

void mod_derived_disc_abort()
{
    platform_process_end_children();
    if (s_building_set.exchange(false))
        std::remove(s_building);
}

bool materialize_derived_disc(const RuntimeMods& state, const ModResolution& plan, fs::path& out, std::string* error)
{
    out.clear();
    if (plan.derived_discs.empty())
        return true;
    const ModResolution::DerivedDisc& d = plan.derived_discs.front();
    // The output must fit what a disc image may be; the decoder is held to
    // the declared size below.
    if (d.output_size > kDiscFileMaxBytes)
        return fail(error, d.package + ": derived disc " + disc_file_too_large(d.output_size, "would be"));
    std::string patch_hash;
    if (!sha256_file(d.patch, patch_hash, nullptr) || patch_hash != d.patch_sha256)
        return fail(error, d.package + ": derived-disc patch checksum failed");

    const fs::path cache_dir = state.manager.root / "cache";
    const fs::path cache = cache_dir / (plan.fingerprint + ".bin");
    remove_abandoned_derived_disc_builds(state.manager.root);
    if (cache_usable(cache, d)) {
        out = cache;
        return true;
    }

    // The decoder reads the source as a plain byte image; a compressed
    // CHD is none.
    if (path_has_extension_ci(state.disc_path, ".chd"))
        return fail(error, d.package + ": derived discs need a .cue/.bin or .iso source");

    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec)
        return fail(error, "cannot create derived-disc cache: " + ec.message());
    const fs::path decoder = choose_decoder(state.manager.root);
    if (!regular_file(decoder))
        return fail(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + decoder.string());
    std::string why;
    const fs::path source = raw_image_path(state.disc_path, &why);
    if (source.empty())
        return fail(error, why.empty() ? "cannot fingerprint image: " + state.disc_path.string() : why);
    // The decoder is handed a name, so the name is checked the way every
    // reader of a disc image opens one: a FIFO (a cue sheet may name
    // anything) or a device would otherwise hold it, and start-up, for good.
    const int source_fd = platform_open_regular_file(source.c_str(), 0, nullptr);
    if (source_fd < 0)
        return fail(error, d.package + ": derived-disc source " + source.string() + " " +
                               platform_file_refusal(errno));
    platform_fd_close(source_fd);

    // The decoder's output goes through a pipe into a new file of ours,
    // held while it is built, so that a sweep by another build leaves it.
    std::string temp_name;
    const int temp_fd = platform_create_held_temp_file((cache_dir / plan.fingerprint).c_str(), temp_name);
    if (temp_fd < 0)
        return fail(error, "cannot create derived-disc cache file: " + std::string(std::strerror(errno)));
    BuildFile temp(temp_fd, temp_name.c_str());
    std::printf("kestrovan: building derived disc for %s...\n", d.package.c_str());
    std::fflush(stdout);

    // One argument each, whatever blanks, quotes or shell syntax the paths
    // hold: the decoder is started from this vector, never by a shell.
    const std::string args[] = {decoder.string(), "-f", "-n", "-d", "-s", source.string(), d.patch.string(),
                                "/dev/stdout"};
    const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(), args[4].c_str(),
                          args[5].c_str(), args[6].c_str(), args[7].c_str(), nullptr};
    PlatformBoundedRun run{};
    run.argv = argv;
    run.out_fd = temp.fd();
    run.max_bytes = d.output_size;
    run.silence_ms = s_silence_limit_ms;
    PlatformBoundedResult result;
    const int32_t start = platform_process_run_bounded(&run, &result);
    if (start != 0)
        return fail(error, "cannot start trusted xdelta3 decoder (error " + std::to_string(start) + ")");
    if (result.write_error != 0)
        return fail(error, "cannot write derived-disc cache file: " + std::string(std::strerror(result.write_error)));
    if (result.overflowed)
        return fail(error, d.package + ": derived disc has the wrong output size");
    if (result.silent)
        return fail(error, "trusted xdelta3 decoder wrote nothing for " + silence_limit_text(run.silence_ms) +
                               " and was ended; the derived disc was not built");
    if (result.exit_code != 0)
        return fail(error, "trusted xdelta3 decoder failed with exit code " +
                               std::to_string(result.exit_code < 0 ? 1 : result.exit_code));
    FileStamp built;
    if (result.bytes != d.output_size || !stamp_of(temp.path(), built) || built.size != d.output_size)
        return fail(error, d.package + ": derived disc has the wrong output size");
    std::string hash;
    if (!sha256_file(temp.path(), hash, nullptr) || hash != d.output_sha256)
        return fail(error, d.package + ": derived disc checksum failed");
    // rename replaces the old image in one step: readers see the old file or
    // the new one, and a failure leaves the old one in place.
    if (const int err = temp.publish(cache))
        return fail(error, std::string("cannot publish derived-disc cache: ") + std::strerror(err));
    write_record(cache, d.output_sha256);
    std::printf("kestrovan: cached derived disc %s\n", cache.string().c_str());
    std::fflush(stdout);
    out = cache;
    return true;
}

} // namespace KestrovanV4
