#include "gpu/gpu.h"

#include <cstdio>
#include <cstring>

#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_internal.h"
#include "gpu/gpu_ws_present.h"
#include "machine/event_ring.h"
#include "machine/interrupts.h"
#include "overlays/dirty_ram_interp.h"
#include "platform/env.h"

GpuRegs g_gpu;
alignas(64) uint16_t g_vram_store[1024 * 512];

int32_t ws_fb_base[4];
int32_t ws_fb_n = 0;
uint64_t g_pollhack_vblank_count = 0;

static int32_t s_pollhack_vblank = -1;

/* Exec phase while a GP0 word is processed, for the phase sampler. */
enum { EXEC_PHASE_GP0 = 4 };

static void reset_registers(void)
{
    std::memset(&g_gpu, 0, sizeof(g_gpu));
    g_gpu.display_disabled = 1;
    g_gpu.h_display_x1 = 0x200;
    g_gpu.h_display_x2 = 0xC00;
    g_gpu.v_display_y1 = 0x10;
    g_gpu.v_display_y2 = 0x100;
    g_gpu.gp0_next_source_addr = 0xFFFFFFFFu;
    g_gpu.gp0_cmd_source_addr = 0xFFFFFFFFu;
}

void gpu_reset_state(int32_t clear_vram)
{
    sw_raster_sync();
    if (clear_vram) {
        std::memset(g_vram_store, 0, sizeof(g_vram_store));
        gpu_vram_dirty_mark_all();
    }
    /* The guest's reset (GP1 00h, clear_vram 0) leaves the player's texture
     * filter as it was, as the hardware renderers' init does; start-up
     * (gpu_init) sets it afterwards. */
    const int32_t texture_filter = sw_texture_filter();
    gr_init(g_vram_store);
    if (!clear_vram)
        sw_set_texture_filter(texture_filter);
    reset_registers();
    gpu_display_reset();
    gpu_diag_reset_split_trace();
    ws_movie_cache_reset();
}

static int32_t s_undefined_logged[2];

void gpu_init(void)
{
    /* Start-up: what GP1 00h keeps returns to its start state as well (the
     * display-start list, the poll hack, the records and their logs, the
     * dirty-row switches, the drawing-offset statistics, and no host frame
     * until the front end installs one). */
    gpu_set_vblank_callback(nullptr);
    gpu_vram_dirty_reset();
    std::memset(ws_fb_base, 0, sizeof ws_fb_base);
    ws_fb_n = 0;
    g_pollhack_vblank_count = 0;
    s_pollhack_vblank = -1;
    s_undefined_logged[0] = s_undefined_logged[1] = 0;
    g_doff_min_this = 0x7FFFFFFF;
    g_doff_max_this = -2147483647;
    g_doff_cnt_this = 0;
    g_doff_min_last = g_doff_max_last = g_doff_cnt_last = 0;
    gpu_diag_reset_records();
    gpu_ws_reset_runtime();
    gpu_reset_state(1);
}

void gpu_set_gp0_source(uint32_t address) { g_gpu.gp0_next_source_addr = address; }

/* Whoever takes the array reads or writes pixels directly: the drawing
 * threads must be done first. */
uint16_t* gpu_get_vram(void)
{
    sw_raster_sync();
    return g_vram_store;
}

uint16_t* gpu_get_vram_ptr(void)
{
    sw_raster_sync();
    return g_vram_store;
}
uint32_t gpu_get_vram_bytes(void) { return GPU_VRAM_BYTES; }

static const int8_t k_gp0_word_count[256] = {
    /* 00-1F: 02 is the fill; every other code of the range takes one word */
    1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    /* 20-3F: polygons */
    4, 4, 4, 4, 7, 7, 7, 7, 5, 5, 5, 5, 9, 9, 9, 9, 6, 6, 6, 6, 9, 9, 9, 9, 8, 8, 8, 8, 12, 12, 12, 12,
    /* 40-5F: lines and polylines */
    3, 3, 3, 3, 3, 3, 3, 3, -1, -1, -1, -1, -1, -1, -1, -1, 4, 4, 4, 4, 4, 4, 4, 4, -1, -1, -1, -1, -1, -1, -1, -1,
    /* 60-7F: rectangles */
    3, 3, 3, 3, 4, 4, 4, 4, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 3, 3, 3, 3, 2, 2, 2, 2, 3, 3, 3, 3,
    /* 80-9F: VRAM copy */
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
    /* A0-BF: CPU to VRAM */
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    /* C0-DF: VRAM to CPU */
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    /* E0-EF: environment; F0-FE unknown; FF no operation */
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
};

int32_t gp0_command_word_count(uint8_t opcode) { return k_gp0_word_count[opcode]; }

void gpu_note_undefined(int32_t port, uint32_t code, uint32_t word)
{
    uint64_t* counter = port == 0 ? &gp0_undefined_count : &gp1_undefined_count;
    (*counter)++;
    if (s_undefined_logged[port & 1])
        return;
    s_undefined_logged[port & 1] = 1;
    char msg[96];
    std::snprintf(msg, sizeof(msg), port == 0 ? "GPU GP0 unknown command 0x%02X (word 0x%08X)"
                                              : "GPU GP1 unknown command 0x%02X (word 0x%08X)",
                  code, word);
    std::fprintf(stderr, "%s\n", msg);
}

static void polyline_start(uint32_t word)
{
    const uint32_t opcode = word >> 24;
    g_gpu.polyline_has_prev = 0;
    g_gpu.polyline_semi_trans = (word >> 25) & 1u;
    g_gpu.polyline_color = gpu_color15(word);
    g_gpu.polyline_prev_c = g_gpu.polyline_color;
    gr_set_semi_transparency((int32_t)g_gpu.polyline_semi_trans, (int32_t)g_gpu.semi_transparency);
    gp0_draw_count++;
    gp0_opcode_count[opcode]++;
    g_gpu.gp0_cmd_source_addr = g_gpu.gp0_next_source_addr;
    gp0_ring_record(&word, 1);
    g_gpu.gp0_state = (opcode & 0x10u) ? GP0_STATE_POLYLINE_SHADED : GP0_STATE_POLYLINE_MONO;
}

static inline int polyline_segment_fits(int32_t x, int32_t y)
{
    const int32_t dx = x - g_gpu.polyline_prev_x, dy = y - g_gpu.polyline_prev_y;
    return dx >= -1023 && dx <= 1023 && dy >= -511 && dy <= 511;
}

static void polyline_word(uint32_t word)
{
    if ((word & 0xF000F000u) == 0x50005000u) {
        g_gpu.gp0_state = GP0_STATE_COMMAND;
        return;
    }
    if (g_gpu.gp0_state == GP0_STATE_POLYLINE_SHADED && g_gpu.polyline_has_prev == 1) {
        g_gpu.polyline_color = gpu_color15(word);
        g_gpu.polyline_has_prev = 2;
        return;
    }
    const int32_t x = gpu_vertex_x(word) + g_gpu.draw_offset_x;
    const int32_t y = gpu_vertex_y(word) + g_gpu.draw_offset_y;
    if (g_gpu.polyline_has_prev && polyline_segment_fits(x, y)) {
        if (g_gpu.gp0_state == GP0_STATE_POLYLINE_MONO)
            gr_draw_line(g_gpu.polyline_prev_x, g_gpu.polyline_prev_y, x, y, g_gpu.polyline_color);
        else
            gr_draw_shaded_line(g_gpu.polyline_prev_x, g_gpu.polyline_prev_y, g_gpu.polyline_prev_c, x, y,
                                g_gpu.polyline_color);
    }
    g_gpu.polyline_prev_x = x;
    g_gpu.polyline_prev_y = y;
    g_gpu.polyline_prev_c = g_gpu.polyline_color;
    g_gpu.polyline_has_prev = 1;
}

/* Returns 0 when the rectangle is complete (the rest of the word is
 * dropped). */
static inline int cpu_to_vram_pixel(uint16_t pixel)
{
    const int32_t x = (g_gpu.vram_write_x + g_gpu.vram_write_col) & 0x3FF;
    const int32_t y = (g_gpu.vram_write_y + g_gpu.vram_write_row) & 0x1FF;
    if (!(g_gpu.check_mask_bit && (gr_vram_read(x, y) & 0x8000u))) {
        g_vram_store[(uint32_t)y * 1024u + (uint32_t)x] = (uint16_t)(pixel | (g_gpu.set_mask_bit ? 0x8000u : 0u));
        if (g_psx_vram_dirty_tracking)
            gpu_vram_dirty_mark_row_impl((uint32_t)y);
    }
    if (++g_gpu.vram_write_col == g_gpu.vram_write_w) {
        g_gpu.vram_write_col = 0;
        if (++g_gpu.vram_write_row == g_gpu.vram_write_h) {
            gp0_commit_cpu_to_vram();
            return 0;
        }
    }
    return 1;
}

static void cpu_to_vram_word(uint32_t word)
{
    if (a0_capture_slot >= 0)
        gpu_diag_a0_word(word);
    if (!cpu_to_vram_pixel((uint16_t)word) || !cpu_to_vram_pixel((uint16_t)(word >> 16)))
        return;
    if (--g_gpu.vram_write_remaining == 0)
        gp0_commit_cpu_to_vram();
}

static void command_word(uint32_t word)
{
    const uint32_t opcode = word >> 24;
    const int32_t n = k_gp0_word_count[opcode];
    if (n == 0) {
        gpu_note_undefined(0, opcode, word);
        return;
    }
    if (n < 0) {
        polyline_start(word);
        return;
    }
    g_gpu.gp0_cmd_buf[0] = word;
    g_gpu.gp0_cmd_source_addr = g_gpu.gp0_next_source_addr;
    g_gpu.gp0_words_collected = 1;
    g_gpu.gp0_words_needed = (uint32_t)n;
    if (n == 1)
        gp0_execute_command();
    else
        g_gpu.gp0_state = GP0_STATE_PARAMS;
}

void gpu_write_gp0(uint32_t word)
{
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = EXEC_PHASE_GP0;
    gp0_write_count++;
    switch (g_gpu.gp0_state) {
    case GP0_STATE_COMMAND:
        command_word(word);
        break;
    case GP0_STATE_PARAMS:
        g_gpu.gp0_cmd_buf[g_gpu.gp0_words_collected++ & 15u] = word;
        if (g_gpu.gp0_words_collected >= g_gpu.gp0_words_needed) {
            g_gpu.gp0_state = GP0_STATE_COMMAND;
            gp0_execute_command();
        }
        break;
    case GP0_STATE_CPU_TO_VRAM:
        cpu_to_vram_word(word);
        break;
    default:
        polyline_word(word);
        break;
    }
    g_exec_phase = saved_phase;
}

static void note_display_start(int32_t x)
{
    for (int32_t i = 0; i < ws_fb_n; i++)
        if (ws_fb_base[i] == x)
            return;
    if (ws_fb_n < 4) {
        ws_fb_base[ws_fb_n++] = x;
        return;
    }
    ws_fb_base[0] = ws_fb_base[1];
    ws_fb_base[1] = ws_fb_base[2];
    ws_fb_base[2] = ws_fb_base[3];
    ws_fb_base[3] = x;
}

static void gp1_display_enable(uint32_t word)
{
    const uint32_t off = word & 1u;
    if (ws_clear_reveal && off && !g_gpu.display_disabled && ws_mode == 2)
        for (int32_t i = 0; i < ws_fb_n; i++)
            gr_wide_clear_margins(ws_fb_base[i], 0, 512, 0, 3);
    g_gpu.display_disabled = off;
}

static void gp1_vertical_range(uint32_t word)
{
    const uint32_t y1 = word & 0x3FFu, y2 = (word >> 10) & 0x3FFu;
    if (g_gpu.display_depth) {
        const int non_empty = y1 < y2;
        if ((non_empty && s_d24_prev_disp_h != 0 && y2 - y1 != s_d24_prev_disp_h) ||
            (!non_empty && s_d24_prev_disp_h != 0)) {
            s_d24_upload_x1 = 0;
            s_d24_present_hold = 3;
        }
    }
    if (y1 < y2)
        s_d24_prev_disp_h = y2 - y1;
    g_gpu.v_display_y1 = y1;
    g_gpu.v_display_y2 = y2;
}

static void gp1_display_mode(uint32_t word)
{
    const uint32_t depth = (word >> 4) & 1u;
    g_gpu.hres1 = word & 3u;
    g_gpu.vres = (word >> 2) & 1u;
    g_gpu.video_mode = (word >> 3) & 1u;
    if (depth != g_gpu.display_depth)
        s_d24_upload_x1 = 0;
    g_gpu.display_depth = depth;
    g_gpu.vertical_interlace = (word >> 5) & 1u;
    if (!g_gpu.vertical_interlace)
        g_gpu.interlace_field = 0;
    g_gpu.hres2 = (word >> 6) & 1u;
    g_gpu.reverse_flag = (word >> 7) & 1u;
}

static void gp1_info(uint32_t word)
{
    switch (word & 15u) {
    case 2:
        g_gpu.gpuread_latch = g_gpu.texture_window_value;
        break;
    case 3:
        g_gpu.gpuread_latch = g_gpu.draw_area_top << 10 | g_gpu.draw_area_left;
        break;
    case 4:
        g_gpu.gpuread_latch = g_gpu.draw_area_bottom << 10 | g_gpu.draw_area_right;
        break;
    case 5:
        g_gpu.gpuread_latch =
            (((uint32_t)g_gpu.draw_offset_y << 11) & 0x3FF800u) | ((uint32_t)g_gpu.draw_offset_x & 0x7FFu);
        break;
    case 7:
        g_gpu.gpuread_latch = 2;
        break;
    case 8:
        g_gpu.gpuread_latch = 0;
        break;
    default:
        break;
    }
}

void gpu_write_gp1(uint32_t word)
{
    const uint32_t cmd = (word >> 24) & 0x3Fu;
    switch (cmd) {
    case 0x00:
        gpu_reset_state(0);
        break;
    case 0x01:
        g_gpu.gp0_state = GP0_STATE_COMMAND;
        g_gpu.gp0_words_collected = 0;
        g_gpu.gp0_words_needed = 0;
        g_gpu.vram_write_remaining = 0;
        break;
    case 0x02:
        g_gpu.irq1_flag = 0;
        break;
    case 0x03:
        gp1_display_enable(word);
        break;
    case 0x04:
        g_gpu.dma_direction = word & 3u;
        break;
    case 0x05:
        g_gpu.display_area_x = word & 0x3FFu;
        g_gpu.display_area_y = (word >> 10) & 0x1FFu;
        note_display_start((int32_t)g_gpu.display_area_x);
        break;
    case 0x06:
        g_gpu.h_display_x1 = word & 0xFFFu;
        g_gpu.h_display_x2 = (word >> 12) & 0xFFFu;
        break;
    case 0x07:
        gp1_vertical_range(word);
        break;
    case 0x08:
        gp1_display_mode(word);
        break;
    default:
        if (cmd >= 0x10u && cmd <= 0x1Fu)
            gp1_info(word);
        else
            gpu_note_undefined(1, cmd, word);
        break;
    }
}

uint32_t gpu_read_gpustat(void)
{
    if (++g_gpu.gpustat_poll_count > 999u) {
        g_gpu.gpustat_poll_count = 0;
        if (platform_env_cached(&s_pollhack_vblank, "PSX_POLLHACK_VBLANK", platform_env_starts_with_1)) {
            g_pollhack_vblank_count++;
            g_gpu.lcf ^= 1u;
            psx_irq_raise(0, 0);
            event_ring_record_aux(10, 16, 0xFFFFFFFFu);
        }
    }
    const GpuRegs& r = g_gpu;
    return (r.texpage_x & 0xFu) | (r.texpage_y & 1u) << 4 | (r.semi_transparency & 3u) << 5 |
           (r.texpage_colors & 3u) << 7 | (r.dither_enabled & 1u) << 9 | (r.draw_to_display & 1u) << 10 |
           (r.set_mask_bit & 1u) << 11 | (r.check_mask_bit & 1u) << 12 | (r.interlace_field & 1u) << 13 |
           (r.reverse_flag & 1u) << 14 | (r.texture_disable & 1u) << 15 | (r.hres2 & 1u) << 16 |
           (r.hres1 & 3u) << 17 | (r.vres & 1u) << 19 | (r.video_mode & 1u) << 20 | (r.display_depth & 1u) << 21 |
           (r.vertical_interlace & 1u) << 22 | (r.display_disabled & 1u) << 23 | (r.irq1_flag & 1u) << 24 |
           (r.dma_direction != 0 ? 1u : 0u) << 25 | 1u << 26 | (r.vram_read_active & 1u) << 27 | 1u << 28 |
           (r.dma_direction & 3u) << 29 | (r.lcf & 1u) << 31;
}

/* Returns the pixel and advances; finishes the transfer after the last. */
static uint32_t gpuread_pixel(void)
{
    const uint32_t p = gr_vram_read((g_gpu.vram_read_x + g_gpu.vram_read_col) & 0x3FF,
                                    (g_gpu.vram_read_y + g_gpu.vram_read_row) & 0x1FF);
    if (++g_gpu.vram_read_col == g_gpu.vram_read_w) {
        g_gpu.vram_read_col = 0;
        if (++g_gpu.vram_read_row == g_gpu.vram_read_h)
            g_gpu.vram_read_active = 0;
    }
    return p;
}

uint32_t gpu_read_gpuread(void)
{
    if (!g_gpu.vram_read_active)
        return g_gpu.gpuread_latch;
    uint32_t word = gpuread_pixel();
    if (g_gpu.vram_read_active)
        word |= gpuread_pixel() << 16;
    g_gpu.gpuread_latch = word;
    if (c0_capture_slot_fwd >= 0)
        gpu_diag_c0_word(word, !g_gpu.vram_read_active);
    return word;
}
