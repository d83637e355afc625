#version 330
#include "remap.glsl"
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
noperspective out vec4 v_col;

void main()
{
    gl_Position = vec4(kv_remap(a_pos), 0.0, 1.0);
    v_col = a_col;
}
