/* CD-ROM controller: the four guest ports, the command processor, the data
 * read stream behind DMA channel 3, XA-ADPCM and CD-DA audio, load
 * acceleration, the snapshot section and the diagnostic records. */
#ifndef KESTROVAN_DEVICES_CDROM_H
#define KESTROVAN_DEVICES_CDROM_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Controller state as the debug server, the DMA trace and the post-load
 * probe see it. */
typedef struct CdromDebugSnapshot {
    uint64_t seq;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t pending_cmd, queued_cmd, queued_valid, queued_count;
    int32_t has_disc, param_count, response_read, response_count;
    int32_t slot_pos, sector_available, slot_size;
    int32_t reading, read_min, read_sec, read_sect;
    uint8_t read_cmd, filter_file, filter_channel, cd_muted;
    int32_t read_delay;
    int32_t irq_present_in;
    int32_t pending_active;
    int32_t pending_due_in;
    int32_t pending_phase;
    int32_t disc_speed_divisor;
    uint32_t i_stat;
    int32_t last_sector_lba;
    int32_t last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode;
    uint8_t last_sector_have_raw;
    uint64_t read_hold_cycles, read_hold_events;
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
    uint8_t pending_dataready;
} CdromDebugSnapshot;

typedef struct CdromLastSectorInfo {
    uint32_t sector_available;
    int32_t pos;
    int32_t size;
    int32_t last_sector_lba;
    int32_t last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode;
    uint8_t last_sector_have_raw;
} CdromLastSectorInfo;

/* One sector's schedule against what actually happened to it. */
typedef struct CdromTimingRecord {
    /* Five 64-bit fields take 40 bytes, frame and lba 8, flags 1 and reserved 7, so the record is
       56 bytes with no hidden padding. A new byte-sized field should come out of reserved to keep
       that size. */
    uint64_t seq;
    uint64_t scheduled;
    uint64_t actual;
    uint64_t irq_armed;
    uint64_t intc_exposed;
    uint32_t frame;
    int32_t lba;
    uint8_t flags;
    uint8_t reserved[7];
} CdromTimingRecord;

/* Single bits for the flags byte, so several can hold at once: delivered, armed and exposed
   together give 0x01 + 0x10 + 0x20 = 0x31. */
enum {
    CDROM_TIMING_DELIVERED = 0x01,
    CDROM_TIMING_DMA_REFILL = 0x02,
    CDROM_TIMING_PENDED = 0x04,
    CDROM_TIMING_LOST = 0x08,
    CDROM_TIMING_ARMED = 0x10,
    CDROM_TIMING_EXPOSED = 0x20
};

/* A run of data sectors read close together (a load). 40 bytes. */
typedef struct CdromBurst {
    uint32_t first_frame;
    /* Moves on with each sector. A sector that comes more than 30 frames after it opens a new
       burst instead of extending this one. */
    uint32_t last_frame;
    /* Host milliseconds from the monotonic clock, not guest time, so last_tick - first_tick is the
       real duration of the load. A burst of one sector has both equal. */
    uint64_t first_tick;
    uint64_t last_tick;
    uint32_t sectors;
    /* Rewritten together with divisor on each sector, so a finished burst shows the pacing of its
       last sector. While a warm route is active this is the route's own rate and divisor is 0;
       otherwise they hold the general instant rate and the speed divisor. */
    int32_t rate;
    int32_t divisor;
    uint8_t reserved[4];
} CdromBurst;

/* 8 bytes of seq, 24 of unsigned words, 16 single bytes and 16 of signed words make 64 bytes
   without gaps; 65536 such records take 4 MiB. */
typedef struct CdromTraceRecord {
    uint64_t seq;
    uint32_t addr, val, func, pc, frame, i_stat;
    uint8_t kind, width;
    uint8_t index_reg, stat_reg, irq_enable, irq_flag, param_count, response_read, response_count;
    uint8_t sector_available, request_reg, mode_reg, pending_cmd, pending_active, reading, read_cmd;
    int32_t slot_pos, slot_size, pending_due_in, read_delay;
} CdromTraceRecord;

/* One command as it was executed ('C') or queued ('Q'). 72 bytes. */
typedef struct CdromCommandRecord {
    /* The fields end at byte 68, and the 8-byte alignment of seq and cycle rounds the record up to
       72. Up to four more single bytes fit at the end without changing the size. */
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame, func, pc, i_stat;
    uint8_t kind, cmd, param_count;
    uint8_t params[16];
    uint8_t stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect, read_min, read_sec, read_sect, read_cmd;
    uint8_t reading, pending_cmd, pending_active, queued_cmd, queued_valid;
} CdromCommandRecord;

/* One sector as the read stream filed it. */
typedef struct CdromSectorRecord {
    /* The fields before bytes_len end at offset 30, which puts bytes at 32 and makes the record
       160 bytes without padding. */
    uint64_t seq;
    int32_t lba;
    int32_t size;
    uint32_t frame;
    uint8_t mode, have_raw, raw_mode, file, channel, submode, coding;
    uint8_t data_delivered, xa_audio_delivered, skip_reason;
    uint16_t bytes_len;
    uint8_t bytes[128];
} CdromSectorRecord;

#define CDROM_HISTORY_RECORDS 8192
#define CDROM_TRACE_RECORDS 65536
#define CDROM_TIMING_RECORDS 4096
/* Modulus of the burst ring: counting from 0, burst 130 goes to slot 2 and replaces burst 2. At
   most 128 can be read back, while cdrom_get_burst_total goes on counting. */
#define CDROM_BURST_RECORDS 128

/* ---- controller (guest ports, device service) ---- */
int32_t cdrom_init(const char* path);
int32_t cdrom_has_disc(void);
uint32_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);
uint32_t cdrom_cycles_to_irq(uint32_t line_mask);
void cdrom_advance(uint32_t cycles);
void cdrom_tick(void);
void debug_force_cd_reinsert(void);

/* ---- read stream, DMA channel 3, speed ---- */
int32_t cdrom_dma_ready(void);
uint32_t cdrom_dma_read(void);
int32_t cdrom_dma_sector_word_count(void);
int32_t cdrom_get_setloc_lba(void);
int32_t cdrom_get_delivered_lba(void);
void cdrom_set_speed(int32_t divisor);
void cdrom_set_game_speed(int32_t divisor);
int32_t cdrom_notify_game_started(void);
void cdrom_set_instant_rate(int32_t sectors_per_frame);
int32_t cdrom_get_instant_rate(void);
int32_t cdrom_replace_disc(const char* path);

/* ---- load acceleration ---- */
void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, uint32_t count, int32_t rate);
int32_t cdrom_warm_route_set_enabled(int32_t enabled);
void cdrom_accelerate_after_savestate(void);
/* Expects one call per vblank: each call uses up one of the vblanks armed by
   cdrom_accelerate_after_savestate, and with none left it does nothing. */
void cdrom_savestate_boost_vblank(void);
int32_t cdrom_savestate_cd_wait_active(void);
int32_t cdrom_savestate_boost_vblanks_remaining(void);
/* Remains 1 for 30 frames after the last noted sector, so a short gap between reads does not look
   like the end of a load. */
int32_t cdrom_load_in_progress(void);
int32_t cdrom_data_read_active(void);
int32_t cdrom_xa_stream_active(void);
int32_t cdrom_fmv_stream_pending(void);

/* ---- snapshot section ---- */
uint32_t cdrom_snapshot_bytes(void);
int32_t cdrom_snapshot_write(uint8_t* buf);
int32_t cdrom_snapshot_read(const uint8_t* bytes, uint32_t length);
int32_t cdrom_resync_deadlines_after_restore(void);

/* ---- diagnostics ---- */
CdromDebugSnapshot* cdrom_debug_snapshot(CdromDebugSnapshot* out);
uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out);
void cdrom_debug_clear_trace(void);
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out);
void cdrom_debug_clear_command_history(void);
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out);
void cdrom_debug_clear_sector_history(void);
int32_t cdrom_debug_copy_last_sector(int32_t offset, int32_t length, uint8_t* dst, CdromLastSectorInfo* info);
uint64_t cdrom_timing_total(void);
int32_t cdrom_timing_record(uint64_t seq, CdromTimingRecord* out);
void cdrom_timing_reset(void);
int32_t cdrom_timing_stats_json(char* buf, int32_t size);
/* Fills out with the newest burst first. A null out copies nothing but still returns the number of
   records that would fit in capacity. */
int32_t cdrom_get_bursts(CdromBurst* out, int32_t capacity);
uint64_t cdrom_get_burst_total(void);
/* Interrupt-overwrite statistics (count, first and last previous and new
 * codes with their frames); never written by this drive model. */
extern uint32_t g_cd_overwrite_count;
extern uint8_t g_cd_overwrite_first_prev, g_cd_overwrite_first_new;
extern uint32_t g_cd_overwrite_first_frame;
extern uint8_t g_cd_overwrite_last_prev, g_cd_overwrite_last_new;
extern uint32_t g_cd_overwrite_last_frame;
uint64_t cdrom_get_dataready_fires(void);
/* Writes the members of a JSON object without the enclosing braces, which the caller has to add.
   As with snprintf, a result of size or more means the text did not fit. */
int32_t cdrom_warm_route_stats_json(char* buf, int32_t size);

PSX_EXTERN_C_END

#endif
