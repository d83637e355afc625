#version 450
#extension GL_GOOGLE_include_directive : require
// Textured geometry. With a perspective weight q the clip w carries 1/q,
// so the perspective-correct coordinate is interpolated hyperbolically
// while the position on screen stays where it was. A triangle drawn by
// spans comes with its three positions, its mode (1 affine, 2
// perspective) and this vertex's index in a_tri1.zw, its three 15-bit
// colours, texture coordinates (u | v << 8) and weights; it is placed on
// the target's pixel grid as the rasterizer places it.
#include "../span.glsl"
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_page;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_lim;
layout(location = 8) in float a_q;
layout(location = 9) in vec4 a_tri0;
layout(location = 10) in vec4 a_tri1;
layout(location = 11) in vec3 a_tric;
layout(location = 12) in vec3 a_triuv;
layout(location = 13) in vec3 a_triq;

layout(location = 0) noperspective out vec2 v_uv;
layout(location = 1) out vec2 v_uvp;
layout(location = 2) noperspective out vec4 v_col;
layout(location = 3) flat out int v_persp;
layout(location = 4) flat out ivec2 v_page;
layout(location = 5) flat out ivec2 v_clut;
layout(location = 6) flat out int v_depth;
layout(location = 7) flat out int v_raw;
layout(location = 8) flat out ivec4 v_lim;
layout(location = 9) flat out ivec4 v_txm; // A, B, C columns and the mode
layout(location = 10) flat out ivec3 v_ty;
layout(location = 11) flat out ivec3 v_whole;
layout(location = 12) flat out uvec3 v_frac;
layout(location = 13) flat out ivec3 v_tc;
layout(location = 14) flat out ivec3 v_tuv;
layout(location = 15) flat out vec3 v_tq;

layout(push_constant) uniform Tex {
    float bias;
    float x_shift;
    float half_width;
} pc;

int rnd(float f) { return int(floor(f + 0.5)); }

void main()
{
    float w = a_q > 0.0 ? 1.0 / a_q : 1.0;
    vec2 p = vec2((a_pos.x + pc.bias + pc.x_shift) / pc.half_width - 1.0, (a_pos.y + pc.bias) / 256.0 - 1.0);
    gl_Position = vec4(p * w, 0.0, w);
    v_uv = a_uv;
    v_uvp = a_uv;
    v_col = a_col;
    v_persp = a_q > 0.0 ? 1 : 0;
    v_page = ivec2(a_page + 0.5);
    v_clut = ivec2(a_clut + 0.5);
    v_depth = int(a_depth + 0.5);
    v_raw = int(a_raw + 0.5);
    v_lim = ivec4(rnd(a_lim.x), rnd(a_lim.y), rnd(a_lim.z), rnd(a_lim.w));
    v_txm = ivec4(0);
    int mode = int(a_tri1.z);
    if (mode == 0)
        return;
    float scale = floor(0.5 / pc.bias + 0.5);
    vec2 shift = vec2(pc.x_shift, 0.0);
    ivec2 g0 = kv_grid(a_tri0.xy + shift, scale), g1 = kv_grid(a_tri0.zw + shift, scale);
    ivec2 g2 = kv_grid(a_tri1.xy + shift, scale);
    int self = int(a_tri1.w);
    ivec2 size = ivec2(int(floor(2.0 * pc.half_width + 0.5)), 512) * int(scale);
    vec2 q = (kv_tri_cover(g0, g1, g2, self, size) + 0.5) / scale;
    gl_Position = vec4(q.x / pc.half_width - 1.0, q.y / 256.0 - 1.0, 0.0, 1.0);
    ivec3 order, xs;
    kv_tri_setup(g0, g1, g2, order, xs, v_ty, v_whole, v_frac);
    v_txm = ivec4(xs, mode);
    v_tc = kv_sorted(ivec3(a_tric), order);
    v_tuv = kv_sorted(ivec3(a_triuv), order);
    v_tq = kv_sortedf(a_triq, order);
}
