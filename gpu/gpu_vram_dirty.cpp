/*
 * Keeps one dirty bit for each of the 512 VRAM rows, so that consumers can handle only what
 * changed. While tracking is on, the marking calls set bits and gpu_vram_dirty_clear drops them
 * once they have been used. Queries first wait for queued raster work, whose rows would otherwise
 * be missing. With tracking off, or while s_all is set, they report everything as dirty.
 */
#include "gpu/gpu_vram_dirty.h"

#include <cstring>

#include "gpu/gpu_sw_renderer.h"
#include "platform/env.h"

int32_t g_psx_vram_dirty_tracking = 0;

static uint64_t s_mask[8];
/* Starts set so that the first consumer takes the whole of VRAM. */
static int32_t s_all = 1;
static int32_t s_verify = -1;

static void set_all_bits(void) { std::memset(s_mask, 0xFF, sizeof(s_mask)); }

void gpu_vram_dirty_set_tracking(int32_t on)
{
    sw_raster_sync();
    if (on) {
        g_psx_vram_dirty_tracking = 1;
        s_all = 1;
        set_all_bits();
    } else {
        s_all = 0;
        g_psx_vram_dirty_tracking = 0;
        std::memset(s_mask, 0, sizeof(s_mask));
    }
}

// Leaves the mask empty but s_all set, so the queries still answer that all of VRAM is dirty.
void gpu_vram_dirty_reset(void)
{
    g_psx_vram_dirty_tracking = 0;
    std::memset(s_mask, 0, sizeof(s_mask));
    s_all = 1;
    s_verify = -1;
}

int32_t gpu_vram_dirty_tracking(void) { return g_psx_vram_dirty_tracking ? 1 : 0; }

// Row 130 is bit 2 of word 2. Rows wrap at 512, and the tracking flag is left to the caller.
void gpu_vram_dirty_mark_row_impl(uint32_t row)
{
    row &= 511u;
    s_mask[row >> 6] |= 1ull << (row & 63u);
}

void gpu_vram_dirty_mark_rows(uint32_t first, uint32_t count)
{
    if (!g_psx_vram_dirty_tracking || count == 0)
        return;
    if (count >= 512u) {
        s_all = 1;
        set_all_bits();
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        gpu_vram_dirty_mark_row_impl(first + i);
}

void gpu_vram_dirty_mark_rect(int32_t, uint32_t y, int32_t w, int32_t h)
{
    if (g_psx_vram_dirty_tracking && w > 0 && h > 0)
        gpu_vram_dirty_mark_rows(y, (uint32_t)h);
}

void gpu_vram_dirty_merge(const uint64_t rows[8])
{
    if (!g_psx_vram_dirty_tracking)
        return;
    for (int i = 0; i < 8; i++)
        s_mask[i] |= rows[i];
}

void gpu_vram_dirty_mark_all(void)
{
    if (!g_psx_vram_dirty_tracking)
        return;
    s_all = 1;
    set_all_bits();
}

void gpu_vram_dirty_clear(void)
{
    // Rows of work still queued must be marked before the wipe, not after it.
    sw_raster_sync();
    if (!g_psx_vram_dirty_tracking)
        return;
    s_all = 0;
    std::memset(s_mask, 0, sizeof(s_mask));
}

int32_t gpu_vram_dirty_any(void)
{
    sw_raster_sync();
    if (!g_psx_vram_dirty_tracking || s_all)
        return 1;
    for (uint64_t w : s_mask)
        if (w)
            return 1;
    return 0;
}

uint32_t gpu_vram_dirty_row_count(void)
{
    sw_raster_sync();
    if (!g_psx_vram_dirty_tracking || s_all)
        return 512u;
    uint32_t n = 0;
    for (uint64_t w : s_mask)
        n += (uint32_t)__builtin_popcountll(w);
    return n;
}

// Returns the live array, which does not reflect s_all; ask gpu_vram_dirty_row_count whether
// everything counts as dirty.
const uint64_t* gpu_vram_dirty_mask(void)
{
    sw_raster_sync();
    return s_mask;
}

int32_t gpu_vram_dirty_verify_enabled(void)
{
    return platform_env_cached(&s_verify, "PSX_NET_VRAM_DIRTY_VERIFY", platform_env_flag);
}
