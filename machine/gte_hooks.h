/* What the runtime adds around the GTE arithmetic: the widescreen X
 * adjustment of projected vertices, depth statistics and the far-geometry
 * probe, the geometry-correction cache, the precision timeline, the precise
 * NCLIP sign and the replay sandbox. */
#ifndef KESTROVAN_MACHINE_GTE_HOOKS_H
#define KESTROVAN_MACHINE_GTE_HOOKS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* ---- widescreen ---- */
void gte_set_display_aspect(int32_t width, int32_t height);
int32_t gte_ws_set_suppress(int32_t flag);
void gte_ws_set_far_threshold(int32_t threshold);
int32_t gte_ws_get_far_threshold(void);
void gte_ws_get_sz_stats(int32_t* min, int32_t* max, int32_t* n, int32_t* far_count);
void gte_ws_set_dome_expand(int32_t on, int32_t num, int32_t den);
void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t count);
void gte_dome_probe(int32_t on, int32_t threshold);
int32_t gte_dome_probe_dump(int32_t* ras, int32_t* counts, int32_t* max_szs, int32_t capacity);
/* The current squash ratio (numerator, denominator); null pointers skipped. */
void gte_ws_get_ratio(int32_t* num, int32_t* den);

/* ---- geometry correction ---- */
void gte_geometry_correction_set(int32_t on);
int32_t gte_geometry_correction_enabled(void);
uint32_t gte_geometry_correction_hits(void);
void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* miss_unrecorded,
                                   uint32_t* miss_ambiguous);
int32_t gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y);

/* ---- precision timeline ---- */
void gte_precision_timeline_invalidate(void);
void gte_precision_speculative_begin(void);
void gte_precision_speculative_end(void);
void gte_precision_tracking_set(int32_t on);
void gte_precision_store_word(uint32_t address, uint32_t reg);
void gte_precision_invalidate_word(void);
int32_t gte_precision_load_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

/* ---- precise NCLIP ---- */
void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements);
int32_t gte_nclip_precise_bltz(uint32_t value);

/* ---- replay sandbox ---- */
int32_t gte_replay_side_effects_begin(void);
void gte_replay_side_effects_end(void);

/* ---- start-up ---- */
/* Clears what a run leaves behind (statistics, the probe table, the precise
 * NCLIP sign, open speculative sections and the sandbox); the configuration
 * set through the calls above stays. */
void gte_hooks_reset_for_boot(void);

/* ---- diagnostic stubs (no ring exists) ---- */
uint64_t gte_get_exec_count(void);
uint64_t gte_rtp_ring_total(void);
uint64_t gte_latch_total(void);
uint64_t gte_intpl_ring_total(void);
int32_t gte_rtp_ring_dump_json(char* buffer, int32_t size, int32_t max_entries);
int32_t gte_intpl_ring_dump_json(char* buffer, int32_t size, int32_t max_entries);
int32_t gte_latch_dump_json(char* buffer, int32_t size, int32_t max_entries);
int32_t gte_fstat_dump_json(char* buffer, int32_t size, int32_t max_entries);

/* ---- called by the command set ---- */
/* Nonzero while the replay sandbox is active / a speculative section is open. */
extern int32_t g_gte_replay_sandbox;
extern uint32_t g_gte_speculative_depth;
/* Nonzero when the X adjustment or the probe may do anything at all. */
extern int32_t g_gte_ws_any;
/* Nonzero while geometry correction records (enabled with a cache). */
extern int32_t g_gte_geom_recording;
/* The widescreen X adjustment and probe of one vertex: returns the product
 * ir1 * q after scaling; z is the vertex's new SZ3. */
int64_t gte_ws_adjust_x(int64_t product, int32_t z);
/* Geometry-correction record of one projected vertex. */
void gte_geometry_correction_record(int32_t x, int32_t y, uint32_t sxy);
/* Precise-sign record after NCLIP computed mac0 from the three SXY words. */
void gte_nclip_precise_record(int32_t mac0, uint32_t sxy0, uint32_t sxy1, uint32_t sxy2);

PSX_EXTERN_C_END

#endif
