/* Read-only questions for the debug server and the runtime's performance
 * report: primitive counts, a peek into the GPU copy of VRAM and a full
 * comparison of it with the CPU VRAM. The peek and the comparison pack
 * GPU-drawn pixels into the raw VRAM texture first, as a read-back does. */
#include <cstdlib>
#include <cstring>

#include "renderers/gl_internal.h"

using namespace glr;

uint64_t gl_renderer_perf_prim_split(double* textured_fraction)
{
    if (textured_fraction)
        *textured_fraction = s_scene_prims ? (double)s_scene_prims_tex / (double)s_scene_prims : 0.0;
    return s_scene_prims;
}

int32_t gl_renderer_perf_aggregate(int32_t group, GlPerfAggregate* out)
{
    (void)group;
    if (out)
        std::memset(out, 0, sizeof *out);
    return 0;
}

/* Brings the raw texture's rectangle up to date with what the GPU drew. */
static void pack_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    flush_batches();
    if (s_up.n > 0)
        flush_cpu_upload();
    pack_dirty_add(x0, y0, x1, y1);
    pack_flush();
}

static void read_raw(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out)
{
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, s_raw_fbo);
    p_glPixelStorei(GL_PACK_ALIGNMENT, 2);
    p_glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    p_glReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, out);
    p_glPixelStorei(GL_PACK_ALIGNMENT, 4);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

int32_t gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* out)
{
    if (!s_raster_ok || !s_ctx || !out || x < 0 || y < 0 || w <= 0 || h <= 0 || x + w > 1024 || y + h > 512)
        return 0;
    pack_rect(x, y, x + w - 1, y + h - 1);
    coh_record(GL_COH_PEEK, x, y, x + w - 1, y + h - 1);
    read_raw(x, y, w, h, out);
    return 1;
}

int32_t gl_renderer_vram_diff(uint64_t* count, int32_t bbox[4], int32_t positions[16], uint32_t values[8])
{
    if (!s_raster_ok || !s_ctx || !s_vram)
        return 0;
    uint16_t* gpu = (uint16_t*)std::malloc(1024u * 512u * sizeof(uint16_t));
    if (!gpu)
        return 0;
    pack_rect(0, 0, 1023, 511);
    coh_record(GL_COH_DIFF, 0, 0, 1023, 511);
    read_raw(0, 0, 1024, 512, gpu);
    uint64_t n = 0;
    int32_t box[4] = {1024, 512, -1, -1};
    int32_t samples = 0;
    for (int32_t y = 0; y < 512; y++) {
        for (int32_t x = 0; x < 1024; x++) {
            const uint16_t c = s_vram[(size_t)y * 1024u + (size_t)x], g = gpu[(size_t)y * 1024u + (size_t)x];
            if (c == g)
                continue;
            box[0] = x < box[0] ? x : box[0];
            box[1] = y < box[1] ? y : box[1];
            box[2] = x > box[2] ? x : box[2];
            box[3] = y > box[3] ? y : box[3];
            if (samples < 8 && n % 977u == 0) {
                if (positions) {
                    positions[2 * samples] = x;
                    positions[2 * samples + 1] = y;
                }
                if (values)
                    values[samples] = (uint32_t)c << 16 | g;
                samples++;
            }
            n++;
        }
    }
    std::free(gpu);
    if (count)
        *count = n;
    if (bbox)
        std::memcpy(bbox, box, sizeof box);
    return 1 + samples;
}
