#version 330
// Exact texel copy; the mask bit rides in alpha.
uniform sampler2D u_src;
uniform int u_stp_pass; // 1: texels without the mask bit only, 2: with it only
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
out vec4 frag;

void main()
{
    ivec2 p = ivec2(floor(gl_FragCoord.xy)) / u_src_div + u_src_off;
    vec4 t = texelFetch(u_src, p, 0);
    bool mask = t.a >= 0.5;
    if (u_stp_pass == 1 && mask)
        discard;
    if (u_stp_pass == 2 && !mask)
        discard;
    frag = vec4(t.rgb, (mask || u_maskset != 0) ? 1.0 : 0.0);
}
