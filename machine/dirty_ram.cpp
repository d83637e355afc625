#include "machine/dirty_ram.h"

#include <cstring>

#include "overlays/dirty_ram_interp.h"

uint32_t dirty_ram_bitmap[16];
int32_t g_dirty_ram_code_gen = 1;
const uint8_t* text_ref_image = nullptr;
uint32_t text_ref_lo = 0;
uint32_t text_ref_hi = 0;
uint32_t text_modified_bitmap[16];
uint32_t overlay_watch_bitmap[16];
uint32_t overlay_page_gen[PSX_RAM_PAGES];

static uint32_t s_text_diverged_bitmap[16];

/* Kernel bless is not built yet: low-RAM writes are not tracked beyond the
 * dirty bitmap the bus maintains. */
void kbless_note_write(uint32_t) {}

void psx_kernel_bless_reset_for_boot(void) {}

void dirty_ram_register_text_image(uint32_t addr, const uint8_t* image, uint32_t size)
{
    if (size == 0 || image == nullptr || addr >= 0x200000u)
        return;
    uint32_t hi = (size > 0x200000u - addr) ? 0x200000u : addr + size;
    text_ref_image = image;
    text_ref_lo = addr;
    text_ref_hi = hi;
    std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
    std::memset(s_text_diverged_bitmap, 0, sizeof s_text_diverged_bitmap);
}

void dirty_ram_reset_for_boot(void)
{
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    std::memset(text_modified_bitmap, 0, sizeof text_modified_bitmap);
    std::memset(s_text_diverged_bitmap, 0, sizeof s_text_diverged_bitmap);
    std::memset(overlay_watch_bitmap, 0, sizeof overlay_watch_bitmap);
    std::memset(overlay_page_gen, 0, sizeof overlay_page_gen);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    g_dirty_ram_code_gen++;
}

uint32_t dirty_ram_get_bitmap(void) { return dirty_ram_bitmap[0]; }

uint32_t dirty_ram_get_bitmap_word(uint32_t i) { return i < 16 ? dirty_ram_bitmap[i] : 0; }

uint32_t dirty_ram_text_modified_bitmap_word(uint32_t i) { return i < 16 ? text_modified_bitmap[i] : 0; }
