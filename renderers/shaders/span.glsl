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
// GPU clips the edges at the target's border and moves them by its
// rounding (some thousandths of a pixel), so then a cover a little larger
// stands in and the fragment stage keeps the span's pixels alone
// (KvSpan.covers). Every pixel of the span has its centre in the closed
// triangle, so a cover whose sides all keep the triangle's vertices
// kv_cover_margin inside holds them all with room for that rounding. Of
// two such covers the one cheaper to the GPU is drawn, by its area plus
// twice its perimeter (the GPU walks a cover in blocks, so a long thin
// one costs by its length too):
// - the triangle grown about its incentre until each side lies the margin
//   further out: it hugs a triangle of some width, but grows a thin one by
//   the margin over its inradius, its sharp ends into long spikes;
// - one that hugs a sliver: its base the longest side AC moved out by the
//   margin and reaching on past A and C by half the way to the third
//   vertex B's foot on it (at least twice the margin), its apex over B as
//   high as both other sides then need to keep A, B and C inside.
bool kv_on_target(ivec2 g, ivec2 size) { return all(greaterThanEqual(g, ivec2(0))) && all(lessThan(g, size)); }

// Pixels between a primitive and the sides of its cover: the GPU's
// rounding (under a hundredth of a pixel) many times over, while a band
// this wide along a sliver or a line costs little.
const float kv_cover_margin = 1.0 / 32.0;

// Height of the sliver cover's apex over its base for the side from the
// base's end `reach` past A (or C) to the apex over B, whose foot lies
// `along` from A at height h: enough to keep B, and A, the margin inside
// it (a side of run r and rise y is shorter than r + y).
float kv_sliver_rise(float along, float reach, float h, float m)
{
    float run = along + reach;
    return max(run * (h + 2.0 * m) / (run - m), 2.0 * run * m / (reach - m));
}

vec2 kv_tri_cover(ivec2 g0, ivec2 g1, ivec2 g2, int self, ivec2 size)
{
    ivec2 own = self == 0 ? g0 : (self == 1 ? g1 : g2);
    if (kv_on_target(g0, size) && kv_on_target(g1, size) && kv_on_target(g2, size))
        return vec2(own);
    const float m = kv_cover_margin;
    // From g0, so the sizes of the differences, not of the positions, set
    // the rounding.
    vec2 pts[3] = vec2[3](vec2(0.0), vec2(g1 - g0), vec2(g2 - g0));
    float l0 = length(pts[2] - pts[1]), l1 = length(pts[2]), l2 = length(pts[1]); // sides facing g0, g1, g2
    float perimeter = l0 + l1 + l2;
    float twice_area = abs(pts[1].x * pts[2].y - pts[1].y * pts[2].x);
    // The inradius is twice_area / perimeter; growing it by the margin
    // grows the triangle by (inradius + margin) / inradius.
    float grow = 0.0, grown_cost = 3.0e38;
    vec2 centre = vec2(0.0);
    if (twice_area > 0.0) {
        centre = (l1 * pts[1] + l2 * pts[2]) / perimeter;
        grow = (twice_area + m * perimeter) / twice_area;
        grown_cost = 0.5 * twice_area * grow * grow + 2.0 * grow * perimeter;
    }
    int b = l0 >= l1 && l0 >= l2 ? 0 : (l1 >= l2 ? 1 : 2);
    int a = b == 2 ? 0 : b + 1, c = b == 0 ? 2 : b - 1;
    float ac = b == 0 ? l0 : (b == 1 ? l1 : l2);
    vec2 u = ac > 0.0 ? (pts[c] - pts[a]) / ac : vec2(1.0, 0.0); // from A to C
    vec2 n = vec2(-u.y, u.x);
    float h = dot(pts[b] - pts[a], n); // B's height over AC
    if (h < 0.0) {
        n = -n;
        h = -h;
    }
    float along = clamp(dot(pts[b] - pts[a], u), 0.0, ac);
    float reach_a = max(0.5 * along, 2.0 * m), reach_c = max(0.5 * (ac - along), 2.0 * m);
    float rise = max(kv_sliver_rise(along, reach_a, h, m), kv_sliver_rise(ac - along, reach_c, h, m));
    float base = ac + reach_a + reach_c;
    float sliver_cost = 0.5 * base * rise +
                        2.0 * (base + length(vec2(along + reach_a, rise)) + length(vec2(ac - along + reach_c, rise)));
    vec2 mine;
    if (grown_cost <= sliver_cost)
        mine = centre + (pts[self] - centre) * grow;
    else if (self == a)
        mine = pts[a] - reach_a * u - m * n;
    else if (self == c)
        mine = pts[c] + reach_c * u - m * n;
    else
        mine = pts[b] + (rise - m - h) * n;
    return vec2(g0) + mine;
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
// the minor coordinate of step k is k * minor / major rounded half up, so
// every point lies within half a pixel (across the major axis) of the
// straight line through the end points.
//
// Corner `corner` (bit 0 the second end, bit 1 the far side) of the quad
// the GPU rasterizes for the line from p0 to p1 (VRAM pixels) on a target
// of `scale` pixels per VRAM pixel whose first column is VRAM column
// -xo, in grid units (grid point g falls on pixel g's centre): the
// parallelogram along the line through the centres of its end blocks,
// reaching across the major axis half a block and the most a pixel of a
// block lies off its centre across the line, either side of it, and
// along the major axis to the outer pixels of the end blocks; then
// kv_cover_margin further, which leaves its corners' rounding no pixel to
// drop.
vec2 kv_line_cover(ivec2 p0, ivec2 p1, int corner, int scale, int xo)
{
    float s = float(scale), half_block = 0.5 * (s - 1.0);
    vec2 a = vec2((p0 + ivec2(xo, 0)) * scale) + half_block, d = vec2((p1 - p0) * scale);
    bool x_major = abs(d.x) >= abs(d.y);
    vec2 major = x_major ? vec2(1.0, 0.0) : vec2(0.0, 1.0), minor = major.yx;
    float run = x_major ? d.x : d.y, rise = x_major ? d.y : d.x;
    float slope = run != 0.0 ? rise / run : 0.0, dir = run < 0.0 ? -1.0 : 1.0;
    float beyond = half_block + kv_cover_margin;
    float side = 0.5 * s + half_block * (1.0 + abs(slope)) + kv_cover_margin;
    float e = (corner & 1) != 0 ? run + dir * beyond : -dir * beyond;
    return a + major * e + minor * (slope * e + ((corner & 2) != 0 ? side : -side));
}

// Whether target pixel p holds a point of the line from (xs.x, ys.x) to
// (xs.y, ys.y) drawn at scale xs.z with the target's first column at VRAM
// column -ys.z; its colour from the two 15-bit end colours. Pixels of the
// cover that hold no point are turned away by products alone: integer
// division is a long loop over the lanes here. The two
// quotients left are taken in floats, of a dividend half a unit up, so
// no rounding of the division can cross a whole number.
bool kv_line_point(ivec2 p, ivec3 xs, ivec3 ys, ivec3 cols, out ivec3 colour)
{
    ivec2 q = ivec2(floor((vec2(p) + 0.5) / float(xs.z))) - ivec2(ys.z, 0);
    int dx = abs(xs.y - xs.x), dy = abs(ys.y - ys.x);
    int sx = xs.x < xs.y ? 1 : -1, sy = ys.x < ys.y ? 1 : -1;
    bool x_major = dx >= dy;
    int major = x_major ? dx : dy, minor = x_major ? dy : dx;
    int k = x_major ? (q.x - xs.x) * sx : (q.y - ys.x) * sy; // steps along the major axis
    int m = x_major ? (q.y - ys.x) * sy : (q.x - xs.x) * sx; // and across it
    // Step k lands (2 * minor * k + major) / (2 * major) across, rounded
    // down: on m when 0 <= e < 2 * major.
    int e = 2 * minor * k + major - 2 * major * m;
    if (k < 0 || k > major || (major == 0 ? m != 0 : (e < 0 || e >= 2 * major)))
        return false;
    float n = float(max(major, 1));
    ivec3 a = kv_unpack15(cols.x), d = kv_unpack15(cols.y) - a;
    colour = a + sign(d) * ivec3(floor((vec3(abs(d) * k) + 0.5) / n)); // |d| * k / n truncated
    return true;
}
