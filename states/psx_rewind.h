/* Rewind: a ring of recent raw machine snapshots, one every few host
 * frames, each with a 128 x 96 thumbnail, taken and loaded at the machine's
 * safe points; and the browser, a 640 x 176 panel that slides up over the
 * game, where the player steps through the thumbnails and loads one (every
 * newer snapshot is then dropped). The host frame counts frames, feeds the
 * browser keys and animates the panel; the presenters composite the panel
 * image slid by psx_rewind_slide. Main thread only. */
#ifndef KESTROVAN_STATES_PSX_REWIND_H
#define KESTROVAN_STATES_PSX_REWIND_H

#include <stdbool.h>

#include "machine/cpu_state.h"
#include "states/rbe_snap_ring.h"

PSX_EXTERN_C_BEGIN

#define REWIND_THUMB_W 128
#define REWIND_THUMB_H 96
#define REWIND_PANEL_W 640
#define REWIND_PANEL_H 176

typedef struct RewindThumb {
    uint32_t tick;
    uint32_t pixels[REWIND_THUMB_W * REWIND_THUMB_H]; /* 0xAARRGGBB, row-major */
} RewindThumb;

PSX_STATIC_ASSERT(sizeof(RewindThumb) == 49156, "a thumbnail is its tick and 128 x 96 pixels");

/* Back to the start state: settings undecided, nothing configured. */
void psx_rewind_init(void);

/* ---- set-up ---- */
void psx_rewind_set_enabled(int32_t flag);
void psx_rewind_set_depth(int32_t n);
void psx_rewind_set_interval(int32_t n);
/* Creates the ring when rewind is wanted; prints the start-up line, or
 * switches rewind off when the memory cannot be had. */
void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);
void psx_rewind_shutdown(void);
int32_t psx_rewind_enabled(void);

/* ---- per host frame ---- */
void psx_rewind_note_frame(void);
/* Opens or closes the browser; 0 when rewind is off or netplay runs (a
 * message says so). */
int32_t psx_rewind_toggle(void);
bool psx_rewind_is_open(void);
/* Browser navigation from the held controls, with held-key repeat. */
void psx_rewind_nav_held(bool left, bool right, bool accept, bool cancel, uint32_t now_ms);
void psx_rewind_present_tick(uint32_t now_ms);
void psx_rewind_cancel(void);
void psx_rewind_accept(void);
/* Moves the selection (clamped); the thumbnail count while open, else 0. */
int32_t psx_rewind_move(int32_t delta);

/* ---- at safe points ---- */
void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc);

/* ---- presentation ---- */
/* The panel (ARGB8888, rows packed, 640 x 176) while it shows, else 0 with
 * null and zeros; its slide position 0..1 from the bottom edge; whether a
 * present is needed for it. */
int32_t psx_rewind_overlay_image(void** pixels, int32_t* width, int32_t* height);
float psx_rewind_slide(void);
int32_t psx_rewind_needs_present(void);

/* ---- inspection (diagnostics, tests, benchmarks) ---- */
uint32_t psx_rewind_interval(void);
uint32_t psx_rewind_fmv_interval(void);
uint32_t psx_rewind_depth(void);
uint32_t psx_rewind_frame(void);
int32_t psx_rewind_capture_due(void);
const RbeSnapRing* psx_rewind_ring(void);
/* Thumbnails held, oldest first; the selected one. */
int32_t psx_rewind_thumb_count(void);
const RewindThumb* psx_rewind_thumb(int32_t index);
int32_t psx_rewind_selection(void);
/* The allocator of the ring's arrays; null restores calloc. */
void psx_rewind_set_calloc_for_tests(void* (*fn)(size_t count, size_t size));

PSX_EXTERN_C_END

#endif
