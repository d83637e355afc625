#version 450
#extension GL_GOOGLE_include_directive : require
// Untextured geometry. Positions arrive in VRAM pixels; the bias moves the
// GPU's sampling grid onto the console's. A triangle drawn by spans comes
// with its three positions, its mode (1) and this vertex's index in
// a_tri1.zw, and its three 15-bit colours; it is placed on the target's
// pixel grid as the rasterizer places it. A line comes with its end points
// in a_tri0, its mode (3) and this vertex's corner of its quad in
// a_tri1.zw, and its two end colours.
#include "../span.glsl"
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
layout(location = 2) in vec4 a_tri0;
layout(location = 3) in vec4 a_tri1;
layout(location = 4) in vec3 a_tric;
layout(location = 0) noperspective out vec4 v_col;
layout(location = 1) flat out int v_span;
layout(location = 2) flat out ivec3 v_tx;
layout(location = 3) flat out ivec3 v_ty;
layout(location = 4) flat out ivec3 v_whole;
layout(location = 5) flat out uvec3 v_frac;
layout(location = 6) flat out ivec3 v_tc;

layout(push_constant) uniform Geo {
    float bias;
    float x_shift;
    float half_width;
} pc;

void main()
{
    v_col = a_col;
    v_span = int(a_tri1.z);
    if (v_span == 0) {
        gl_Position = vec4((a_pos.x + pc.bias + pc.x_shift) / pc.half_width - 1.0, (a_pos.y + pc.bias) / 256.0 - 1.0,
                           0.0, 1.0);
        return;
    }
    float scale = floor(0.5 / pc.bias + 0.5);
    if (v_span == 3) {
        int xo = int(floor(pc.x_shift + 0.5));
        ivec2 p0 = ivec2(a_tri0.xy), p1 = ivec2(a_tri0.zw);
        vec2 c = (kv_line_cover(p0, p1, int(a_tri1.w), int(scale), xo) + 0.5) / scale;
        gl_Position = vec4(c.x / pc.half_width - 1.0, c.y / 256.0 - 1.0, 0.0, 1.0);
        v_tx = ivec3(p0.x, p1.x, int(scale));
        v_ty = ivec3(p0.y, p1.y, xo);
        v_tc = ivec3(a_tric);
        return;
    }
    vec2 shift = vec2(pc.x_shift, 0.0);
    ivec2 g0 = kv_grid(a_tri0.xy + shift, scale), g1 = kv_grid(a_tri0.zw + shift, scale);
    ivec2 g2 = kv_grid(a_tri1.xy + shift, scale);
    int self = int(a_tri1.w);
    ivec2 size = ivec2(int(floor(2.0 * pc.half_width + 0.5)), 512) * int(scale);
    vec2 p = (kv_tri_cover(g0, g1, g2, self, size) + 0.5) / scale;
    gl_Position = vec4(p.x / pc.half_width - 1.0, p.y / 256.0 - 1.0, 0.0, 1.0);
    ivec3 order;
    kv_tri_setup(g0, g1, g2, order, v_tx, v_ty, v_whole, v_frac);
    v_tc = kv_sorted(ivec3(a_tric), order);
}
