#version 330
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
}
