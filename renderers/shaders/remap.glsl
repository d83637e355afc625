// Position of a vertex given in VRAM pixels, in clip space of the bound
// target: an optional horizontal stretch about u_xcenter (negative
// u_xscale stretches only outside the centre band of half-width
// u_xhalf / scale), then the translation to the target and the grid shift.
uniform float u_shift;
uniform float u_xoff;
uniform float u_xhalf;
uniform float u_xscale;
uniform float u_xcenter;

float kv_stretch_x(float x)
{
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
    return x;
}

vec2 kv_remap(vec2 pos)
{
    float x = kv_stretch_x(pos.x);
    return vec2((x + u_shift + u_xoff) / u_xhalf - 1.0, (pos.y + u_shift) / 256.0 - 1.0);
}

// Target pixels per VRAM pixel.
float kv_target_scale() { return floor(0.5 / u_shift + 0.5); }

// The target's size in its own pixels.
ivec2 kv_target_size()
{
    int s = int(kv_target_scale());
    return ivec2(int(floor(2.0 * u_xhalf + 0.5)) * s, 512 * s);
}

// The vertex on the target's pixel grid (needs span.glsl).
ivec2 kv_target_grid(vec2 pos) { return kv_grid(vec2(kv_stretch_x(pos.x) + u_xoff, pos.y), kv_target_scale()); }

// Clip position of a grid point: the GPU's pixel centres fall on the
// target's pixel corners, as kv_remap places them.
vec2 kv_grid_clip(vec2 g)
{
    vec2 p = (g + 0.5) / kv_target_scale();
    return vec2(p.x / u_xhalf - 1.0, p.y / 256.0 - 1.0);
}
