/*
 * Keeps heap snapshots in a fixed array of slots and finds them by a linear search for the tick,
 * so a slot's position says nothing about its age. A store replaces the bytes of an equal tick,
 * fills a free slot, or frees the oldest tick to make room. The save and load calls wrap a
 * callback around that store and lookup. The count must equal the number of valid slots, because
 * the store uses it to choose between searching and evicting.
 */
#include "states/rbe_snap_ring.h"

#include <cstdlib>

// The slot must be valid, because count is unsigned and drops by one without a check. A data
// pointer already set to null is fine: free ignores it, which rbe_snap_ring_take_oldest relies on.
static void free_slot(RbeSnapRing* r, RbeSnapSlot* s)
{
    std::free(s->data);
    s->data = nullptr;
    s->size = 0;
    s->tick = 0;
    s->valid = 0;
    r->count--;
}

static RbeSnapSlot* find(const RbeSnapRing* r, uint32_t tick)
{
    if (!r)
        return nullptr;
    for (uint32_t i = 0; i < r->depth; i++)
        if (r->slots[i].valid && r->slots[i].tick == tick)
            return &r->slots[i];
    return nullptr;
}

// The valid slot with the smallest tick, of equal ticks the later slot;
// depth when empty.
static uint32_t oldest_slot(const RbeSnapRing* r)
{
    // An index equal to depth is one past the last slot, so it can stand for "none found yet".
    uint32_t at = r->depth;
    for (uint32_t i = 0; i < r->depth; i++)
        if (r->slots[i].valid && (at == r->depth || r->slots[i].tick <= r->slots[at].tick))
            at = i;
    return at;
}

RbeSnapRing* rbe_snap_ring_create(uint32_t depth)
{
    if (depth == 0)
        depth = RBE_SNAP_RING_DEFAULT_DEPTH;
    if (depth > RBE_SNAP_RING_MAX_DEPTH)
        depth = RBE_SNAP_RING_MAX_DEPTH;
    RbeSnapRing* r = (RbeSnapRing*)std::calloc(1, sizeof *r);
    if (!r)
        return nullptr;
    // Zeroed memory makes each slot start out invalid, so no further set-up is needed.
    r->slots = (RbeSnapSlot*)std::calloc(depth, sizeof(RbeSnapSlot));
    if (!r->slots) {
        std::free(r);
        return nullptr;
    }
    r->depth = depth;
    return r;
}

void rbe_snap_ring_clear(RbeSnapRing* r)
{
    if (!r)
        return;
    for (uint32_t i = 0; i < r->depth; i++) {
        std::free(r->slots[i].data);
        r->slots[i] = RbeSnapSlot{};
    }
    r->count = 0;
    r->next = 0;
}

void rbe_snap_ring_destroy(RbeSnapRing* r)
{
    if (!r)
        return;
    rbe_snap_ring_clear(r);
    std::free(r->slots);
    std::free(r);
}

uint32_t rbe_snap_ring_depth(const RbeSnapRing* r) { return r ? r->depth : 0; }
uint32_t rbe_snap_ring_count(const RbeSnapRing* r) { return r ? r->count : 0; }
int32_t rbe_snap_ring_has(const RbeSnapRing* r, uint32_t tick) { return find(r, tick) ? 1 : 0; }

int32_t rbe_snap_ring_store(RbeSnapRing* r, uint32_t tick, uint8_t* data, uint64_t size)
{
    if (!data || size == 0)
        return 0;
    if (!r) {
        std::free(data);
        return 0;
    }
    // The slot stays where it is, so count and next do not change; just the old bytes are
    // released.
    if (RbeSnapSlot* same = find(r, tick)) {
        std::free(same->data);
        same->data = data;
        same->size = size;
        return 1;
    }
    uint32_t at = r->depth;
    if (r->count < r->depth) {
        for (uint32_t k = 0; k < r->depth && at == r->depth; k++) {
            // The search wraps round from next: with depth 4 and next 3 it tries slots 3, 0, 1, 2
            // and takes the first free one.
            const uint32_t i = (r->next + k) % r->depth;
            if (!r->slots[i].valid)
                at = i;
        }
    } else {
        at = oldest_slot(r);
        free_slot(r, &r->slots[at]);
    }
    if (at == r->depth) {
        std::free(data);
        return 0;
    }
    r->slots[at] = RbeSnapSlot{1u, tick, data, size};
    r->count++;
    r->next = (at + 1) % r->depth;
    return 1;
}

const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* r, uint32_t tick, uint64_t* out_size)
{
    const RbeSnapSlot* s = find(r, tick);
    if (out_size)
        *out_size = s ? s->size : 0;
    return s ? s->data : nullptr;
}

int32_t rbe_snap_ring_save(RbeSnapRing* r, uint32_t tick, const RbeSnapIo* io)
{
    if (!r || !io || !io->save_fn)
        return 0;
    uint8_t* data = nullptr;
    uint64_t size = 0;
    // A callback that reports failure, or success with no bytes, may still have set data, so it is
    // freed here before the ring sees it.
    if (!io->save_fn(io->user, tick, &data, &size) || !data || size == 0) {
        std::free(data);
        return 0;
    }
    return rbe_snap_ring_store(r, tick, data, size);
}

int32_t rbe_snap_ring_load(RbeSnapRing* r, uint32_t tick, const RbeSnapIo* io)
{
    const RbeSnapSlot* s = find(r, tick);
    if (!s || !io || !io->load_fn)
        return 0;
    return io->load_fn(io->user, tick, s->data, s->size);
}

int32_t rbe_snap_ring_drop_tick(RbeSnapRing* r, uint32_t tick)
{
    RbeSnapSlot* s = find(r, tick);
    if (!s)
        return 0;
    free_slot(r, s);
    return 1;
}

uint32_t rbe_snap_ring_drop_after(RbeSnapRing* r, uint32_t tick)
{
    if (!r)
        return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < r->depth; i++) {
        // The tick itself is kept: with 10, 11 and 12 stored, dropping after 11 frees just 12.
        if (r->slots[i].valid && r->slots[i].tick > tick) {
            free_slot(r, &r->slots[i]);
            n++;
        }
    }
    return n;
}

uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* r)
{
    if (!r || r->count == 0)
        return 0;
    // Starting from the largest value lets any stored tick replace it. The count test above keeps
    // this start value from being returned for an empty ring.
    uint32_t t = UINT32_MAX;
    for (uint32_t i = 0; i < r->depth; i++)
        if (r->slots[i].valid && r->slots[i].tick < t)
            t = r->slots[i].tick;
    return t;
}

uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* r)
{
    if (!r)
        return 0;
    uint32_t t = 0;
    for (uint32_t i = 0; i < r->depth; i++)
        if (r->slots[i].valid && r->slots[i].tick > t)
            t = r->slots[i].tick;
    return t;
}

uint8_t* rbe_snap_ring_take_oldest(RbeSnapRing* r, uint64_t* out_size)
{
    if (out_size)
        *out_size = 0;
    if (!r || r->count == 0)
        return nullptr;
    RbeSnapSlot* s = &r->slots[oldest_slot(r)];
    uint8_t* data = s->data;
    if (out_size)
        *out_size = s->size;
    // Detaching the bytes first makes free_slot clear the slot and the count without freeing what
    // the caller now owns.
    s->data = nullptr;
    free_slot(r, s);
    return data;
}

uint64_t rbe_snap_ring_bytes(const RbeSnapRing* r)
{
    if (!r)
        return 0;
    uint64_t n = 0;
    for (uint32_t i = 0; i < r->depth; i++)
        if (r->slots[i].valid)
            n += r->slots[i].size;
    return n;
}
