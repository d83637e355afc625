/* The software rasterizer's drawing threads. The caller's thread records
 * each raster operation (a primitive on one target) into a ring. Every
 * target is cut into the same 32 bands of rows (16 VRAM rows each, S times
 * that on a target at scale S); a band is drawn by one thread at a time,
 * which takes the band's operations in recording order. So every pixel is
 * written in primitive order and the picture is the one a single thread
 * draws, while any thread - a worker, or the recorder when it has to wait -
 * may take any band that has work, which keeps the threads busy however
 * the primitives fall and however the host schedules the threads.
 *
 * Only VRAM is ever read back while drawing (texels and CLUTs), and other
 * bands may write it: the recorder keeps the VRAM tiles read and written
 * since the last barrier, and puts a barrier before an operation that could
 * race with an earlier one; no band passes a barrier before every band has
 * reached it. Everything that reads or writes pixels outside this path
 * (transfers, copies, display conversion, VRAM reads, the GPU core's own
 * pixel access) first waits for the queue to drain (sw_raster_sync). */
#include <emmintrin.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "gpu/gpu_sw_internal.h"
#include "gpu/gpu_vram_dirty.h"
#include "platform/crash.h"
#include "platform/threads.h"

namespace swr {

thread_local uint64_t* t_dirty_rows = nullptr;

} // namespace swr

using namespace swr;

namespace {

constexpr int32_t kMaxWorkers = 16;
constexpr uint32_t kRingJobs = 2048; /* a power of two */
constexpr int32_t kBands = 32;
constexpr int32_t kBandRows = 512 / kBands; /* at scale 1 */

struct alignas(64) Job {
    SwJobRun run;
    SwRasterTarget t;
    int32_t row0, row1;
    int32_t barrier;
    alignas(16) unsigned char payload[kSwJobPayload];
};

struct alignas(64) Band {
    std::atomic<uint64_t> progress{0}; /* every job below this is drawn in this band */
    std::atomic<int32_t> claimed{0};
};

struct alignas(64) Worker {
    uint64_t dirty[8]; /* VRAM rows marked, merged at the next sync */
    std::thread* thread = nullptr;
};

Job* s_ring = nullptr;
/* Bit b: the job touches band b (all bits for a barrier). Kept apart from
 * the jobs so a thread walking one band's work reads 4 bytes per job. */
uint32_t s_band_mask[kRingJobs];
Band s_bands[kBands];
Worker s_workers[kMaxWorkers];
int32_t s_count = 0;      /* running workers */
int32_t s_requested = -1; /* -1: the host's default, taken at first use */
std::atomic<uint64_t> s_published{0};
std::atomic<int32_t> s_stop{0};
std::atomic<int32_t> s_sleepers{0};
/* Sleeping workers wait for this to change: new jobs or the stop. */
std::atomic<uint32_t> s_wake{0};
/* The recorder, asleep until every band reaches s_wait_target (0: not
 * waiting), is woken by whoever finishes a band there. Nothing else is
 * shared per job; a wake-up is a system call. */
std::atomic<uint64_t> s_wait_target{0};
std::atomic<uint32_t> s_progress{0};

/* Recorder's side (the caller's thread only). */
uint64_t s_recorded = 0; /* jobs handed out */
uint64_t s_woken_at = 0; /* s_recorded when sleeping workers were last woken */
uint64_t s_reusable = 0; /* every band is past the jobs below this */
SwTiles s_pending_reads, s_pending_writes;
int32_t s_pending_any = 0;

inline void cpu_relax() { _mm_pause(); }

/* Idle workers spin this long before they sleep, the recorder (which
 * waits on them) longer: the gaps between a frame's bursts of primitives
 * are short, but a spinning worker takes a processor the recorder or a
 * busy worker may need on a busy host. */
constexpr int64_t kWorkerSpinNs = 50000;
constexpr int64_t kRecorderSpinNs = 50000;

inline int64_t now_ns(void)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t host_default_workers(void)
{
    /* The thread that records keeps running the machine: the others draw. */
    const int32_t n = platform_cpu_count() - 1;
    return n < 0 ? 0 : (n > 8 ? 8 : n);
}

uint64_t slowest_band(void)
{
    uint64_t m = UINT64_MAX;
    for (const Band& b : s_bands) {
        const uint64_t p = b.progress.load(std::memory_order_seq_cst);
        m = p < m ? p : m;
    }
    return m;
}

/* Draws the rows of job j that lie in band b. */
inline void run_in_band(const Job& j, int32_t b)
{
    const SwRasterTarget& t = j.t;
    const int32_t h = kBandRows * (t.scale > 0 ? t.scale : 1);
    int32_t y0 = b * h, y1 = b * h + h - 1;
    y0 = y0 > j.row0 ? y0 : j.row0;
    y0 = y0 > t.clip_y1 ? y0 : t.clip_y1;
    y1 = y1 < j.row1 ? y1 : j.row1;
    y1 = y1 < t.clip_y2 ? y1 : t.clip_y2;
    if (y0 > y1)
        return;
    SwRasterTarget bt = t;
    bt.clip_y1 = y0;
    bt.clip_y2 = y1;
    j.run(j.payload, &bt);
}

/* Draws band b's jobs up to pub, or up to a barrier other bands have not
 * reached. The caller holds the band. */
void drain_band(int32_t b, uint64_t pub)
{
    Band& band = s_bands[b];
    const uint32_t bit = 1u << b;
    uint64_t i = band.progress.load(std::memory_order_relaxed);
    for (; i < pub; ++i) {
        const uint32_t slot = (uint32_t)i & (kRingJobs - 1u);
        if (!(s_band_mask[slot] & bit))
            continue;
        const Job& j = s_ring[slot];
        if (j.barrier) {
            band.progress.store(i, std::memory_order_release);
            if (slowest_band() < i)
                break;
            continue;
        }
        run_in_band(j, b);
    }
    band.progress.store(i, std::memory_order_seq_cst);
    const uint64_t target = s_wait_target.load(std::memory_order_seq_cst);
    if (target != 0 && i >= target) {
        s_progress.fetch_add(1, std::memory_order_seq_cst);
        s_progress.notify_all();
    }
}

/* Takes and drains every band with work below pub, starting at band
 * first; false when none could be taken. */
bool help(int32_t first, uint64_t pub)
{
    bool any = false;
    for (int32_t k = 0; k < kBands; ++k) {
        const int32_t b = (first + k) % kBands;
        Band& band = s_bands[b];
        if (band.progress.load(std::memory_order_relaxed) >= pub || band.claimed.load(std::memory_order_relaxed))
            continue;
        if (band.claimed.exchange(1, std::memory_order_acquire))
            continue;
        drain_band(b, pub);
        band.claimed.store(0, std::memory_order_release);
        any = true;
    }
    return any;
}

/* Spins until done() or the spin time is up; true when done. */
template <typename Done>
bool spin_until(int64_t spin_ns, Done done)
{
    const int64_t start = now_ns();
    for (int i = 1;; ++i) {
        if (done())
            return true;
        cpu_relax();
        if ((i & 63) == 0) {
            if (now_ns() - start > spin_ns)
                return false;
            /* On a busy host the thread holding the work may be waiting
             * for a processor this one is spinning on. */
            if ((i & 1023) == 0)
                std::this_thread::yield();
        }
    }
}

void worker_main(int32_t self)
{
    platform_crash_thread_init();
    t_dirty_rows = s_workers[self].dirty;
    const int32_t first = self * kBands / (s_count > 0 ? s_count : 1);
    for (;;) {
        if (s_stop.load(std::memory_order_acquire))
            return;
        if (help(first, s_published.load(std::memory_order_acquire)))
            continue;
        const bool work = spin_until(kWorkerSpinNs, [] {
            const uint64_t pub = s_published.load(std::memory_order_acquire);
            if (s_stop.load(std::memory_order_relaxed))
                return true;
            for (const Band& b : s_bands)
                if (b.progress.load(std::memory_order_relaxed) < pub && !b.claimed.load(std::memory_order_relaxed))
                    return true;
            return false;
        });
        if (work)
            continue;
        /* Checked again after announcing the sleep, so a job published in
         * between is never slept through. */
        const uint32_t wake = s_wake.load(std::memory_order_seq_cst);
        s_sleepers.fetch_add(1, std::memory_order_seq_cst);
        const uint64_t pub = s_published.load(std::memory_order_seq_cst);
        bool idle = !s_stop.load(std::memory_order_seq_cst);
        for (const Band& b : s_bands)
            idle = idle && b.progress.load(std::memory_order_seq_cst) >= pub;
        if (idle)
            s_wake.wait(wake, std::memory_order_seq_cst);
        s_sleepers.fetch_sub(1, std::memory_order_seq_cst);
    }
}

/* Sleeping workers are woken for a batch of this many jobs at least: a
 * frame of a few primitives is drawn by the recorder itself at the next
 * sync rather than paying for the wake-ups. */
constexpr uint64_t kWakeJobs = 64;

void publish_now(void)
{
    s_published.store(s_recorded, std::memory_order_seq_cst);
    if (s_sleepers.load(std::memory_order_seq_cst) > 0 && s_recorded - s_woken_at >= kWakeJobs) {
        s_woken_at = s_recorded;
        s_wake.fetch_add(1, std::memory_order_seq_cst);
        s_wake.notify_all();
    }
}

/* The recorder's wait until every band has drawn the jobs below index: it
 * draws bands itself meanwhile. */
uint64_t total_progress(void)
{
    uint64_t sum = 0;
    for (const Band& b : s_bands)
        sum += b.progress.load(std::memory_order_relaxed);
    return sum;
}

void recorder_wait(uint64_t index)
{
    publish_now();
    while (slowest_band() < index) {
        if (help(0, s_recorded))
            continue;
        /* While the bands keep moving the end is near: waking up again
         * after a sleep can take far longer on a busy host than the wait. */
        uint64_t moved = total_progress();
        bool done = false;
        while (!done) {
            done = spin_until(kRecorderSpinNs, [index] { return slowest_band() >= index; });
            const uint64_t now = total_progress();
            if (now == moved)
                break;
            moved = now;
        }
        if (done || slowest_band() >= index)
            break;
        s_wait_target.store(index, std::memory_order_seq_cst);
        const uint32_t seen = s_progress.load(std::memory_order_seq_cst);
        if (slowest_band() < index)
            s_progress.wait(seen, std::memory_order_seq_cst);
        s_wait_target.store(0, std::memory_order_seq_cst);
    }
}

void stop_workers(void)
{
    if (s_count == 0)
        return;
    s_stop.store(1, std::memory_order_seq_cst);
    s_wake.fetch_add(1, std::memory_order_seq_cst);
    s_wake.notify_all();
    for (int32_t i = 0; i < s_count; ++i) {
        s_workers[i].thread->join();
        delete s_workers[i].thread;
        s_workers[i].thread = nullptr;
    }
    s_count = 0;
    s_stop.store(0, std::memory_order_relaxed);
}

void reset_queue(void)
{
    s_recorded = s_reusable = s_woken_at = 0;
    g_raster_queued = 0;
    s_published.store(0, std::memory_order_relaxed);
    for (Band& b : s_bands) {
        b.progress.store(0, std::memory_order_relaxed);
        b.claimed.store(0, std::memory_order_relaxed);
    }
    s_pending_any = 0;
}

/* The child of a fork has none of the parent's threads: it draws alone. */
void forget_workers_after_fork(void)
{
    for (int32_t i = 0; i < s_count; ++i)
        s_workers[i].thread = nullptr; /* leaked: the thread does not exist here */
    s_count = 0;
    g_raster_pool = 0;
    s_sleepers.store(0, std::memory_order_relaxed);
    reset_queue();
}

void start_workers(int32_t n)
{
    if (n <= 0)
        return;
    if (!s_ring) {
        s_ring = static_cast<Job*>(std::aligned_alloc(64, sizeof(Job) * kRingJobs));
        if (!s_ring)
            return;
    }
    platform_on_fork_child(forget_workers_after_fork);
    reset_queue();
    n = n > kMaxWorkers ? kMaxWorkers : n;
    for (int32_t i = 0; i < n; ++i)
        std::memset(s_workers[i].dirty, 0, sizeof s_workers[i].dirty);
    s_count = n;
    for (int32_t i = 0; i < n; ++i) {
        try {
            s_workers[i].thread = new std::thread(worker_main, i);
        } catch (...) {
            /* Fewer threads than asked: draw with those that started. */
            s_count = i;
            break;
        }
    }
}

inline bool pool_active(void) { return raster_pool_on(); }

inline bool tiles_meet(const SwTiles& a, const SwTiles& b)
{
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i)
        m |= a.m[i] & b.m[i];
    return m != 0;
}

inline void tiles_or(SwTiles* a, const SwTiles& b)
{
    for (int i = 0; i < 8; ++i)
        a->m[i] |= b.m[i];
}

/* Jobs are handed to the workers in groups (one shared store per group),
 * and always before anyone waits for them. */
constexpr uint64_t kPublishEvery = 16;

uint32_t next_slot(void)
{
    /* A slot is free again once every band is past the job a ring ago. */
    if (s_recorded - s_reusable >= kRingJobs) {
        recorder_wait(s_recorded - kRingJobs + 1);
        s_reusable = slowest_band();
    }
    return (uint32_t)s_recorded & (kRingJobs - 1u);
}

void publish(void)
{
    ++s_recorded;
    s_pending_any = 1;
    g_raster_queued = 1;
    if (s_recorded % kPublishEvery == 0)
        publish_now();
}

/* The bands a job on target t writing rows row0..row1 can touch. */
uint32_t bands_of(const SwRasterTarget& t, int32_t row0, int32_t row1)
{
    int32_t r0 = row0 > t.clip_y1 ? row0 : t.clip_y1, r1 = row1 < t.clip_y2 ? row1 : t.clip_y2;
    r0 = r0 < 0 ? 0 : r0;
    r1 = r1 > t.height - 1 ? t.height - 1 : r1;
    if (r0 > r1)
        return 0;
    const int32_t h = kBandRows * (t.scale > 0 ? t.scale : 1);
    int32_t b0 = r0 / h, b1 = r1 / h;
    b1 = b1 >= kBands ? kBands - 1 : b1;
    if (b0 > b1)
        return 0;
    const uint32_t upto = b1 == 31 ? 0xFFFFFFFFu : (2u << b1) - 1u;
    return upto & ~((1u << b0) - 1u);
}

void push_barrier(void)
{
    const uint32_t slot = next_slot();
    s_ring[slot].barrier = 1;
    s_ring[slot].run = nullptr;
    s_band_mask[slot] = 0xFFFFFFFFu;
    publish();
    std::memset(&s_pending_reads, 0, sizeof s_pending_reads);
    std::memset(&s_pending_writes, 0, sizeof s_pending_writes);
}

} // namespace

namespace swr {

int32_t g_raster_pool = -1;
int32_t g_raster_queued = 0;

void raster_pool_decide(void)
{
    if (s_requested < 0) {
        s_requested = host_default_workers();
        start_workers(s_requested);
    }
    g_raster_pool = s_count;
}

void raster_submit(SwJobRun run, const void* payload, size_t size, const SwRasterTarget* t, int32_t row0,
                   int32_t row1, const SwTiles* writes, const SwTiles* reads)
{
    if (!pool_active()) {
        run(payload, t);
        return;
    }
    const uint32_t bands = bands_of(*t, row0, row1);
    if (bands == 0)
        return;
    if (reads && writes && tiles_meet(*reads, *writes)) {
        /* It samples VRAM it draws over: only one thread, row by row, gives
         * the order the picture depends on. */
        sw_raster_sync();
        run(payload, t);
        return;
    }
    if ((reads && tiles_meet(*reads, s_pending_writes)) || (writes && tiles_meet(*writes, s_pending_reads)))
        push_barrier();
    if (reads)
        tiles_or(&s_pending_reads, *reads);
    if (writes)
        tiles_or(&s_pending_writes, *writes);
    const uint32_t slot = next_slot();
    Job* j = &s_ring[slot];
    j->run = run;
    j->t = *t;
    j->row0 = row0;
    j->row1 = row1;
    j->barrier = 0;
    std::memcpy(j->payload, payload, size);
    s_band_mask[slot] = bands;
    publish();
}

/* Tile (tx, ty) of the 32 x 16 grid is bit tx of the row's 32 bits. */
static inline void tiles_span(SwTiles* s, int32_t x0, int32_t x1, int32_t y0, int32_t y1)
{
    const uint32_t cols = ((2u << ((x1 >> 5) - (x0 >> 5))) - 1u) << (x0 >> 5);
    for (int32_t ty = y0 >> 5; ty <= (y1 >> 5); ++ty)
        s->m[ty >> 1] |= (uint64_t)cols << (32 * (ty & 1));
}

void tiles_rect(SwTiles* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (x1 < x0 || y1 < y0)
        return;
    if (x1 - x0 >= 1023) {
        x0 = 0;
        x1 = 1023;
    }
    if (y1 - y0 >= 511) {
        y0 = 0;
        y1 = 511;
    }
    x0 &= 1023;
    x1 &= 1023;
    y0 &= 511;
    y1 &= 511;
    const int32_t xs[2][2] = {{x0, x1 >= x0 ? x1 : 1023}, {0, x1}};
    const int32_t ys[2][2] = {{y0, y1 >= y0 ? y1 : 511}, {0, y1}};
    for (int a = 0; a < (x1 >= x0 ? 1 : 2); ++a)
        for (int b = 0; b < (y1 >= y0 ? 1 : 2); ++b)
            tiles_span(s, xs[a][0], xs[a][1], ys[b][0], ys[b][1]);
}

void tiles_texture(SwTiles* s, const TexCtx* c)
{
    static const int32_t k_width[3] = {64, 128, 256};
    const int32_t x0 = (int32_t)c->base_x, y0 = (int32_t)c->row_base;
    tiles_rect(s, x0, y0, x0 + k_width[c->depth] - 1, y0 + 255);
    if (c->depth < 2) {
        const int32_t cx = (int32_t)c->clut_x, cy = (int32_t)(c->clut_y & 511u);
        tiles_rect(s, cx, cy, cx + (c->depth == 0 ? 15 : 255), cy);
    }
}

} // namespace swr

void sw_raster_sync(void)
{
    if (!s_pending_any)
        return;
    if (s_count > 0) {
        recorder_wait(s_recorded);
        for (int32_t i = 0; i < s_count; ++i) {
            uint64_t* d = s_workers[i].dirty;
            gpu_vram_dirty_merge(d);
            std::memset(d, 0, sizeof s_workers[i].dirty);
        }
        s_reusable = s_recorded;
    }
    s_pending_any = 0;
    g_raster_queued = 0;
    std::memset(&s_pending_reads, 0, sizeof s_pending_reads);
    std::memset(&s_pending_writes, 0, sizeof s_pending_writes);
}

void sw_raster_set_workers(int32_t n)
{
    sw_raster_sync();
    stop_workers();
    s_requested = n < 0 ? host_default_workers() : (n > kMaxWorkers ? kMaxWorkers : n);
    start_workers(s_requested);
    g_raster_pool = s_count;
}

int32_t sw_raster_workers(void)
{
    raster_pool_on();
    return s_count;
}
