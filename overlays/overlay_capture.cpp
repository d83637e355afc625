/* The overlay capture store. The emulation thread only copies RAM and the
 * code bitmaps into snapshot jobs; writer threads turn them into JSON,
 * commit them (temporary file, fsync, rename, folder fsync) as the latest
 * overlay_captures.json and as a content-addressed history copy, and append
 * the addendum log. One commit lock keeps the latest file and the history
 * changing one snapshot at a time. */
#include "overlays/overlay_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "devices/cdrom.h"
#include "diagnostics/fntrace.h"
#include "host/host_frame.h"
#include "machine/checksum.h"
#include "machine/dirty_ram.h"
#include "machine/memory.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/interp_core.h"
#include "overlays/overlay_loader.h"
#include "platform/crash.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "platform/threads.h"

namespace {

// Preserves the evidence of which RAM words ran, together with their bytes, before new code
// replaces them. overlay_capture_before_dma queues a snapshot of the area about to be overwritten,
// and overlay_autocapture_tick snapshots all RAM when the interpreter is busy, then asks the code
// provider for new code. Both end in write_and_commit, and the live bitmaps are cleared once a
// snapshot is handed over. The autocapture job belongs to the emulation thread except while its
// writer runs; s_preserve_mutex guards the preservation queue.
constexpr uint32_t kRamBytes = 0x200000u;
// 16384 words of 32 bits give 524288 bits, and at 4 bytes for each bit that covers the 0x200000
// bytes of RAM.
constexpr uint32_t kPcWords = 16384u; /* one bit per RAM word */
constexpr uint32_t kMaxEntries = 4096u;
// Bounds memory: each job has a RAM buffer of 2 MiB, so eight reserve 16 MiB. The job being
// written counts too.
constexpr int32_t kPreserveQueueCap = 8;
constexpr uint32_t kPreserveRetries = 5;

// The last data sent by DMA to one exact start address. bytes is an owned copy, replaced when
// different data arrives for the same address.
struct CaptureEntry {
    uint32_t addr;
    uint32_t len;
    uint8_t* bytes;
    uint32_t word;
};

// Owns its four buffers, which job_free releases. A job has one owner at a time: the emulation
// thread, the queue or the writer thread that works on it.
struct SnapshotJob {
    // Full RAM size, but only the marked pages and one word after each are filled. The other bytes
    // are uninitialised and must not be read.
    uint8_t* ram;
    uint32_t* disp;
    uint32_t* exec;
    // One bit for each 4 KiB page that goes into the JSON.
    uint32_t* pages;
    uint32_t words;
    // Signature of the committed snapshot. Zero means not written yet or failed, and both are
    // handled as a job still to be written.
    uint64_t result;
    // Order of creation, used to keep a late writer from replacing a newer latest file.
    uint64_t seq;
    uint64_t retry_frame;
    uint32_t retries;
    SnapshotJob* next;
};

/* What a write reads: a job's copies, or the live state for synchronous
 * captures. */
struct SnapView {
    const uint8_t* ram;
    const uint32_t* disp;
    const uint32_t* exec;
    const uint32_t* pages;
    uint32_t words;
    uint64_t seq;
};

std::string s_capture_path = "overlay_captures.json";
int32_t s_enabled = 0;
int32_t s_active = 0;
int32_t s_autocap_enabled = 0;

CaptureEntry s_entries[kMaxEntries];
uint32_t s_count = 0;

std::atomic<int32_t> s_snapshot_seq{0};
// Sequence number of the snapshot now in the latest file. It is read and changed under
// s_commit_mutex while writers run.
uint64_t s_latest_commit_seq = 0;

// Also guards s_capture_path, which the setters may change while a writer is building its file
// names.
std::mutex s_commit_mutex;

std::mutex s_preserve_mutex;
std::condition_variable s_preserve_cond;
std::thread s_preserve_thread;
bool s_preserve_running = false;
bool s_preserve_stop = false;
SnapshotJob* s_preserve_head = nullptr;
SnapshotJob* s_preserve_tail = nullptr;
// Jobs waiting plus the one being written, so it can be above zero while the list is empty.
int32_t s_preserve_count = 0;

std::thread s_autocap_write_thread;
SnapshotJob* s_autocap_write_job = nullptr;
// 0 is idle, 1 is writing, 2 is written and waiting to be joined. The writer thread itself only
// moves it from 1 to 2.
std::atomic<int32_t> s_autocap_write_state{0};
int32_t s_autocap_gate_hit = 0;
uint64_t s_autocap_last_check = 0;
uint64_t s_autocap_last_check_ms = 0;
uint64_t s_autocap_last_sample_ms = 0;
uint64_t s_autocap_last_disp = 0;
uint64_t s_autocap_last_insns = 0;
uint64_t s_autocap_last_delta = 0;
uint64_t s_autocap_last_insns_delta = 0;
uint64_t s_autocap_next_ok = 0;
uint64_t s_autocap_next_ok_ms = 0;
// Signature of a committed snapshot for which the provider has not accepted a request yet; 0 means
// none. New sampling waits while it is set.
uint64_t s_autocap_provider_sig_pending = 0;
uint32_t s_autocap_provider_attempts = 0;
uint64_t s_autocap_provider_retry_frame = 0;
// Together with the next field, the state at the last accepted request. Meeting the same signature
// and the same number of registered functions again means that the request brought nothing new.
uint64_t s_autocap_sig_at_req = 0;
int32_t s_autocap_reg_at_req = -1;
uint32_t s_autocap_backoff = 1;
uint32_t s_autocap_futile = 0;
uint32_t s_autocap_triggers = 0;

int32_t s_history_enabled = 0;
std::string s_history_persist_dir;
char s_history_game_id[64] = "UNKNOWN";
char s_history_session[64] = "";
std::string s_history_addendum;
uint32_t s_history_sequence = 0;
uint64_t s_history_last_sig = 0;
int32_t s_history_written = 0;

// Replaces the platform clock when set, so time-based gates can be driven from outside.
uint64_t (*s_now_ms)(void) = nullptr;

uint64_t now_ms(void) { return s_now_ms ? s_now_ms() : platform_monotonic_ms(); }

/* ---- files ---- */

bool write_all(int fd, const char* p, size_t n)
{
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
    // interrupted call is repeated. After a failure part of the data may already be in the file.
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* The folder of path ('\\' is a letter of a name here, not a separator). */
std::string folder_of(const char* path)
{
    // a/b.json gives a, b.json gives a dot, and /b.json gives the root instead of an empty string.
    const char* sep = std::strrchr(path, '/');
    if (!sep)
        return ".";
    if (sep == path)
        return "/";
    return std::string(path, (size_t)(sep - path));
}

/* Whether the file holds exactly these n bytes (read and compared a block
 * at a time, nothing kept). */
bool file_equals(const char* path, const char* data, size_t n)
{
    FILE* f = platform_fopen_regular_file(path, 0, nullptr);
    if (!f)
        return false;
    char buf[65536];
    size_t at = 0, got;
    bool same = true;
    while (same && (got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        // The length test comes before memcmp, so a file longer than the data is not compared past
        // its end. A shorter file is caught after the loop, where the total must equal n.
        same = at + got <= n && std::memcmp(buf, data + at, got) == 0;
        at += got;
    }
    same = same && !std::ferror(f) && at == n;
    std::fclose(f);
    return same;
}

// Hashes byte by byte, xor first and then multiply. The history file names are made from this
// value, so changing either constant would give old content a new name. The cast keeps bytes above
// 0x7F from being sign-extended.
uint64_t fnv_signature(const char* p, size_t n)
{
    uint64_t h = 0x14650FB0739D0383ull;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ (uint8_t)p[i]) * 0x100000001B3ull;
    return h;
}

/* ---- the JSON of a snapshot ---- */

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes 4 characters for each started group of 3 bytes, straight into the enlarged string. Four
// bytes give 8 characters: one full group, then two letters and two equals signs.
void append_base64(std::string& out, const uint8_t* p, size_t n)
{
    const size_t start = out.size();
    out.resize(start + (n + 2) / 3 * 4);
    char* o = &out[start];
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = (uint32_t)p[i] << 16 | (uint32_t)p[i + 1] << 8 | p[i + 2];
        o[0] = kB64[v >> 18];
        o[1] = kB64[(v >> 12) & 63];
        o[2] = kB64[(v >> 6) & 63];
        o[3] = kB64[v & 63];
        o += 4;
    }
    if (i < n) {
        const uint32_t v = (uint32_t)p[i] << 16 | (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0u);
        o[0] = kB64[v >> 18];
        o[1] = kB64[(v >> 12) & 63];
        o[2] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
        o[3] = '=';
    }
}

inline bool bit_of(const uint32_t* bm, uint32_t word) { return (bm[word >> 5] >> (word & 31)) & 1u; }

void append_pc_list(std::string& out, const uint32_t* bm, uint32_t lo, uint32_t hi)
{
    // Lists the set bits between the byte addresses lo and hi, hi excluded, as quoted addresses
    // separated by commas. The brackets are up to the caller, and an empty window adds nothing.
    static const char kHex[] = "0123456789ABCDEF";
    // Built in a local block and appended a block at a time.
    char block[4096];
    size_t used = 0;
    bool first = true;
    for (uint32_t w = lo >> 2; w < hi >> 2; ++w) {
        // Skips 32 words at once when their bitmap word is zero and lies wholly inside the window.
        // The loop adds the last step itself: 64 becomes 95 here and 96 after the increment.
        if ((w & 31) == 0 && bm[w >> 5] == 0 && w + 32 <= hi >> 2) {
            w += 31;
            continue;
        }
        if (!bit_of(bm, w))
            continue;
        // 14 is the most one item can take: comma and space, two quotes, and the ten characters of
        // an address.
        if (used + 14 > sizeof block) {
            out.append(block, used);
            used = 0;
        }
        char* b = block + used;
        if (!first) {
            *b++ = ',';
            *b++ = ' ';
        }
        first = false;
        // Turns a word number into the address as the program sees it: word 0x4000 is byte 0x10000
        // and is written as 0x80010000.
        const uint32_t a = 0x80000000u | (w << 2);
        b[0] = '"';
        b[1] = '0';
        b[2] = 'x';
        for (int i = 0; i < 8; ++i)
            b[3 + i] = kHex[(a >> (28 - 4 * i)) & 15];
        b[11] = '"';
        used = (size_t)(b + 12 - block);
    }
    out.append(block, used);
}

bool window_has_evidence(const SnapView& v, uint32_t lo, uint32_t hi)
{
    for (uint32_t w = lo >> 2; w < hi >> 2; ++w)
        if (bit_of(v.exec, w) || bit_of(v.disp, w))
            return true;
    return false;
}

// Adds one JSON object for the bytes from lo up to hi, or nothing when no word in it ran or was
// dispatched to. first carries over from window to window, so the separator appears only between
// objects. Dispatch entries are written twice, as entries and as seeds.
void append_window(std::string& out, const SnapView& v, uint32_t lo, uint32_t hi, bool& first)
{
    if (!window_has_evidence(v, lo, hi))
        return;
    if (!first)
        out.append(",\n");
    first = false;
    char head[96];
    std::snprintf(head, sizeof head, "  {\n    \"schema\": \"kestrovan overlay capture v2\",\n    \"load_addr\": \"0x%08X\",\n",
                  0x80000000u | lo);
    out += head;
    std::snprintf(head, sizeof head, "    \"size\": %u,\n", hi - lo);
    out += head;
    out += "    \"bytes_b64\": \"";
    append_base64(out, v.ram + lo, hi - lo);
    out += "\",\n    \"executed_pcs\": [";
    append_pc_list(out, v.exec, lo, hi);
    out += "],\n    \"dispatch_entry_pcs\": [";
    append_pc_list(out, v.disp, lo, hi);
    out += "],\n    \"function_entry_pcs\": [],\n    \"seeds\": [";
    append_pc_list(out, v.disp, lo, hi);
    out += "]\n  }";
}

// Writes one window for each run of marked pages. The text holds no time, sequence number or
// reason, so equal evidence gives equal text and signature, and the history stores it once.
void build_json(const SnapView& v, std::string& out)
{
    out.clear();
    // Room for the whole text at once: Base64 of the marked pages and 14
    // characters per listed pc (executed once, dispatch entries twice).
    uint64_t listed = 0, marked = 0;
    for (uint32_t w = 0; w < kPcWords; ++w)
        listed += (uint64_t)__builtin_popcount(v.exec[w]) + 2u * (uint64_t)__builtin_popcount(v.disp[w]);
    for (uint32_t w = 0; w < v.words; ++w)
        marked += (uint64_t)__builtin_popcount(v.pages[w]);
    // Only a reservation. A low estimate makes the string grow while it is being built; it does
    // not cut anything off.
    out.reserve((size_t)(marked * (4096u + 8u) * 4u / 3u + listed * 14u + (marked + 1u) * 512u));
    out += "[\n";
    bool first = true;
    const uint32_t total_pages = v.words * 32u < 512u ? v.words * 32u : 512u;
    // The clamps keep the four bounds in rising order. With the floor at page 128 the sections are
    // pages 0 to 15, 16 to 127 and 128 to 511; with a floor below page 16 the middle section is
    // empty.
    uint32_t floor_page = (g_overlay_region_floor & 0x1FFFFFu) >> 12;
    if (floor_page < 16)
        floor_page = 16;
    if (floor_page > total_pages)
        floor_page = total_pages;
    const uint32_t bounds[4] = {0, 16, floor_page, total_pages};
    for (int r = 0; r < 3; ++r) {
        uint32_t p = bounds[r];
        while (p < bounds[r + 1]) {
            if (!((v.pages[p >> 5] >> (p & 31)) & 1u)) {
                ++p;
                continue;
            }
            uint32_t q = p;
            // A run ends at the section bound even when the next page is marked, so no run of
            // pages crosses page 16 or the region floor.
            while (q + 1 < bounds[r + 1] && ((v.pages[(q + 1) >> 5] >> ((q + 1) & 31)) & 1u))
                ++q;
            const uint32_t lo = p << 12;
            uint32_t hi = (q + 1) << 12;
            // The window takes one more word after its last page: page 0x20 alone gives 0x20000 to
            // 0x21004. At the end of RAM there is no such word. capture_snapshot_create has to
            // copy this word as well.
            if (hi < kRamBytes)
                hi += 4;
            append_window(out, v, lo, hi, first);
            p = q + 1;
        }
    }
    out += "\n]\n";
}

/* Whitespace outside strings removed, strings kept byte for byte. */
void append_minified(std::string& out, const std::string& in)
{
    // The result cannot be longer than the input, so the string is enlarged once and cut to the
    // real length at the end. Without line breaks the whole snapshot fits on one line of the
    // addendum log.
    const size_t start = out.size();
    out.resize(start + in.size());
    char* o = &out[start];
    const char* p = in.data();
    const char* const end = p + in.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // A string, byte for byte up to its closing quote.
            *o++ = c;
            while (p < end) {
                const char d = *p++;
                *o++ = d;
                // The character after a backslash is copied along with it, so an escaped quote
                // does not end the string.
                if (d == '\\' && p < end)
                    *o++ = *p++;
                else if (d == '"')
                    break;
            }
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\v') {
            *o++ = c;
        }
    }
    out.resize((size_t)(o - out.data()));
}

void append_json_path(std::string& out, const char* p)
{
    out += '"';
    for (; *p; ++p) {
        const unsigned char c = (unsigned char)*p;
        if (c < 0x20) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04X", c);
            out += e;
        } else {
            if (c == '"' || c == '\\')
                out += '\\';
            out += (char)c;
        }
    }
    out += '"';
}

bool append_addendum_line(const std::string& line)
{
    // A link, FIFO or folder planted at the log's name is refused, never
    // written through.
    uint64_t size = 0;
    const int fd = platform_open_own_file(s_history_addendum.c_str(), 1, &size);
    if (fd < 0)
        return false;
    bool ok = true;
    // If the file does not end in a line break, an earlier append was cut short. Starting a new
    // line limits the damage to that one record.
    if (size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, (off_t)(size - 1)) == 1 && last != '\n')
            ok = write_all(fd, "\n", 1);
    }
    // The line counts as written only after fsync, because the caller then remembers the signature
    // and will not write the same content again.
    ok = ok && write_all(fd, line.data(), line.size()) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

/* Runs under the commit lock, after the commit. */
void history_append(const char* reason, uint64_t sig, const char* history_path, const std::string& json)
{
    // Only a repeat of the last recorded snapshot is left out: signatures A, A, B, A give three
    // lines.
    if (!s_history_enabled || (s_history_written && sig == s_history_last_sig))
        return;
    // Raised before the writing starts, so a failed attempt leaves a gap in the numbers and no
    // number is used for two snapshots.
    ++s_history_sequence;
    char head[512];
    std::string line;
    if (!s_history_persist_dir.empty()) {
        char name[160];
        std::snprintf(name, sizeof name, "%s_%s_%04u_%016llX.json", s_history_game_id, s_history_session,
                      s_history_sequence, (unsigned long long)sig);
        const std::string target = s_history_persist_dir + "/" + name;
        // The snapshot file is completed before the line that names it. On failure the last
        // signature stays as it was, so the same content is tried again when it next comes up.
        if (platform_write_file_atomic(target.c_str(), json.data(), json.size()) != 0) {
            std::fprintf(stderr, "kestrovan: failed to persist overlay capture snapshot %s\n", target.c_str());
            return;
        }
        std::snprintf(head, sizeof head,
                      "{\"schema\":\"kestrovan overlay capture addendum v2\",\"game\":\"%s\",\"session\":\"%s\","
                      "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",\"snapshot\":",
                      s_history_game_id, s_history_session, s_history_sequence, reason, (unsigned long long)sig);
        line = head;
        append_json_path(line, target.c_str());
    } else {
        std::snprintf(head, sizeof head,
                      "{\"schema\":\"kestrovan overlay capture addendum v1\",\"game\":\"%s\",\"session\":\"%s\","
                      "\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",\"captures\":",
                      s_history_game_id, s_history_session, s_history_sequence, reason, (unsigned long long)sig);
        line = head;
        // The history file holds exactly this text (written just now, or
        // found equal): no need to read it back.
        (void)history_path;
        line.reserve(line.size() + json.size() + 4);
        // Without a persist folder the line carries the whole snapshot, and the schema name in the
        // line tells the two forms apart.
        append_minified(line, json);
    }
    line += "}\n";
    if (append_addendum_line(line)) {
        s_history_last_sig = sig;
        s_history_written = 1;
    } else {
        std::fprintf(stderr, "kestrovan: failed to append overlay capture history %s\n", s_history_addendum.c_str());
    }
}

/* Writes and commits one snapshot; its signature, or 0 when the history
 * copy (the durable record) could not be made. */
uint64_t write_and_commit(const SnapView& v, const char* reason)
{
    // The text and its signature are made before the lock is taken, so other writers wait only for
    // the file work. The result depends on the history copy alone; failures of the latest file or
    // of the addendum log are printed but do not make the caller retry.
    std::string json;
    build_json(v, json);
    const uint64_t sig = fnv_signature(json.data(), json.size());

    std::lock_guard<std::mutex> lock(s_commit_mutex);
    const std::string dir = s_capture_path + ".d";
    ::mkdir(dir.c_str(), 0755);
    std::string hist;
    bool history_ok = true;
    // The signature alone does not prove equal content. The search ends at a free name or at a
    // file with exactly these bytes; a file with the same signature but other content moves it on
    // to the names ending in -1, -2 and so on.
    for (uint32_t n = 0;; ++n) {
        char name[64];
        if (n == 0)
            std::snprintf(name, sizeof name, "/%016llX.json", (unsigned long long)sig);
        else
            std::snprintf(name, sizeof name, "/%016llX-%u.json", (unsigned long long)sig, n);
        hist = dir + name;
        struct stat st;
        if (::stat(hist.c_str(), &st) != 0)
            break;
        if ((size_t)st.st_size == json.size() && file_equals(hist.c_str(), json.data(), json.size()))
            break;
    }
    struct stat st;
    // Tells the two ways out of the loop apart: a file that exists already holds this text and is
    // not written again.
    if (::stat(hist.c_str(), &st) != 0) {
        if (platform_write_file_atomic(hist.c_str(), json.data(), json.size()) != 0) {
            const int err = errno;
            std::fprintf(stderr, "kestrovan: ERROR: additive capture history write failed: %s\n", std::strerror(err));
            history_ok = false;
        }
    }
    // By now the history copy has been made or found, so an older snapshot that finishes late is
    // still kept there.
    if (v.seq < s_latest_commit_seq) {
        // A newer snapshot is already the latest.
    } else if (platform_write_file_atomic(s_capture_path.c_str(), json.data(), json.size()) == 0) {
        s_latest_commit_seq = v.seq;
    } else {
        const int err = errno;
        std::fprintf(stderr, "kestrovan: ERROR: latest capture write failed: %s\n", std::strerror(err));
    }
    // Zero makes the writer threads retry the job. The addendum line is left out, since the
    // history copy it accompanies does not exist.
    if (!history_ok)
        return 0;
    history_append(reason, sig, hist.c_str(), json);
    return sig;
}

/* ---- snapshots ---- */

void executed_pages(const uint32_t* exec, uint32_t* pages, uint32_t words, uint32_t lo, uint32_t hi, bool widen)
{
    // Marks the pages between lo and hi in which at least one word was executed. With widen the
    // page on either side is looked at too, but it also needs an executed word to be marked. For
    // 0x20000 to 0x22000 that means pages 0x1F to 0x22.
    std::memset(pages, 0, words * sizeof(uint32_t));
    if (hi <= lo)
        return;
    uint32_t first = lo >> 12;
    uint32_t last = (hi - 1) >> 12;
    if (widen) {
        if (lo > 4095)
            --first;
        if (hi <= 0x1FF000u)
            ++last;
    }
    if (last > 511)
        last = 511;
    for (uint32_t p = first; p <= last && (p >> 5) < words; ++p) {
        for (uint32_t i = 0; i < 32; ++i) {
            // A page has 32 bitmap words: 32 words of 32 bits, each bit standing for 4 bytes, make
            // 4096 bytes.
            if (exec[p * 32 + i] != 0) {
                pages[p >> 5] |= 1u << (p & 31);
                break;
            }
        }
    }
}

// Accepts null and half-built jobs: the job itself comes from calloc, so buffers that were not
// allocated are null, and free ignores those.
void job_free(SnapshotJob* j)
{
    if (!j)
        return;
    std::free(j->ram);
    std::free(j->disp);
    std::free(j->exec);
    std::free(j->pages);
    std::free(j);
}

// Copies RAM and bitmaps while the caller, the emulation thread, holds them still. Returns null
// when there is no RAM or too little memory, with nothing left allocated. The live bitmaps are not
// cleared here; the callers do that once the snapshot has been taken care of.
SnapshotJob* capture_snapshot_create(uint32_t lo, uint32_t hi)
{
    const uint8_t* ram = memory_get_ram_ptr();
    if (!ram)
        return nullptr;
    uint32_t words = dirty_ram_get_bitmap_word_count();
    // 16 bitmap words of 32 pages cover the 512 pages of RAM, so an empty or larger count is
    // replaced by 16.
    if (words == 0 || words > 16)
        words = 16;
    SnapshotJob* j = (SnapshotJob*)std::calloc(1, sizeof(SnapshotJob));
    if (!j)
        return nullptr;
    j->ram = (uint8_t*)std::malloc(kRamBytes);
    j->disp = (uint32_t*)std::malloc(kPcWords * sizeof(uint32_t));
    j->exec = (uint32_t*)std::malloc(kPcWords * sizeof(uint32_t));
    j->pages = (uint32_t*)std::calloc(words, sizeof(uint32_t));
    if (!j->ram || !j->disp || !j->exec || !j->pages) {
        job_free(j);
        return nullptr;
    }
    std::memcpy(j->disp, g_dirty_ram_dispatch_pc_bitmap, kPcWords * sizeof(uint32_t));
    std::memcpy(j->exec, g_dirty_ram_exec_pc_bitmap, kPcWords * sizeof(uint32_t));
    j->words = words;
    executed_pages(j->exec, j->pages, words, lo, hi, true);
    // A write reads the RAM of the marked pages only (and the word after
    // each): those are copied, the rest of the buffer is never touched.
    for (uint32_t p = 0; p < words * 32u && p < kRamBytes / 4096u; ++p) {
        if (!((j->pages[p >> 5] >> (p & 31)) & 1u))
            continue;
        const uint32_t at = p << 12;
        // A page brings the first word of the next one with it, 4100 bytes in all. The last page,
        // at 0x1FF000, has no next word and takes 4096.
        const uint32_t n = at + 4096u + 4u <= kRamBytes ? 4096u + 4u : kRamBytes - at;
        std::memcpy(j->ram + at, ram + at, n);
    }
    // fetch_add returns the old value, so numbering starts at 1, above the 0 that stands for
    // nothing committed.
    j->seq = (uint64_t)(s_snapshot_seq.fetch_add(1) + 1);
    return j;
}

// Borrows the job's buffers, so the job must outlive the view.
SnapView view_of(const SnapshotJob* j) { return SnapView{j->ram, j->disp, j->exec, j->pages, j->words, j->seq}; }

/* A synchronous write from the live RAM and bitmaps. */
uint64_t write_live(uint32_t lo, uint32_t hi, bool widen, const char* reason)
{
    // The view points at the live RAM and bitmaps, so nothing may change them until the write
    // returns. The disk work therefore runs on the calling thread and holds it up.
    const uint8_t* ram = memory_get_ram_ptr();
    if (!ram)
        return 0;
    uint32_t pages[16];
    executed_pages(g_dirty_ram_exec_pc_bitmap, pages, 16, lo, hi, widen);
    const SnapView v{ram, g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_exec_pc_bitmap, pages, 16,
                     (uint64_t)(s_snapshot_seq.fetch_add(1) + 1)};
    return write_and_commit(v, reason);
}

/* ---- the preservation writer ---- */

void preserve_writer_main()
{
    platform_crash_thread_init();
    platform_thread_lower_priority();
    for (;;) {
        SnapshotJob* j = nullptr;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(s_preserve_mutex);
            s_preserve_cond.wait(lock, [] { return s_preserve_head != nullptr || s_preserve_stop; });
            // The thread ends only when the queue is empty, even after a stop request, so stopping
            // first works off the jobs that are waiting.
            if (!s_preserve_head)
                return;
            j = s_preserve_head;
            s_preserve_head = j->next;
            if (!s_preserve_head)
                s_preserve_tail = nullptr;
            j->next = nullptr;
            stopping = s_preserve_stop;
        }
        // The job being written still counts against the queue's bound
        // until it is written or given up: a failed write goes back to the
        // queue without room being made for it.
        const auto done = [&] {
            job_free(j);
            std::lock_guard<std::mutex> lock(s_preserve_mutex);
            --s_preserve_count;
        };
        if (write_and_commit(view_of(j), "preserve-outgoing") != 0) {
            done();
            continue;
        }
        ++j->retries;
        // A disk that keeps failing must not hold outgoing snapshots (2 MiB
        // each) forever: five tries, at shutdown as at any other time.
        if (j->retries >= kPreserveRetries) {
            std::fprintf(stderr, stopping ? "kestrovan: ERROR: outgoing overlay snapshot could not be retained after "
                                            "shutdown retries\n"
                                          : "kestrovan: ERROR: outgoing overlay snapshot dropped after %u failed "
                                            "writes\n",
                         j->retries);
            done();
            continue;
        }
        const uint32_t retries = j->retries;
        {
            // A failed job goes to the back, so the ones behind it get their turn first. Its count
            // was not lowered, so none is added here.
            std::lock_guard<std::mutex> lock(s_preserve_mutex);
            j->next = nullptr;
            if (s_preserve_tail)
                s_preserve_tail->next = j;
            else
                s_preserve_head = j;
            s_preserve_tail = j;
        }
        // The pauses are 100, 200, 300 and 1000 ms for the four failures that are followed by
        // another try. A stop request ends the pause at once. A new job does not, but it is found
        // at the head of the queue afterwards.
        const uint64_t wait_ms = retries <= 3 ? 100ull * retries : 1000ull;
        std::unique_lock<std::mutex> lock(s_preserve_mutex);
        s_preserve_cond.wait_for(lock, std::chrono::milliseconds(wait_ms), [] { return s_preserve_stop; });
    }
}

/* The child of a fork has none of the writer threads: it forgets them
 * (and locks they may have held) instead of waiting for them. */
void forget_threads_after_fork()
{
    // New objects are built over the old ones without destroying them: the destructor of a
    // joinable std::thread ends the process, and a mutex may have been locked by a thread the
    // child does not have.
    new (&s_preserve_thread) std::thread();
    new (&s_autocap_write_thread) std::thread();
    new (&s_preserve_mutex) std::mutex();
    new (&s_commit_mutex) std::mutex();
    new (&s_preserve_cond) std::condition_variable();
    s_preserve_running = false;
    s_preserve_head = s_preserve_tail = nullptr;
    s_preserve_count = 0;
    s_autocap_write_job = nullptr;
    s_autocap_write_state.store(0);
}

// Starts the writer unless it is already running, and returns false only when the system cannot
// create the thread. Calling it again is cheap, which lets preserve_enqueue do so for each job.
bool preserve_writer_start()
{
    static bool s_fork_hook = false;
    if (!s_fork_hook) {
        // The hook stays registered for the life of the process, so the static flag keeps a
        // restart of the writer from adding it a second time.
        s_fork_hook = true;
        platform_on_fork_child(forget_threads_after_fork);
    }
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    if (s_preserve_running)
        return true;
    try {
        s_preserve_stop = false;
        s_preserve_thread = std::thread(preserve_writer_main);
    } catch (const std::system_error&) {
        return false;
    }
    s_preserve_running = true;
    return true;
}

/* Queues a job; the oldest one goes when the queue is full. */
bool preserve_enqueue(SnapshotJob* j)
{
    // On true the queue owns the job. On false it still belongs to the caller, which has to free
    // it or write it in another way.
    if (!preserve_writer_start())
        return false;
    SnapshotJob* dropped = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_preserve_mutex);
        // The count includes a job in the writer's hands, which cannot be dropped. With one being
        // written and seven waiting, the oldest waiting one goes and the count is 8 again after
        // the new job is added.
        if (s_preserve_count >= kPreserveQueueCap && s_preserve_head) {
            dropped = s_preserve_head;
            s_preserve_head = dropped->next;
            if (!s_preserve_head)
                s_preserve_tail = nullptr;
            --s_preserve_count;
        }
        j->next = nullptr;
        if (s_preserve_tail)
            s_preserve_tail->next = j;
        else
            s_preserve_head = j;
        s_preserve_tail = j;
        ++s_preserve_count;
    }
    s_preserve_cond.notify_one();
    if (dropped) {
        std::fprintf(stderr,
                     "kestrovan: ERROR: overlay preservation queue full (%d snapshots); dropping the oldest one\n",
                     kPreserveQueueCap);
        job_free(dropped);
    }
    return true;
}

void preserve_writer_stop()
{
    {
        std::lock_guard<std::mutex> lock(s_preserve_mutex);
        if (!s_preserve_running)
            return;
        s_preserve_stop = true;
    }
    // The join happens without the mutex, because the writer needs it to take the remaining jobs
    // and to see the stop request.
    s_preserve_cond.notify_all();
    s_preserve_thread.join();
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    s_preserve_running = false;
    s_preserve_stop = false;
}

/* ---- periodic capture ---- */

void autocap_writer_main(SnapshotJob* j)
{
    platform_crash_thread_init();
    platform_thread_lower_priority();
    // Stored before the state becomes 2. The tick reads the result only after it has seen that
    // state, and from then on it may free the job.
    j->result = write_and_commit(view_of(j), "autocap");
    s_autocap_write_state.store(2);
}

bool autocap_start_writer(SnapshotJob* j)
{
    // Set before the thread exists. Set afterwards, it could overwrite the 2 of a writer that had
    // already finished, and the job would look busy for good. On failure the state returns to 0
    // and the job stays with the caller.
    s_autocap_write_state.store(1);
    try {
        s_autocap_write_thread = std::thread(autocap_writer_main, j);
    } catch (const std::system_error&) {
        s_autocap_write_state.store(0);
        return false;
    }
    return true;
}

// The wait grows by 6 frames with each failure, 6, 12, 18, and stays at 60 from the tenth on.
// Unlike in the preservation queue, the number of tries has no limit here.
void schedule_retry(SnapshotJob* j)
{
    ++j->retries;
    const uint64_t d = 6ull * j->retries;
    j->retry_frame = s_frame_count + (d < 60 ? d : 60);
}

// Asks the code provider to act on the pending snapshot. The signature stays pending while there
// is no provider, while it is busy, and after it declines, so the tick calls this again on later
// frames.
void autocap_provider_request_try()
{
    if (s_autocap_provider_sig_pending == 0 || s_frame_count < s_autocap_provider_retry_frame)
        return;
    const OverlayCodeProvider* p = code_provider_active();
    if (!p)
        return;
    if (p->busy && p->busy())
        return;
    // The same evidence and the same number of registered functions as at the last request:
    // another one would change nothing. The signature is dropped and the next sample is put off
    // for longer each time, 600 frames or 10 seconds first, then doubling up to 19200 frames or
    // 320 seconds.
    if (s_autocap_provider_sig_pending == s_autocap_sig_at_req &&
        overlay_loader_registered_count() == s_autocap_reg_at_req) {
        ++s_autocap_futile;
        if (s_autocap_backoff <= 63)
            s_autocap_backoff *= 2;
        s_autocap_next_ok = s_frame_count + (uint64_t)s_autocap_backoff * 300u;
        s_autocap_next_ok_ms = now_ms() + (uint64_t)s_autocap_backoff * 5000u;
        s_autocap_provider_sig_pending = 0;
        return;
    }
    // An accepted request ends the back-off and becomes the state that the next one is compared
    // with. A refusal is repeated after 6, 12 and up to 60 frames.
    if (p->request && p->request()) {
        ++s_autocap_triggers;
        s_autocap_backoff = 1;
        s_autocap_sig_at_req = s_autocap_provider_sig_pending;
        s_autocap_reg_at_req = overlay_loader_registered_count();
        s_autocap_provider_sig_pending = 0;
        s_autocap_provider_attempts = 0;
    } else {
        ++s_autocap_provider_attempts;
        const uint64_t d = 6ull * s_autocap_provider_attempts;
        s_autocap_provider_retry_frame = s_frame_count + (d < 60 ? d : 60);
    }
}

// Removes executed and dispatched bits between lo and hi, so code loaded there next starts with no
// history. Whole bitmap words are cleared at once and single bits only at uneven ends. hi must be
// above zero, since the page loop uses the byte before it.
void clear_live_evidence(uint32_t lo, uint32_t hi)
{
    for (uint32_t w = lo >> 2; w < hi >> 2; ++w) {
        if ((w & 31) == 0 && w + 32 <= hi >> 2) {
            g_dirty_ram_exec_pc_bitmap[w >> 5] = 0;
            g_dirty_ram_dispatch_pc_bitmap[w >> 5] = 0;
            w += 31;
            continue;
        }
        g_dirty_ram_exec_pc_bitmap[w >> 5] &= ~(1u << (w & 31));
        g_dirty_ram_dispatch_pc_bitmap[w >> 5] &= ~(1u << (w & 31));
    }
    for (uint32_t p = lo >> 12; p <= (hi - 1) >> 12 && p < 512; ++p)
        g_dirty_ram_exec_page_bitmap[p >> 5] &= ~(1u << (p & 31));
}

} // namespace

/* ---- configuration ---- */

const char* overlay_capture_path_refusal(const char* path)
{
    // Returns the reason for refusing a path, or null when it can be used. An empty path passes
    // because overlay_capture_set_path replaces it with the default name.
    if (!path || path[0] == '\0')
        return nullptr;
    if (const char* why = platform_path_refusal(path))
        return why;
    // The longest name derived from it: the temporary name a history copy
    // ("<signature>-<counter>.json" in "<path>.d") is written under.
    const std::string longest = std::string(path) + ".d/.0123456789ABCDEF-4294967295.json.kestrovan-XXXXXXXXXXXX.tmp";
    // The suffix stands for the names built in write_and_commit: 16 hex digits and the largest
    // 32-bit counter. It has to grow with them if they get longer.
    if (platform_path_refusal(longest.c_str()))
        return "the paths of its history files would be longer than the system takes (4095 bytes)";
    return nullptr;
}

// Returns 1 when the path was taken and 0 when it was refused, in which case the old one stays. An
// empty path selects the default name.
int32_t overlay_capture_set_path(const char* path)
{
    const char* p = path && path[0] ? path : "overlay_captures.json";
    const size_t n = std::strlen(p);
    if (overlay_capture_path_refusal(p)) {
        std::fprintf(stderr, "kestrovan: overlay capture path is too long (%zu bytes)\n", n);
        return 0;
    }
    {
        // A writer thread may be building its file names from this string at the same moment.
        std::lock_guard<std::mutex> lock(s_commit_mutex);
        s_capture_path = p;
    }
    // Starts the writer ahead of the first outgoing snapshot. If that fails, preserve_enqueue
    // tries again.
    preserve_writer_start();
    return 1;
}

// Null means the current folder. A refused folder is reported and the earlier path stays in use.
void overlay_capture_set_out_dir(const char* dir)
{
    const std::string path = std::string(dir ? dir : ".") + "/overlay_captures.json";
    if (const char* why = overlay_capture_path_refusal(path.c_str())) {
        std::fprintf(stderr, "kestrovan: overlay capture store %s refused: %s\n", path.c_str(), why);
    } else {
        std::lock_guard<std::mutex> lock(s_commit_mutex);
        s_capture_path = path;
    }
    preserve_writer_start();
}

void overlay_capture_init(const char* dir) { overlay_capture_set_out_dir(dir); }

void overlay_capture_set_enabled(int32_t enabled) { s_enabled = enabled ? 1 : 0; }

void overlay_autocapture_set_enabled(int32_t enabled) { s_autocap_enabled = enabled ? 1 : 0; }

// Starts a new history: numbering begins again, and the first snapshot is recorded even if it
// equals the last one of the earlier history. Returns the number of characters printed when
// enabled, and 0 when disabled or when the line could not be printed.
int32_t overlay_capture_configure_history(int32_t enabled, const char* persist_dir, const char* game_id)
{
    s_history_persist_dir.clear();
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    s_history_enabled = enabled ? 1 : 0;
    const char* id = game_id && game_id[0] ? game_id : "UNKNOWN";
    size_t k = 0;
    // The id becomes part of file names and of JSON text that is not escaped, so characters other
    // than letters, digits and the hyphen become underscores: AB 12.3 gives AB_12_3. It is cut at
    // 63 characters.
    for (; id[k] && k < sizeof s_history_game_id - 1; ++k) {
        const unsigned char c = (unsigned char)id[k];
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        s_history_game_id[k] = keep ? (char)c : '_';
    }
    s_history_game_id[k] = '\0';
    // Whole, or none and said: never a cut folder.
    if (persist_dir && persist_dir[0]) {
        if (const char* why = platform_path_refusal(persist_dir))
            std::fprintf(stderr, "kestrovan: overlay capture history folder %s refused: %s\n", persist_dir, why);
        else
            s_history_persist_dir = persist_dir;
    }
    // Derived from the capture path as it is now, so the path has to be set before this call;
    // changing it later does not move the addendum log.
    s_history_addendum = folder_of(s_capture_path.c_str()) + "/overlay_captures.addendum.jsonl";
    const std::time_t t = std::time(nullptr);
    struct tm utc;
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    // The process id keeps two runs started within the same second from using the same names.
    std::snprintf(s_history_session, sizeof s_history_session, "%s-p%d", stamp, (int)getpid());
    if (!s_history_enabled)
        return 0;
    const bool imm = !s_history_persist_dir.empty();
    const int n = std::printf("kestrovan: durable overlay capture history enabled (%s%s%s)\n",
                              s_history_addendum.c_str(), imm ? "; immutable dir=" : "",
                              imm ? s_history_persist_dir.c_str() : "");
    std::fflush(stdout);
    return n > 0 ? n : 0;
}

/* ---- DMA hooks ---- */

void overlay_capture_on_dma(uint32_t address, uint32_t bytes, const uint8_t* data)
{
    if (!s_enabled || bytes == 0 || !data)
        return;
    // Nothing is recorded until the game has started. Once set, the flag stays on until
    // overlay_capture_reset, and it also enables overlay_capture_before_dma and the periodic
    // capture.
    if (!s_active) {
        if (!fntrace_is_game_started())
            return;
        s_active = 1;
    }
    for (uint32_t i = 0; i < s_count; ++i) {
        CaptureEntry& e = s_entries[i];
        // Only the exact start address identifies an entry. Transfers that overlap but start
        // elsewhere are kept as separate entries.
        if (e.addr != address)
            continue;
        if (e.len == bytes && std::memcmp(e.bytes, data, bytes) == 0)
            return;
        // The new copy is made before the old one is freed, so the entry keeps its earlier data
        // when memory is short.
        uint8_t* copy = (uint8_t*)std::malloc(bytes);
        if (!copy)
            return;
        std::memcpy(copy, data, bytes);
        std::free(e.bytes);
        e.bytes = copy;
        e.len = bytes;
        e.word = 0;
        overlay_loader_check_cache();
        return;
    }
    // A full table turns away new addresses only; entries already in it are still updated by the
    // loop above.
    if (s_count >= kMaxEntries)
        return;
    uint8_t* copy = (uint8_t*)std::malloc(bytes);
    if (!copy)
        return;
    std::memcpy(copy, data, bytes);
    s_entries[s_count++] = CaptureEntry{address, bytes, copy, 0};
    overlay_loader_check_cache();
}

// Must run before the transfer changes RAM, because the snapshot reads the outgoing code from
// there.
void overlay_capture_before_dma(uint32_t address, uint32_t bytes)
{
    if (!s_enabled || !s_active || bytes == 0)
        return;
    const uint32_t dest = address & 0x1FFFFFu;
    const uint32_t lo = dest & 0x1FF000u;
    // Computed in 64 bits so that a large length cannot wrap. The area is widened to whole pages:
    // destination 0x21800 with 0x1000 bytes gives lo 0x21000 and hi 0x23000. A transfer past the
    // end of RAM is cut at the end.
    const uint64_t end = (uint64_t)dest + bytes;
    const uint32_t hi = end >= kRamBytes ? kRamBytes : (uint32_t)(((end - 1) | 0xFFFu) + 1);
    bool ran = false;
    // One bitmap word covers 32 words of 4 bytes, 128 bytes in all, hence the shift by 7. Where
    // nothing was executed there is nothing to preserve, and the common data transfer stays cheap.
    for (uint32_t w = lo >> 7; w < (hi >> 7) && !ran; ++w)
        ran = g_dirty_ram_exec_pc_bitmap[w] != 0;
    if (!ran)
        return;
    SnapshotJob* j = capture_snapshot_create(lo, hi);
    // Either there was no memory for a job or the writer thread could not be started. The evidence
    // is then written from live RAM on this thread, which is still possible because the transfer
    // has not begun.
    if (!j || !preserve_enqueue(j)) {
        job_free(j);
        if (write_live(lo, hi, true, "preserve-sync-fallback") == 0)
            std::fprintf(stderr, "kestrovan: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
    }
    // Cleared even when nothing could be saved: the old bits would otherwise be taken as evidence
    // about the code that arrives now.
    clear_live_evidence(lo, hi);
}

/* ---- per frame ---- */

void overlay_autocapture_tick(void)
{
    // A finished write is handled before anything else. Each early return down to the interval
    // test leaves a number that overlay_autocapture_gate_name turns into text.
    if (s_autocap_write_state.load() == 2) {
        s_autocap_gate_hit = 1;
        if (s_autocap_write_thread.joinable())
            s_autocap_write_thread.join();
        s_autocap_write_state.store(0);
        SnapshotJob* j = s_autocap_write_job;
        if (!j)
            return;
        // The job stays in s_autocap_write_job, and the branch for a job left behind starts it
        // again when its frame comes.
        if (j->result == 0) {
            schedule_retry(j);
            return;
        }
        s_autocap_provider_retry_frame = s_frame_count;
        s_autocap_write_job = nullptr;
        s_autocap_provider_sig_pending = j->result;
        s_autocap_provider_attempts = 0;
        job_free(j);
        autocap_provider_request_try();
        return;
    }
    // A job left behind by a failed write (a job being written is busy).
    if (s_autocap_write_job && s_autocap_write_state.load() == 0) {
        s_autocap_gate_hit = 2;
        SnapshotJob* j = s_autocap_write_job;
        if (s_frame_count >= j->retry_frame) {
            // Reset before each try, because shutdown uses the result to tell a written job from
            // one that is still owed.
            j->result = 0;
            if (!autocap_start_writer(j))
                schedule_retry(j);
        }
        return;
    }
    // One snapshot is followed through until the provider accepts it or it turns out futile; only
    // then is another sample taken.
    if (s_autocap_provider_sig_pending != 0) {
        s_autocap_gate_hit = 3;
        autocap_provider_request_try();
        return;
    }
    if (!s_autocap_enabled || !s_active) {
        s_autocap_gate_hit = 4;
        return;
    }
    if (s_autocap_write_state.load() != 0) {
        s_autocap_gate_hit = 5;
        return;
    }
    const uint64_t now = now_ms();
    // The wait ends when either 120 frames or 2 seconds have passed, so a slow frame rate does not
    // stretch it.
    if (s_frame_count - s_autocap_last_check < 120 && now - s_autocap_last_check_ms < 2000) {
        s_autocap_gate_hit = 6;
        return;
    }
    s_autocap_last_check = s_frame_count;
    s_autocap_last_check_ms = now;
    s_autocap_last_sample_ms = now;
    s_autocap_gate_hit = 0;
    // The counters are compared with the last sample, and that sample is moved on even when
    // nothing is captured below. Low activity therefore does not add up over several intervals.
    s_autocap_last_delta = g_dirty_window_dispatches - s_autocap_last_disp;
    s_autocap_last_insns_delta = g_dirty_ram_insns_run - s_autocap_last_insns;
    s_autocap_last_disp = g_dirty_window_dispatches;
    s_autocap_last_insns = g_dirty_ram_insns_run;
    // Either measure is enough to go on: 128 dispatches or 100000 interpreted instructions since
    // the last sample.
    if (s_autocap_last_delta < 128 && s_autocap_last_insns_delta < 100000)
        return;
    if (cdrom_load_in_progress())
        return;
    const OverlayCodeProvider* p = code_provider_active();
    if (p && p->busy && p->busy())
        return;
    // Here too the wait is over as soon as one of the two limits has passed, frames or
    // milliseconds.
    if (s_frame_count < s_autocap_next_ok && now < s_autocap_next_ok_ms)
        return;
    // The next capture is put off before this one is tried, so a failure for lack of memory or
    // threads is not repeated at each sample.
    s_autocap_next_ok_ms = now + 5000;
    s_autocap_next_ok = s_frame_count + 300;
    SnapshotJob* j = capture_snapshot_create(0, kRamBytes);
    if (!j)
        return;
    s_autocap_write_job = j;
    // The bitmaps are cleared only once the writer is running on its own copies. If it could not
    // start, the evidence stays and goes into a later snapshot.
    if (autocap_start_writer(j)) {
        std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
        std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
        std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    } else {
        s_autocap_write_job = nullptr;
        job_free(j);
    }
}

/* ---- shutdown ---- */

void overlay_autocapture_shutdown(void)
{
    // Waits for a running write but does not repeat a failed one. A job without a result is kept,
    // so that overlay_capture_wait_pending can pass it on.
    if (s_autocap_write_thread.joinable())
        s_autocap_write_thread.join();
    if (s_autocap_write_state.load() == 2 || s_autocap_write_state.load() == 1)
        s_autocap_write_state.store(0);
    if (s_autocap_write_job && s_autocap_write_job->result != 0) {
        job_free(s_autocap_write_job);
        s_autocap_write_job = nullptr;
    }
}

// Finishes what is still owed at shutdown. A periodic snapshot that failed goes to the
// preservation queue, which has its own limited retries, and stopping that writer comes last
// because the stop waits until the queue is empty.
void overlay_capture_wait_pending(void)
{
    if (s_autocap_write_thread.joinable())
        s_autocap_write_thread.join();
    s_autocap_write_state.store(0);
    if (SnapshotJob* j = s_autocap_write_job) {
        s_autocap_write_job = nullptr;
        if (j->result != 0) {
            job_free(j);
        } else if (!preserve_enqueue(j)) {
            std::fprintf(stderr, "kestrovan: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
            job_free(j);
        }
    }
    preserve_writer_stop();
}

// Writes all executed pages from live RAM at once. The bitmaps are not cleared, so a later
// snapshot contains the same evidence again. Returns 0 when capturing is not active or the history
// copy failed.
uint64_t overlay_capture_write_json(void)
{
    if (!s_active)
        return 0;
    return write_live(0, kRamBytes, false, "shutdown-or-manual");
}

/* ---- queries ---- */

uint32_t overlay_capture_count(void) { return s_count; }

// Rebuilds the region from the recorded transfers, not from RAM, and hashes that. Gaps count as
// zero, and where transfers overlap the later table entry wins. Returns 0 when memory is short.
uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size)
{
    uint8_t* buf = (uint8_t*)std::calloc(size ? size : 1, 1);
    if (!buf)
        return 0;
    for (uint32_t i = 0; i < s_count; ++i) {
        const CaptureEntry& e = s_entries[i];
        // Only entries that start inside the region are used; one that starts before it is left
        // out even if it reaches in. Subtracting avoids the overflow of address plus size.
        if (e.addr < addr || e.addr - addr >= size)
            continue;
        const uint32_t off = e.addr - addr;
        // Cuts the entry at the end of the region: with size 0x100, an entry at offset 0xC0 and
        // 0x80 bytes long gives 0x40 bytes.
        const uint32_t n = e.len < size - off ? e.len : size - off;
        std::memcpy(buf + off, e.bytes, n);
    }
    const uint32_t crc = crc32_compute(buf, size);
    std::free(buf);
    return crc;
}

void overlay_autocapture_get_status(uint32_t* enabled, uint32_t* triggers, uint64_t* last_dispatch_delta)
{
    if (enabled)
        *enabled = (uint32_t)s_autocap_enabled;
    if (triggers)
        *triggers = s_autocap_triggers;
    if (last_dispatch_delta)
        *last_dispatch_delta = s_autocap_last_delta;
}

uint64_t overlay_autocapture_last_insns_delta(void) { return s_autocap_last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile)
{
    if (backoff)
        *backoff = s_autocap_backoff;
    if (futile)
        *futile = s_autocap_futile;
}

const char* overlay_autocapture_gate_name(void)
{
    // The default also covers a tick that passed the interval test, whether or not it then took a
    // snapshot.
    switch (s_autocap_gate_hit) {
    case 1: return "write-join";
    case 2: return "write-retry";
    case 3: return "provider-pending";
    case 4: return "disabled";
    case 5: return "write-busy";
    case 6: return "interval";
    default: return "none";
    }
}

// Returns 0 before the first sample and also when the clock stands before the last one, so the
// difference cannot wrap to a huge number.
uint64_t overlay_autocapture_ms_since_sample(void)
{
    if (s_autocap_last_sample_ms == 0)
        return 0;
    const uint64_t now = now_ms();
    return now > s_autocap_last_sample_ms ? now - s_autocap_last_sample_ms : 0;
}

// Each pointer may be null. The retry count comes from the job itself and reads 0 when no job is
// held.
void overlay_autocapture_get_gates(int32_t* active, int32_t* write_state, int32_t* job_pending, int32_t* job_retries,
                                   int32_t* provider_pending, int32_t* provider_attempts)
{
    if (active)
        *active = s_active;
    if (write_state)
        *write_state = s_autocap_write_state.load();
    if (job_pending)
        *job_pending = s_autocap_write_job ? 1 : 0;
    if (job_retries)
        *job_retries = s_autocap_write_job ? (int32_t)s_autocap_write_job->retries : 0;
    if (provider_pending)
        *provider_pending = s_autocap_provider_sig_pending != 0 ? 1 : 0;
    if (provider_attempts)
        *provider_attempts = (int32_t)s_autocap_provider_attempts;
}

// Includes the job being written, so 0 means that nothing is left to preserve.
int32_t overlay_capture_preserve_queued(void)
{
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    return s_preserve_count;
}

// Null goes back to the platform's monotonic clock. overlay_capture_reset does the same.
void overlay_capture_set_clock(uint64_t (*now)(void)) { s_now_ms = now; }

// Both writers are finished first, so no thread is left that could read the paths, counters and
// history fields; the rest is then set without a lock. The provider count goes back to -1, which
// no real count equals.
void overlay_capture_reset(void)
{
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    for (uint32_t i = 0; i < s_count; ++i)
        std::free(s_entries[i].bytes);
    std::memset(s_entries, 0, sizeof s_entries);
    s_count = 0;
    s_capture_path = "overlay_captures.json";
    s_enabled = s_active = s_autocap_enabled = 0;
    s_snapshot_seq.store(0);
    s_latest_commit_seq = 0;
    s_autocap_gate_hit = 0;
    s_autocap_last_check = s_autocap_last_check_ms = s_autocap_last_sample_ms = 0;
    s_autocap_last_disp = s_autocap_last_insns = s_autocap_last_delta = s_autocap_last_insns_delta = 0;
    s_autocap_next_ok = s_autocap_next_ok_ms = 0;
    s_autocap_provider_sig_pending = 0;
    s_autocap_provider_attempts = 0;
    s_autocap_provider_retry_frame = 0;
    s_autocap_sig_at_req = 0;
    s_autocap_reg_at_req = -1;
    s_autocap_backoff = 1;
    s_autocap_futile = s_autocap_triggers = 0;
    s_history_enabled = 0;
    s_history_persist_dir.clear();
    std::snprintf(s_history_game_id, sizeof s_history_game_id, "UNKNOWN");
    s_history_session[0] = '\0';
    s_history_addendum.clear();
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    s_now_ms = nullptr;
}
