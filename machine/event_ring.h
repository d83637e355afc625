/* Always-on ring of timing-relevant hardware events. */
#ifndef KESTROVAN_MACHINE_EVENT_RING_H
#define KESTROVAN_MACHINE_EVENT_RING_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define EVENT_RING_SIZE 65536u

typedef enum EventRingKind {
    EVENT_RING_NONE = 0,
    EVENT_RING_IRQ_DELIVER = 1,
    EVENT_RING_IRQ_GATE = 2,
    EVENT_RING_ISTAT_RAISE = 3,
    EVENT_RING_ISTAT_CHANGE = 4,
    EVENT_RING_DMA_KICK = 5,
    EVENT_RING_DMA_DONE = 6,
    EVENT_RING_MODE = 7,
    EVENT_RING_DMA_SCHED = 8,
    EVENT_RING_ENQ = 9,
    EVENT_RING_DEQ = 10
} EventRingKind;

typedef enum EventRingMode {
    EVENT_RING_MODE_UNKNOWN = 0,
    EVENT_RING_MODE_STATIC = 1,
    EVENT_RING_MODE_NATIVE_OVERLAY = 2,
    EVENT_RING_MODE_INTERP = 3
} EventRingMode;

typedef struct EventRingEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t pc;
    uint32_t func;
    uint32_t ovl;
    uint32_t istat;
    uint32_t imask;
    uint32_t aux;
    uint16_t kind;
    uint8_t mode;
    uint8_t detail;
} EventRingEntry;

void event_ring_record(uint16_t kind, uint8_t detail);
void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux);
void event_ring_clear(void);
/* Last n entries (256 when n <= 0) as JSON; returns the text length. */
int32_t event_ring_dump_json(char* buf, int32_t size, int32_t n);
/* Every entry still held, as a JSON array, to a file of the diagnostics
 * folder (a bare name; null means "event_ring.json"). Returns the count
 * written, -1 when the name is refused or the file cannot be written. */
int32_t event_ring_dump_file(const char* path);
/* Folder for diagnostic dumps (default: the working directory). */
void event_ring_set_dump_dir(const char* dir);
uint64_t event_ring_total(void);
const EventRingEntry* event_ring_get(uint64_t seq);

PSX_EXTERN_C_END

#endif
