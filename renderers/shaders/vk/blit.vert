#version 450
// A quad over the destination rectangle (x0, y0)-(x1, y1), the edges of
// the pixels x0..x1 - 1 and y0..y1 - 1, from the vertex index alone.
layout(push_constant) uniform Blit {
    float bias;
    layout(offset = 32) ivec4 dst;
} pc;

const vec2 k_corner[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                 vec2(1.0, 1.0));

void main()
{
    vec2 c = k_corner[gl_VertexIndex];
    vec2 p = vec2(pc.dst.xy) + vec2(pc.dst.zw - pc.dst.xy) * c;
    gl_Position = vec4((p.x + pc.bias) / 512.0 - 1.0, (p.y + pc.bias) / 256.0 - 1.0, 0.0, 1.0);
}
