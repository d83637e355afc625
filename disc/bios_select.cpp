#include "disc/bios_select.h"
#include "platform/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "disc/bios_lookup.h"
#include "disc/runtime_paths_cfg.h"
#include "host/runtime_paths.h"
#include "machine/checksum.h"
#include "platform/message_box.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

bool s_openbios_allowed = true;
const std::string s_bundled_bios_rel = "bios/openbios.bin";

const char* const kSubdirs[6] = {"bios", "", "system", "firmware", "kestrovan/bios", "kestrovan-v4/bios"};
const char* const kNames[6] = {"SCPH1001.BIN", "scph1001.bin", "SCPH-1001.BIN",
                               "scph-1001.bin", "SCPH1001.bin", "scph1001.BIN"};

constexpr uint64_t kRetailSize = 524288;
constexpr uint32_t kRetailCrc = 0x37157331u;
// A file that matched no registered size is still read for the mismatch
// message's CRC when it is no bigger than this; a disc image handed in by
// mistake is not read whole.
constexpr uint64_t kReportCrcLimit = 4u << 20;

const PsxBiosImage* image_of(uint32_t i)
{
    const PsxBiosBackend* b = psx_bios_registry_entry(i);
    return b ? b->image : nullptr;
}

bool registry_has_size(uint64_t size)
{
    for (uint32_t i = 0, n = psx_bios_registry_size(); i < n; ++i) {
        const PsxBiosImage* img = image_of(i);
        if (img && static_cast<uint64_t>(img->size) == size)
            return true;
    }
    return false;
}

bool registry_empty()
{
    return psx_bios_registry_size() == 0;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file and reports its size; null for anything else (a
// folder, a FIFO or a device: never waited on, never read).
File open_sized(const fs::path& path, uint64_t& size)
{
    size = 0;
    return File(platform_fopen_regular_file(path.c_str(), 0, &size));
}

// CRC-32 of the whole open file of the given size; false when it cannot be
// read completely.
bool read_crc(std::FILE* f, uint64_t size, uint32_t& crc)
{
    if (size == 0 || fseeko(f, 0, SEEK_SET) != 0)
        return false;
    // Memory refused is no verdict on the file: it ends the run with the
    // limit named (std::bad_alloc), never as "not an image".
    std::unique_ptr<uint8_t[]> buf(new uint8_t[size]());
    if (std::fread(buf.get(), 1, size, f) != size)
        return false;
    crc = crc32_compute(buf.get(), size);
    return true;
}

bool is_regular_quietly(const fs::path& p)
{
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool retail_dump_by_crc(const fs::path& p)
{
    uint64_t size = 0;
    File f = open_sized(p, size);
    if (!f || size != kRetailSize)
        return false;
    uint32_t crc = 0;
    return read_crc(f.get(), size, crc) && crc == kRetailCrc;
}

// A size that is a disc image's rather than a BIOS dump's: BIOS dumps are
// powers of two (512 KB for the PlayStation), disc images whole sectors.
bool disc_image_size(uint64_t size)
{
    if (size >= (32u << 20))
        return true;
    const bool pow2 = (size & (size - 1)) == 0;
    return size >= (1u << 20) && !pow2 && (size % 2352 == 0 || size % 2048 == 0);
}

// Says what is wrong with a file that cannot be a BIOS image at all (missing,
// a folder, unreadable, empty, a disc image); false when it could be one.
bool warn_not_a_bios_file(const fs::path& path)
{
    const std::string name = path.string();
    struct stat st;
    std::string title, text;
    if (stat(name.c_str(), &st) != 0) {
        title = "BIOS Not Found";
        text = "There is no BIOS file at:\n" + name + "\n\n(" + std::strerror(errno) + ")";
    } else if (S_ISDIR(st.st_mode)) {
        title = "BIOS Is a Folder";
        text = "This is a folder, not a BIOS image file:\n" + name +
               "\n\nGive the BIOS file itself (usually SCPH1001.BIN, 512 KB).";
    } else if (!S_ISREG(st.st_mode)) {
        title = "BIOS Not a File";
        text = "This is not a regular file, so it cannot be a BIOS image:\n" + name;
    } else if (st.st_size == 0) {
        title = "BIOS File Empty";
        text = "The BIOS file is empty (0 bytes):\n" + name;
    } else if (disc_image_size((uint64_t)st.st_size)) {
        title = "BIOS Is a Disc Image";
        text = "This file is " + std::to_string((unsigned long long)st.st_size) +
               " bytes, the size of a disc image, not of a BIOS (a PlayStation BIOS is 512 KB):\n" + name +
               "\n\nGive the disc image with --disc and the BIOS with --bios.";
    } else {
        File f(platform_fopen_regular_file(name.c_str(), 0, nullptr));
        if (f)
            return false;
        title = "BIOS Unreadable";
        text = "The BIOS file cannot be read:\n" + name + "\n\n(" + std::strerror(errno) + ")";
    }
    launcher_warning(title.c_str(), text.c_str());
    return true;
}

// The CRC-32 for a message about a file that matched no registered size
// (and so was not read), when it is small enough to read for that.
void report_crc(const fs::path& path, uint64_t size, uint32_t& crc)
{
    if (crc != 0 || size == 0 || size > kReportCrcLimit)
        return;
    uint64_t again = 0;
    File f = open_sized(path, again);
    if (f && again == size)
        read_crc(f.get(), size, crc);
}

std::string mismatch_words(uint64_t size, uint32_t crc)
{
    char words[128];
    std::snprintf(words, sizeof words, "is not an image this build was compiled from (%llu bytes, CRC32 %08X)",
                  static_cast<unsigned long long>(size), crc);
    return words;
}

} // namespace

void set_openbios_allowed(bool allowed)
{
    s_openbios_allowed = allowed;
}

bool openbios_allowed()
{
    return s_openbios_allowed;
}

const PsxBiosBackend* bios_backend_for_file(const fs::path& path, uint32_t* out_crc, uint64_t* out_size)
{
    uint64_t size = 0;
    File f = open_sized(path, size);
    // Something that is there but no regular file (a folder, a FIFO) is a
    // file of 0 bytes to the caller; a missing one has no size at all.
    if (out_size && (f || errno != ENOENT))
        *out_size = size;
    if (!f)
        return nullptr;
    if (size == 0 || !registry_has_size(size))
        return nullptr;
    uint32_t crc = 0;
    if (!read_crc(f.get(), size, crc))
        return nullptr;
    if (out_crc)
        *out_crc = crc;
    for (uint32_t i = 0, n = psx_bios_registry_size(); i < n; ++i) {
        const PsxBiosImage* img = image_of(i);
        if (img && static_cast<uint64_t>(img->size) == size && img->crc32 == crc)
            return psx_bios_registry_entry(i);
    }
    return nullptr;
}

std::string bios_accepted_images()
{
    std::string list;
    for (uint32_t i = 0, n = psx_bios_registry_size(); i < n; ++i) {
        const PsxBiosImage* img = image_of(i);
        if (!img || img->bundled)
            continue;
        if (!list.empty())
            list += ", ";
        list += img->image_id ? img->image_id : "";
        list += " (" + std::to_string(img->size / 1024) + " KB)";
    }
    return list.empty() ? std::string("(this build ships its own BIOS)") : list;
}

bool validate_bios_for_launch(const fs::path& path)
{
    uint32_t crc = 0;
    uint64_t size = 0;
    const PsxBiosBackend* backend = bios_backend_for_file(path, &crc, &size);
    if (backend)
        return psx_bios_activate(backend) != 0;
    if (warn_not_a_bios_file(path))
        return false;
    report_crc(path, size, crc);
    // The box below gives the size and CRC but not the file: the line names it.
    std::fprintf(stderr, "kestrovan: BIOS %s refused: it %s\n", runtime_path_absolute(path).c_str(),
                 mismatch_words(size, crc).c_str());
    char text[512];
    std::snprintf(text, sizeof text,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\n"
                  "This build accepts: %s\n\n"
                  "The compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, bios_accepted_images().c_str());
    launcher_warning("BIOS Mismatch", text);
    return false;
}

std::string bios_file_refusal(const fs::path& path)
{
    uint64_t size = 0;
    errno = 0;
    const int fd = platform_open_regular_file(path.c_str(), 0, &size);
    if (fd < 0)
        return platform_file_refusal(errno ? errno : ENOENT);
    platform_fd_close(fd);
    return size == 0 ? "is empty (0 bytes)" : "";
}

std::string bios_choice_refusal(const fs::path& path)
{
    std::string why = bios_file_refusal(path);
    if (!why.empty() || registry_empty())
        return why;
    uint32_t crc = 0;
    uint64_t size = 0;
    if (bios_backend_for_file(path, &crc, &size))
        return std::string();
    report_crc(path, size, crc);
    return mismatch_words(size, crc);
}

std::string bundled_only_refusal(const fs::path& path)
{
    const PsxBiosBackend* bundled = psx_bios_bundled();
    if (!bundled || bios_backend_for_file(path, nullptr, nullptr) == bundled)
        return std::string();
    std::string why = bios_choice_refusal(path);
    if (why.empty())
        why = "is not the image this build runs";
    const char* id = bundled->image && bundled->image->image_id ? bundled->image->image_id : "";
    return why + "; this build runs its own BIOS (" + id + ")";
}

fs::path resolve_bios_path(const char* text, const char* argv0)
{
    if (!text || !text[0])
        return {};
    const fs::path p(text);
    if (runtime_path_exists(p))
        return runtime_path_absolute(p);
    const fs::path r = resolve_bios_rom(p);
    if (r != p)
        return runtime_path_absolute(r);
    if (p.is_absolute())
        return p;
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    const fs::path up = find_upward(exe_dir, p);
    if (!up.empty())
        return up / p;
    for (fs::path dir = runtime_path_absolute(exe_dir);;) {
        const fs::path joined = dir / p;
        const fs::path match = resolve_bios_rom(joined);
        if (match != joined && runtime_path_exists(match))
            return match;
        const fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            break;
        dir = parent;
    }
    const fs::path nested = fs::path("kestrovan-v4") / p;
    const fs::path kit = find_upward(exe_dir, nested);
    if (!kit.empty())
        return kit / nested;
    return p;
}

fs::path discover_retail_bios_near(const char* argv0)
{
    const fs::path exe_dir = exe_dir_from_argv(argv0);
    if (exe_dir.empty())
        return {};
    const bool by_crc = registry_empty();
    for (fs::path dir = exe_dir;;) {
        for (const char* sub : kSubdirs) {
            for (const char* name : kNames) {
                const fs::path candidate = sub[0] ? dir / sub / name : dir / name;
                if (!is_regular_quietly(candidate))
                    continue;
                bool accept = false;
                if (by_crc) {
                    accept = retail_dump_by_crc(candidate);
                } else {
                    const PsxBiosBackend* b = bios_backend_for_file(candidate, nullptr, nullptr);
                    accept = b && b->image && !b->image->bundled;
                }
                if (!accept)
                    continue;
                std::error_code ec;
                fs::path canon = fs::weakly_canonical(candidate, ec);
                return ec ? runtime_path_absolute(candidate) : canon;
            }
        }
        if (!dir.has_parent_path() || dir == dir.root_path())
            break;
        fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir)
            break;
        dir = parent;
    }
    return {};
}

fs::path resolve_bios_for_runtime(const char* bios_text, const char* argv0, bool bios_explicit)
{
    const PsxBiosBackend* bundled = psx_bios_bundled();
    const bool kept_allowed = bundled != nullptr && s_openbios_allowed;
    const bool selectable = psx_bios_has_selectable() != 0;

    enum { kKept, kSetupHost, kAsk } next;
    if (kept_allowed && !selectable) {
        // The build runs its own image whatever is named; a named file that
        // is not that image is said to be passed over, and why.
        if (bios_explicit && bios_text && bios_text[0]) {
            const fs::path named = resolve_bios_path(bios_text, argv0);
            const std::string why = bundled_only_refusal(named);
            if (!why.empty())
                std::fprintf(stderr, "kestrovan: BIOS %s refused: it %s\n", runtime_path_absolute(named).c_str(),
                             why.c_str());
        }
        next = kKept;
    } else {
        fs::path known;
        if (bios_explicit && bios_text && bios_text[0]) {
            known = resolve_bios_path(bios_text, argv0);
            // Named but not there: say so before falling back or asking.
            if (known.empty() || !runtime_path_exists(known))
                warn_not_a_bios_file(known.empty() ? fs::path(bios_text) : known);
        } else {
            const fs::path remembered = read_cached_path(argv0, "bios.cfg");
            if (!remembered.empty() && runtime_path_exists(remembered))
                known = remembered;
        }
        if (registry_empty()) {
            // The setup host links no image to match a BIOS against: the one
            // its launcher accepted stays the player's choice for the game
            // that Generate & rebuild makes, which is what it needs now.
            next = kSetupHost;
        } else if (!known.empty() && runtime_path_exists(known)) {
            if (validate_bios_for_launch(known))
                return known;
            if (!(s_openbios_allowed && bundled))
                return {};
            next = kKept;
        } else if (kept_allowed) {
            next = kKept;
        } else {
            next = kAsk;
        }
    }

    if (next == kKept) {
        const fs::path kept = resolve_bios_path(s_bundled_bios_rel.c_str(), argv0);
        if (!kept.empty() && runtime_path_exists(kept) && bios_backend_for_file(kept, nullptr, nullptr) == bundled &&
            psx_bios_activate(bundled) != 0)
            return kept;
        const char* id = bundled && bundled->image && bundled->image->image_id ? bundled->image->image_id : "";
        const std::string text = std::string("This build ships its own BIOS (") + id +
                                 "), but the bundled image is missing or does not match.\n\n"
                                 "Expected next to the executable:\n" +
                                 s_bundled_bios_rel + "\n\nReinstall or rebuild.";
        launcher_warning("Bundled BIOS Missing", text.c_str());
        return {};
    }
    if (next == kSetupHost) {
        launcher_warning("Setup host \u2014 finish Generate & rebuild",
                         "This executable is the first-run setup host (no game/BIOS code linked).\n\n"
                         "Use Generate & rebuild in the launcher. After that succeeds, open this same shortcut again "
                         "\u2014 it starts the game from build-release/ (where bios/, mods/, and settings live).\n\n"
                         "Or run build-release/<game>.exe directly.");
        return {};
    }

    const std::string& game = picker_game_name();
    const std::string accepted = bios_accepted_images();
    const std::string info_title = game + " \u2014 PlayStation BIOS needed";
    const std::string info_text =
        game + " requires a PlayStation BIOS.\n\nStep 1 of 2 \u2014 PlayStation BIOS\n\n"
               "In the next window, select your PlayStation BIOS dump. This build requires the exact image it was "
               "compiled from: " +
        accepted +
        ". Usually named SCPH1001.BIN and exactly 512 KB. Dump from your own console or otherwise legally obtain "
        "it.\n\n(This is NOT the game disc \u2014 that is asked for next.)";
    launcher_info(info_title.c_str(), info_text.c_str());
    const std::string dialog_title = game + " \u2014 Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
    static const PlatformFileFilter kBiosFilter[2] = {{"PlayStation BIOS (*.bin)", "*.bin"},
                                                       {"All Files (*.*)", "*.*"}};
    for (;;) {
        fs::path picked;
        if (!pick_runtime_file(dialog_title.c_str(), kBiosFilter, 2, picked, "--bios"))
            return {};
        if (validate_bios_for_launch(picked)) {
            write_cached_path(argv0, "bios.cfg", picked);
            return picked;
        }
    }
}

} // namespace KestrovanV4
