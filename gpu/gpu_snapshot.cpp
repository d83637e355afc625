/* The GPU register section of machine snapshots (288 bytes), the
 * co-simulation copy of the same stream and the one-line register dump. */
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws_present.h"
#include "states/pst_stream.h"

/* The section's fields in stream order with the largest value the GPU
 * itself ever stores there; a loaded value outside that range is refused.
 * `dumped` marks the registers of the one-line dump. */
struct SnapState {
    // A full copy of the registers, including some that the stream leaves out, such as
    // gpustat_poll_count. The three d24 values live outside g_gpu and are gathered here so that
    // one walk covers everything.
    GpuRegs regs;
    uint32_t d24_upload_x1;
    int32_t d24_present_hold;
    uint32_t d24_prev_disp_h;
};

// Calls v(name, field, max) once per field. Sizing, writing, reading and dumping all use this one
// walk, so they cannot disagree on order; moving, adding or resizing a field changes the stream
// and makes earlier snapshots unreadable or misread.
template <class Visitor> static void visit_fields(SnapState& s, Visitor&& v)
{
    GpuRegs& r = s.regs;
    v("texpage_x", r.texpage_x, 15u);
    v("texpage_y", r.texpage_y, 1u);
    v("semi_transparency", r.semi_transparency, 3u);
    v("texpage_colors", r.texpage_colors, 3u);
    v("dither_enabled", r.dither_enabled, 1u);
    v("draw_to_display", r.draw_to_display, 1u);
    v("texture_disable", r.texture_disable, 1u);
    v("texture_window_value", r.texture_window_value, 0xFFFFFu);
    v("set_mask_bit", r.set_mask_bit, 1u);
    v("check_mask_bit", r.check_mask_bit, 1u);
    v("interlace_field", r.interlace_field, 1u);
    v("reverse_flag", r.reverse_flag, 1u);
    v("draw_area_left", r.draw_area_left, 0x3FFu);
    v("draw_area_top", r.draw_area_top, 0x3FFu);
    v("draw_area_right", r.draw_area_right, 0x3FFu);
    v("draw_area_bottom", r.draw_area_bottom, 0x3FFu);
    // A limit of 0 switches the range check off rather than allowing only 0. A negative value read
    // back as unsigned would exceed any small limit: -1 in four bytes is 0xFFFFFFFF.
    v("draw_offset_x", r.draw_offset_x, 0u);
    v("draw_offset_y", r.draw_offset_y, 0u);
    v("hres1", r.hres1, 3u);
    v("hres2", r.hres2, 1u);
    v("vres", r.vres, 1u);
    v("video_mode", r.video_mode, 1u);
    v("display_depth", r.display_depth, 1u);
    v("vertical_interlace", r.vertical_interlace, 1u);
    v("display_disabled", r.display_disabled, 1u);
    v("irq1_flag", r.irq1_flag, 1u);
    v("dma_direction", r.dma_direction, 3u);
    v("lcf", r.lcf, 1u);
    v("display_area_x", r.display_area_x, 0x3FFu);
    v("display_area_y", r.display_area_y, 0x1FFu);
    v("h_display_x1", r.h_display_x1, 0xFFFu);
    v("h_display_x2", r.h_display_x2, 0xFFFu);
    v("v_display_y1", r.v_display_y1, 0x3FFu);
    v("v_display_y2", r.v_display_y2, 0x3FFu);
    v("gpuread_latch", r.gpuread_latch, 0xFFFFFFFFu);
    v("gp0_state", r.gp0_state, 4u);
    // Passed without a name because the dump numbers these words itself. All 16 are stored,
    // however many have been collected.
    for (int i = 0; i < 16; i++)
        v(nullptr, r.gp0_cmd_buf[i], 0xFFFFFFFFu);
    // Both counts may reach 16, the size of the buffer; snapshot_consistent then checks how they
    // relate.
    v("gp0_words_collected", r.gp0_words_collected, 16u);
    v("gp0_words_needed", r.gp0_words_needed, 16u);
    v("gp0_next_source_addr", r.gp0_next_source_addr, 0xFFFFFFFFu);
    v("gp0_cmd_source_addr", r.gp0_cmd_source_addr, 0xFFFFFFFFu);
    v("polyline_color", r.polyline_color, 0xFFFFu);
    v("polyline_prev_x", r.polyline_prev_x, 0u);
    v("polyline_prev_y", r.polyline_prev_y, 0u);
    v("polyline_prev_c", r.polyline_prev_c, 0xFFFFu);
    v("polyline_semi_trans", r.polyline_semi_trans, 1u);
    v("polyline_has_prev", r.polyline_has_prev, 2u);
    // Positions stop at the last column and row, 1023 and 511, while the sizes below may equal the
    // full 1024 by 512.
    v("vram_write_x", r.vram_write_x, 1023u);
    v("vram_write_y", r.vram_write_y, 511u);
    v("vram_write_w", r.vram_write_w, 1024u);
    v("vram_write_h", r.vram_write_h, 512u);
    v("vram_write_col", r.vram_write_col, 1023u);
    v("vram_write_row", r.vram_write_row, 511u);
    // 0x40000 is 262144 words: 1024 * 512 pixels at two pixels per word.
    v("vram_write_remaining", r.vram_write_remaining, 0x40000u);
    v("vram_read_active", r.vram_read_active, 1u);
    v("vram_read_x", r.vram_read_x, 1023u);
    v("vram_read_y", r.vram_read_y, 511u);
    v("vram_read_w", r.vram_read_w, 1024u);
    v("vram_read_h", r.vram_read_h, 512u);
    v("vram_read_col", r.vram_read_col, 1023u);
    v("vram_read_row", r.vram_read_row, 511u);
    // These three are nameless like the command words, so the dump has to recognise them by
    // address.
    v(nullptr, s.d24_upload_x1, 1024u);
    v(nullptr, s.d24_present_hold, 3u);
    v(nullptr, s.d24_prev_disp_h, 1023u);
}

static SnapState capture_state(void)
{
    SnapState s;
    s.regs = g_gpu;
    s.d24_upload_x1 = s_d24_upload_x1;
    s.d24_present_hold = s_d24_present_hold;
    s.d24_prev_disp_h = s_d24_prev_disp_h;
    return s;
}

/* Writes fields until the first that does not fit. */
static int gpu_snap_emit(PstStream* st, SnapState& s)
{
    // The walk cannot be stopped from inside the visitor, so after a failure the remaining calls
    // return at once.
    int ok = 1;
    visit_fields(s, [&](const char*, auto& field, uint32_t) {
        if (!ok)
            return;
        // Two-byte fields go out low byte first, 0x1234 as 34 12. Fields of any other width take
        // four bytes, and gpu_snapshot_read makes the same choice.
        if constexpr (sizeof(field) == 2) {
            const uint8_t b[2] = {(uint8_t)field, (uint8_t)(field >> 8)};
            ok = pst_write_bytes(st, b, 2);
        } else {
            ok = pst_write_u32(st, (uint32_t)field);
        }
    });
    return ok;
}

uint32_t gpu_snapshot_bytes(void)
{
    // A stream without a buffer: the walk only counts, and st.size becomes the section's length.
    // The size thus follows the field list with no constant to maintain.
    PstStream st = {nullptr, nullptr, 0};
    SnapState s = capture_state();
    gpu_snap_emit(&st, s);
    return (uint32_t)st.size;
}

int32_t gpu_snapshot_write(uint8_t* buf)
{
    if (!buf)
        return 0;
    // The end comes from the computed size, not from the caller, so buf must have room for
    // gpu_snapshot_bytes() bytes.
    PstStream st = {buf, buf + gpu_snapshot_bytes(), 0};
    SnapState s = capture_state();
    return gpu_snap_emit(&st, s) ? (int32_t)st.size : 0;
}

/* Indexes and sizes that address the command buffer, VRAM rows and the
 * transfer staging array must agree with one another. */
static int snapshot_consistent(const GpuRegs& r)
{
    // A command still collecting has at least one word and lacks at least one: 3 of 4 is accepted,
    // 4 of 4 refused. The range limits alone would let both counts be 16.
    if (r.gp0_state == GP0_STATE_PARAMS &&
        !(r.gp0_words_collected >= 1 && r.gp0_words_collected < r.gp0_words_needed && r.gp0_words_needed <= 16))
        return 0;
    // The remaining words cannot exceed the whole transfer, rounded up for an odd pixel: 3 by 3 is
    // 9 pixels, (9 + 1) / 2 = 5 words. Outside this state the values are idle and are not
    // compared.
    if (r.gp0_state == GP0_STATE_CPU_TO_VRAM) {
        if (r.vram_write_w == 0 || r.vram_write_h == 0 || r.vram_write_col >= r.vram_write_w ||
            r.vram_write_row >= r.vram_write_h || r.vram_write_remaining == 0 ||
            r.vram_write_remaining > ((uint32_t)r.vram_write_w * r.vram_write_h + 1u) / 2u)
            return 0;
    }
    // The column and row must lie inside the rectangle, which also needs both sizes to be nonzero.
    // An inactive read may keep old values.
    if (r.vram_read_active &&
        (r.vram_read_w == 0 || r.vram_read_h == 0 || r.vram_read_col >= r.vram_read_w ||
         r.vram_read_row >= r.vram_read_h))
        return 0;
    return 1;
}

int32_t gpu_snapshot_read(const uint8_t* buf, uint32_t size)
{
    // The length must match exactly; a longer buffer is refused as well as a shorter one.
    if (!buf || size != gpu_snapshot_bytes())
        return 0;
    // The casts only satisfy the stream's non-const pointers; this function uses the stream for
    // reading alone.
    PstStream st = {const_cast<uint8_t*>(buf), const_cast<uint8_t*>(buf) + size, 0};
    // Loading goes into a copy of the live state, so registers that are not in the stream keep
    // their current values and a refused snapshot changes nothing.
    SnapState s = capture_state();
    int ok = 1;
    visit_fields(s, [&](const char*, auto& field, uint32_t max) {
        if (!ok)
            return;
        if constexpr (sizeof(field) == 2) {
            uint16_t v = 0;
            ok = pst_read_u16(&st, &v) && (max == 0 || v <= max);
            field = v;
        } else {
            uint32_t v = 0;
            // The comparison is unsigned, so a negative d24_present_hold is refused too: -1 reads
            // as 0xFFFFFFFF, above its limit of 3.
            ok = pst_read_u32(&st, &v) && (max == 0 || v <= max);
            field = (std::remove_reference_t<decltype(field)>)v;
        }
    });
    // The last point of refusal. Everything after it writes live state, so new checks belong above
    // this line.
    if (!ok || !snapshot_consistent(s.regs))
        return 0;
    // The poll count is not part of the stream and stays at its live value across a load.
    const uint32_t poll = g_gpu.gpustat_poll_count;
    g_gpu = s.regs;
    g_gpu.gpustat_poll_count = poll;
    s_d24_upload_x1 = s.d24_upload_x1;
    s_d24_present_hold = s.d24_present_hold;
    s_d24_prev_disp_h = s.d24_prev_disp_h;
    // The renderer has its own drawing area, which assigning g_gpu does not update. This must
    // follow that assignment because it reads the restored registers.
    gr_set_draw_area((int32_t)g_gpu.draw_area_left, (int32_t)g_gpu.draw_area_top, (int32_t)g_gpu.draw_area_right,
                     (int32_t)g_gpu.draw_area_bottom);
    ws_nw_sync_target();
    return 1;
}

uint32_t gpu_cosim_snapshot_bytes(void) { return gpu_snapshot_bytes(); }

// No capacity is passed, so out needs gpu_cosim_snapshot_bytes() bytes. Null gives 0.
uint32_t gpu_cosim_snapshot_write(uint8_t* out)
{
    if (!out)
        return 0;
    gpu_snapshot_write(out);
    return gpu_snapshot_bytes();
}

void gpu_cosim_dump(char* buf, int32_t size)
{
    if (!buf || size < 1)
        return;
    SnapState s = capture_state();
    int32_t len = 0, cmd_index = 0, done = 0;
    // Takes the result of snprintf, the length the full text needs without its terminator. With 10
    // bytes left, 9 characters fit and 10 do not; a cut piece stays terminated but ends the dump.
    // A negative result empties the whole line.
    auto append = [&](int n) {
        if (n < 0) {
            buf[0] = 0;
            done = 1;
        } else if (n >= size - len) {
            done = 1;
        } else {
            len += n;
        }
    };
    visit_fields(s, [&](const char* name, auto& field, uint32_t) {
        // One remaining byte can hold only the terminator. The void cast lets the statement set
        // the flag and return together.
        if (done || size - len <= 1)
            return void(done = 1);
        // Without this test the three nameless d24 values would be printed as command words 16 to
        // 18.
        const bool d24 = &field == (void*)&s.d24_upload_x1 || &field == (void*)&s.d24_present_hold ||
                         &field == (void*)&s.d24_prev_disp_h;
        if (d24)
            return;
        if (name)
            append(std::snprintf(buf + len, (size_t)(size - len), " %s %llx", name,
                                 (unsigned long long)(uint32_t)field));
        else
            append(std::snprintf(buf + len, (size_t)(size - len), " gp0_cmd_buf%d %08x", cmd_index++,
                                 (unsigned)field));
    });
    // The newline needs two bytes with its terminator and is added only after every field fitted,
    // so a line without one was cut short.
    if (!done && size - len > 1)
        append(std::snprintf(buf + len, (size_t)(size - len), "\n"));
}
