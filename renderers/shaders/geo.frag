#version 330
noperspective in vec4 v_col;
out vec4 frag;

void main() { frag = v_col; }
