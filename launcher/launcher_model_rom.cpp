/*
 * Takes the path of a game image, measures and hashes it against the digests the model expects,
 * and keeps the choice in step with the list of discs. Selecting a disc, repointing the selected
 * one and filling it from a sibling all go through launcher_model_set_rom, which resets what the
 * former image left behind before reading the new one. Disc systems are not hashed; their image
 * goes to a verify callback, either at once or on a worker thread. The worker state is file-wide
 * rather than per model, and an asynchronous answer reaches the model only when
 * launcher_model_poll_disc_check is called after the worker finishes.
 */
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>

#include "launcher/launcher_model_internal.h"
#include "platform/ascii.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "launcher/ostrelui_hash.h"

// An override, once non-empty, hides the path the roster came with. The result is never null, and
// for an override it points into the model, so it changes when that buffer is rewritten.
const char* lm_disc_effective_path(const LauncherModel* m, int32_t i)
{
    if (!m || i < 0 || i >= m->disc_count || !m->discs)
        return "";
    if (m->disc_override[i][0] != '\0')
        return m->disc_override[i];
    return m->discs[i].path ? m->discs[i].path : "";
}

// Tests by really opening the file and closing it again, so the answer holds for that moment only
// and later opens still have to handle failure.
int32_t lm_file_readable(const char* path)
{
    if (!lm_has_text(path))
        return 0;
    FILE* f = platform_fopen_regular_file(path, 0, nullptr);
    if (!f)
        return 0;
    std::fclose(f);
    return 1;
}

int32_t launcher_model_disc_count(const LauncherModel* m) { return m ? m->disc_count : 0; }

// The stored index is clamped on the way out, so a stale 5 in a list of 3 discs reads as 2. With
// no discs the answer is -1.
int32_t launcher_model_disc_selected(const LauncherModel* m)
{
    if (!m || m->disc_count <= 0)
        return -1;
    return lm_clamp(m->disc_selected, 0, m->disc_count - 1);
}

// A roster entry without a number of at least 1 is numbered by position: index 2 with number 0
// becomes disc 3. That leaves 0 free to mean a bad index.
int32_t launcher_model_disc_number(const LauncherModel* m, int32_t i)
{
    if (!m || !m->discs || i < 0 || i >= m->disc_count)
        return 0;
    return m->discs[i].number >= 1 ? m->discs[i].number : i + 1;
}

const char* launcher_model_disc_label(LauncherModel* m, int32_t i)
{
    if (!m || !m->discs || i < 0 || i >= m->disc_count)
        return "";
    if (lm_has_text(m->discs[i].label))
        return m->discs[i].label;
    // Each disc has its own label buffer, so generated labels of several discs can be held at the
    // same time. Writing it is why the model is not const here.
    std::snprintf(m->disc_label[i], sizeof m->disc_label[i], "Disc %d", launcher_model_disc_number(m, i));
    return m->disc_label[i];
}

const char* launcher_model_disc_path(const LauncherModel* m, int32_t i) { return lm_disc_effective_path(m, i); }

/* The part after the last '/' ('\\' is a letter on Linux). */
static const char* file_part(const char* path)
{
    const char* cut = std::strrchr(path, '/');
    return cut ? cut + 1 : path;
}

// Uses the roster's path and ignores the override, so the expected file name stays the same after
// another file has been picked for the disc.
const char* launcher_model_disc_suggested_name(const LauncherModel* m, int32_t i)
{
    if (!m || !m->discs || i < 0 || i >= m->disc_count || !lm_has_text(m->discs[i].path))
        return "";
    return file_part(m->discs[i].path);
}

int32_t launcher_model_disc_ready(const LauncherModel* m, int32_t i)
{
    if (!m || i < 0 || i >= m->disc_count)
        return 0;
    return lm_file_readable(lm_disc_effective_path(m, i));
}

/* Bytes to skip before hashing a cartridge image: a 512-byte copier header,
 * or the 16-byte iNES header. */
static uint64_t header_skip(const uint8_t* data, uint64_t size)
{
    const bool ines = size >= 4 && data[0] == 'N' && data[1] == 'E' && data[2] == 'S' && data[3] == 0x1A;
    // A 512-byte remainder marks the copier header: 524800 bytes is 512 * 1024 + 512, so 512 are
    // skipped. The iNES signature takes precedence over that size test.
    if (size % 1024 == 512)
        return ines ? 16 : 512;
    return (ines && size > 16) ? 16 : 0;
}

// The match flags must already be zero, since this only raises the SHA flags. A failed allocation
// or short read returns early and so leaves the image unmatched. The caller passes a size above 0.
static void hash_rom(LauncherModel* m, FILE* f, long size)
{
    uint8_t* data = (uint8_t*)std::malloc((size_t)size);
    if (!data)
        return;
    if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(data, 1, (size_t)size, f) != (size_t)size) {
        std::free(data);
        return;
    }
    const uint64_t skip = header_skip(data, (uint64_t)size);
    const uint8_t* body = data + skip;
    const uint64_t len = (uint64_t)size - skip;
    const uint32_t crc = ostrelui_crc32_compute(body, len);
    m->rom_crc_ok = m->has_rom_crc32 && crc == m->rom_crc32;
    if (m->rom_sha256_count > 0) {
        uint8_t digest[32];
        ostrelui_sha256_compute(body, len, digest);
        // The list holds alternatives, so one equal digest is enough and later mismatches do not
        // take the flag back.
        for (uint64_t i = 0; i < m->rom_sha256_count; ++i)
            if (std::memcmp(m->rom_sha256[i], digest, 32) == 0)
                m->rom_sha256_ok = 1;
    }
    if (m->rom_sha1_count > 0) {
        uint8_t digest[20];
        ostrelui_sha1_compute(body, len, digest);
        // The hex text stays in the model whether or not an entry matches, but it is filled only
        // when there is a SHA-1 list to compare with.
        ostrelui_sha1_hex(digest, m->rom_sha1);
        for (uint64_t i = 0; i < m->rom_sha1_count; ++i) {
            const char* want = m->rom_sha1_list[i];
            if (!want)
                continue;
            bool same = true;
            // Stopping at the terminator keeps a short entry from being read past its end. Only
            // the expected digits are lowered, so the computed text has to be lower case.
            for (int k = 0; k < 40 && same; ++k)
                same = want[k] != '\0' && ascii_lower(want[k]) == m->rom_sha1[k];
            // Reached with `same` set only after 40 matching characters, so index 40 is within the
            // string; a longer entry fails here.
            if (same && want[40] == '\0')
                m->rom_sha1_ok = 1;
        }
    }
    std::free(data);
}

static bool is_disc_system(const LauncherModel* m) { return m->profile && m->profile->disc_system; }

// Ties the current image to a disc entry. It reads rom_path and rom_set, so both must be up to
// date before the call.
static void place_rom_in_roster(LauncherModel* m)
{
    if (m->disc_count <= 0) {
        m->disc_selected = -1;
        return;
    }
    // The index is repaired first because it is used below to address an override buffer.
    if (m->disc_selected < 0 || m->disc_selected >= m->disc_count)
        m->disc_selected = 0;
    if (m->rom_set) {
        char rom_stem[128];
        lm_path_stem(m->rom_path, rom_stem);
        int32_t hit = -1;
        for (int32_t i = 0; i < m->disc_count && hit < 0; ++i) {
            const char* p = lm_disc_effective_path(m, i);
            if (std::strcmp(p, m->rom_path) == 0) {
                hit = i;
                break;
            }
            char stem[128];
            if (rom_stem[0] != '\0' && lm_path_stem(p, stem) > 0 && std::strcmp(stem, rom_stem) == 0)
                hit = i;
        }
        // An image that matches no entry by path or stem becomes the override of the selected
        // disc, so the selection and the loaded image still agree.
        if (hit >= 0)
            m->disc_selected = hit;
        else
            lm_take_path(m->disc_override[m->disc_selected], sizeof m->disc_override[0], m->rom_path, "disc");
    }
    // The setting stores the disc's number, not its index, and is refreshed even when no image is
    // set.
    m->settings.disc_number = launcher_model_disc_number(m, m->disc_selected);
}

static void take_disc_check(LauncherModel* m, const DudedoLauncherCDiscVerify& scratch)
{
    DudedoLauncherCDiscVerify& d = m->disc_check;
    d = scratch;
    /* The callback's texts may arrive unterminated. */
    d.serial[sizeof d.serial - 1] = '\0';
    d.region[sizeof d.region - 1] = '\0';
    d.fingerprint[sizeof d.fingerprint - 1] = '\0';
    d.message[sizeof d.message - 1] = '\0';
}

/* The disc check on a worker thread. A check may read the whole image
 * (the CRC-32 a game declares), which must not hold the window. One check
 * runs at a time, so the host's callback is never entered twice at once; a
 * disc chosen meanwhile waits for it and is checked next. The worker only
 * touches its own record, never the model. */
namespace {

// One check, allocated on the heap. The callback and path are filled in before the thread starts;
// the result and answer belong to the worker until `done` is set.
struct DiscCheckRun {
    DudedoLauncherDiscVerifyFn check = nullptr;
    std::string path;
    DudedoLauncherCDiscVerify result{};
    int32_t answered = 0;
    std::atomic<int32_t> done{0};
};

/* Plain pointers: nothing here is destroyed at exit under a worker that
 * may still be running then. */
std::thread* s_disc_worker = nullptr;
DiscCheckRun* s_disc_run = nullptr;    /* running, or done and not yet taken */
DiscCheckRun* s_disc_queued = nullptr; /* chosen while another was being checked */

void disc_check_main(DiscCheckRun* run)
{
    platform_crash_thread_init();
    std::memset(&run->result, 0, sizeof run->result);
    run->answered = run->check(run->path.c_str(), &run->result) != 0;
    // The release store pairs with the acquire load in running_disc_check, so whoever sees 1 also
    // sees the finished result and answer.
    run->done.store(1, std::memory_order_release);
}

/* Waits for the worker and forgets the run it had. */
void end_disc_run()
{
    // The join must come before the run is deleted, because the worker writes into it. If the
    // callback is still busy, this blocks until it returns.
    if (s_disc_worker) {
        s_disc_worker->join();
        delete s_disc_worker;
        s_disc_worker = nullptr;
    }
    delete s_disc_run;
    s_disc_run = nullptr;
}

// A queued run has no thread yet, so it can be deleted without waiting.
void drop_queued_disc_check()
{
    delete s_disc_queued;
    s_disc_queued = nullptr;
}

// False means either no run at all or a finished one not yet taken; callers that care test
// s_disc_run as well.
bool running_disc_check() { return s_disc_run && !s_disc_run->done.load(std::memory_order_acquire); }

// Takes ownership of the run in both outcomes: it is kept as the current run or deleted on
// failure. The previous run is joined and discarded first, so calling this while one is busy would
// block.
bool launch_disc_check(DiscCheckRun* run)
{
    end_disc_run();
    // The std::thread constructor throws when no thread can be started. The assignment is then
    // skipped and the worker pointer stays null.
    try {
        s_disc_worker = new std::thread(disc_check_main, run);
    } catch (const std::exception&) {
        delete run;
        return false;
    }
    s_disc_run = run;
    return true;
}

} // namespace

/* A disc console asks the game's disc check about the image. Without a
 * check nothing is claimed: the record stays "not checked" (verdict 0). */
static void check_disc(LauncherModel* m)
{
    std::memset(&m->disc_check, 0, sizeof m->disc_check);
    m->disc_check_pending = 0;
    // Only the latest choice may wait. A check already running is left alone, and its answer is
    // sorted out when polled.
    drop_queued_disc_check();
    if (!m->rom_set)
        return;
    // The model's own callback wins over the profile's. The profile is not tested here because the
    // caller has already gone through is_disc_system.
    DudedoLauncherDiscVerifyFn check = m->disc_verify ? m->disc_verify : m->profile->verify_fallback;
    if (!check)
        return;
    if (m->disc_check_async) {
        DiscCheckRun* run = new DiscCheckRun();
        run->check = check;
        run->path = m->rom_path;
        m->disc_check_pending = 1;
        // If the earlier run has finished but was not polled, launching discards its answer, which
        // belonged to the former choice.
        if (running_disc_check())
            s_disc_queued = run;
        else if (!launch_disc_check(run))
            m->disc_check_pending = 0; /* no thread: the disc stays unchecked */
        return;
    }
    // The callback fills a scratch record, so when it returns 0 anything it wrote is dropped and
    // the model's record stays zeroed.
    DudedoLauncherCDiscVerify scratch;
    std::memset(&scratch, 0, sizeof scratch);
    if (check(m->rom_path, &scratch) == 0)
        return;
    take_disc_check(m, scratch);
}

// Has to be called repeatedly from the thread that owns the model while a check is pending. It
// returns at once while the worker is busy, so it does not stall that thread.
void launcher_model_poll_disc_check(LauncherModel* m)
{
    if (!m || !s_disc_run || running_disc_check())
        return;
    // A waiting run means the finished one is for an earlier choice. Launching the next one throws
    // the old result away, and the pending flag stays set.
    if (s_disc_queued) {
        DiscCheckRun* next = s_disc_queued;
        s_disc_queued = nullptr;
        if (!launch_disc_check(next))
            m->disc_check_pending = 0;
        return;
    }
    /* Only the check of the disc still chosen counts. */
    if (m->disc_check_pending && s_disc_run->path == m->rom_path) {
        m->disc_check_pending = 0;
        if (s_disc_run->answered)
            take_disc_check(m, s_disc_run->result);
    }
    // Runs even when the answer was not wanted, for instance after the image was cleared during
    // the check, so the slot becomes free again.
    end_disc_run();
}

// Switching off joins a running worker, which can take as long as the check itself, and drops its
// answer. The disc then stays unchecked until an image is set again.
void launcher_model_set_disc_check_async(LauncherModel* m, int32_t on)
{
    if (!m)
        return;
    m->disc_check_async = on ? 1 : 0;
    if (on)
        return;
    drop_queued_disc_check();
    end_disc_run();
    m->disc_check_pending = 0;
}

// The return value says whether the MSU-1 prompt is due, not whether the path was accepted. A
// rejected path also gives 0 and leaves the model as it was.
int32_t launcher_model_set_rom(LauncherModel* m, const char* path)
{
    /* The path may be one of the model's own buffers. */
    char copy[LAUNCHER_PATH_BYTES];
    if (!m || !lm_take_path(copy, sizeof copy, path, "disc"))
        return 0;
    m->rom_set = copy[0] != '\0';
    lm_copy_text(m->rom_path, sizeof m->rom_path, copy);
    // Results of the former image go before the new one is opened, so a file that cannot be read
    // ends up with no digests, no patched path and no matches.
    m->rom_sha1[0] = '\0';
    m->patched_rom_path[0] = '\0';
    m->patched_rom_sha1[0] = '\0';
    lm_copy_text(m->rom_name, sizeof m->rom_name, m->rom_set ? file_part(m->rom_path) : "(none)");
    m->rom_size_text[0] = '\0';
    m->rom_crc_ok = m->rom_sha256_ok = m->rom_sha1_ok = 0;

    if (m->rom_set) {
        FILE* f = platform_fopen_regular_file(m->rom_path, 0, nullptr);
        if (f) {
            long size = -1;
            if (std::fseek(f, 0, SEEK_END) == 0)
                size = std::ftell(f);
            if (size > 0) {
                // One Mbit is 131072 bytes, hence the shift by 17: 4194304 bytes shows as "4.00 MB
                // (32 Mbit)".
                std::snprintf(m->rom_size_text, sizeof m->rom_size_text, "%.2f MB (%ld Mbit)",
                              (double)size / 1048576.0, size >> 17);
                if (!is_disc_system(m))
                    hash_rom(m, f, size);
            }
            std::fclose(f);
        }
    }
    if (m->rom_size_text[0] == '\0')
        lm_copy_text(m->rom_size_text, sizeof m->rom_size_text, "--");
    place_rom_in_roster(m);
    if (is_disc_system(m))
        check_disc(m);
    // Must follow hashing, because the prompt depends on a matching CRC. Disc systems skip
    // hashing, so their CRC flag stays 0 and they get no prompt.
    m->msu1_prompt = m->msu1_offered && lm_has_text(m->msu1_patch_path) && m->rom_set && m->rom_crc_ok &&
                     !m->msu1_done;
    return m->msu1_prompt;
}

void launcher_model_select_disc(LauncherModel* m, int32_t i)
{
    if (!m || i < 0 || i >= m->disc_count || i == m->disc_selected)
        return;
    m->disc_selected = i;
    launcher_model_set_rom(m, lm_disc_effective_path(m, i));
}

// The path is stored without testing that the file can be read. The image is reloaded only when
// the changed disc is the selected one.
void launcher_model_set_disc_path(LauncherModel* m, int32_t i, const char* path)
{
    if (!m || i < 0 || i >= m->disc_count || !lm_take_path(m->disc_override[i], sizeof m->disc_override[i], path, "disc"))
        return;
    if (i == m->disc_selected)
        launcher_model_set_rom(m, lm_disc_effective_path(m, i));
}

/* Replaces every "<word><sep><from>" not followed by a digit (word compared
 * without regard to case) by the same word and separator and `to`, into
 * out whole. Returns the number of replacements. */
static int32_t replace_disc_number(const char* src, const char* word, const char* sep, int32_t from, int32_t to,
                                   std::string& out)
{
    out.clear();
    char num[16];
    std::snprintf(num, sizeof num, "%d", from);
    char rep[16];
    std::snprintf(rep, sizeof rep, "%d", to);
    const size_t wl = std::strlen(word), sl = std::strlen(sep), nl = std::strlen(num);
    int32_t count = 0;
    for (size_t i = 0; src[i] != '\0';) {
        // Each test runs only if the one before it matched, which keeps the offsets inside the
        // string. Going from 1 to 2, "Game (Disc 1).cue" becomes "Game (Disc 2).cue", while "Disc
        // 12" is left alone.
        bool hit = ascii_istarts_with(src + i, word) && std::strncmp(src + i + wl, sep, sl) == 0 &&
                   std::strncmp(src + i + wl + sl, num, nl) == 0 &&
                   !std::isdigit((unsigned char)src[i + wl + sl + nl]);
        if (hit) {
            // Copies the word from the source rather than from the argument, so its upper and
            // lower case survive.
            out.append(src + i, wl + sl);
            out += rep;
            i += wl + sl + nl;
            ++count;
        } else {
            out += src[i++];
        }
    }
    return count;
}

// Takes the first readable disc as a pattern and derives the other paths by swapping the disc
// number throughout its path, folders included. Returns how many discs were filled.
int32_t launcher_model_autofill_sibling_discs(LauncherModel* m)
{
    if (!m || m->disc_count <= 1)
        return 0;
    int32_t anchor = -1;
    for (int32_t i = 0; i < m->disc_count && anchor < 0; ++i)
        if (launcher_model_disc_ready(m, i))
            anchor = i;
    if (anchor < 0)
        return 0;
    // The fields below change while it is read.
    const std::string anchor_path = lm_disc_effective_path(m, anchor);
    const int32_t a = launcher_model_disc_number(m, anchor);
    static const char* const kWords[2] = {"disc", "cd"};
    static const char* const kSeps[2] = {" ", ""};
    int32_t filled = 0;
    for (int32_t j = 0; j < m->disc_count; ++j) {
        // Discs that already have a readable file keep it.
        if (j == anchor || launcher_model_disc_ready(m, j))
            continue;
        const int32_t b = launcher_model_disc_number(m, j);
        // With equal numbers the swap would give back the anchor's own path.
        if (a == b)
            continue;
        bool done = false;
        // Tries "disc 1", "disc1", "cd 1" and "cd1" in that order; the first candidate that can be
        // read and stored ends the search for this disc.
        for (int w = 0; w < 2 && !done; ++w) {
            if (launcher_model_disc_ready(m, j))
                break;
            for (int s = 0; s < 2 && !done; ++s) {
                std::string candidate;
                // Without a replacement the candidate is still the anchor's path, and accepting it
                // would give two discs the same file.
                if (replace_disc_number(anchor_path.c_str(), kWords[w], kSeps[s], a, b, candidate) <= 0)
                    continue;
                if (!lm_file_readable(candidate.c_str()))
                    continue;
                if (!lm_take_path(m->disc_override[j], sizeof m->disc_override[j], candidate.c_str(), "disc"))
                    continue;
                if (j == m->disc_selected)
                    launcher_model_set_rom(m, candidate.c_str());
                ++filled;
                done = true;
            }
        }
    }
    return filled;
}

const char* launcher_model_rom_path(const LauncherModel* m) { return m ? m->rom_path : ""; }

// The patched path is emptied whenever a new image is set, so a patch made from an earlier image
// is not returned for the new one.
const char* launcher_model_effective_rom_path(const LauncherModel* m)
{
    if (!m)
        return "";
    return m->patched_rom_path[0] != '\0' ? m->patched_rom_path : m->rom_path;
}

// Every kind of digest the model declares must match: a good CRC with an unmatched SHA-1 list
// gives 0. With none declared the answer is also 0, so an image that cannot be compared does not
// count as verified.
int32_t launcher_model_rom_verified(const LauncherModel* m)
{
    if (!m || !m->rom_set)
        return 0;
    const bool want_crc = m->has_rom_crc32 != 0;
    const bool want_sha256 = m->rom_sha256_count > 0;
    const bool want_sha1 = m->rom_sha1_count > 0;
    if (!want_crc && !want_sha256 && !want_sha1)
        return 0;
    if (want_crc && !m->rom_crc_ok)
        return 0;
    if (want_sha256 && !m->rom_sha256_ok)
        return 0;
    if (want_sha1 && !m->rom_sha1_ok)
        return 0;
    return 1;
}
