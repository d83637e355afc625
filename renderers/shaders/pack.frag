#version 330
// A native pixel from the top-left texel of its block in the
// high-resolution target, as a 15-bit value with the mask bit.
uniform sampler2D u_hr;
uniform int u_scale;
out uint frag;

void main()
{
    vec4 t = texelFetch(u_hr, ivec2(floor(gl_FragCoord.xy)) * u_scale, 0);
    uvec3 c = uvec3(t.rgb * 255.0 + 0.5) >> 3u;
    frag = c.r | (c.g << 5u) | (c.b << 10u) | (t.a >= 0.5 ? 0x8000u : 0u);
}
