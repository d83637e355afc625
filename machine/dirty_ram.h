/* Code-change tracking: which RAM pages may still run native code. Page n
 * of the 2 MiB RAM covers n * 4096 .. n * 4096 + 4095; bit n of a bitmap is
 * bit (n % 32) of word n / 32. */
#ifndef KESTROVAN_MACHINE_DIRTY_RAM_H
#define KESTROVAN_MACHINE_DIRTY_RAM_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_RAM_PAGES 512u

extern uint32_t dirty_ram_bitmap[16];
extern int32_t g_dirty_ram_code_gen;
extern const uint8_t* text_ref_image;
extern uint32_t text_ref_lo;
extern uint32_t text_ref_hi;
extern uint32_t text_modified_bitmap[16];
extern uint32_t overlay_watch_bitmap[16];
extern uint32_t overlay_page_gen[PSX_RAM_PAGES];

void kbless_note_write(uint32_t addr);
void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size);
void dirty_ram_reset_for_boot(void);
void psx_kernel_bless_reset_for_boot(void);
uint32_t dirty_ram_get_bitmap(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t i);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i);

PSX_EXTERN_C_END

#endif
