#version 450
// Textured geometry. With a perspective weight q the clip w carries 1/q,
// so the perspective-correct coordinate is interpolated hyperbolically
// while the position on screen stays where it was.
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_page;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_lim;
layout(location = 8) in float a_q;

layout(location = 0) noperspective out vec2 v_uv;
layout(location = 1) out vec2 v_uvp;
layout(location = 2) noperspective out vec4 v_col;
layout(location = 3) flat out int v_persp;
layout(location = 4) flat out ivec2 v_page;
layout(location = 5) flat out ivec2 v_clut;
layout(location = 6) flat out int v_depth;
layout(location = 7) flat out int v_raw;
layout(location = 8) flat out ivec4 v_lim;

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
}
