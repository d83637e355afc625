#version 330
#include "span.glsl"
#include "remap.glsl"
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_page;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_lim;
layout(location = 8) in float a_semi;
layout(location = 9) in float a_q;
// A triangle drawn by spans: its three positions, its mode (1 affine, 2
// perspective) and this vertex's index in a_tri1.zw, its three 15-bit
// colours, texture coordinates (u | v << 8) and weights.
layout(location = 10) in vec4 a_tri0;
layout(location = 11) in vec4 a_tri1;
layout(location = 12) in vec3 a_tric;
layout(location = 13) in vec3 a_triuv;
layout(location = 14) in vec3 a_triq;
noperspective out vec2 v_uv;
smooth out vec2 v_uvp;
noperspective out vec4 v_col;
flat out ivec2 v_page;
flat out ivec2 v_clut;
flat out int v_depth;
flat out int v_raw;
flat out ivec4 v_lim;
flat out int v_semi;
flat out int v_persp;
flat out int v_span;
flat out ivec3 v_tx;
flat out ivec3 v_ty;
flat out ivec3 v_whole;
flat out uvec3 v_frac;
flat out ivec3 v_tc;
flat out ivec3 v_tuv;
flat out vec3 v_tq;

int rnd(float f) { return int(floor(f + 0.5)); }

void main()
{
    // With a perspective weight the clip w carries 1/q, so v_uvp is
    // interpolated hyperbolically while the position stays where it was.
    float w = a_q > 0.0 ? 1.0 / a_q : 1.0;
    gl_Position = vec4(kv_remap(a_pos) * w, 0.0, w);
    v_uv = a_uv;
    v_uvp = a_uv;
    v_col = a_col;
    v_page = ivec2(rnd(a_page.x), rnd(a_page.y));
    v_clut = ivec2(rnd(a_clut.x), rnd(a_clut.y));
    v_depth = rnd(a_depth);
    v_raw = rnd(a_raw);
    v_lim = ivec4(rnd(a_lim.x), rnd(a_lim.y), rnd(a_lim.z), rnd(a_lim.w));
    v_semi = rnd(a_semi);
    v_persp = a_q > 0.0 ? 1 : 0;
    v_span = int(a_tri1.z);
    if (v_span == 0)
        return;
    ivec2 g0 = kv_target_grid(a_tri0.xy), g1 = kv_target_grid(a_tri0.zw), g2 = kv_target_grid(a_tri1.xy);
    int self = int(a_tri1.w);
    gl_Position = vec4(kv_grid_clip(kv_tri_cover(g0, g1, g2, self, kv_target_size())), 0.0, 1.0);
    ivec3 order;
    kv_tri_setup(g0, g1, g2, order, v_tx, v_ty, v_whole, v_frac);
    v_tc = kv_sorted(ivec3(a_tric), order);
    v_tuv = kv_sorted(ivec3(a_triuv), order);
    v_tq = kv_sortedf(a_triq, order);
}
