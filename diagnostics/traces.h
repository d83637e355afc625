/* Parity trace (scheduler events of one guest thread, with the last
 * writers of a few watched words) and device trace (every interrupt a
 * device raises). Both are off until armed; disarmed, every entry point is
 * one flag test. */
#ifndef KESTROVAN_DIAGNOSTICS_TRACES_H
#define KESTROVAN_DIAGNOSTICS_TRACES_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PARITY_RING_SIZE 131072u
#define PARITY_WATCH_MAX 6
enum {
    PARITY_KIND_DISPATCH = 0,
    PARITY_KIND_CHANGETHREAD = 1,
    PARITY_KIND_RFE = 2,
    PARITY_KIND_YIELD = 3,
    PARITY_KIND_SAVE = 4,
    PARITY_KIND_RESTORE = 5,
    PARITY_KIND_TRIGGER = 6
};

typedef struct ParityTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint32_t kind;
    uint64_t cycle;
    uint32_t cur_tcb;
    uint32_t pc;     /* the dispatch target (reads: the value read) */
    uint32_t ra;
    uint32_t sp;
    uint32_t epc;    /* watched TCB's saved pc (reads: the address read) */
    uint32_t state;  /* watched TCB's state word */
    uint32_t target; /* compared with the trigger (reads: the reader's pc) */
    uint32_t w[PARITY_WATCH_MAX];
    uint32_t wwpc[PARITY_WATCH_MAX];
    uint64_t wwcy[PARITY_WATCH_MAX];
    uint32_t wwf[PARITY_WATCH_MAX];
    uint32_t wwt[PARITY_WATCH_MAX];
} ParityTraceRecord;

/* Reads one guest word for the trace. */
typedef uint32_t (*ParityTraceReader)(void* context, uint32_t address);
/* The reader the dispatch hook and the traps pass: the word through the
 * CPUState's read-word entry point (context is the CPUState). */
uint32_t parity_rw_cb(void* context, uint32_t address);

/* Watched TCB (0: any thread), trigger target (0: none), the offsets of the
 * TCB's saved pc and state words, and up to six watched guest words. Clears
 * the last writers and the read ring. */
void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch, int32_t watch_count);
void parity_trace_arm(int32_t flag);
/* Empties both rings and unfreezes; configuration and arming stay. */
void parity_trace_reset(void);
int32_t parity_trace_is_armed(void);
int32_t parity_trace_is_frozen(void);
uint64_t parity_trace_total(void);
const char* parity_kind_str(uint32_t kind);
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         ParityTraceReader read, void* context);

/* Nonzero while a record would be taken (armed, not frozen): the dispatch
 * hook tests it before calling the recorder. */
extern uint32_t g_parity_record_live;
/* Nonzero while a store may concern a watched word (armed, not frozen,
 * something watched): the memory bus tests it before calling the note. */
extern uint32_t g_parity_watch_live;
/* A store of size bytes at address by the guest pc. */
void parity_trace_note_write(uint32_t address, uint32_t size, uint32_t pc);
void parity_trace_note_read(uint32_t address, uint32_t pc, uint32_t value);
/* The newest min(total, ring size, count) records, oldest first. */
uint32_t parity_trace_get(ParityTraceRecord* out, uint32_t count);
uint64_t parity_trace_reads_total(void);
uint32_t parity_trace_reads_get(ParityTraceRecord* out, uint32_t count);
uint32_t parity_host_frame(void);
uint64_t parity_host_cycle(void);

/* Start-up arming from PSX_PARITY_TRACE, PSX_PARITY_TCB, PSX_PARITY_TRIGGER,
 * PSX_PARITY_WATCH and PSX_DEVTRACE. */
void parity_trace_arm_from_env(void);

#define DEVICE_TRACE_RING_SIZE 1048576u
typedef struct DeviceTraceRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t source; /* interrupt line */
    uint32_t detail; /* given by the raising device */
} DeviceTraceRecord;

void device_trace_arm(int32_t flag);
void device_trace_reset(void);
uint32_t device_trace_is_armed(void);
uint64_t device_trace_total(void);
const char* device_source_str(uint32_t source);
void device_trace_note(uint32_t source, uint32_t detail);
/* The newest min(total, ring size, count) records, oldest first. */
uint32_t device_trace_get(DeviceTraceRecord* out, uint32_t count);

PSX_EXTERN_C_END

#endif
