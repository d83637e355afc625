/* Data shards: the memoised effect of one call of a guest function that is
 * pure with respect to memory (bytes read, bytes written, caller-saved
 * registers, cycles), recorded while the call runs and replayed at later
 * calls with the same key and the same inputs. */
#ifndef KESTROVAN_MACHINE_DATASHARD_H
#define KESTROVAN_MACHINE_DATASHARD_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

/* Offsets of the shard memory space: RAM, then the scratchpad. */
#define DS_SPACE_SIZE 0x200400u
#define DS_SCRATCH_BASE 0x200000u
#define DS_BYTE_BUDGET 0x400000u
#define DS_FILE_MAGIC 0x32534450u /* "PDS2": the key carries the entry sp */
#define DS_REG_COUNT 19u
#define DS_BUCKETS 64u
#define DS_MAX_LOADED_KEYS 256u
/* The largest file the parser can accept: every count and length as large
 * as the shard space. A larger file is refused before it is read. */
#define DS_FILE_MAX_BYTES ((8u + 5u + DS_REG_COUNT) * 4u + 18u * DS_SPACE_SIZE)

typedef struct DsRange {
    uint32_t offset;
    uint32_t length;
} DsRange;

typedef struct DataShard {
    struct DataShard* next;
    uint32_t func;
    uint32_t args[4];
    uint32_t sp; /* entry sp: replayed writes include the call's own frame */
    uint32_t crc;
    uint32_t n_read, n_write;
    DsRange* read_ranges;
    uint8_t* read_bytes;
    DsRange* write_ranges;
    uint8_t* write_bytes;
    uint32_t read_len, write_len;
    uint32_t regs[DS_REG_COUNT];
    uint64_t cycles;
    uint32_t replays;
} DataShard;

typedef struct DataShardStats {
    uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail, bytes_replayed,
        cyc_credited;
    uint32_t last_key, last_poison_key, shards, poison_mmio, poison_dma, poison_thread, poison_budget,
        poison_stale;
} DataShardStats;

extern int32_t g_ds_recording;

void ds_init(const char* root, const char* game);
/* The folder shard files live in ("" until ds_init). */
const char* ds_cache_dir(void);
void ds_set_enabled(int32_t enabled);
int32_t psx_datashard_enter(CPUState* ctx, uint32_t func);
void psx_datashard_ret(CPUState* ctx);

void ds_note_read(uint32_t addr, int32_t size);
void ds_note_write(uint32_t addr, int32_t size);
void ds_note_dma_write(void);
void ds_note_thread_switch(void);
void ds_note_mmio(void);

void ds_load_key(uint32_t func);
void ds_persist(const DataShard* shard);
/* Parse one shard file's bytes for func; null when the file is refused.
 * The shard is allocated in one block (free with free()). */
DataShard* ds_parse_file(const uint8_t* data, uint64_t size, uint32_t func);
int32_t ds_stats_json(char* buf, int32_t size);
const DataShardStats* ds_get_stats(void);

PSX_EXTERN_C_END

#endif
