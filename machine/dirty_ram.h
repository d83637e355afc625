/* Code-change tracking: which RAM pages may still run native code. Page n
 * of the 2 MiB RAM covers n * 4096 .. n * 4096 + 4095; bit n of a bitmap is
 * bit (n % 32) of word n / 32. Addresses are RAM offsets unless a function
 * says it masks a guest address. */
#ifndef KESTROVAN_MACHINE_DIRTY_RAM_H
#define KESTROVAN_MACHINE_DIRTY_RAM_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_RAM_PAGES 512u
#define KBLESS_MAX_BODIES 4096u

extern uint32_t dirty_ram_bitmap[16];
extern int32_t g_dirty_ram_code_gen;
extern const uint8_t* text_ref_image;
extern uint32_t text_ref_lo;
extern uint32_t text_ref_hi;
extern uint32_t text_modified_bitmap[16];
extern uint32_t text_diverged_bitmap[16];
extern uint32_t overlay_watch_bitmap[16];
extern uint32_t overlay_page_gen[PSX_RAM_PAGES];

extern uint64_t g_text_native_blocked;
extern uint32_t g_text_diverged_pages;
extern uint64_t g_text_exact_mismatches;
extern uint32_t g_text_exact_last_range_lo;
extern uint32_t g_text_exact_last_range_len;
extern uint32_t g_text_exact_last_mismatch;
extern uint32_t g_text_exact_last_live;
extern uint32_t g_text_exact_last_ref;

extern int32_t kbless_enabled;
extern uint8_t kbless_state[KBLESS_MAX_BODIES];
extern uint64_t kbless_verifies;
extern uint64_t kbless_mismatches;
extern uint64_t kbless_native_hits;
extern uint64_t kbless_invalidations;

/* The last text mismatch: range lo, range length, first differing address,
 * live byte, reference byte. */
typedef struct DirtyRamTextMismatch {
    uint32_t range_lo;
    uint32_t range_len;
    uint32_t mismatch;
    uint32_t live;
    uint32_t ref;
} DirtyRamTextMismatch;

/* Body count, clean, mismatched, native hits, verifies, invalidations. */
typedef struct KernelBlessStats {
    uint64_t entries;
    uint64_t clean;
    uint64_t mismatch;
    uint64_t native_hits;
    uint64_t verifies;
    uint64_t invalidations;
} KernelBlessStats;

/* ---- queries ---- */
uint32_t dirty_ram_text_native_ok(uint32_t addr);
uint32_t dirty_ram_text_native_ok_ranges(const uint32_t* ranges, uint32_t count);
uint32_t dirty_ram_text_native_ok_ranges_from(const uint32_t* ranges, uint32_t count, uint32_t entry);
int32_t dirty_ram_is_dirty(uint32_t addr);
uint32_t psx_kernel_bless_dispatchable(uint32_t addr);

/* ---- marking ---- */
void dirty_ram_mark_executable_range(uint32_t addr, uint32_t len);
void kbless_note_write(uint32_t addr);
void psx_kernel_bless_note_range(uint32_t addr, uint32_t len);
void dirty_ram_text_bless(uint32_t addr, const uint8_t* bytes, uint32_t len);
void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size);
void overlay_watch_set_range(uint32_t addr, uint32_t len);
void overlay_watch_clear_range(uint32_t addr, uint32_t len);

/* ---- readers and resets ---- */
uint32_t dirty_ram_get_bitmap(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t i);
uint32_t dirty_ram_get_bitmap_word_count(void);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t i);
uint64_t dirty_ram_text_native_blocked(void);
uint32_t dirty_ram_text_diverged_pages(void);
int32_t dirty_ram_text_image_registered(void);
void dirty_ram_text_exact_mismatch_stats(uint64_t* mismatches, DirtyRamTextMismatch* last);
void psx_kernel_bless_stats(KernelBlessStats* out);
uint32_t overlay_watch_pagegen_sum(uint32_t addr, uint32_t len);
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t n);
void dirty_ram_clear_image_baseline(void);
void dirty_ram_reset_for_boot(void);
void psx_kernel_bless_reset_for_boot(void);
void psx_kernel_bless_resync_after_restore(void);
void dirty_ram_text_guard_resync_after_restore(void);
void overlay_watch_invalidate_after_ram_restore(void);

PSX_EXTERN_C_END

#endif
