/*
 * Carries out save-state requests in two steps: a request call checks and stages a slot or a
 * copied blob, and a later savestate_poll does the work. A staged save waits until the admission
 * rules accept the resume PC and stack, and fails after a time limit. A staged load is checked
 * before it is applied and ends by jumping into the scheduler. Slot paths are built from the
 * configured folder, entry PC and disc token, which savestate_init clears, so it must run before
 * they are set. Results go out through notifications, a generation counter and flags that clear
 * when read.
 */
#include "states/savestate.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <sys/stat.h>

#include "devices/cdrom.h"
#include "gpu/gpu.h"
#include "host/netplay.h"
#include "machine/exceptions.h"
#include "machine/interrupts.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "machine/scheduler.h"
#include "overlays/overlay_loader.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "states/boot_state.h"
#include "states/pst_stream.h"
#include "states/psx_savestate_menu.h"
#include "platform/utf8.h"

/* Everything here runs on the main thread. The poll is entered from the
 * machine's check points and may leave through the scheduler's long jump
 * (a load always does), so the poll's own frames hold no object with a
 * destructor. */

/* Any path the system opens (PATH_MAX): a program in a long folder keeps
 * its states beside it. */
#define SS_PATH_MAX PLATFORM_PATH_BYTES
#define SS_TOKEN_MAX 32
#define SS_DISC_TOKEN_MAX 16
#define SS_DETAIL_MAX 160
#define SS_LOG_DETAIL_MAX 512

static int32_t s_configured = 0;
static std::string s_root;
static char s_bios_token[SS_TOKEN_MAX];
// Folder that holds the slot files. When it is empty, slot_file returns a bare file name, which
// the system resolves against the current folder.
static std::string s_dir;
static uint32_t s_bios_checksum = 0;
static uint32_t s_entry_pc = 0;
static uint32_t s_openbios_wordsum = 0;
static char s_disc_token[SS_DISC_TOKEN_MAX];

// Slot numbers of the staged requests, -1 for none. A save and a load can be staged together; the
// poll then takes the save first.
static int32_t s_save_pending = -1;
static int32_t s_load_pending = -1;
// Heap copy of a state to load from memory. While it is set, load_half applies it in place of the
// slot file.
static uint8_t* s_load_blob = nullptr;
static uint64_t s_load_blob_len = 0;
// The slot whose deferral is being timed and the time it began. A value of -1 makes the next
// deferral start a new clock and print its message again.
static int32_t s_save_defer_slot = -1;
static uint64_t s_save_defer_t0 = 0;
static uint32_t s_last_save_pc = 0;
// One-shot results, held until a take call reads them or a new request of the same kind clears
// them.
static int32_t s_save_failed = 0;
static int32_t s_load_failed = 0;
static int32_t s_load_completed = 0;

// Goes up by one for each save or load that finishes, well or badly, so a reader can tell a new
// result from an old one with the same values.
static uint32_t s_status_generation = 0;
static int32_t s_status_pending = 0;
static int32_t s_status_last_ok = 0;
static int32_t s_status_last_load = 0;
static int32_t s_status_last_slot = -1;
static char s_status_detail[SS_DETAIL_MAX];

// Replaces the monotonic clock for the deferral limit when set. The load timings printed to
// standard error read the platform clock directly and do not follow it.
static uint64_t (*s_now_ms)(void) = nullptr;

// Addresses refused as resume points even when code can be dispatched there.
static const uint32_t kResumeSentinelPcs[] = {0x80000000u, 0x80000080u, 0xBFC00180u};

/* ---- small helpers ---- */

static uint64_t now_ms(void) { return s_now_ms ? s_now_ms() : platform_monotonic_ns() / 1000000u; }

// The difference is unsigned, so a_ns must be the earlier time.
static double ms_between(uint64_t a_ns, uint64_t b_ns) { return (double)(b_ns - a_ns) / 1e6; }

static int slot_ok(int32_t slot) { return slot >= 0 && slot < SAVESTATE_SLOTS; }

// The size must be at least 1, because size - 1 would wrap for 0. A null source gives an empty
// string, and a long one is cut to leave room for the terminator.
static void copy_text(char* dst, size_t size, const char* src)
{
    size_t n = src ? std::strlen(src) : 0;
    if (n > size - 1)
        n = size - 1;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

static void set_status(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void set_status(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The detail names folders and is shown on screen: cut between characters.
    platform_utf8_vsnprintf(s_status_detail, sizeof s_status_detail, fmt, ap);
    va_end(ap);
}

/* One event: a line on standard error and, once a save root is known, a
 * line in its writable-state.log (skipped when the log cannot be opened). */
static void log_event(const char* event, int32_t slot, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
static void log_event(const char* event, int32_t slot, const char* fmt, ...)
{
    char detail[SS_LOG_DETAIL_MAX];
    va_list ap;
    va_start(ap, fmt);
    platform_utf8_vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "writable-state: event=%s slot=%d %s\n", event, (int)slot, detail);
    if (s_root.empty())
        return;
    // The file is opened and closed for each event, so the line has left the stdio buffer before a
    // poll goes on to its long jump.
    FILE* f = platform_fopen_own_file((s_root + "/writable-state.log").c_str(), 1, nullptr);
    if (!f)
        return;
    std::fprintf(f, "epoch=%lld event=%s slot=%d %s\n", (long long)std::time(nullptr), event, (int)slot, detail);
    std::fclose(f);
}

int32_t savestate_usable_resume_pc(uint32_t pc)
{
    // Instructions are four bytes long, so a PC with either low bit set cannot be resumed at.
    if (pc == 0 || (pc & 3u) != 0)
        return 0;
    for (uint32_t bad : kResumeSentinelPcs)
        if (pc == bad)
            return 0;
    return psx_is_dispatchable(pc) ? 1 : 0;
}

/* "%s%sstate_%08X%s_slot%02d%s": the folder, its separator (none for an
 * empty folder), the entry PC, the disc token, the slot and the suffix. */
static int slot_file(int32_t slot, const char* suffix, std::string& out)
{
    out.clear();
    if (!s_configured || !slot_ok(slot))
        return 0;
    // With entry PC 0x80010000, disc token "_disc2", slot 3 and suffix ".pst" the name is
    // "state_80010000_disc2_slot03.pst".
    char name[96];
    std::snprintf(name, sizeof name, "state_%08X%s_slot%02d%s", s_entry_pc, s_disc_token, (int)slot, suffix);
    out = s_dir.empty() ? std::string(name) : s_dir + "/" + name;
    return 1;
}

static void notify(int32_t is_load, int32_t slot, int32_t ok)
{
    psx_frontend_on_savestate_notify(is_load, (uint32_t)slot, ok);
}

/* ---- module state ---- */

void savestate_init(void)
{
    // Back to the unconfigured state, with both requests dropped and the blob freed. The test
    // clock and the disc token go too, so each has to be set again afterwards.
    s_configured = 0;
    s_root.clear();
    s_dir.clear();
    s_bios_token[0] = s_disc_token[0] = '\0';
    s_bios_checksum = s_entry_pc = s_openbios_wordsum = 0;
    s_save_pending = s_load_pending = -1;
    std::free(s_load_blob);
    s_load_blob = nullptr;
    s_load_blob_len = 0;
    s_save_defer_slot = -1;
    s_save_defer_t0 = 0;
    s_last_save_pc = 0;
    s_save_failed = s_load_failed = s_load_completed = 0;
    s_status_generation = 0;
    s_status_pending = s_status_last_ok = s_status_last_load = 0;
    s_status_last_slot = -1;
    s_status_detail[0] = '\0';
    s_now_ms = nullptr;
}

void savestate_set_clock(uint64_t (*fn)(void)) { s_now_ms = fn; }

/* ---- configuration ---- */

/* "state_" + 1 to 8 hexadecimal digits + "_slot" + 2 digits + ".pst": the
 * naming used before BIOS folders and disc tokens. */
static int legacy_state_name(const char* name)
{
    if (std::strncmp(name, "state_", 6) != 0)
        return 0;
    const char* p = name + 6;
    int hex = 0;
    // The count may reach nine, so that a name with too many digits is told apart from one with
    // eight and refused below.
    while (hex < 9 && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F'))) {
        ++p;
        ++hex;
    }
    if (hex < 1 || hex > 8 || std::strncmp(p, "_slot", 5) != 0)
        return 0;
    p += 5;
    // The tests run left to right and stop at the first failure, so p[1] is not read when the name
    // ends at p[0].
    if (!(p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9'))
        return 0;
    return std::strcmp(p + 2, ".pst") == 0;
}

static int ends_with(const char* s, const char* tail)
{
    const size_t a = std::strlen(s), b = std::strlen(tail);
    // The length test comes first, because s + a - b would point before the string when the tail
    // is the longer one.
    return a >= b && std::strcmp(s + a - b, tail) == 0;
}

static int regular_file(const char* path, struct stat* st)
{
    // stat follows links, so a link to a regular file counts as one.
    return stat(path, st) == 0 && S_ISREG(st->st_mode);
}

static int compare_names(const void* a, const void* b)
{
    return std::strcmp(*(char* const*)a, *(char* const*)b);
}

/* The names in dir that begin with "state_" and end with ".pst", sorted;
 * a malloc'd array of malloc'd names (null and 0 when there are none). */
static char** list_state_files(const char* dir, size_t* count)
{
    *count = 0;
    DIR* d = opendir(dir);
    if (!d)
        return nullptr;
    char** names = nullptr;
    size_t n = 0, cap = 0;
    while (struct dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "state_", 6) != 0 || !ends_with(e->d_name, ".pst"))
            continue;
        if (n == cap) {
            const size_t grown = cap ? cap * 2 : 16;
            char** more = (char**)std::realloc(names, grown * sizeof *names);
            // When memory runs out the old array is still valid, so the loop stops and the names
            // gathered so far are returned.
            if (!more)
                break;
            names = more;
            cap = grown;
        }
        char* copy = strdup(e->d_name);
        if (!copy)
            break;
        names[n++] = copy;
    }
    closedir(d);
    if (n > 1)
        std::qsort(names, n, sizeof *names, compare_names);
    *count = n;
    return names;
}

static void free_names(char** names, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        std::free(names[i]);
    std::free(names);
}

/* The first bytes of a legacy state (what decides its folder) into head,
 * *got of them; or why it could not be read. A file that reads shorter is
 * read all the same: its own bytes say it is no open-BIOS state. */
static std::string read_legacy_head(const std::string& path, uint8_t* head, size_t size, size_t* got)
{
    *got = 0;
    FILE* f = platform_fopen_regular_file(path.c_str(), 0, nullptr);
    if (!f) {
        // Kept at once, because the calls that follow may change errno.
        const int err = errno;
        std::string target;
        // Listed, yet nothing to open: a link whose target is gone (on a
        // drive that is not mounted, say).
        if (err == ENOENT && platform_read_link(path.c_str(), target) == 0)
            return "it is a link to " + target + ", which is not there";
        return std::string("it ") + platform_file_refusal(err);
    }
    *got = std::fread(head, 1, size, f);
    // Read before fclose, since the stream cannot be asked afterwards. A short file is no error
    // here; got tells the caller how much arrived.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed)
        return std::string("it cannot be read (") + std::strerror(err) + ")";
    return std::string();
}

/* Moves the .pst files of the naming before BIOS folders into the folder of
 * the BIOS that wrote them, once per save root (the marker file says it was
 * done). Only what was read moves: a state that could not be read (which
 * BIOS wrote it is unknown) or moved stays where it is, is named with the
 * reason, and keeps the marker away, so the next start tries again. */
static void migrate_legacy_pst_by_bios(void)
{
    if (s_root.empty())
        return;
    const std::string marker = s_root + "/.pst_bios_isolated";
    struct stat st;
    if (stat(marker.c_str(), &st) == 0)
        return;
    // Done before the listing, so that the folder is there for the marker even when it holds no
    // states.
    platform_make_dirs(s_root.c_str());
    int moved = 0, skipped = 0, left = 0;
    size_t n = 0;
    char** names = list_state_files(s_root.c_str(), &n);
    for (size_t i = 0; i < n; ++i) {
        const std::string from = s_root + "/" + names[i];
        // Gone since the listing: nothing to move.
        if (!legacy_state_name(names[i]) || lstat(from.c_str(), &st) != 0)
            continue;
        uint8_t head[12] = {0};
        size_t got = 0;
        std::string why = read_legacy_head(from, head, sizeof head, &got);
        if (why.empty()) {
            // All twelve header bytes must be there, the magic and version must match, and the
            // third word must equal a nonzero configured word sum. Whatever else could be read, a
            // short or foreign file included, goes to the other folder.
            const int openbios = got == sizeof head && pst_get_u32(head) == BOOT_STATE_MAGIC &&
                                 pst_get_u32(head + 4) == BOOT_STATE_VERSION && s_openbios_wordsum != 0 &&
                                 pst_get_u32(head + 8) == s_openbios_wordsum;
            const std::string dir = s_root + (openbios ? "/openbios" : "/scph1001");
            const std::string to = dir + "/" + names[i];
            platform_make_dirs(dir.c_str());
            // A rename would replace a file of the same name, so a state already in the BIOS
            // folder wins. The old one stays in the root and counts as skipped, which does not
            // hold the marker back.
            if (stat(to.c_str(), &st) == 0)
                ++skipped;
            else if (std::rename(from.c_str(), to.c_str()) == 0)
                ++moved;
            else
                why = "it could not be moved to " + to + ": " + std::strerror(errno);
        }
        if (!why.empty()) {
            ++left;
            std::printf("kestrovan: savestate BIOS isolate \xE2\x80\x94 legacy %s left in place: %s; it is tried again "
                        "at the next start\n",
                        from.c_str(), why.c_str());
        }
    }
    free_names(names, n);
    // One state left behind is enough to withhold the marker. On the next run the states that
    // moved are no longer in the root, so just the rest are tried again.
    if (left == 0) {
        char text[96];
        const int len = std::snprintf(text, sizeof text, "kestrovan-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n",
                                      moved, skipped);
        (void)platform_write_file_atomic(marker.c_str(), text, (uint64_t)len);
    }
    if (moved + skipped > 0)
        std::printf("kestrovan: savestate BIOS isolate \xE2\x80\x94 migrated %d legacy .pst (skipped %d) under %s\n",
                    moved, skipped, s_root.c_str());
}

static void note_unscoped_legacy_states(void)
{
    size_t n = 0;
    char** names = list_state_files(s_dir.c_str(), &n);
    free_names(names, n);
    if (n > 0)
        std::printf("kestrovan: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them "
                    "says which disc they were taken on, so rename with the disc token to use one.\n",
                    (int)n, s_dir.c_str());
}

void savestate_set_disc_scope(int32_t disc)
{
    // The largest int32_t, 2147483647, gives "_disc2147483647": 15 characters and the terminator,
    // which exactly fill the 16-byte token. Zero or a negative number means names without a token.
    if (disc > 0)
        std::snprintf(s_disc_token, sizeof s_disc_token, "_disc%d", (int)disc);
    else
        s_disc_token[0] = '\0';
}

void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum)
{
    s_root.clear();
    s_dir.clear();
    s_bios_token[0] = '\0';
    // Configuration is withdrawn before the new root is looked at, so a refused root leaves the
    // requests and slot paths switched off and not pointing at the previous folder.
    s_configured = 0;
    const size_t root_len = root ? std::strlen(root) : 0;
    const char* why = root ? platform_path_refusal(root) : nullptr;
    if (why) {
        // A cut path would put the player's states somewhere else.
        std::fprintf(stderr, "savestate: save folder %s refused: %s; save states are off\n", root, why);
        return;
    }
    // An empty or null root still counts as configured: the slot files then have no folder part,
    // and no event log is kept.
    s_configured = 1;
    s_bios_checksum = bios_checksum;
    s_entry_pc = entry_pc;
    if (root_len == 0)
        return;
    std::string trimmed = root;
    // The size test keeps a root of "/" from being trimmed to nothing: "/a//" becomes "/a", while
    // "/" stays.
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    // Without a BIOS token the states lie directly in the root. s_root stays empty, which switches
    // off both the migration and the writable-state.log file.
    if (!bios_token || !bios_token[0]) {
        s_dir = trimmed;
        platform_make_dirs(s_dir.c_str());
        return;
    }
    s_root = trimmed;
    copy_text(s_bios_token, sizeof s_bios_token, bios_token);
    // Must be set before the migration, which compares it with the third word of each old state's
    // header.
    s_openbios_wordsum = openbios_wordsum;
    migrate_legacy_pst_by_bios();
    // The BIOS's own folder, whole: states of another BIOS never mix in.
    s_dir = s_root + "/" + s_bios_token;
    platform_make_dirs(s_dir.c_str());
    set_status("ready: %s", s_dir.c_str());
    log_event("startup", -1, "root=\"%s\" bios_dir=\"%s\" bios_token=%s entry=0x%08X", s_root.c_str(), s_dir.c_str(),
              s_bios_token, s_entry_pc);
    if (s_disc_token[0])
        note_unscoped_legacy_states();
}

const char* savestate_dir(void) { return s_dir.c_str(); }
const char* savestate_root_dir(void) { return s_root.c_str(); }
const char* savestate_bios_token(void) { return s_bios_token; }
uint32_t savestate_openbios_wordsum(void) { return s_openbios_wordsum; }

void savestate_get_integrity(uint32_t* out_checksum, uint32_t* out_entry)
{
    if (out_checksum)
        *out_checksum = s_bios_checksum;
    if (out_entry)
        *out_entry = s_entry_pc;
}

int32_t savestate_slot_path(int32_t slot, char* buffer, uint64_t size)
{
    // Whole or not at all: a cut name would be another file.
    std::string path;
    // The equality case fails too, because the terminator needs a byte: a path of 30 characters
    // needs a buffer of 31.
    if (!buffer || size == 0 || !slot_file(slot, ".pst", path) || path.size() >= size) {
        if (buffer && size)
            buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return 1;
}

/* ---- slot files ---- */

static int slot_stat(int32_t slot, struct stat* st)
{
    std::string path;
    // An empty file counts as no state. The filled-in st is left for savestate_slot_mtime, which
    // reads the time from it.
    return slot_file(slot, ".pst", path) && regular_file(path.c_str(), st) && st->st_size > 0;
}

int32_t savestate_slot_exists(int32_t slot)
{
    struct stat st;
    return slot_stat(slot, &st);
}

int32_t savestate_slot_mtime(int32_t slot, int64_t* out_time)
{
    if (out_time)
        *out_time = 0;
    struct stat st;
    if (!out_time || !slot_stat(slot, &st))
        return 0;
    *out_time = (int64_t)st.st_mtime;
    return 1;
}

int32_t savestate_read_thumb(int32_t slot, uint32_t* pixels, int32_t width, int32_t height)
{
    std::string path;
    // The caller has to ask for exactly the stored size; nothing is scaled here.
    if (!pixels || width != SAVESTATE_THUMB_WIDTH || height != SAVESTATE_THUMB_HEIGHT ||
        !slot_file(slot, ".thumb", path))
        return 0;
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(path.c_str(), SAVESTATE_THUMB_BYTES, &size, nullptr);
    // The order matters: data may be null, and the header words may be read just when the size is
    // right. The pixels are copied after every test has passed, so a refused file leaves the
    // caller's buffer untouched.
    int ok = data && size == SAVESTATE_THUMB_BYTES && pst_get_u32(data) == SAVESTATE_THUMB_MAGIC &&
             pst_get_u32(data + 4) == SAVESTATE_THUMB_WIDTH && pst_get_u32(data + 8) == SAVESTATE_THUMB_HEIGHT;
    if (ok)
        for (uint32_t i = 0; i < SAVESTATE_THUMB_WIDTH * SAVESTATE_THUMB_HEIGHT; ++i)
            pixels[i] = pst_get_u32(data + 12 + 4 * i);
    std::free(data);
    return ok;
}

int32_t savestate_slot_compatible(int32_t slot, char* reasons, uint64_t reasons_size)
{
    if (reasons && reasons_size)
        reasons[0] = '\0';
    std::string path;
    struct stat st;
    if (!s_configured || !slot_file(slot, ".pst", path)) {
        if (reasons && reasons_size)
            copy_text(reasons, (size_t)reasons_size, s_configured ? "missing" : "not_configured");
        return 0;
    }
    if (!regular_file(path.c_str(), &st)) {
        if (reasons && reasons_size)
            copy_text(reasons, (size_t)reasons_size, "missing");
        return 0;
    }
    // A file too large or too small for a header is not read at all. The check gets a null buffer
    // with the real size, so the reason text still comes from the same function as for other
    // states.
    if ((uint64_t)st.st_size > BOOT_STATE_MAX_BYTES || st.st_size < (off_t)sizeof(BootStateHeader))
        return boot_state_check_buffer(nullptr, (uint64_t)st.st_size, s_bios_checksum, s_entry_pc, reasons,
                                       reasons_size);
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(path.c_str(), BOOT_STATE_MAX_BYTES, &size, nullptr);
    if (!data) {
        if (reasons && reasons_size)
            copy_text(reasons, (size_t)reasons_size, "missing");
        return 0;
    }
    // Checks against the checksum and entry PC now configured, so the answer can change after a
    // new savestate_configure.
    const int32_t ok = boot_state_check_buffer(data, size, s_bios_checksum, s_entry_pc, reasons, reasons_size);
    std::free(data);
    return ok;
}

int32_t savestate_read_slot(int32_t slot, uint8_t** out_data, uint64_t* out_size)
{
    // Both outputs are cleared before anything can fail, so a caller that ignores the result finds
    // null and 0. On success the caller owns the bytes.
    if (out_data)
        *out_data = nullptr;
    if (out_size)
        *out_size = 0;
    std::string path;
    if (!out_data || !out_size || !slot_file(slot, ".pst", path))
        return 0;
    const char* why = nullptr;
    uint64_t size = 0;
    uint8_t* data = platform_read_file_limited(path.c_str(), SAVESTATE_SLOT_FILE_MAX, &size, &why);
    if (!data) {
        std::fprintf(stderr, "savestate: read_slot=%d '%s' refused: %s\n", (int)slot, path.c_str(), why ? why : "unknown");
        return 0;
    }
    *out_data = data;
    *out_size = size;
    return 1;
}

int32_t savestate_write_slot(int32_t slot, const uint8_t* data, uint64_t size)
{
    if (!data || size == 0)
        return 0;
    std::string path;
    if (!slot_file(slot, ".pst", path)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n",
                     (int)slot, s_dir.c_str(), (int)s_configured);
        return 0;
    }
    // The folder is made again at each write, so one removed since the configuration does not make
    // the save fail.
    if (!s_dir.empty())
        platform_make_dirs(s_dir.c_str());
    // Writes the bytes as they come, without checking that they form a state, and leaves the
    // request status alone.
    if (platform_write_file_atomic(path.c_str(), data, size) != 0) {
        std::fprintf(stderr, "savestate: write_slot('%s') %zu bytes failed: %s\n", path.c_str(), (size_t)size,
                     std::strerror(errno));
        return 0;
    }
    return 1;
}

int32_t savestate_capture_thumb(int32_t slot)
{
    std::string path;
    if (!slot_file(slot, ".thumb", path))
        return 0;
    uint8_t* buf = (uint8_t*)std::malloc(SAVESTATE_THUMB_BYTES);
    if (!buf)
        return 0;
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    // A display size of 0 falls back to 320 by 240, so the scaling below still covers a whole
    // picture.
    const int32_t w = info.width ? info.width : 320;
    const int32_t h = info.height ? info.height : 240;
    pst_put_u32(buf, SAVESTATE_THUMB_MAGIC);
    pst_put_u32(buf + 4, SAVESTATE_THUMB_WIDTH);
    pst_put_u32(buf + 8, SAVESTATE_THUMB_HEIGHT);
    uint8_t* p = buf + 12;
    for (int32_t y = 0; y < SAVESTATE_THUMB_HEIGHT; ++y) {
        for (int32_t x = 0; x < SAVESTATE_THUMB_WIDTH; ++x, p += 4) {
            // Each thumbnail pixel takes one display pixel, with no averaging: when w is twice the
            // thumbnail's width, column 5 reads display column 10. The division rounds down, so
            // the last column stays below w. The alpha byte is forced to full, and a disabled
            // display gives opaque black.
            const uint32_t argb =
                info.display_disabled
                    ? 0xFF000000u
                    : gpu_display_pixel_argb(&info, x * w / SAVESTATE_THUMB_WIDTH, y * h / SAVESTATE_THUMB_HEIGHT) |
                          0xFF000000u;
            pst_put_u32(p, argb);
        }
    }
    const int ok = platform_write_file_atomic(path.c_str(), buf, SAVESTATE_THUMB_BYTES) == 0;
    std::free(buf);
    return ok;
}

/* ---- requests ---- */

static int netplay_refuses(void)
{
    // Guards just the two plain request calls. The protocol variants skip it, because the
    // synchronised path has to work while netplay is active.
    if (!psx_netplay_active())
        return 0;
    if (psx_netplay_is_host())
        std::fprintf(stderr, "savestate: during netplay use host Shift+F / F (synced path)\n");
    else
        std::fprintf(stderr, "savestate: netplay guest cannot save/load (host-only)\n");
    return 1;
}

// Checks a request and notes it; no state is read or written here. A rejection leaves an already
// staged request as it was. The status text shows slots counted from 1, while the log and the
// notifications count from 0.
static int32_t stage_request(int32_t slot, int is_load)
{
    const char* op = is_load ? "load" : "save";
    const char* reject_event = is_load ? "load_reject" : "save_reject";
    if (!s_configured) {
        set_status("%s rejected: storage is not configured", op);
        log_event(reject_event, slot, "reason=not_configured");
        return 0;
    }
    if (!slot_ok(slot)) {
        set_status("%s rejected: invalid slot %d", op, (int)slot + 1);
        log_event(reject_event, slot, "reason=invalid_slot");
        return 0;
    }
    // Asked for loads alone, because a load ends in psx_scheduler_resume_at, while admission_rule
    // can also accept a save with that scheduler off.
    if (is_load && !psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
                             "load states.\n");
        set_status("load rejected: HLE scheduler is disabled");
        log_event("load_reject", slot, "reason=hle_scheduler_disabled");
        return 0;
    }
    if (is_load) {
        s_load_pending = slot;
        // Results of an earlier load are cleared, so that a take call after this point speaks of
        // the new request.
        s_load_failed = 0;
        s_load_completed = 0;
        set_status("load slot %d requested", (int)slot + 1);
        log_event("load_request", slot, "outcome=staged");
    } else {
        s_save_pending = slot;
        s_save_failed = 0;
        s_last_save_pc = 0;
        // Drops any running deferral, so asking again for the same slot gets the full waiting time
        // and not what was left of the old one.
        s_save_defer_slot = -1;
        s_save_defer_t0 = 0;
        set_status("save slot %d requested", (int)slot + 1);
        log_event("save_request", slot, "outcome=staged");
    }
    s_status_pending = 1;
    s_status_last_slot = slot;
    s_status_last_load = is_load;
    return 1;
}

int32_t savestate_request_save(int32_t slot) { return netplay_refuses() ? 0 : stage_request(slot, 0); }
int32_t savestate_request_load(int32_t slot) { return netplay_refuses() ? 0 : stage_request(slot, 1); }
int32_t savestate_request_save_protocol(int32_t slot) { return stage_request(slot, 0); }

int32_t savestate_request_load_protocol(int32_t slot)
{
    // load_half prefers a blob to the slot file, so one left from an earlier request must go
    // before a file load is staged.
    std::free(s_load_blob);
    s_load_blob = nullptr;
    s_load_blob_len = 0;
    return stage_request(slot, 1);
}

int32_t savestate_request_load_blob_protocol(const uint8_t* data, uint64_t size)
{
    if (!s_configured) {
        std::fprintf(stderr, "savestate: load_blob \xE2\x80\x94 not configured\n");
        return 0;
    }
    if (!data || size == 0 || size > BOOT_STATE_MAX_BYTES)
        return 0;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
        return 0;
    }
    // The bytes are copied because the poll applies them later, when the caller's buffer may be
    // gone.
    uint8_t* copy = (uint8_t*)std::malloc((size_t)size);
    if (!copy) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", (size_t)size);
        return 0;
    }
    std::memcpy(copy, data, (size_t)size);
    // The earlier blob is released after the new copy exists, so a failed allocation leaves the
    // earlier request whole.
    std::free(s_load_blob);
    s_load_blob = copy;
    s_load_blob_len = size;
    s_load_failed = 0;
    s_load_completed = 0;
    // Slot 0 just marks the load as pending. The notification will also name slot 0, although no
    // slot file is read.
    s_load_pending = 0;
    return 1;
}

int32_t savestate_pending(void) { return s_save_pending >= 0 || s_load_pending >= 0; }

/* ---- admission ---- */

int32_t savestate_admission_pc_matches_cpu(uint32_t a, uint32_t b)
{
    // Compares the low 29 bits, so the mirrored segments count as one address: 0x80010000 matches
    // 0xA0010000 and 0x00010000. A b of 0 matches nothing, not even 0.
    return b != 0 && ((a ^ b) & 0x1FFFFFFFu) == 0;
}

int32_t savestate_flat_context_ok(uint32_t pc, uint32_t sp)
{
    // The mask tests address bits 23 to 28, so the PC must lie in the first 8 MB of its segment:
    // 0x80010000 passes, while 0xBFC00200 is refused.
    if (!savestate_usable_resume_pc(pc) || sp == 0 || (sp & 3u) != 0 || (pc & 0x1F800000u) != 0)
        return 0;
    // The stack may also lie in the 1 KB scratchpad: 0x1F8003FC is at offset 1020 and passes,
    // 0x1F800400 is at 1024 and fails. An address below the scratchpad wraps to a huge unsigned
    // offset and fails as well.
    return (sp & 0x1F800000u) == 0 || (sp & 0x1FFFFFFFu) - 0x1F800000u < 1024u;
}

/* The decision and its reason come from one walk of the rules. */
static int32_t admission_rule(const SaveAdmissionFacts* f, const char** reason)
{
    // The results are 0 to save now, 1 to unwind to the scheduler first and 2 to wait. Away from a
    // snapshot boundary this rule decides alone, so the later ones matter just at a boundary or
    // with the HLE scheduler off.
    if (f->hle_scheduler && !f->boundary_active) {
        *reason = "waiting_flat_scheduler";
        return f->can_unwind ? 1 : 2;
    }
    if (!f->flat_context_ok) {
        *reason = "unsafe_guest_context";
        return 2;
    }
    if (!f->safe_site) {
        *reason = "dirty_pump_site";
        return 2;
    }
    // Without a hint the resolved PC may come from an older record. With cpu_pc at 0x80045678 and
    // a fallback of 0x80012340 the save waits, since that address is not where the CPU stands.
    if (f->hint_pc == 0 && !savestate_admission_pc_matches_cpu(f->resolved_pc, f->cpu_pc)) {
        *reason = "no_hint_stale_fallback";
        return 2;
    }
    if (!f->resume_dispatchable) {
        *reason = "resume_pc_not_dispatchable";
        return 2;
    }
    *reason = "ok";
    return 0;
}

int32_t savestate_admission_decide(const SaveAdmissionFacts* facts)
{
    const char* reason;
    return facts ? admission_rule(facts, &reason) : 2;
}

const char* savestate_admission_reason(const SaveAdmissionFacts* facts)
{
    // The preset text matches the answer 2 that savestate_admission_decide gives for null facts.
    const char* reason = "unsafe_guest_context";
    if (facts)
        admission_rule(facts, &reason);
    return reason;
}

uint32_t savestate_resolve_resume_pc(const CPUState* cpu, uint32_t hint)
{
    // In order of preference; the first usable one wins. A PC recorded at a snapshot site goes
    // before the caller's hint, and register 31, the MIPS return address, is the last resort. A
    // result of 0 means none was usable, and the admission rules then refuse to save.
    const uint32_t candidates[] = {
        psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc() : 0u,
        hint,
        cpu ? cpu->pc : 0u,
        psx_compiled_irq_resume_pc(),
        psx_last_irq_check_pc(),
        psx_netplay_rb_sticky_bb_pc(),
        cpu ? cpu->gpr[31] : 0u,
    };
    for (uint32_t pc : candidates)
        if (savestate_usable_resume_pc(pc))
            return pc;
    return 0;
}

static void admission_facts(const CPUState* cpu, uint32_t hint, uint32_t resolved, SaveAdmissionFacts* f)
{
    // Register 29 is the stack pointer in the MIPS calling convention.
    const uint32_t sp = cpu ? cpu->gpr[29] : 0u;
    f->hle_scheduler = psx_hle_scheduler_enabled() ? 1u : 0u;
    f->boundary_active = psx_scheduler_snapshot_boundary_active() ? 1u : 0u;
    f->can_unwind = 0;
    // An unwind abandons the native calls in progress, so it is allowed just at dispatch depth 1
    // with no overlay unit running. The mask 0x1F800003 tests two things at once: the stack lies
    // in the low 8 MB of its segment and is word aligned.
    if (f->hle_scheduler && !f->boundary_active)
        f->can_unwind = cpu && savestate_usable_resume_pc(resolved) && (resolved & 0x1F800000u) == 0 && sp != 0 &&
                        (sp & 0x1F800003u) == 0 && psx_scheduler_disk_snapshot_ready() && g_psx_dispatch_depth == 1 &&
                        overlay_loader_call_unit_depth() == 0;
    // At a boundary the facts use the same rule that a load applies, which admits a scratchpad
    // stack. Elsewhere the stack must be in the low 8 MB: 0x1F8003FC passes in the first case and
    // fails in the second.
    if (f->boundary_active)
        f->flat_context_ok = (uint32_t)savestate_flat_context_ok(resolved, sp);
    else
        f->flat_context_ok = resolved != 0 && psx_is_dispatchable(resolved) && sp != 0 &&
                             (resolved & 0x1F800000u) == 0 && (sp & 0x1F800003u) == 0;
    f->safe_site = psx_irq_resume_context_snapshot_safe_at(resolved) ? 1u : 0u;
    f->resume_dispatchable = resolved != 0 && psx_is_dispatchable(resolved);
    f->hint_pc = hint;
    f->resolved_pc = resolved;
    f->cpu_pc = cpu ? cpu->pc : 0u;
}

/* ---- the save half of a poll ---- */

static void finish_save(int32_t slot, int ok)
{
    if (!ok) {
        s_last_save_pc = 0;
        s_save_failed = 1;
    }
    // The status fields are brought up to date before the notification, so a frontend that asks
    // for the status from inside it sees this result and not the pending request.
    s_status_generation++;
    s_status_pending = 0;
    s_status_last_ok = ok;
    notify(0, slot, ok);
}

static void save_now(const CPUState* cpu, int32_t slot, uint32_t hint, uint32_t resolved)
{
    // The request is taken off before the work starts, so a failed write is reported once and not
    // tried again at each poll.
    s_save_pending = -1;
    s_save_defer_slot = -1;
    // The string lives in this function and not in save_half, which may leave through a long jump
    // that would skip its destructor.
    std::string path;
    if (!slot_file(slot, ".pst", path)) {
        finish_save(slot, 0);
        return;
    }
    if (hint == 0 && resolved != 0)
        std::fprintf(stderr, "savestate: slot %d resume_pc was 0 \xE2\x80\x94 using fallback pc=0x%08X\n", (int)slot,
                     resolved);
    // The resolved PC goes into a copy, so the state resumes there while the running machine keeps
    // its own PC.
    CPUState copy = *cpu;
    copy.pc = resolved;
    if (!s_dir.empty())
        platform_make_dirs(s_dir.c_str());
    const int ok = boot_state_save(&copy, s_bios_checksum, s_entry_pc, path.c_str());
    const uint32_t sp = cpu->gpr[29], ra = cpu->gpr[31];
    long long bytes = 0;
    if (ok) {
        s_last_save_pc = resolved;
        set_status("saved slot %d", (int)slot + 1);
        // Taken after the state is on disk. Its result is ignored: a save without a picture still
        // counts as saved.
        savestate_capture_thumb(slot);
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            bytes = (long long)st.st_size;
    } else {
        set_status("save rejected: file write failed");
    }
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", (int)slot,
                 resolved, path.c_str());
    log_event("save_write", slot,
              "outcome=%s path=\"%s\" bytes=%lld pc=0x%08X sp=0x%08X ra=0x%08X return_tcb=0x%08X",
              ok ? "success" : "failed", path.c_str(), bytes, resolved, sp, ra, psx_scheduler_snapshot_return_tcb());
    finish_save(slot, ok);
}

/* 1 when the poll goes on to its load half, 0 when it returns at once (a
 * deferred save holds a staged load back too). */
static int save_half(CPUState* cpu, uint32_t hint)
{
    const int32_t slot = s_save_pending;
    const uint32_t resolved = savestate_resolve_resume_pc(cpu, hint);
    SaveAdmissionFacts f;
    admission_facts(cpu, hint, resolved, &f);
    const char* reason = "";
    int32_t decision = admission_rule(&f, &reason);
    const uint32_t sp = cpu ? cpu->gpr[29] : 0u, ra = cpu ? cpu->gpr[31] : 0u;
    if (decision == 1) {
        std::fprintf(stderr, "savestate: admitting slot %d at scheduler boundary (hint=0x%08X resolved=0x%08X)\n",
                     (int)slot, hint, resolved);
        log_event("save_admission", slot, "outcome=unwind_to_flat_scheduler hint=0x%08X resolved=0x%08X sp=0x%08X "
                  "ra=0x%08X", hint, resolved, sp, ra);
        psx_scheduler_snapshot_at(resolved); // leaves for the scheduler loop when it can
        // Reached when the scheduler did not take the jump; the save is then deferred like any
        // other. When it does jump, s_save_pending is still set, so a later poll picks the request
        // up again.
        decision = 2;
    }
    if (decision == 0) {
        save_now(cpu, slot, hint, resolved);
        return 1;
    }
    const uint64_t now = now_ms();
    const int waiting_boundary = f.hle_scheduler && !f.boundary_active;
    const int32_t site = psx_irq_resume_context_snapshot_site();
    // True at the first refusal of a request. The clock starts and the reason is printed here, so
    // the repeated polls of one wait do not flood the log.
    if (s_save_defer_slot != slot) {
        s_save_defer_slot = slot;
        s_save_defer_t0 = now;
        std::fprintf(stderr, "savestate: deferring slot %d \xE2\x80\x94 %s [%s] (hint=0x%08X resolved=0x%08X safe=%d "
                             "site=%d)\n",
                     (int)slot, waiting_boundary ? "waiting for scheduler snapshot boundary" : "no safe resume PC",
                     reason, hint, resolved, (int)f.safe_site, (int)site);
        log_event("save_defer", slot, "reason=%s hint=0x%08X resolved=0x%08X sp=0x%08X ra=0x%08X", reason, hint,
                  resolved, sp, ra);
    }
    // At the first refusal the elapsed time is 0, so the save stays staged and the poll ends.
    // Returning 0 also keeps a staged load from replacing the machine that the save is meant to
    // capture.
    if (now - s_save_defer_t0 < SAVESTATE_DEFER_LIMIT_MS)
        return 0;
    s_save_pending = -1;
    s_save_defer_slot = -1;
    set_status("save rejected: no serializable scheduler boundary within 2s");
    std::fprintf(stderr, "savestate: SAVE FAILED slot %d \xE2\x80\x94 %s [%s] (hint=0x%08X resolved=0x%08X safe=%d "
                         "site=%d)\n",
                 (int)slot, waiting_boundary ? "no scheduler snapshot boundary" : "no safe resume PC", reason, hint,
                 resolved, (int)f.safe_site, (int)site);
    log_event("save_reject", slot, "reason=bounded_timeout last=%s hint=0x%08X resolved=0x%08X", reason, hint,
              resolved);
    // The save is over, though failed, so the poll may go on to a staged load.
    finish_save(slot, 0);
    return 1;
}

/* ---- the load half of a poll ---- */

static void finish_load_failed(int32_t slot)
{
    // The flag stays up for savestate_take_load_failed. The callers have already cleared the
    // pending slot, so the load is not repeated.
    s_load_failed = 1;
    notify(1, slot, 0);
    s_status_generation++;
    s_status_pending = 0;
    s_status_last_ok = 0;
}

/* Applies the staged blob or slot file; 1 when the machine now holds it. */
static int apply_staged_load(CPUState* cpu, int32_t slot, int is_blob)
{
    uint32_t pc = 0, sp = 0, ra = 0;
    if (is_blob) {
        // The PC and stack are read out of the state and tested first, so an unusable one is
        // turned down while the running machine is still untouched.
        const int admitted = cpu && boot_state_peek_cpu_context_buffer(s_load_blob, s_load_blob_len, &pc, &sp, &ra) &&
                             savestate_flat_context_ok(pc, sp);
        const int applied =
            admitted && boot_state_load_buffer(s_load_blob, s_load_blob_len, s_bios_checksum, s_entry_pc, cpu);
        // Kept for the message, since the blob and its length are cleared just below.
        const uint64_t len = s_load_blob_len;
        // The blob is used up whether or not it was applied; a leftover one would be taken in
        // place of the next slot file.
        std::free(s_load_blob);
        s_load_blob = nullptr;
        s_load_blob_len = 0;
        if (!applied)
            std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X, resume=0x%08X sp=0x%08X "
                                 "ra=0x%08X%s)\n",
                         (size_t)len, s_entry_pc, pc, sp, ra, admitted ? "" : ", rejected before apply");
        return applied;
    }
    std::string path;
    if (!slot_file(slot, ".pst", path)) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", (int)slot);
        return 0;
    }
    const int admitted =
        cpu && boot_state_peek_cpu_context(path.c_str(), &pc, &sp, &ra) && savestate_flat_context_ok(pc, sp);
    log_event("load_preflight", slot, "outcome=%s path=\"%s\" pc=0x%08X sp=0x%08X ra=0x%08X",
              admitted ? "accepted" : "rejected", path.c_str(), pc, sp, ra);
    if (admitted && boot_state_load(path.c_str(), s_bios_checksum, s_entry_pc, cpu))
        return 1;
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s (resume=0x%08X sp=0x%08X ra=0x%08X%s)\n", (int)slot, path.c_str(),
                 pc, sp, ra, admitted ? "" : ", rejected before apply");
    set_status(admitted ? "load rejected: state apply failed" : "load rejected: invalid guest PC or stack");
    log_event("load_apply", slot, "outcome=failed path=\"%s\"", path.c_str());
    return 0;
}

static void load_half(CPUState* cpu)
{
    const int32_t slot = s_load_pending;
    // Cleared first, because a successful load leaves through the scheduler and does not come back
    // here. Left set, it would make the next poll load the same state again.
    s_load_pending = -1;
    const uint64_t t0 = platform_monotonic_ns();
    // Has to be noted now: apply_staged_load frees the blob, and the messages below still need to
    // know the source.
    const int is_blob = s_load_blob != nullptr;
    if (!apply_staged_load(cpu, slot, is_blob)) {
        finish_load_failed(slot);
        return;
    }
    const uint64_t t_applied = platform_monotonic_ns();
    const char* tag = is_blob ? " [blob]" : "";
    // The earlier test looked at values peeked from the stored state. This one looks at the
    // registers the machine now holds, which is where it would resume.
    if (!savestate_flat_context_ok(cpu->pc, cpu->gpr[29])) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d \xE2\x80\x94 resume pc=0x%08X sp=0x%08X ra=0x%08X "
                             "(null/undispatchable/unserializable)%s\n",
                     (int)slot, cpu->pc, cpu->gpr[29], cpu->gpr[31], tag);
        finish_load_failed(slot);
        return;
    }
    set_status("loaded slot %d", (int)slot + 1);
    log_event("load_apply", slot, "outcome=success pc=0x%08X sp=0x%08X ra=0x%08X return_tcb=0x%08X", cpu->pc,
              cpu->gpr[29], cpu->gpr[31], psx_scheduler_snapshot_return_tcb());
    // The restored machine is brought back in step before the frontend hears of the load and
    // before guest code runs again.
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    cdrom_accelerate_after_savestate();
    // Counted and flagged before the frontend callbacks, so a status query from inside them
    // already shows a finished load.
    s_status_generation++;
    s_load_completed = 1;
    s_status_pending = 0;
    s_status_last_ok = 1;
    psx_frontend_on_savestate_loaded();
    log_event("load_resume", slot, "outcome=ready_for_flat_redispatch pc=0x%08X", cpu->pc);
    const uint64_t t_end = platform_monotonic_ns();
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f "
                         "ms)%s\n",
                 (int)slot, cpu->pc, ms_between(t0, t_applied), ms_between(t_applied, t_end), ms_between(t0, t_end),
                 tag);
    // The notification must come before the resume, because control does not return from it.
    notify(1, slot, 1);
    psx_scheduler_resume_at(cpu->pc);
}

void savestate_poll(CPUState* cpu, uint32_t hint_pc)
{
    // The save goes first, so with both requests staged it captures the machine as it was before
    // the load. While it is deferred the load waits too.
    if (s_save_pending >= 0 && !save_half(cpu, hint_pc))
        return;
    if (s_load_pending >= 0)
        load_half(cpu);
}

void savestate_poll_irq_return(CPUState* cpu, uint32_t resolved_pc)
{
    // Serves staged saves alone. It writes nothing itself: it sends the machine to the scheduler
    // with the request still pending, for a later poll to complete. When a condition fails, the
    // interrupt return simply carries on.
    if (s_save_pending < 0 || !cpu || !savestate_flat_context_ok(resolved_pc, cpu->gpr[29]) ||
        !psx_scheduler_disk_snapshot_ready())
        return;
    log_event("save_admission", s_save_pending,
              "outcome=irq_return_to_flat_scheduler resolved=0x%08X sp=0x%08X ra=0x%08X return_tcb=0x%08X",
              resolved_pc, cpu->gpr[29], cpu->gpr[31], psx_scheduler_snapshot_return_tcb());
    psx_scheduler_snapshot_at(resolved_pc);
}

/* ---- status ---- */

int32_t savestate_status_json(char* buffer, uint64_t size)
{
    if (!buffer || size == 0)
        return 0;
    // Writes the members without surrounding braces, so the caller can place them in a larger
    // object. The slot counts from 0, with -1 before the first request.
    const int n = std::snprintf(buffer, (size_t)size,
                                "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                                s_status_generation, (int)s_status_pending, (int)s_status_last_ok,
                                s_status_last_load ? "load" : "save", (int)s_status_last_slot);
    // snprintf returns the full length even when it cuts the text, so a result of size or more
    // means failure: 80 characters need 81 bytes.
    return n >= 0 && (uint64_t)n < size;
}

static int32_t take_flag(int32_t* flag)
{
    // Reading clears the flag, so each result is handed out once and a second call answers 0.
    const int32_t v = *flag;
    *flag = 0;
    return v;
}

int32_t savestate_take_load_completed(void) { return take_flag(&s_load_completed); }
int32_t savestate_take_load_failed(void) { return take_flag(&s_load_failed); }
int32_t savestate_take_save_failed(void) { return take_flag(&s_save_failed); }
const char* savestate_last_status_detail(void) { return s_status_detail; }
// The PC stored in the last successful save. It is 0 from the moment a new save is staged until
// that save succeeds.
uint32_t savestate_last_save_pc(void) { return s_last_save_pc; }

