// Position of a vertex given in VRAM pixels, in clip space of the bound
// target: an optional horizontal stretch about u_xcenter (negative
// u_xscale stretches only outside the centre band of half-width
// u_xhalf / scale), then the translation to the target and the grid shift.
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
uniform float u_xscale;
uniform float u_xcenter;

vec2 kv_remap(vec2 pos)
{
    float x = pos.x;
    if (u_xscale < 0.0) {
        float s = -u_xscale;
        float h = u_xhalf / s;
        float l = u_xcenter - h;
        float r = u_xcenter + h;
        if (x < l)
            x = l + (x - l) * s;
        else if (x > r)
            x = r + (x - r) * s;
    } else {
        x = (x - u_xcenter) * u_xscale + u_xcenter;
    }
    return vec2((x + u_shift + u_xoff) / u_xhalf - 1.0, (pos.y + u_shift) / 256.0 - 1.0);
}
