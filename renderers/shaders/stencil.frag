#version 330
// Only pixels carrying the mask bit pass; the caller writes the stencil.
uniform sampler2D u_src;
out vec4 frag;

void main()
{
    if (texelFetch(u_src, ivec2(floor(gl_FragCoord.xy)), 0).a < 0.5)
        discard;
    frag = vec4(0.0);
}
