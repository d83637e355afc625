/* Memory-card image files (one raw 128 KiB image per port, written back
 * after every card write), the launcher's card summary, and two small
 * traces of card traffic. */
#ifndef KESTROVAN_DEVICES_MEMCARD_H
#define KESTROVAN_DEVICES_MEMCARD_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define MEMCARD_BYTES 131072u
#define MEMCARD_SECTOR_BYTES 128u
#define MEMCARD_SECTORS 1024u

typedef struct MemcardSlotConfig {
    const char* path; /* null or empty: the default name in the directory */
    int32_t enabled;
} MemcardSlotConfig;

typedef struct MemcardSummary {
    int32_t exists;
    int32_t formatted;
    int32_t used_blocks;
    int32_t total_blocks;
    uint8_t block_used[15];
    int64_t mtime;
    int64_t bytes_read;
} MemcardSummary;

/* Start-up: load or create the cards of both ports and log the outcome.
 * A null or empty directory means none; null config means both ports
 * enabled with default paths. */
void memcard_init_slots(const char* dir, const MemcardSlotConfig* config /* [2] */);
void memcard_init(const char* dir);
void memcard_format(uint8_t* image /* MEMCARD_BYTES */);
int32_t memcard_format_file(const char* path);
int32_t memcard_summary_path(const char* path, MemcardSummary* out);

int32_t memcard_read_sector(uint32_t port, uint32_t sector, uint8_t* out128);
int32_t memcard_write_sector(uint32_t port, uint32_t sector, const uint8_t* data128);
/* Hands a dirty image to the background writer; the main thread never
 * waits for the disk here. */
int32_t memcard_flush(uint32_t port);
/* Waits for the background writer, then writes every image still dirty;
 * a card that cannot be saved is reported on standard error. */
void memcard_flush_all(void);
int32_t memcard_is_present(uint32_t port);

void memcard_debug_info(uint32_t port, const char** out_path, uint8_t* out_magic2, int32_t* out_present,
                        int32_t* out_dirty);
uint32_t memcard_debug_read_buffer(uint32_t port, uint32_t offset, uint32_t length, uint8_t* out);
int32_t memcard_export_raw(uint32_t port, uint8_t* out);
int32_t memcard_import_raw(uint32_t port, const uint8_t* data);
int32_t memcard_rebind_dir(const char* dir);
int32_t memcard_rebind_paths(const char* path1, const char* path2);
int32_t memcard_reload_bound(void);

/* ---- card-read summary ---- */

#define CARD_READ_SUMMARY_MAX 32u

typedef struct CardReadSummaryRecord {
    uint64_t seq;
    uint64_t cyc;
    uint32_t current_func;
    uint32_t last_store_pc;
    uint16_t sector;
    uint8_t slot;
    uint8_t cmd;
    uint8_t checksum;
    uint8_t data_idx;
    uint32_t dest_ram;
    uint8_t data_peek[16];
} CardReadSummaryRecord;

void card_read_summary_record(uint8_t port, uint8_t cmd, uint16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data);
uint32_t card_read_summary_get(const CardReadSummaryRecord** out_records);
void card_read_summary_reset(void);
void card_read_summary_set_dest(uint32_t guest_address);

/* ---- card data-write trace ---- */

#define CARD_DATA_WRITES_RING 4096u

typedef struct CardDataWriteRecord {
    uint64_t seq;
    uint64_t cyc;
    uint32_t addr;
    uint32_t store_pc;
    uint32_t func;
    uint32_t value;
    uint16_t mc_state;
    uint8_t mc_idx;
    uint8_t width;
    uint8_t slot;
} CardDataWriteRecord;

void card_data_writes_arm(uint8_t value, uint16_t card_state, uint8_t data_idx, uint8_t port);
/* card_data_writes_check is declared in devices/sio.h (the bus calls it). */
uint64_t card_data_writes_get(const CardDataWriteRecord** out_ring, uint64_t* out_seq, uint32_t* out_head);
void card_data_writes_reset(void);

PSX_EXTERN_C_END

#endif
