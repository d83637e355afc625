/*
 * Keeps two fixed-size histories, one of presents and one of load-state changes, and a one-slot
 * mailbox for screenshot requests. Writers number entries from 0 and place each at its number
 * modulo the ring size; readers ask by number and are refused outside the accepted range. Present
 * entries are written first and published later, so the routing can still correct the newest. A
 * screenshot request is staged, taken by the presenting side, and completed by raising a sequence
 * number the client can watch.
 */
#include "host/present_ring.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "platform/message_box.h"

// ---- present ring -------------------------------------------------------

static PresentRingEntry s_pres_ring[PRESENT_RING_SIZE];
// Entries written so far, and entries readers may take: an entry becomes
// readable only once complete, so a reader on another thread never copies
// a half-written one (the routing may still rewrite the newest).
static uint64_t s_pres_ring_total = 0;
// Trails the writer's total by one while the newest entry is still open to changes.
static std::atomic<uint64_t> s_pres_ring_published{0};

static int32_t present_shot_blocked(void) { return g_headless || gr_backend() == GR_BACKEND_VULKAN; }

// Clamps instead of truncating: 70000 is stored as 65535 and -5 as 0, where a plain cast would
// give misleading values.
static uint16_t sat16(int64_t v) { return v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : (uint16_t)v); }

// The release store pairs with the acquire load in present_ring_total, so a reader that sees the
// new total also sees the fields written before it.
void present_ring_publish(void) { s_pres_ring_published.store(s_pres_ring_total, std::memory_order_release); }

PresentRingEntry* present_ring_commit(uint8_t kind, uint16_t width, uint16_t height, uint16_t present_width)
{
    // Closes the previous entry in case its writer never published it; from here on the pointer
    // returned for it must not be written through.
    present_ring_publish();
    GpuWsDebug ws;
    memset(&ws, 0, sizeof ws);
    gpu_ws_get_debug(&ws);
    const uint64_t q = s_pres_ring_total++;
    PresentRingEntry* e = &s_pres_ring[q % PRESENT_RING_SIZE];
    // Readers check the sequence against the published total; an entry
    // being overwritten is one they can no longer ask for.
    e->frame = (uint32_t)ws.cur_frame;
    e->width = width;
    e->height = height;
    e->present_width = present_width;
    e->nw_extra = sat16(ws.nw_extra);
    e->kind = kind;
    e->wide_fallback = 0;
    e->game_mode = (uint8_t)(ws.game_mode != 0);
    e->present_native_43 = (uint8_t)(ws.present_native_43 != 0);
    // Subtracted in 64 bits; a distance that does not fit in int32_t is stored as INT32_MAX.
    const int64_t since = (int64_t)(uint32_t)ws.cur_frame - (int64_t)ws.last_tag_frame;
    e->frames_since_tag = since > INT32_MAX || since < INT32_MIN ? INT32_MAX : (int32_t)since;
    e->gte_verts = sat16(ws.gte_verts);
    e->ovh_prims = sat16(ws.ovh_prims);
    return e;
}

uint64_t present_ring_total(void) { return s_pres_ring_published.load(std::memory_order_acquire); }

int32_t present_ring_get(uint64_t seq, PresentRingEntry* out)
{
    const uint64_t total = present_ring_total();
    // With 5000 entries published, numbers 904 to 4999 are accepted. The order matters: seq >=
    // total is ruled out first, so the unsigned subtraction cannot wrap.
    if (!out || seq >= total || total - seq > PRESENT_RING_SIZE)
        return 0;
    *out = s_pres_ring[seq % PRESENT_RING_SIZE];
    return 1;
}

// ---- load transitions ---------------------------------------------------

static LoadTransitionEntry s_load_transitions[LOAD_TRANSITION_RING_SIZE];
static std::atomic<uint64_t> s_load_transition_total{0};
// Flags are compared as 0 or 1, so -1 matches neither and forces a record.
static int32_t s_lt_prev_read = -1, s_lt_prev_load = -1, s_lt_prev_turbo = -1;

void load_transition_reset_for_boot(void) { s_lt_prev_read = s_lt_prev_load = s_lt_prev_turbo = -1; }

void load_transition_note(uint32_t frame, uint32_t host_ms, int32_t load_run, int32_t read, int32_t load,
                          int32_t turbo)
{
    // Normalised so that two different nonzero values do not look like a change.
    read = read != 0;
    load = load != 0;
    turbo = turbo != 0;
    // A change of load_run alone adds no record; it is only a value captured along with a flag
    // change.
    if (read == s_lt_prev_read && load == s_lt_prev_load && turbo == s_lt_prev_turbo)
        return;
    // The total is loaded here and stored further down, not incremented atomically, so this relies
    // on a single noting thread.
    const uint64_t q = s_load_transition_total.load(std::memory_order_relaxed);
    LoadTransitionEntry* e = &s_load_transitions[q % LOAD_TRANSITION_RING_SIZE];
    e->frame = frame;
    e->host_ms = host_ms;
    e->load_run = sat16(load_run);
    e->read = (uint8_t)read;
    e->load = (uint8_t)load;
    e->turbo = (uint8_t)turbo;
    // Stored after the fields, with release order, so a reader that sees the new total also sees
    // the finished record.
    s_load_transition_total.store(q + 1, std::memory_order_release);
    s_lt_prev_read = read;
    s_lt_prev_load = load;
    s_lt_prev_turbo = turbo;
}

uint64_t load_transition_total(void) { return s_load_transition_total.load(std::memory_order_acquire); }

int32_t load_transition_get(uint64_t seq, LoadTransitionEntry* out)
{
    const uint64_t total = load_transition_total();
    if (!out || seq >= total || total - seq > LOAD_TRANSITION_RING_SIZE)
        return 0;
    *out = s_load_transitions[seq % LOAD_TRANSITION_RING_SIZE];
    return 1;
}

// ---- screenshot requests ------------------------------------------------

static std::mutex s_present_shot_mtx;
static std::string s_present_shot_path;
static bool s_present_shot_pending = false;
static std::atomic<uint32_t> s_present_shot_seq{0};
static std::atomic<uint32_t> s_present_shot_ok{0};

// There is one slot: a second request made before the first is taken replaces its path.
int32_t present_shot_request(const char* path)
{
    if (!path || !path[0] || present_shot_blocked())
        return 0;
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    s_present_shot_path = path;
    s_present_shot_pending = true;
    return 1;
}

// Taking clears the flag under the lock, so a request is handed out once; path is left untouched
// when none waits.
int32_t present_shot_take(std::string& path)
{
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    if (!s_present_shot_pending)
        return 0;
    s_present_shot_pending = false;
    path = s_present_shot_path;
    return 1;
}

// The result is stored before the sequence number is raised. A client that sees the new number
// through present_shot_seq and then calls present_shot_ok therefore gets this result or a later
// one.
void present_shot_done(int32_t ok)
{
    s_present_shot_ok.store(ok ? 1u : 0u, std::memory_order_relaxed);
    s_present_shot_seq.fetch_add(1, std::memory_order_release);
}

uint32_t present_shot_seq(void) { return s_present_shot_seq.load(std::memory_order_acquire); }
uint32_t present_shot_ok(void) { return s_present_shot_ok.load(std::memory_order_relaxed); }
