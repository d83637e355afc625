#version 330
// Only pixels carrying the mask bit pass; the caller writes the stencil.
// u_off is where the source copy starts in the target (targets wider than
// the copy are done in slices).
uniform sampler2D u_src;
uniform ivec2 u_off;
out vec4 frag;

void main()
{
    if (texelFetch(u_src, ivec2(floor(gl_FragCoord.xy)) - u_off, 0).a < 0.5)
        discard;
    frag = vec4(0.0);
}
