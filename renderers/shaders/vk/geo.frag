#version 450
#extension GL_GOOGLE_include_directive : require
// The colour as interpolated, for a triangle drawn by spans the one at the
// pixel on its row's span, and for a line the one of its point (other
// pixels of its quad are not drawn); its alpha is the mask bit.
#include "../span.glsl"
layout(location = 0) noperspective in vec4 v_col;
layout(location = 1) flat in int v_span;
layout(location = 2) flat in ivec3 v_tx;
layout(location = 3) flat in ivec3 v_ty;
layout(location = 4) flat in ivec3 v_whole;
layout(location = 5) flat in uvec3 v_frac;
layout(location = 6) flat in ivec3 v_tc;
layout(location = 0) out vec4 o_col;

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
    o_col = col;
}
