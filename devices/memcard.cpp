// Memory-card image files. Each port's card is a raw 128 KiB image held in
// memory; every card write hands a copy to a background writer that
// replaces the file atomically (temporary file, fsync, rename), so neither
// a crash mid-write nor a slow disk can cost the player their saves or
// stall a host frame.
#include "devices/memcard.h"

#include "devices/sio.h"
#include "machine/cpu_state.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "platform/crash.h"
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <pthread.h>
#include <sys/stat.h>

// Keeps two card images in memory and saves them through one detached writer thread. A sector
// write bumps the card's change_gen; memcard_flush copies the image into that port's WriterSlot
// and returns, writer_main writes the copy out, and writer_collect later brings the result back
// into the record. Generation numbers decide whether a card is dirty, so a save finishing late
// cannot hide a newer change. The writer uses only the s_wr_ data under s_wr_mu and never reads
// the cards array. Whatever writes a file on the calling thread, or swaps images, first waits for
// the writer to be idle.
typedef struct MemcardRecord {
    uint8_t image[MEMCARD_BYTES];
    std::string path;
    int32_t present;
    int32_t dirty;
    uint64_t change_gen; /* bumped by every change of the image */
    uint64_t saved_gen;  /* the change known to be in the file */
    uint64_t queued_gen; /* the change handed to the writer, 0 when none */
    // Set by the first failed save and cleared by the next one that succeeds, so a run of failed
    // retries prints one message.
    int32_t failure_logged;
} MemcardRecord;

static MemcardRecord cards[2];

/* No card, no path: the record as at start-up. */
static void card_clear(MemcardRecord* c)
{
    std::memset(c->image, 0, sizeof c->image);
    c->path.clear();
    c->present = 0;
    c->dirty = 0;
    c->change_gen = 0;
    c->saved_gen = 0;
    c->queued_gen = 0;
    c->failure_logged = 0;
}

/* ---- background writer ---- */

typedef struct WriterSlot {
    int32_t queued;
    uint64_t gen;
    std::string path;
    uint8_t image[MEMCARD_BYTES];
} WriterSlot;

// Guards the s_wr_ variables below except s_wr_work, which the writer fills under the lock and
// then reads without it.
static pthread_mutex_t s_wr_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t s_wr_work_cv = PTHREAD_COND_INITIALIZER;
// Signalled after each finished write, good or bad; writer_wait_idle sleeps on it.
static pthread_cond_t s_wr_idle_cv = PTHREAD_COND_INITIALIZER;
static int32_t s_wr_started = 0;
static int32_t s_wr_busy = 0;
static WriterSlot s_wr_slot[2];
// Results per port, left here by the writer for writer_collect to fetch: the newest generation
// written, and the last one that failed with its errno.
static uint64_t s_wr_done_gen[2];
static uint64_t s_wr_fail_gen[2];
static int32_t s_wr_fail_errno[2];
static uint8_t s_wr_work[MEMCARD_BYTES]; /* the writer thread's own copy */

// Runs for the life of the process. Each round takes one queued image under the lock, writes it
// with the lock released, then takes the lock again to post the result.
static void* writer_main(void*)
{
    platform_crash_thread_init();
    std::string path;
    pthread_mutex_lock(&s_wr_mu);
    // Fault the hand-off buffers in here, not in the main thread's first save.
    for (int i = 0; i < 2; ++i) {
        // memcard_flush may start this thread and fill a slot within one hold of the lock, so an
        // image can already be waiting here; clearing it would save a card of zeros.
        if (!s_wr_slot[i].queued)
            std::memset(s_wr_slot[i].image, 0, MEMCARD_BYTES);
    }
    std::memset(s_wr_work, 0, MEMCARD_BYTES);
    for (;;) {
        // Port 0 goes first when both slots are filled; the other is picked up in a later round.
        int port = s_wr_slot[0].queued ? 0 : s_wr_slot[1].queued ? 1 : -1;
        if (port < 0) {
            // The slots are looked at again after each wake-up, so a spurious wake or a signal
            // sent before the wait began does no harm.
            pthread_cond_wait(&s_wr_work_cv, &s_wr_mu);
            continue;
        }
        WriterSlot* s = &s_wr_slot[port];
        std::memcpy(s_wr_work, s->image, MEMCARD_BYTES);
        path = s->path;
        uint64_t gen = s->gen;
        // The slot is free again as soon as it has been copied, so a newer image can be queued
        // while this one is still being written. s_wr_busy covers the gap for writer_wait_idle.
        s->queued = 0;
        s_wr_busy = 1;
        pthread_mutex_unlock(&s_wr_mu);

        int32_t rc = platform_write_file_atomic(path.c_str(), s_wr_work, MEMCARD_BYTES);
        // Taken at once, since the lock call that follows could change errno before the failure is
        // recorded.
        int err = errno;

        pthread_mutex_lock(&s_wr_mu);
        s_wr_busy = 0;
        if (rc == 0) {
            if (gen > s_wr_done_gen[port])
                s_wr_done_gen[port] = gen;
        } else {
            s_wr_fail_gen[port] = gen;
            s_wr_fail_errno[port] = err;
        }
        pthread_cond_broadcast(&s_wr_idle_cv);
    }
    return nullptr;
}

/* A forked child has only the forking thread: the writer is not there,
 * and its lock must not be left held by it. The fork waits until the
 * writer is outside its critical section; the child starts a writer of
 * its own when it next needs one. */
static void writer_fork_prepare(void) { pthread_mutex_lock(&s_wr_mu); }
static void writer_fork_parent(void) { pthread_mutex_unlock(&s_wr_mu); }
static void writer_fork_child(void)
{
    s_wr_started = 0;
    // A write that was under way belongs to the parent's thread; left set, the flag would make the
    // child wait for a writer it does not have.
    s_wr_busy = 0;
    /* The parent's writer may have been waiting on them: start afresh. */
    pthread_cond_init(&s_wr_work_cv, nullptr);
    pthread_cond_init(&s_wr_idle_cv, nullptr);
    pthread_mutex_unlock(&s_wr_mu);
}

/* Called with s_wr_mu held. */
static int writer_start_locked(void)
{
    if (s_wr_started)
        return 0;
    static bool s_fork_handlers = false;
    // Handlers stay registered in a forked child, and so does this flag, so they are installed
    // once and the lock is not taken twice at a fork.
    if (!s_fork_handlers) {
        pthread_atfork(writer_fork_prepare, writer_fork_parent, writer_fork_child);
        s_fork_handlers = true;
    }
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nothing ever joins the writer, so it is detached to release its resources by itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, writer_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return -1;
    // Set while the lock is still held, before the new thread can get past its own first lock, so
    // a second caller cannot start another writer.
    s_wr_started = 1;
    return 0;
}

// Returns once no image is queued and none is being written. It says nothing of success: call
// writer_collect afterwards to learn the result.
static void writer_wait_idle(void)
{
    pthread_mutex_lock(&s_wr_mu);
    // Without a writer nothing would ever empty a slot, so s_wr_started is tested first; otherwise
    // a forked child that inherited a queued image would wait for ever.
    while (s_wr_started && (s_wr_busy || s_wr_slot[0].queued || s_wr_slot[1].queued))
        pthread_cond_wait(&s_wr_idle_cv, &s_wr_mu);
    pthread_mutex_unlock(&s_wr_mu);
}

// Dirty means the file is behind the image. With change 6 in memory and change 5 saved the card is
// dirty, even though a save has just succeeded.
static void card_update_dirty(MemcardRecord* c) { c->dirty = c->saved_gen != c->change_gen; }

/* Takes the writer's results for a port into its record. */
static void writer_collect(uint32_t port)
{
    MemcardRecord* c = &cards[port];
    // The three results are copied out in one short hold, so the generation and its errno belong
    // together and no printing happens under the lock.
    pthread_mutex_lock(&s_wr_mu);
    uint64_t done = s_wr_done_gen[port];
    uint64_t failed = s_wr_fail_gen[port];
    int err = s_wr_fail_errno[port];
    pthread_mutex_unlock(&s_wr_mu);
    if (done > c->saved_gen)
        c->saved_gen = done;
    // A queued save counts as finished only when its own generation has been reached: with 6
    // queued and 5 just written, 6 is still on its way.
    if (c->queued_gen != 0 && c->queued_gen <= c->saved_gen) {
        c->queued_gen = 0;
        c->failure_logged = 0;
    }
    // The failure of an older generation is ignored while a newer one is queued, because the newer
    // image contains the older changes as well.
    if (c->queued_gen != 0 && failed == c->queued_gen) {
        // The change stays dirty and goes out again with the next flush.
        c->queued_gen = 0;
        if (!c->failure_logged) {
            std::fprintf(stderr, "kestrovan: memory card %u could not be saved to \"%s\": %s (will retry)\n",
                         port + 1u, c->path.c_str(), std::strerror(err));
            c->failure_logged = 1;
        }
    }
    card_update_dirty(c);
}

/* Writes the image now, on the calling thread, after anything queued. */
static int32_t card_write_now(uint32_t port)
{
    MemcardRecord* c = &cards[port];
    // An older image still in the writer's hands could otherwise replace the file after this newer
    // one was written.
    writer_wait_idle();
    writer_collect(port);
    // On failure the generations are left alone, so the card stays dirty and a later flush tries
    // again.
    if (platform_write_file_atomic(c->path.c_str(), c->image, MEMCARD_BYTES) != 0)
        return -1; // errno tells why
    c->saved_gen = c->change_gen;
    c->queued_gen = 0;
    card_update_dirty(c);
    return 0;
}

// Call after every change of the image; a change made without it would not be seen by
// memcard_flush.
static void card_mark_changed(MemcardRecord* c)
{
    c->change_gen++;
    c->dirty = 1;
}

/* ---- formatting and summaries ---- */

static uint8_t frame_xor(const uint8_t* f)
{
    // XOR of bytes 0 to 126 of a 128-byte frame; byte 127 is left out because that is where the
    // result is stored.
    uint8_t x = 0;
    for (int i = 0; i < 127; ++i)
        x ^= f[i];
    return x;
}

// Builds a blank card in the caller's MEMCARD_BYTES buffer. Frames 0 to 63, the first 8192 bytes,
// are laid out one by one; everything after them keeps the 0xFF fill.
void memcard_format(uint8_t* image)
{
    std::memset(image, 0xFF, MEMCARD_BYTES);
    uint8_t* f0 = image;
    std::memset(f0, 0, 128);
    f0[0] = 'M';
    f0[1] = 'C';
    // The checksum of this frame worked out by hand: 'M' is 0x4D and 'C' is 0x43, and 0x4D ^ 0x43
    // = 0x0E.
    f0[127] = 0x0E;
    for (int n = 1; n <= 15; ++n) {
        uint8_t* f = image + n * 128;
        std::memset(f, 0, 128);
        f[0] = 0xA0;
        f[8] = 0xFF;
        f[9] = 0xFF;
        // Must come after the other bytes are set. Here the two 0xFF bytes cancel out and the
        // checksum is 0xA0.
        f[127] = frame_xor(f);
    }
    for (int n = 16; n <= 35; ++n) {
        uint8_t* f = image + n * 128;
        std::memset(f, 0, 128);
        // Six bytes of 0xFF in all, an even number, so the checksum of these frames comes out as
        // 0.
        std::memset(f, 0xFF, 4);
        f[8] = 0xFF;
        f[9] = 0xFF;
        f[127] = frame_xor(f);
    }
    // Frames 36 to 62 are zero throughout, and frame 63 then receives a copy of frame 0.
    std::memset(image + 36 * 128, 0, 27 * 128);
    std::memcpy(image + 63 * 128, image, 128);
}

// Looks at the high half of the frame's first byte: 0x51 counts as occupied, while the 0xA0
// written by memcard_format counts as free.
static int frame_occupied(const uint8_t* image, int n) { return (image[n * 128] & 0xF0u) == 0x50u; }

static int count_occupied(const uint8_t* image)
{
    int used = 0;
    // Frame n describes block n; frame 0 is the card's header and is not counted.
    for (int n = 1; n <= 15; ++n)
        used += frame_occupied(image, n);
    return used;
}

// Writes a blank card to the path, replacing a file already there. Returns 0 or -1; after a failed
// write errno still holds the reason.
int32_t memcard_format_file(const char* path)
{
    if (!path || !path[0])
        return -1;
    uint8_t* buf = (uint8_t*)std::malloc(MEMCARD_BYTES);
    if (!buf)
        return -1;
    memcard_format(buf);
    int32_t rc = platform_write_file_atomic(path, buf, MEMCARD_BYTES);
    // std::free may change errno, so it is kept aside and put back.
    const int err = errno; // the caller says why the card was not made
    std::free(buf);
    errno = err;
    return rc == 0 ? 0 : -1;
}

// Fails only when out is null. A missing or unreadable file returns 0 with exists left at 0, so
// the caller must look at the fields and not just the result.
int32_t memcard_summary_path(const char* path, MemcardSummary* out)
{
    if (!out)
        return -1;
    std::memset(out, 0, sizeof *out);
    out->total_blocks = 15;
    if (!path || !path[0])
        return 0;
    FILE* f = platform_fopen_regular_file(path, 0, nullptr);
    if (!f)
        return 0;
    out->exists = 1;
    uint8_t* buf = (uint8_t*)std::malloc(MEMCARD_BYTES);
    if (!buf) {
        std::fclose(f);
        return 0;
    }
    size_t n = std::fread(buf, 1, MEMCARD_BYTES, f);
    std::fclose(f);
    out->bytes_read = (int64_t)n;
    // A file shorter than a card is reported with its bytes_read but not as formatted, and its
    // blocks are not looked at.
    if (n == MEMCARD_BYTES && buf[0] == 'M' && buf[1] == 'C') {
        out->formatted = 1;
        for (int b = 0; b < 15; ++b) {
            // Entry b of block_used belongs to directory frame b + 1, since frame 0 is the header.
            if (frame_occupied(buf, b + 1)) {
                out->block_used[b] = 1;
                out->used_blocks++;
            }
        }
    }
    std::free(buf);
    struct stat st;
    if (stat(path, &st) == 0)
        out->mtime = (int64_t)st.st_mtime;
    return 0;
}

/* ---- start-up ---- */

static void memcard_startup_diag(const char* dir, uint32_t port, const char* outcome, size_t bytes)
{
    const MemcardRecord* c = &cards[port];
    int occupied = 0;
    // Blocks are counted only for a loaded card with the MC mark; otherwise the directory bytes
    // mean nothing and 0 is reported.
    if (c->present && c->image[0] == 'M' && c->image[1] == 'C')
        occupied = count_occupied(c->image);
    std::printf("kestrovan: card slot=%d path=\"%s\" bytes=%zu outcome=%s magic=%02X%02X occupied_blocks=%d\n",
                (int)port + 1, c->path.c_str(), bytes, outcome, c->image[0], c->image[1], occupied);
    std::fflush(stdout);
    if (!dir || !dir[0])
        return;
    size_t dl = std::strlen(dir);
    // The slash is added only when dir does not already end in one. Reading dir[dl - 1] relies on
    // the empty text having been turned away above.
    const std::string log_path = std::string(dir) + (dir[dl - 1] == '/' ? "" : "/") + "writable-state.log";
    FILE* f = platform_fopen_own_file(log_path.c_str(), 1, nullptr);
    if (!f)
        return;
    std::fprintf(f,
                 "epoch=%lld event=card_startup slot=%d path=\"%s\" bytes=%zu outcome=%s magic=%02X%02X "
                 "occupied_blocks=%d\n",
                 (long long)std::time(nullptr), (int)port, c->path.c_str(), bytes, outcome, c->image[0], c->image[1],
                 occupied);
    std::fclose(f);
}

/* A card is saved through a temporary file beside it, whose name is longer
 * than the card's: a name that cannot be saved whole is refused at the
 * door, with the reason, rather than loaded and then never saved (the
 * record keeps what it had). A cut name could point at somebody else's
 * file. */
static bool card_take_path(MemcardRecord* c, const char* path, uint32_t port)
{
    if (const char* why = platform_saved_path_refusal(path)) {
        std::fprintf(stderr, "kestrovan: memory card %s refused: %s; slot %u %s\n", path, why, port + 1u,
                     c->path.empty() ? "has no card" : "keeps its card");
        return false;
    }
    c->path = path;
    return true;
}

/* Only a file of exactly one card's size is a card; anything else is left
 * alone and never overwritten. A missing file is created blank. */
static const char* card_load_or_create(uint32_t port, size_t* bytes)
{
    MemcardRecord* c = &cards[port];
    // The card's name comes from the player: a FIFO, a device or a folder
    // there is refused at once, never waited on or read without end.
    uint64_t size = 0;
    FILE* f = platform_fopen_regular_file(c->path.c_str(), 0, &size);
    if (f) {
        size_t n = std::fread(c->image, 1, MEMCARD_BYTES, f);
        // Reading one byte more tells a file of exactly 131072 bytes from a longer one whose first
        // 131072 bytes read just as well.
        int longer = n == MEMCARD_BYTES && std::fgetc(f) != EOF;
        std::fclose(f);
        if (n == MEMCARD_BYTES && !longer) {
            c->present = 1;
            *bytes = MEMCARD_BYTES;
            return "loaded_existing";
        }
        *bytes = (size_t)size;
        std::fprintf(stderr,
                     "kestrovan: memory card %s refused: it is not a memory card image (%llu bytes, a card is %u); "
                     "it is left as it is and slot %u has no card\n",
                     c->path.c_str(), (unsigned long long)size, (unsigned)MEMCARD_BYTES, port + 1u);
        return "rejected_invalid_size";
    }
    *bytes = 0;
    // Only a name with nothing behind it may lead to a new card. With any other error something
    // may be there, and creating a card would replace it.
    if (errno != ENOENT) {
        std::fprintf(stderr, "kestrovan: memory card %s %s; slot %u has no card\n", c->path.c_str(),
                     platform_file_refusal(errno), port + 1u);
        return "create_failed";
    }
    // The image is formatted even if the file then cannot be created; present stays 0, so the
    // sector calls refuse the card.
    memcard_format(c->image);
    if (platform_write_file_atomic(c->path.c_str(), c->image, MEMCARD_BYTES) != 0) {
        std::fprintf(stderr, "kestrovan: memory card %s cannot be created: %s; slot %u has no card\n", c->path.c_str(),
                     std::strerror(errno), port + 1u);
        return "create_failed";
    }
    c->present = 1;
    *bytes = MEMCARD_BYTES;
    return "created_blank";
}

void memcard_init_slots(const char* dir, const MemcardSlotConfig* config)
{
    // Generations restart from 0 below, so a save from before must have finished first, or its
    // result would be credited to the new cards.
    writer_wait_idle();
    pthread_mutex_lock(&s_wr_mu);
    // Results of the previous run go for the same reason: an old done generation of 7 would pass
    // for a save of the new card's seventh change.
    std::memset(s_wr_done_gen, 0, sizeof s_wr_done_gen);
    std::memset(s_wr_fail_gen, 0, sizeof s_wr_fail_gen);
    pthread_mutex_unlock(&s_wr_mu);
    for (MemcardRecord& c : cards)
        card_clear(&c);
    card_read_summary_reset();
    card_data_writes_reset();

    // An empty folder text would put the cards at the file-system root.
    int has_dir = dir && dir[0];
    if (has_dir)
        platform_make_dirs(dir);
    for (uint32_t port = 0; port < 2; ++port) {
        MemcardRecord* c = &cards[port];
        // A disabled port keeps an empty path and present at 0, which makes the sector, flush and
        // import calls do nothing for it.
        if (config && !config[port].enabled) {
            memcard_startup_diag(dir, port, "disabled", 0);
            continue;
        }
        const char* configured = config ? config[port].path : nullptr;
        std::string path;
        // The configured name wins, then card1.mcd or card2.mcd in dir; with neither, the port is
        // left without a card and nothing is logged.
        if (configured && configured[0])
            path = configured;
        else if (has_dir)
            path = std::string(dir) + "/card" + std::to_string(port + 1u) + ".mcd";
        else
            continue;
        size_t bytes = 0;
        const char* outcome;
        if (card_take_path(c, path.c_str(), port))
            outcome = card_load_or_create(port, &bytes);
        else
            outcome = "create_failed";
        memcard_startup_diag(dir, port, outcome, bytes);
    }
    // Start the writer now so that the first save does not pay for it.
    if (cards[0].present || cards[1].present) {
        pthread_mutex_lock(&s_wr_mu);
        (void)writer_start_locked();
        pthread_mutex_unlock(&s_wr_mu);
    }
}

void memcard_init(const char* dir) { memcard_init_slots(dir, nullptr); }

/* ---- sectors and flushing ---- */

static int port_ok(uint32_t port) { return port < 2; }

int32_t memcard_is_present(uint32_t port) { return port_ok(port) ? cards[port].present : 0; }

// Copies from memory, so the disk is not touched. Sector 1023, the highest accepted, starts at
// 130944 and ends exactly at the end of the image.
int32_t memcard_read_sector(uint32_t port, uint32_t sector, uint8_t* out128)
{
    if (!port_ok(port) || !cards[port].present || sector >= MEMCARD_SECTORS || !out128)
        return -1;
    std::memcpy(out128, cards[port].image + sector * MEMCARD_SECTOR_BYTES, MEMCARD_SECTOR_BYTES);
    return 0;
}

// Changes the image in memory only; the file follows when memcard_flush or memcard_flush_all is
// called.
int32_t memcard_write_sector(uint32_t port, uint32_t sector, const uint8_t* data128)
{
    if (!port_ok(port) || !cards[port].present || sector >= MEMCARD_SECTORS || !data128)
        return -1;
    std::memcpy(cards[port].image + sector * MEMCARD_SECTOR_BYTES, data128, MEMCARD_SECTOR_BYTES);
    card_mark_changed(&cards[port]);
    return 0;
}

int32_t memcard_flush(uint32_t port)
{
    if (!port_ok(port))
        return -1;
    MemcardRecord* c = &cards[port];
    writer_collect(port);
    // Nothing to do is a success. The last test keeps an image that is already with the writer
    // from being copied and queued a second time.
    if (!c->dirty || c->path.empty() || !c->present || c->queued_gen == c->change_gen)
        return 0;
    pthread_mutex_lock(&s_wr_mu);
    if (writer_start_locked() != 0) {
        // Released before card_write_now, which takes the same lock in writer_wait_idle and would
        // otherwise block on itself.
        pthread_mutex_unlock(&s_wr_mu);
        // No thread to hand it to: write it here rather than lose it.
        return card_write_now(port) == 0 ? 0 : -1;
    }
    WriterSlot* s = &s_wr_slot[port];
    // If an older image is still waiting in the slot it is simply replaced, so several quick
    // flushes may end in a single file write of the latest state.
    std::memcpy(s->image, c->image, MEMCARD_BYTES);
    s->path = c->path;
    s->gen = c->change_gen;
    s->queued = 1;
    pthread_cond_signal(&s_wr_work_cv);
    pthread_mutex_unlock(&s_wr_mu);
    c->queued_gen = c->change_gen;
    return 0;
}

void memcard_flush_all(void)
{
    writer_wait_idle();
    for (uint32_t port = 0; port < 2; ++port) {
        MemcardRecord* c = &cards[port];
        writer_collect(port);
        // The collect just above may have cleared dirty, in which case the background save was
        // enough.
        if (!c->dirty || c->path.empty() || !c->present)
            continue;
        if (card_write_now(port) != 0) {
            int err = errno;
            std::fprintf(stderr, "kestrovan: memory card %u NOT saved to \"%s\": %s\n", port + 1u, c->path.c_str(),
                         std::strerror(err));
        }
    }
}

/* ---- debug and maintenance operations ---- */

void memcard_debug_info(uint32_t port, const char** out_path, uint8_t* out_magic2, int32_t* out_present,
                        int32_t* out_dirty)
{
    if (!port_ok(port))
        return;
    writer_collect(port);
    const MemcardRecord* c = &cards[port];
    // Points into the record itself: the text is good only until the card's path is next changed.
    if (out_path)
        *out_path = c->path.c_str();
    if (out_magic2) {
        out_magic2[0] = c->image[0];
        out_magic2[1] = c->image[1];
    }
    if (out_present)
        *out_present = c->present;
    if (out_dirty)
        *out_dirty = c->dirty;
}

uint32_t memcard_debug_read_buffer(uint32_t port, uint32_t offset, uint32_t length, uint8_t* out)
{
    if (!port_ok(port) || !cards[port].present || length == 0 || !out || offset >= MEMCARD_BYTES)
        return 0;
    // Comparing with what is left, rather than adding offset and length, cannot wrap. Offset
    // 131000 with length 200 gives 72 bytes.
    uint32_t n = MEMCARD_BYTES - offset;
    if (length < n)
        n = length;
    std::memcpy(out, cards[port].image + offset, n);
    return n;
}

int32_t memcard_export_raw(uint32_t port, uint8_t* out)
{
    if (!port_ok(port) || !out || !cards[port].present)
        return -1;
    std::memcpy(out, cards[port].image, MEMCARD_BYTES);
    return 0;
}

// Needs a path but not a loaded card, so it can fill a slot whose file was refused earlier. data
// must hold MEMCARD_BYTES.
int32_t memcard_import_raw(uint32_t port, const uint8_t* data)
{
    if (!port_ok(port) || !data || cards[port].path.empty())
        return -1;
    MemcardRecord* c = &cards[port];
    std::memcpy(c->image, data, MEMCARD_BYTES);
    c->present = 1;
    // Marked before the write, so that if the write fails the card stays dirty and the next flush
    // tries again; the return value reports only that the image was taken.
    card_mark_changed(c);
    (void)card_write_now(port);
    return 0;
}

int32_t memcard_rebind_dir(const char* dir)
{
    if (!dir || !dir[0])
        return -1;
    platform_make_dirs(dir);
    for (uint32_t port = 0; port < 2; ++port) {
        MemcardRecord* c = &cards[port];
        // A port that has neither a card nor a name, such as a disabled one, is not given one
        // here.
        if (!c->present && c->path.empty())
            continue;
        const std::string path = std::string(dir) + "/card" + std::to_string(port + 1u) + ".mcd";
        if (!card_take_path(c, path.c_str(), port))
            continue;
        // The image may be in step with its old file, but the new name has yet to receive it;
        // marking it changed keeps it dirty until a write there succeeds.
        card_mark_changed(c);
        // Only a loaded card is written; an image that was refused at
        // start-up is not a card.
        if (c->present)
            (void)card_write_now(port);
    }
    return 0;
}

// Changes names only: images and generations stay as they are until memcard_reload_bound reads the
// files. A null or empty path keeps that port's name, and a refused one makes the result -1.
int32_t memcard_rebind_paths(const char* path1, const char* path2)
{
    const char* paths[2] = {path1, path2};
    int32_t rc = 0;
    for (uint32_t port = 0; port < 2; ++port) {
        if (paths[port] && paths[port][0] && !card_take_path(&cards[port], paths[port], port))
            rc = -1;
    }
    return rc;
}

int32_t memcard_reload_bound(void)
{
    writer_wait_idle();
    for (uint32_t port = 0; port < 2; ++port) {
        MemcardRecord* c = &cards[port];
        writer_collect(port);
        // Present is earned again by a full-sized read; a missing, short or overlong file leaves
        // the port without a card.
        c->present = 0;
        FILE* f = c->path.empty() ? nullptr : platform_fopen_regular_file(c->path.c_str(), 0, nullptr);
        if (f) {
            size_t n = std::fread(c->image, 1, MEMCARD_BYTES, f);
            int longer = n == MEMCARD_BYTES && std::fgetc(f) != EOF;
            std::fclose(f);
            c->present = n == MEMCARD_BYTES && !longer;
        }
        // The record is marked as in step by moving saved_gen up. change_gen is not restarted,
        // because the writer's old results still carry the earlier numbers.
        c->saved_gen = c->change_gen;
        c->queued_gen = 0;
        c->dirty = 0;
    }
    return 0;
}

/* ---- card-read summary ---- */

static CardReadSummaryRecord s_crs[CARD_READ_SUMMARY_MAX];
static uint32_t s_crs_count = 0;
static uint64_t s_crs_seq = 0;

void card_read_summary_record(uint8_t port, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data)
{
    // Keeps the first 32 reads after a reset rather than the latest; once full, nothing more is
    // recorded until card_read_summary_reset.
    if (s_crs_count >= CARD_READ_SUMMARY_MAX)
        return;
    CardReadSummaryRecord* r = &s_crs[s_crs_count++];
    std::memset(r, 0, sizeof *r);
    r->seq = s_crs_seq++;
    r->cyc = psx_get_cycle_count();
    r->current_func = g_debug_current_func_addr;
    r->last_store_pc = g_debug_last_store_pc;
    r->sector = sector;
    r->slot = port;
    r->cmd = cmd;
    r->checksum = checksum;
    r->data_idx = data_idx;
    // When given, data must supply all 16 bytes of data_peek; null leaves them zero.
    if (data)
        std::memcpy(r->data_peek, data, sizeof r->data_peek);
}

uint32_t card_read_summary_get(const CardReadSummaryRecord** out_records)
{
    if (out_records)
        *out_records = s_crs;
    return s_crs_count;
}

void card_read_summary_reset(void)
{
    std::memset(s_crs, 0, sizeof s_crs);
    s_crs_count = 0;
    s_crs_seq = 0;
}

// Fills in the destination of the newest record, so it must follow the card_read_summary_record
// call it belongs to.
void card_read_summary_set_dest(uint32_t guest_address)
{
    if (s_crs_count > 0)
        s_crs[s_crs_count - 1].dest_ram = guest_address;
}

/* ---- card data-write trace ---- */

static CardDataWriteRecord s_cdw[CARD_DATA_WRITES_RING];
static uint32_t s_cdw_head = 0;
static uint64_t s_cdw_seq = 0;
// The one card byte the guest has read and is expected to store next; arming again replaces an
// expectation not yet met.
static struct {
    uint8_t value;
    uint16_t state;
    uint8_t idx;
    uint8_t port;
    int32_t armed;
} s_cdw_expect;

void card_data_writes_arm(uint8_t value, uint16_t card_state, uint8_t data_idx, uint8_t port)
{
    s_cdw_expect.value = value;
    s_cdw_expect.state = card_state;
    s_cdw_expect.idx = data_idx;
    s_cdw_expect.port = port;
    s_cdw_expect.armed = 1;
    memory_store_note_arm(PSX_STORE_NOTE_CARD, 1);
}

int32_t card_data_writes_check(uint32_t ram_offset, uint32_t value, uint8_t width)
{
    // Only the low byte is compared: a 32-bit store of 0x12345641 matches 0x41. A store that does
    // not match leaves the expectation armed.
    if (!s_cdw_expect.armed || (uint8_t)value != s_cdw_expect.value)
        return 0;
    CardDataWriteRecord* r = &s_cdw[s_cdw_head];
    r->seq = s_cdw_seq;
    r->cyc = psx_get_cycle_count();
    r->addr = ram_offset;
    r->store_pc = g_debug_last_store_pc;
    r->func = g_debug_current_func_addr;
    r->value = value;
    r->mc_state = s_cdw_expect.state;
    r->mc_idx = s_cdw_expect.idx;
    r->width = width;
    r->slot = s_cdw_expect.port;
    s_cdw_head = (s_cdw_head + 1u) % CARD_DATA_WRITES_RING;
    s_cdw_seq++;
    // One byte read accounts for one store, so the first match ends the watch and switches off the
    // store note.
    s_cdw_expect.armed = 0;
    memory_store_note_arm(PSX_STORE_NOTE_CARD, 0);
    return 1;
}

uint64_t card_data_writes_get(const CardDataWriteRecord** out_ring, uint64_t* out_seq, uint32_t* out_head)
{
    if (out_ring)
        *out_ring = s_cdw;
    if (out_seq)
        *out_seq = s_cdw_seq;
    if (out_head)
        *out_head = s_cdw_head;
    // Number of valid entries. Up to 4096 they start at index 0; after that the ring is full and
    // head points at the oldest.
    return s_cdw_seq < CARD_DATA_WRITES_RING ? s_cdw_seq : CARD_DATA_WRITES_RING;
}

void card_data_writes_reset(void)
{
    std::memset(s_cdw, 0, sizeof s_cdw);
    s_cdw_head = 0;
    s_cdw_seq = 0;
    s_cdw_expect.armed = 0;
    memory_store_note_arm(PSX_STORE_NOTE_CARD, 0);
}
