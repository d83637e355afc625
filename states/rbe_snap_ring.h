/* A tick-keyed store of machine snapshots with a fixed number of slots:
 * storing a tick that is already held replaces it in place, and a full
 * ring evicts its oldest tick. Rewind keeps its snapshots here; rollback
 * can use it the same way. Every call tolerates a null ring and then
 * answers 0 or null. Snapshot bytes are owned by the ring and released
 * with free. */
#ifndef KESTROVAN_STATES_RBE_SNAP_RING_H
#define KESTROVAN_STATES_RBE_SNAP_RING_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define RBE_SNAP_RING_DEFAULT_DEPTH 40u
#define RBE_SNAP_RING_MAX_DEPTH 512u

typedef struct RbeSnapSlot {
    uint32_t valid;
    uint32_t tick;
    uint8_t* data;
    uint64_t size;
} RbeSnapSlot;

PSX_STATIC_ASSERT(sizeof(RbeSnapSlot) == 24, "a ring slot is 24 bytes");

typedef struct RbeSnapRing {
    RbeSnapSlot* slots;
    uint32_t depth;
    uint32_t count;
    uint32_t next; /* where the next free-slot search starts */
} RbeSnapRing;

/* How a ring saves and loads through its owner: save_fn hands over a heap
 * snapshot (nonzero on success); load_fn's result is passed through. */
typedef struct RbeSnapIo {
    void* user;
    int32_t (*save_fn)(void* user, uint32_t tick, uint8_t** out_data, uint64_t* out_size);
    int32_t (*load_fn)(void* user, uint32_t tick, const uint8_t* data, uint64_t size);
} RbeSnapIo;

/* Depth 0 means 40, more than 512 means 512; null when allocation fails. */
RbeSnapRing* rbe_snap_ring_create(uint32_t depth);
void rbe_snap_ring_destroy(RbeSnapRing* ring);
void rbe_snap_ring_clear(RbeSnapRing* ring);
uint32_t rbe_snap_ring_depth(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_count(const RbeSnapRing* ring);
int32_t rbe_snap_ring_has(const RbeSnapRing* ring, uint32_t tick);
/* Takes ownership of data (freed on failure); null data or size 0 fail
 * without taking it. */
int32_t rbe_snap_ring_store(RbeSnapRing* ring, uint32_t tick, uint8_t* data, uint64_t size);
/* The tick's snapshot, still owned by the ring, or null (out_size 0). */
const uint8_t* rbe_snap_ring_peek(const RbeSnapRing* ring, uint32_t tick, uint64_t* out_size);
int32_t rbe_snap_ring_save(RbeSnapRing* ring, uint32_t tick, const RbeSnapIo* io);
int32_t rbe_snap_ring_load(RbeSnapRing* ring, uint32_t tick, const RbeSnapIo* io);
int32_t rbe_snap_ring_drop_tick(RbeSnapRing* ring, uint32_t tick);
/* Frees every snapshot with a larger tick; returns how many. */
uint32_t rbe_snap_ring_drop_after(RbeSnapRing* ring, uint32_t tick);
/* Smallest and largest stored tick, 0 when empty. */
uint32_t rbe_snap_ring_oldest_tick(const RbeSnapRing* ring);
uint32_t rbe_snap_ring_newest_tick(const RbeSnapRing* ring);
/* Removes the oldest snapshot (of equal ticks the later slot) and hands
 * its bytes to the caller, who frees or reuses them; null when empty. */
uint8_t* rbe_snap_ring_take_oldest(RbeSnapRing* ring, uint64_t* out_size);
/* Bytes of snapshot data held (the sum of the slots' sizes). */
uint64_t rbe_snap_ring_bytes(const RbeSnapRing* ring);

PSX_EXTERN_C_END

#endif
