#version 450
// Packs the high-resolution VRAM into 16-bit words: each native pixel from
// the top-left texel of its S x S block, with the mask bit from alpha.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform sampler2D u_vram;
layout(set = 0, binding = 1, r16ui) uniform writeonly uimage2D u_raw;

layout(push_constant) uniform Pack {
    int scale;
    int x0;
    int y0;
} pc;

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy) + ivec2(pc.x0, pc.y0);
    if (p.x >= 1024 || p.y >= 512)
        return;
    vec4 t = texelFetch(u_vram, p * pc.scale, 0);
    uvec3 c = uvec3(t.rgb * 255.0 + 0.5) >> 3u;
    uint word = c.r | (c.g << 5u) | (c.b << 10u) | (t.a >= 0.5 ? 0x8000u : 0u);
    imageStore(u_raw, p, uvec4(word, 0u, 0u, 0u));
}
