#version 330
#include "span.glsl"
noperspective in vec4 v_col;
flat in int v_span;
flat in ivec3 v_tx;
flat in ivec3 v_ty;
flat in ivec3 v_whole;
flat in uvec3 v_frac;
flat in ivec3 v_tc;
out vec4 frag;

void main()
{
    vec4 col = v_col;
    if (v_span == 3) {
        ivec3 c;
        if (!kv_line_point(ivec2(gl_FragCoord.xy), v_tx, v_ty, v_tc, c))
            discard;
        col.rgb = vec3(c * 8) / 255.0;
    } else if (v_span != 0) {
        KvSpan s = kv_span_at(ivec2(gl_FragCoord.xy), v_tx, v_ty, v_whole, v_frac);
        if (!s.covers)
            discard;
        col.rgb = vec3(kv_span_colour(s, v_tc) * 8) / 255.0;
    }
    frag = col;
}
