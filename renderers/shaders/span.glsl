// Triangles and lines drawn as the software rasterizer draws them. The vertex stage
// puts the triangle on the target's pixel grid, sorts it by row (A, B, C)
// and steps its edges A-C, A-B and B-C in 32.32 fixed point; the fragment
// stage finds its pixel's row span between the two edges, unclipped, and
// interpolates the colours and texture coordinates down the edges and
// across that span. Integer steps are exact; the floating-point ones are
// the rasterizer's own operations in its order, never contracted.
#if __VERSION__ >= 400
#define KV_EXACT precise
#else
#define KV_EXACT
#endif

int kv_pick(ivec3 v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }
float kv_pickf(vec3 v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }
ivec3 kv_sorted(ivec3 v, ivec3 order) { return ivec3(kv_pick(v, order.x), kv_pick(v, order.y), kv_pick(v, order.z)); }
vec3 kv_sortedf(vec3 v, ivec3 order) { return vec3(kv_pickf(v, order.x), kv_pickf(v, order.y), kv_pickf(v, order.z)); }

// A vertex on the grid of a target drawn at `scale` pixels per VRAM pixel.
ivec2 kv_grid(vec2 pos, float scale)
{
    vec2 p = pos * scale;
    return ivec2(sign(p) * floor(abs(p) + 0.5)); // half away from zero
}

// The edge from s to e: x advances by whole + frac / 2^32 per row, the
// quotient dx / dy rounded away from zero.
void kv_edge_step(ivec2 s, ivec2 e, out int whole, out uint frac)
{
    int dy = e.y - s.y, dx = e.x - s.x;
    whole = 0;
    frac = 0u;
    if (dy <= 0)
        return;
    uint d = uint(dy), n = uint(abs(dx));
    uint r1 = (n % d) << 16;
    uint r2 = (r1 % d) << 16;
    frac = ((r1 / d) << 16) | (r2 / d);
    if (r2 % d != 0u)
        frac += 1u;
    whole = int(n / d);
    if (dx < 0) {
        whole = -whole - (frac != 0u ? 1 : 0);
        frac = 0u - frac;
    }
}

// Order of the vertices by row (ties keep their order) and the three steps.
void kv_tri_setup(ivec2 g0, ivec2 g1, ivec2 g2, out ivec3 order, out ivec3 xs, out ivec3 ys, out ivec3 whole,
                  out uvec3 frac)
{
    ivec3 y = ivec3(g0.y, g1.y, g2.y);
    order = ivec3(0, 1, 2);
    if (kv_pick(y, order.y) < kv_pick(y, order.x))
        order.xy = order.yx;
    if (kv_pick(y, order.z) < kv_pick(y, order.x))
        order.xz = order.zx;
    if (kv_pick(y, order.z) < kv_pick(y, order.y))
        order.yz = order.zy;
    xs = kv_sorted(ivec3(g0.x, g1.x, g2.x), order);
    ys = kv_sorted(y, order);
    int w;
    uint f;
    kv_edge_step(ivec2(xs.x, ys.x), ivec2(xs.z, ys.z), w, f);
    whole.x = w;
    frac.x = f;
    kv_edge_step(ivec2(xs.x, ys.x), ivec2(xs.y, ys.y), w, f);
    whole.y = w;
    frac.y = f;
    kv_edge_step(ivec2(xs.y, ys.y), ivec2(xs.z, ys.z), w, f);
    whole.z = w;
    frac.z = f;
}

// The corner `self` of the triangle the GPU rasterizes for a triangle
// drawn by spans whose grid points are g0, g1 and g2, on a target of
// `size` pixels (grid point g falls on pixel g's centre), in grid units.
// Lying on the target, the triangle's own vertex. With a vertex off it the
// GPU clips the edges at the target's border and may move them by its
// rounding, so then a cover a little larger stands in and the fragment
// stage keeps the span's pixels alone (KvSpan.covers). Every pixel of the
// span has its centre in the closed triangle, so the triangle grown about
// its incentre until each edge lies a pixel further out covers them all
// with a pixel to spare for any rounding, and costs little more than the
// part on the target. A sliver would grow without bound; it gets the
// target-clamped box of its grid points, a pixel wider on each side, under
// a right triangle twice its size.
bool kv_on_target(ivec2 g, ivec2 size) { return all(greaterThanEqual(g, ivec2(0))) && all(lessThan(g, size)); }

const float kv_cover_margin = 1.0; // pixels each edge moves out
const float kv_cover_growth = 16.0; // the most the triangle may grow

vec2 kv_tri_cover(ivec2 g0, ivec2 g1, ivec2 g2, int self, ivec2 size)
{
    ivec2 own = self == 0 ? g0 : (self == 1 ? g1 : g2);
    if (kv_on_target(g0, size) && kv_on_target(g1, size) && kv_on_target(g2, size))
        return vec2(own);
    // From g0, so the sizes of the differences, not of the positions, set
    // the rounding.
    vec2 e1 = vec2(g1 - g0), e2 = vec2(g2 - g0);
    float twice_area = abs(e1.x * e2.y - e1.y * e2.x);
    float l0 = length(e2 - e1), l1 = length(e2), l2 = length(e1); // sides facing g0, g1, g2
    float perimeter = l0 + l1 + l2;
    // The inradius is twice_area / perimeter; growing it by the margin
    // grows the triangle by (inradius + margin) / inradius.
    if (twice_area * (kv_cover_growth - 1.0) >= kv_cover_margin * perimeter) {
        vec2 centre = (l1 * e1 + l2 * e2) / perimeter;
        float grow = (twice_area + kv_cover_margin * perimeter) / twice_area;
        return vec2(g0) + centre + (vec2(own - g0) - centre) * grow;
    }
    ivec2 lo = clamp(min(min(g0, g1), g2), ivec2(0), size) - 1;
    ivec2 hi = clamp(max(max(g0, g1), g2), ivec2(0), size) + 1;
    ivec2 d = 2 * (hi - lo);
    return vec2(self == 0 ? lo : (self == 1 ? ivec2(lo.x + d.x, lo.y) : ivec2(lo.x, lo.y + d.y)));
}

// Column of an edge starting at (xs, ys) on row y: the 64-bit
// xs + (step * (y - ys) + 0xFFFFF800) >> 32 in 32-bit pieces.
int kv_edge_x(int xs, int ys, int whole, uint frac, int y)
{
    uint k = uint(max(y - ys, 0));
    uint lo = (frac & 0xFFFFu) * k + 0xF800u;
    uint hi = (frac >> 16) * k + 0xFFFFu + (lo >> 16);
    return xs + whole * int(k) + int(hi >> 16);
}

// Where a pixel lies on its row: the fraction across the span and down
// the row's two edges, and whether the rasterizer draws it (its row from
// A's to the one above C's, its column from the left edge to before the
// right one).
struct KvSpan {
    bool covers;
    float t;
    float fl; // down A-C
    float fs; // down A-B above B's row, B-C from it
    bool upper;
    bool long_left;
};

KvSpan kv_span_at(ivec2 p, ivec3 xs, ivec3 ys, ivec3 whole, uvec3 frac)
{
    KvSpan s;
    int y = p.y;
    s.upper = y < ys.y;
    int xl = kv_edge_x(xs.x, ys.x, whole.x, frac.x, y);
    int xo = s.upper ? kv_edge_x(xs.x, ys.x, whole.y, frac.y, y) : kv_edge_x(xs.y, ys.y, whole.z, frac.z, y);
    s.long_left = xl <= xo;
    int left = s.long_left ? xl : xo, right = s.long_left ? xo : xl;
    s.covers = y >= ys.x && y < ys.z && p.x >= left && p.x < right;
    KV_EXACT float t = float(p.x - left) / float(max(right - left, 1));
    KV_EXACT float fl = float(y - ys.x) / float(ys.z - ys.x);
    KV_EXACT float fs = s.upper ? float(y - ys.x) / float(ys.y - ys.x) : float(y - ys.y) / float(ys.z - ys.y);
    s.t = t;
    s.fl = fl;
    s.fs = fs;
    return s;
}

ivec3 kv_unpack15(int c) { return ivec3(c & 31, (c >> 5) & 31, (c >> 10) & 31); }

// The 5-bit colour of the pixel from the sorted vertex colours.
ivec3 kv_span_colour(KvSpan s, ivec3 cols)
{
    ivec3 a = kv_unpack15(cols.x), b = kv_unpack15(cols.y), c = kv_unpack15(cols.z);
    ivec3 cl = a + ivec3(vec3(c - a) * s.fl);
    ivec3 cs = s.upper ? a + ivec3(vec3(b - a) * s.fs) : b + ivec3(vec3(c - b) * s.fs);
    ivec3 l = s.long_left ? cl : cs, r = s.long_left ? cs : cl;
    return clamp(l + ivec3(vec3(r - l) * s.t), ivec3(0), ivec3(31));
}

// The texture coordinate at the pixel's corner from the sorted vertex
// coordinates (packed u | v << 8) and, with perspective, their weights q.
vec2 kv_span_uv(KvSpan s, ivec3 tuv, vec3 q, bool persp)
{
    vec3 u = vec3(tuv & 255), v = vec3((tuv >> 8) & 255);
    // Edge values u, v, q, uq, vq: the long edge from A to C, the short one
    // from A to B or from B to C.
    float au = s.upper ? u.x : u.y, bu = s.upper ? u.y : u.z;
    float av = s.upper ? v.x : v.y, bv = s.upper ? v.y : v.z;
    float aq = s.upper ? q.x : q.y, bq = s.upper ? q.y : q.z;
    KV_EXACT float uq0 = u.x * q.x, uq2 = u.z * q.z, vq0 = v.x * q.x, vq2 = v.z * q.z;
    KV_EXACT float uqa = au * aq, uqb = bu * bq, vqa = av * aq, vqb = bv * bq;
    KV_EXACT float lu = u.x + (u.z - u.x) * s.fl, lv = v.x + (v.z - v.x) * s.fl, lq = q.x + (q.z - q.x) * s.fl;
    KV_EXACT float luq = uq0 + (uq2 - uq0) * s.fl, lvq = vq0 + (vq2 - vq0) * s.fl;
    KV_EXACT float su = au + (bu - au) * s.fs, sv = av + (bv - av) * s.fs, sq = aq + (bq - aq) * s.fs;
    KV_EXACT float suq = uqa + (uqb - uqa) * s.fs, svq = vqa + (vqb - vqa) * s.fs;
    vec4 l0 = s.long_left ? vec4(lu, lv, lq, luq) : vec4(su, sv, sq, suq);
    vec4 r0 = s.long_left ? vec4(su, sv, sq, suq) : vec4(lu, lv, lq, luq);
    float l1 = s.long_left ? lvq : svq, r1 = s.long_left ? svq : lvq;
    KV_EXACT float pu = l0.x + (r0.x - l0.x) * s.t, pv = l0.y + (r0.y - l0.y) * s.t;
    if (persp) {
        KV_EXACT float pq = l0.z + (r0.z - l0.z) * s.t;
        if (pq > 1e-12) {
            KV_EXACT float qu = (l0.w + (r0.w - l0.w) * s.t) / pq, qv = (l1 + (r1 - l1) * s.t) / pq;
            pu = qu;
            pv = qv;
        }
    }
    return vec2(pu, pv);
}

// Lines: the points the rasterizer's line stepping plots, each a
// scale x scale block. Along the major axis every step moves one pixel;
// the minor coordinate of step k is k * minor / major rounded half up.
// Endpoints in VRAM pixels; `corner` picks a corner of their bounding
// box (bit 0 right, bit 1 bottom), in whole VRAM pixels.
ivec2 kv_line_corner(ivec2 p0, ivec2 p1, int corner)
{
    ivec2 lo = min(p0, p1), hi = max(p0, p1) + 1;
    return ivec2((corner & 1) != 0 ? hi.x : lo.x, (corner & 2) != 0 ? hi.y : lo.y);
}

// Whether target pixel p holds a point of the line from (xs.x, ys.x) to
// (xs.y, ys.y) drawn at scale xs.z with the target's first column at VRAM
// column -ys.z; its colour from the two 15-bit end colours.
bool kv_line_point(ivec2 p, ivec3 xs, ivec3 ys, ivec3 cols, out ivec3 colour)
{
    int scale = xs.z;
    ivec2 q = ivec2(p.x / scale - ys.z, p.y / scale);
    int x0 = xs.x, y0 = ys.x, dx = abs(xs.y - xs.x), dy = abs(ys.y - ys.x);
    int sx = xs.x < xs.y ? 1 : -1, sy = ys.x < ys.y ? 1 : -1;
    int k;
    if (dx >= dy) {
        k = (q.x - x0) * sx;
        int m = dx == 0 ? 0 : (2 * dy * k + dx) / (2 * dx);
        if (k < 0 || k > dx || q.y != y0 + sy * m)
            return false;
    } else {
        k = (q.y - y0) * sy;
        int m = (2 * dx * k + dy) / (2 * dy);
        if (k < 0 || k > dy || q.x != x0 + sx * m)
            return false;
    }
    int n = max(max(dx, dy), 1);
    ivec3 a = kv_unpack15(cols.x), d = kv_unpack15(cols.y) - a;
    colour = a + sign(d) * ((abs(d) * k) / n); // the division truncates toward zero
    return true;
}
