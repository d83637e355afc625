#version 450
// Exact texel copy; the mask bit rides in alpha. A native-resolution
// source is read once per S x S block (divisor S).
layout(set = 0, binding = 0) uniform sampler2D u_src;
layout(location = 0) out vec4 o_col;

layout(push_constant) uniform Blit {
    layout(offset = 4) int pass; // 1: texels without the mask bit only, 2: with it only
    int mask_set;
    int divisor;
    ivec2 src_off;
} pc;

void main()
{
    ivec2 p = ivec2(gl_FragCoord.xy) / pc.divisor + pc.src_off;
    vec4 t = texelFetch(u_src, p, 0);
    bool mask = t.a >= 0.5;
    if (pc.pass == 1 && mask)
        discard;
    if (pc.pass == 2 && !mask)
        discard;
    o_col = vec4(t.rgb, (mask || pc.mask_set != 0) ? 1.0 : 0.0);
}
