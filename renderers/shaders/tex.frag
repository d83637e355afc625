#version 330
#include "span.glsl"
// The console's texel fetch, modulation and semi-transparency split.
// Colours are computed in 5-bit integers as the console does and written
// as channel * 8 / 255, so the target holds exactly the 15-bit value
// shifted left by three and blending stays on that grid.
uniform usampler2D u_vram;
uniform int u_semipass; // 1: texels without the mask bit only, 2: with it only
uniform int u_semimode; // 0..3 blend mode, 4 dual-source
uniform ivec4 u_twin;   // mask x, mask y, offset x, offset y
uniform int u_maskset;
uniform int u_filter;
uniform float u_shift;
noperspective in vec2 v_uv;
smooth in vec2 v_uvp;
noperspective in vec4 v_col;
flat in ivec2 v_page;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_lim;
flat in int v_semi;
flat in int v_persp;
flat in int v_span;
flat in ivec3 v_tx;
flat in ivec3 v_ty;
flat in ivec3 v_whole;
flat in uvec3 v_frac;
flat in ivec3 v_tc;
flat in ivec3 v_tuv;
flat in vec3 v_tq;
out vec4 frag;
out vec4 blend_factor;

uint vram_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }

uint fetch(int u, int v)
{
    u &= 255;
    v &= 255;
    if (u_twin.x != 0 || u_twin.y != 0) {
        u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);
        v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);
    } else {
        u = clamp(u, v_lim.x, v_lim.z);
        v = clamp(v, v_lim.y, v_lim.w);
    }
    int y = v_page.y + v;
    if (v_depth == 0) {
        uint word = vram_at(v_page.x + (u >> 2), y);
        uint index = (word >> uint((u & 3) * 4)) & 15u;
        return vram_at(v_clut.x + int(index), v_clut.y);
    }
    if (v_depth == 1) {
        uint word = vram_at(v_page.x + (u >> 1), y);
        uint index = (word >> uint((u & 1) * 8)) & 255u;
        return vram_at(v_clut.x + int(index), v_clut.y);
    }
    return vram_at(v_page.x + u, y);
}

ivec3 channels(uint t) { return ivec3(int(t & 31u), int((t >> 5) & 31u), int((t >> 10) & 31u)); }

void main()
{
    // The coordinate is the one at the pixel's corner. The texel is the
    // one 1/64 of a VRAM pixel inside it, so that a coordinate stepping
    // to the next texel exactly at the corner does not round down.
    vec2 uv = v_persp != 0 ? v_uvp : v_uv;
    float scale = 0.5 / u_shift;
    vec2 inside = uv + (dFdx(uv) + dFdy(uv)) * (scale / 64.0);
    // A triangle takes its coordinate and colour from its row's span.
    ivec3 shade = ivec3(floor(v_col.rgb * 255.0 + 0.5)) >> 3;
    if (v_span != 0) {
        KvSpan s = kv_span_at(ivec2(gl_FragCoord.xy), v_tx, v_ty, v_whole, v_frac);
        if (!s.covers)
            discard;
        uv = kv_span_uv(s, v_tuv, v_tq, v_span == 2);
        inside = vec2(ivec2(uv)); // the rasterizer truncates
        shade = kv_span_colour(s, v_tc);
    }
    ivec3 c;
    bool mask;
    if (u_filter == 0) {
        uint t = fetch(int(floor(inside.x)), int(floor(inside.y)));
        if (t == 0u)
            discard;
        c = channels(t);
        mask = (t & 0x8000u) != 0u;
    } else {
        // Weights in 1/256 steps, toward the neighbour on the side of the
        // sample; transparent texels carry no weight.
        uv += u_shift - 0.015625;
        ivec2 i = ivec2(floor(uv));
        ivec2 f = ivec2((uv - vec2(i)) * 256.0);
        ivec2 n = ivec2(f.x >= 128 ? i.x + 1 : i.x - 1, f.y >= 128 ? i.y + 1 : i.y - 1);
        ivec2 w = abs(f - 128);
        uint t0 = fetch(i.x, i.y);
        if (t0 == 0u)
            discard;
        uint t1 = fetch(n.x, i.y);
        uint t2 = fetch(i.x, n.y);
        uint t3 = fetch(n.x, n.y);
        int w0 = (256 - w.x) * (256 - w.y);
        int w1 = t1 == 0u ? 0 : w.x * (256 - w.y);
        int w2 = t2 == 0u ? 0 : (256 - w.x) * w.y;
        int w3 = t3 == 0u ? 0 : w.x * w.y;
        int l = w0 + w1 + w2 + w3;
        ivec3 s = channels(t0) * w0 + channels(t1) * w1 + channels(t2) * w2 + channels(t3) * w3;
        c = s / l;
        int m = ((t0 & 0x8000u) != 0u ? w0 : 0) + ((t1 & 0x8000u) != 0u ? w1 : 0) +
                ((t2 & 0x8000u) != 0u ? w2 : 0) + ((t3 & 0x8000u) != 0u ? w3 : 0);
        mask = 2 * m >= l;
    }
    if (u_semipass == 1 && mask)
        discard;
    if (u_semipass == 2 && !mask)
        discard;
    if (v_raw == 0) {
        ivec3 m = shade;
        c = min((c * m) >> 4, ivec3(31));
    }
    // Dual-source: the target is scaled by the second output's alpha and
    // the source arrives already weighted.
    float dst = 0.0;
    if (u_semimode == 4 && mask && v_semi > 0) {
        int mode = v_semi - 1;
        if (mode == 0) {
            frag = vec4(vec3(c * 4) / 255.0, 0.0);
            dst = 0.5;
        } else if (mode == 3) {
            frag = vec4(vec3((c >> 2) * 8) / 255.0, 0.0);
            dst = 1.0;
        } else {
            frag = vec4(vec3(c * 8) / 255.0, 0.0);
            dst = 1.0;
        }
    } else {
        frag = vec4(vec3(c * 8) / 255.0, 0.0);
    }
    // The texel's bit 15 only selects blending; the pixel takes the set-mask.
    frag.a = u_maskset != 0 ? 1.0 : 0.0;
    blend_factor = vec4(0.0, 0.0, 0.0, dst);
}
