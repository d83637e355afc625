#version 330
#include "span.glsl"
#include "remap.glsl"
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
// A triangle: its three positions, its mode (1) and this vertex's index
// in a_tri1.zw, and its three 15-bit colours. A line: its end points in
// a_tri0, its mode (3) and this vertex's corner of its quad in a_tri1.zw,
// its two end colours.
layout(location = 2) in vec4 a_tri0;
layout(location = 3) in vec4 a_tri1;
layout(location = 4) in vec3 a_tric;
noperspective out vec4 v_col;
flat out int v_span;
flat out ivec3 v_tx;
flat out ivec3 v_ty;
flat out ivec3 v_whole;
flat out uvec3 v_frac;
flat out ivec3 v_tc;

void main()
{
    v_col = a_col;
    v_span = int(a_tri1.z);
    if (v_span == 0) {
        gl_Position = vec4(kv_remap(a_pos), 0.0, 1.0);
        return;
    }
    if (v_span == 3) {
        // The end points after any stretch, in whole pixels; a quad along
        // the line, placed on the target's grid.
        ivec2 p0 = ivec2(int(floor(kv_stretch_x(a_tri0.x) + 0.5)), int(a_tri0.y));
        ivec2 p1 = ivec2(int(floor(kv_stretch_x(a_tri0.z) + 0.5)), int(a_tri0.w));
        int scale = int(kv_target_scale()), xo = int(floor(u_xoff + 0.5));
        gl_Position = vec4(kv_grid_clip(kv_line_cover(p0, p1, int(a_tri1.w), scale, xo)), 0.0, 1.0);
        v_tx = ivec3(p0.x, p1.x, scale);
        v_ty = ivec3(p0.y, p1.y, xo);
        v_tc = ivec3(a_tric);
        return;
    }
    ivec2 g0 = kv_target_grid(a_tri0.xy), g1 = kv_target_grid(a_tri0.zw), g2 = kv_target_grid(a_tri1.xy);
    int self = int(a_tri1.w);
    gl_Position = vec4(kv_grid_clip(kv_tri_cover(g0, g1, g2, self, kv_target_size())), 0.0, 1.0);
    ivec3 order;
    kv_tri_setup(g0, g1, g2, order, v_tx, v_ty, v_whole, v_frac);
    v_tc = kv_sorted(ivec3(a_tric), order);
}
