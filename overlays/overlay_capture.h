/* Capture of overlay code loaded by CD-ROM DMA: snapshots of guest RAM with
 * the evidence of which words ran and where the interpreter was entered,
 * written as overlay_captures.json (plus a content-addressed history) for
 * the background compiler. */
#ifndef KESTROVAN_OVERLAYS_OVERLAY_CAPTURE_H
#define KESTROVAN_OVERLAYS_OVERLAY_CAPTURE_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* ---- configuration (the overlay-cache worker) ---- */
/* Null or empty: "overlay_captures.json". 0 when the system cannot take
 * the path or a name derived from it whole (overlay_capture_path_refusal);
 * else stores it, starts the preservation writer, 1. */
int32_t overlay_capture_set_path(const char* path);
/* Null when path and every name the store derives from it (the history
 * folder, its files, and the temporary names files are written under) are
 * paths the system takes whole; else the words that finish "<path> cannot
 * be used: ...". */
const char* overlay_capture_path_refusal(const char* path);
/* "<dir>/overlay_captures.json" ("." when null). */
void overlay_capture_set_out_dir(const char* dir);
void overlay_capture_init(const char* dir);
void overlay_capture_set_enabled(int32_t enabled);
/* Returns the length of the notice printed, 0 when history is off. */
int32_t overlay_capture_configure_history(int32_t enabled, const char* persist_dir, const char* game_id);
void overlay_autocapture_set_enabled(int32_t enabled);

/* ---- the CD-ROM DMA hooks ---- */
void overlay_capture_before_dma(uint32_t address, uint32_t bytes);
void overlay_capture_on_dma(uint32_t address, uint32_t bytes, const uint8_t* data);

/* ---- per frame and shutdown ---- */
/* Once per host frame: finishes a background capture write, hands its
 * result to the code provider, and may start the next periodic capture. */
void overlay_autocapture_tick(void);
void overlay_autocapture_shutdown(void);
void overlay_capture_wait_pending(void);
/* Writes a snapshot of the live state synchronously (manual or shutdown
 * capture); returns its signature, 0 when nothing was committed. */
uint64_t overlay_capture_write_json(void);

/* ---- queries ---- */
uint32_t overlay_capture_count(void);
uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size);
/* Each output may be null. */
void overlay_autocapture_get_status(uint32_t* enabled, uint32_t* triggers, uint64_t* last_dispatch_delta);
uint64_t overlay_autocapture_last_insns_delta(void);
void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile);
const char* overlay_autocapture_gate_name(void);
uint64_t overlay_autocapture_ms_since_sample(void);
void overlay_autocapture_get_gates(int32_t* active, int32_t* write_state, int32_t* job_pending, int32_t* job_retries,
                                   int32_t* provider_pending, int32_t* provider_attempts);
/* Outgoing-overlay snapshots waiting for their writer. */
int32_t overlay_capture_preserve_queued(void);

/* Back to the unconfigured store: threads stopped and joined, queued
 * snapshots written, every record and counter cleared. */
void overlay_capture_reset(void);
/* The clock the store paces and samples with (null: the monotonic one). */
void overlay_capture_set_clock(uint64_t (*now_ms)(void));

PSX_EXTERN_C_END

#endif
