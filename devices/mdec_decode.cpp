// MDEC decoding: run-length blocks, dequantisation, the inverse DCT with the
// game's scale matrix, colour conversion and the three output formats.
// A movie decodes inside one register write or DMA step, so the inverse DCT
// and the row encoders run on SSE2; the start-up self-test holds them to the
// plain per-element formulas.
#include <emmintrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/mdec_internal.h"
#include "machine/psx_cycles.h"

/* Zig-zag position -> natural index row*8 + column. */
static const uint8_t zigzag_to_linear[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

/* Working copies of the scale matrix, rebuilt when it changes.
 * Pass 1 broadcasts pairs (S[2j][k], S[2j+1][k]); pass 2 takes rows of S
 * interleaved in pairs; the DC path needs only row 0 of S. */
alignas(16) static __m128i s_pass1_pairs[8][4];
// Lane x of entry j holds the pair (S[2j][x], S[2j+1][x]); the lo array covers columns 0 to 3 and
// the hi array columns 4 to 7.
alignas(16) static __m128i s_pass2_lo[4], s_pass2_hi[4];
static int16_t s_row0[8];

// Returns S[m][k]. The stored matrix is transposed, so stored row k holds column k of S.
static inline int16_t scale_at(const int16_t* stored, int m, int k) { return stored[k * 8 + m]; }

// Must run after each change to g_mdec.scale. idct_block reads only the working copies, while
// idct_block_dc_only reads both g_mdec.scale and s_row0, so a stale copy would mix two matrices.
void mdec_scale_changed(void)
{
    const int16_t* st = g_mdec.scale;
    for (int k = 0; k < 8; k++) {
        // The row holds S[0][k] to S[7][k]. Each 32-bit shuffle copies one adjacent pair into all
        // four lanes, for example 0x55 repeats (S[2][k], S[3][k]).
        const __m128i row = _mm_loadu_si128((const __m128i*)(st + k * 8));
        s_pass1_pairs[k][0] = _mm_shuffle_epi32(row, 0x00);
        s_pass1_pairs[k][1] = _mm_shuffle_epi32(row, 0x55);
        s_pass1_pairs[k][2] = _mm_shuffle_epi32(row, 0xAA);
        s_pass1_pairs[k][3] = _mm_shuffle_epi32(row, 0xFF);
    }
    alignas(16) int16_t nat[64];
    for (int m = 0; m < 8; m++)
        for (int x = 0; x < 8; x++)
            nat[m * 8 + x] = scale_at(st, m, x);
    // nat is S in natural order, so a is row 2j and b is row 2j+1.
    for (int j = 0; j < 4; j++) {
        const __m128i a = _mm_load_si128((const __m128i*)(nat + 16 * j));
        const __m128i b = _mm_load_si128((const __m128i*)(nat + 16 * j + 8));
        s_pass2_lo[j] = _mm_unpacklo_epi16(a, b);
        s_pass2_hi[j] = _mm_unpackhi_epi16(a, b);
    }
    for (int x = 0; x < 8; x++)
        s_row0[x] = scale_at(st, 0, x);
}

/* ---- reference arithmetic ---- */

static inline int16_t r16(uint32_t x) { return (int16_t)(uint16_t)((x + 16384u) >> 15); }
// Keeps bits 15 to 23 of the rounded sum as a signed 9-bit number, so it wraps before clamp8 sees
// it: a sum of 256 << 15 gives -256, which clamps to -128 and not to 127.
static inline int32_t r9(uint32_t x) { return (int32_t)((x + 16384u) << 8) >> 23; }
static inline int32_t clamp8(int32_t v) { return v < -128 ? -128 : v > 127 ? 127 : v; }
// Wraps to a signed 9-bit value, for example 300 becomes 300 - 512 = -212.
static inline int32_t ext9(int32_t v) { return (int32_t)((uint32_t)v << 23) >> 23; }

/* Out = clamp8(R9(R16(S^T F) S)), element by element. */
static void idct_reference(const int16_t* F, const int16_t* stored, int8_t* out)
{
    int16_t V[64];
    for (int k = 0; k < 8; k++)
        for (int r = 0; r < 8; r++) {
            // The sum is unsigned so that overflow wraps modulo 2^32, as the SSE2 additions do;
            // signed overflow would be undefined.
            uint32_t sum = 0;
            for (int m = 0; m < 8; m++)
                sum += (uint32_t)((int32_t)scale_at(stored, m, k) * F[m * 8 + r]);
            V[k * 8 + r] = r16(sum);
        }
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            uint32_t sum = 0;
            for (int m = 0; m < 8; m++)
                sum += (uint32_t)((int32_t)V[y * 8 + m] * scale_at(stored, m, x));
            out[y * 8 + x] = (int8_t)clamp8(r9(sum));
        }
}

/* ---- fast paths ---- */

static inline __m128i round16(__m128i x)
{
    /* Low 16 bits of (x + 16384) >> 15, sign-extended. */
    x = _mm_add_epi32(x, _mm_set1_epi32(16384));
    // The left shift discards bit 31, so the result is bits 15 to 30 with sign. It then fits 16
    // bits, and the later pack cannot saturate where r16 would wrap.
    return _mm_srai_epi32(_mm_slli_epi32(x, 1), 16);
}

// Four-lane form of r9; results lie in -256..255.
static inline __m128i round9(__m128i x)
{
    x = _mm_add_epi32(x, _mm_set1_epi32(16384));
    return _mm_srai_epi32(_mm_slli_epi32(x, 8), 23);
}

// Full inverse DCT in two passes: V = R16(S^T F), then R9(V S) clamped to bytes. Both passes
// multiply 16-bit pairs with madd and add the four pair sums. The working copies of the scale
// matrix must be current.
static void idct_block(const int16_t* F, int8_t* out)
{
    __m128i flo[4], fhi[4];
    for (int j = 0; j < 4; j++) {
        const __m128i a = _mm_loadu_si128((const __m128i*)(F + 16 * j));
        const __m128i b = _mm_loadu_si128((const __m128i*)(F + 16 * j + 8));
        // Interleaving rows 2j and 2j+1 of F lets one madd produce F[2j][r]*S[2j][k] +
        // F[2j+1][r]*S[2j+1][k] for four columns r at once.
        flo[j] = _mm_unpacklo_epi16(a, b);
        fhi[j] = _mm_unpackhi_epi16(a, b);
    }
    __m128i V[8];
    for (int k = 0; k < 8; k++) {
        __m128i lo = _mm_madd_epi16(flo[0], s_pass1_pairs[k][0]);
        __m128i hi = _mm_madd_epi16(fhi[0], s_pass1_pairs[k][0]);
        for (int j = 1; j < 4; j++) {
            lo = _mm_add_epi32(lo, _mm_madd_epi16(flo[j], s_pass1_pairs[k][j]));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(fhi[j], s_pass1_pairs[k][j]));
        }
        V[k] = _mm_packs_epi32(round16(lo), round16(hi));
    }
    __m128i rows[8];
    for (int y = 0; y < 8; y++) {
        // Each 32-bit lane of V[y] is a pair (V[y][2j], V[y][2j+1]); it is broadcast to meet the
        // interleaved rows 2j and 2j+1 of S.
        const __m128i v0 = _mm_shuffle_epi32(V[y], 0x00);
        const __m128i v1 = _mm_shuffle_epi32(V[y], 0x55);
        const __m128i v2 = _mm_shuffle_epi32(V[y], 0xAA);
        const __m128i v3 = _mm_shuffle_epi32(V[y], 0xFF);
        __m128i lo = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(s_pass2_lo[0], v0),
                                                 _mm_madd_epi16(s_pass2_lo[1], v1)),
                                   _mm_add_epi32(_mm_madd_epi16(s_pass2_lo[2], v2),
                                                 _mm_madd_epi16(s_pass2_lo[3], v3)));
        __m128i hi = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(s_pass2_hi[0], v0),
                                                 _mm_madd_epi16(s_pass2_hi[1], v1)),
                                   _mm_add_epi32(_mm_madd_epi16(s_pass2_hi[2], v2),
                                                 _mm_madd_epi16(s_pass2_hi[3], v3)));
        rows[y] = _mm_packs_epi32(round9(lo), round9(hi));
    }
    /* Signed saturation to bytes is exactly clamp8. */
    for (int y = 0; y < 8; y += 2)
        _mm_storeu_si128((__m128i*)(out + y * 8), _mm_packs_epi16(rows[y], rows[y + 1]));
}

// Valid only when every coefficient except F[0] is zero. Then only column 0 of V is non-zero, and
// the second pass shrinks to one product with row 0 of S, giving the same result as idct_block.
static void idct_block_dc_only(int16_t dc, int8_t* out)
{
    for (int y = 0; y < 8; y++) {
        const int32_t v = r16((uint32_t)((int32_t)scale_at(g_mdec.scale, 0, y) * dc));
        for (int x = 0; x < 8; x++)
            out[y * 8 + x] = (int8_t)clamp8(r9((uint32_t)(v * (int32_t)s_row0[x])));
    }
}

/* ---- run-length blocks ---- */

static inline int32_t ext10(uint16_t h) { return (int32_t)((uint32_t)h << 22) >> 22; }

// Limits a coefficient before it is narrowed to 16 bits. The largest products of level, table
// entry and block scale run into the millions and would otherwise wrap to unrelated values.
static inline int16_t clamp_coef(int32_t v)
{
    return (int16_t)(v < -16384 ? -16384 : v > 16383 ? 16383 : v);
}

/* Decodes one block into F (natural order) and runs its inverse DCT. */
static void decode_rle_block(const int16_t* p, uint32_t n, uint32_t* pos, const uint8_t* Q,
                             int8_t* out)
{
    alignas(16) int16_t F[64];
    memset(F, 0, sizeof F);
    // The caller must ensure *pos < n, because the first halfword is read without a check. Each
    // call consumes at least one halfword, so the callers' loops always advance.
    uint32_t i = *pos;
    uint16_t h = (uint16_t)p[i++];
    // 0xFE00 in front of a block is padding. This also swallows an end marker that follows a block
    // already finished at position 63.
    while (h == 0xFE00u && i < n)
        h = (uint16_t)p[i++];
    // The first halfword carries the block's scale q in its top six bits and the signed DC level
    // in the low ten. q applies to the AC coefficients only.
    const int32_t q = h >> 10;
    int32_t e = ext10(h);
    int32_t dc;
    if (Q[0] == 0) {
        dc = 32 * e;
    } else {
        dc = 16 * e * Q[0];
        // Pulls the value 8 towards zero: level 10 with Q[0] = 2 gives 320 - 8 = 312. A zero level
        // stays zero.
        dc += e > 0 ? -8 : e < 0 ? 8 : 0;
    }
    F[0] = clamp_coef(dc);
    bool any_ac = false;
    uint32_t k = 0;
    // A block ends at an end marker, at the end of input, or once position 63 is filled, in which
    // case no marker is needed.
    while (i < n && k != 63) {
        h = (uint16_t)p[i++];
        if (h == 0xFE00u)
            break;
        // The top six bits count the zeros to skip. From k = 0, 0x0801 has run 2 and level 1, so k
        // becomes 3 and the coefficient lands at natural index 16, row 2, column 0.
        k += (h >> 10) + 1u;
        // A run past the last position ends the block with its halfword consumed; going on would
        // index Q and the zig-zag table out of range.
        if (k > 63)
            break;
        e = ext10(h);
        // A zero table entry or a zero q selects the plain 32 * e scaling. Otherwise, with e = 3,
        // Q[k] = 16 and q = 2, d is 32, (96 >> 3) * 16 is 192, and the step towards zero makes it
        // 184.
        const int32_t d = Q[k] * q;
        int32_t a;
        if (d == 0) {
            a = 32 * e;
        } else {
            a = 16 * ((e * d) >> 3);
            a += e > 0 ? -8 : e < 0 ? 8 : 0;
        }
        const int16_t c = clamp_coef(a);
        F[zigzag_to_linear[k]] = c;
        // Only non-zero coefficients count, so a block whose AC levels are all zero still takes
        // the cheaper DC path.
        any_ac |= c != 0;
    }
    *pos = i;
    g_mdec.decode_blocks++;
    if (any_ac)
        idct_block(F, out);
    else
        idct_block_dc_only(F[0], out);
}

/* ---- colour conversion ---- */

static inline int32_t r_term(int32_t cr) { return (359 * cr + 128) >> 8; }
// Each product loses its low bits before the sum, rounding down for negatives. For cb = cr = 1 the
// products -88 and -183 become -96 and -184, and (-280 + 128) >> 8 gives -1.
static inline int32_t g_term(int32_t cb, int32_t cr)
{
    return (((-88 * cb) & ~31) + ((-183 * cr) & ~7) + 128) >> 8;
}
static inline int32_t b_term(int32_t cb) { return (454 * cb + 128) >> 8; }

// Reference form of one pixel for the self-test. The sum wraps to 9 bits before clamping: yv = 127
// and cb = 127 give 127 + 225 = 352, which wraps to -160, clamps to -128 and is written as blue 0.
static void emit_rgb_pixel(int32_t yv, int32_t cr, int32_t cb, uint8_t* rgb)
{
    rgb[0] = (uint8_t)(clamp8(ext9(yv + r_term(cr))) + 128);
    rgb[1] = (uint8_t)(clamp8(ext9(yv + g_term(cb, cr))) + 128);
    rgb[2] = (uint8_t)(clamp8(ext9(yv + b_term(cb))) + 128);
}

/* One component of 16 pixels: clamp8(ext9(Y + t)) + 128 as bytes. */
static inline __m128i component16(__m128i y_lo, __m128i y_hi, __m128i t8)
{
    // Unpacking a register with itself doubles each chrominance term, so two neighbouring pixels
    // share one sample.
    const __m128i t_lo = _mm_unpacklo_epi16(t8, t8);
    const __m128i t_hi = _mm_unpackhi_epi16(t8, t8);
    __m128i s_lo = _mm_add_epi16(y_lo, t_lo);
    __m128i s_hi = _mm_add_epi16(y_hi, t_hi);
    // Shifting up and back by 7 in 16-bit lanes is ext9.
    s_lo = _mm_srai_epi16(_mm_slli_epi16(s_lo, 7), 7);
    s_hi = _mm_srai_epi16(_mm_slli_epi16(s_hi, 7), 7);
    // The signed pack does the work of clamp8, and flipping the top bit adds 128.
    return _mm_xor_si128(_mm_packs_epi16(s_lo, s_hi), _mm_set1_epi8((char)0x80));
}

/* Unsigned R, G, B of a 16-pixel row from 16 luminance values and the 8
 * chrominance samples beneath them. */
static void rgb_row(const int8_t* yrow, const int8_t* cr, const int8_t* cb, __m128i* r,
                    __m128i* g, __m128i* b)
{
    alignas(16) int16_t rt[8], gt[8], bt[8];
    for (int x = 0; x < 8; x++) {
        rt[x] = (int16_t)r_term(cr[x]);
        gt[x] = (int16_t)g_term(cb[x], cr[x]);
        bt[x] = (int16_t)b_term(cb[x]);
    }
    const __m128i yb = _mm_loadu_si128((const __m128i*)yrow);
    // Each byte is doubled into a 16-bit lane, and the arithmetic shift by 8 then leaves it
    // sign-extended.
    const __m128i y_lo = _mm_srai_epi16(_mm_unpacklo_epi8(yb, yb), 8);
    const __m128i y_hi = _mm_srai_epi16(_mm_unpackhi_epi8(yb, yb), 8);
    *r = component16(y_lo, y_hi, _mm_load_si128((const __m128i*)rt));
    *g = component16(y_lo, y_hi, _mm_load_si128((const __m128i*)gt));
    *b = component16(y_lo, y_hi, _mm_load_si128((const __m128i*)bt));
}

// Writes 48 bytes, in R, G, B order for each pixel. A mask of 0x80 turns the unsigned components
// into signed ones.
static void encode_rgb24_row(const int8_t* yrow, const int8_t* cr, const int8_t* cb,
                             uint8_t xor_mask, uint8_t* out)
{
    __m128i r, g, b;
    rgb_row(yrow, cr, cb, &r, &g, &b);
    alignas(16) uint8_t rr[16], gg[16], bb[16];
    _mm_store_si128((__m128i*)rr, r);
    _mm_store_si128((__m128i*)gg, g);
    _mm_store_si128((__m128i*)bb, b);
    for (int x = 0; x < 16; x++) {
        out[3 * x] = rr[x] ^ xor_mask;
        out[3 * x + 1] = gg[x] ^ xor_mask;
        out[3 * x + 2] = bb[x] ^ xor_mask;
    }
}

// Rounds 8 bits to 5 to the nearest step: 11 gives 1 and 12 gives 2. Values from 252 up would
// round to 32 and spill into the next field, hence the limit of 31.
static inline __m128i five_bits(__m128i w) /* w unsigned 0..255 in 16-bit lanes */
{
    return _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(w, _mm_set1_epi16(4)), 3),
                         _mm_set1_epi16(31));
}

// Writes 32 bytes, with red in the lowest five bits, then green, then blue. The mask 0x4210 flips
// the top bit of each field, which makes the components signed.
static void encode_rgb15_row(const int8_t* yrow, const int8_t* cr, const int8_t* cb,
                             uint16_t xor_mask, uint16_t or_mask, uint8_t* out)
{
    __m128i r, g, b;
    rgb_row(yrow, cr, cb, &r, &g, &b);
    const __m128i zero = _mm_setzero_si128();
    const __m128i xm = _mm_set1_epi16((short)xor_mask);
    const __m128i om = _mm_set1_epi16((short)or_mask);
    const __m128i halves[2][3] = {
        {_mm_unpacklo_epi8(r, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(b, zero)},
        {_mm_unpackhi_epi8(r, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(b, zero)}};
    for (int h = 0; h < 2; h++) {
        __m128i px = _mm_or_si128(five_bits(halves[h][0]),
                                  _mm_or_si128(_mm_slli_epi16(five_bits(halves[h][1]), 5),
                                               _mm_slli_epi16(five_bits(halves[h][2]), 10)));
        px = _mm_or_si128(_mm_xor_si128(px, xm), om);
        _mm_storeu_si128((__m128i*)(out + 16 * h), px); /* little-endian host */
    }
}

/* ---- decode command ---- */

static void emit_macroblock(const int8_t blocks[6][64])
{
    const int depth = g_mdec.output_depth;
    // 256 pixels at three bytes each for depth 2, or at two bytes each otherwise; a row is then 48
    // or 32 bytes.
    const uint32_t bytes = depth == 2 ? 768u : 512u;
    uint8_t* out = mdec_output_reserve(bytes);
    if (!out)
        return;
    const uint32_t row_bytes = bytes / 16;
    for (int y = 0; y < 16; y++) {
        // Blocks 2 to 5 are luminance: top left, top right, bottom left, bottom right. Row 9, for
        // example, joins row 1 of blocks 4 and 5.
        const int8_t* ya = blocks[2 + (y >= 8 ? 2 : 0)] + (y & 7) * 8;
        const int8_t* yb = blocks[3 + (y >= 8 ? 2 : 0)] + (y & 7) * 8;
        alignas(16) int8_t yrow[16];
        memcpy(yrow, ya, 8);
        memcpy(yrow + 8, yb, 8);
        // Blocks 0 and 1 are Cr and Cb. Each of their rows serves two pixel rows, since 8x8
        // samples cover 16x16 pixels.
        const int8_t* cr = blocks[0] + (y / 2) * 8;
        const int8_t* cb = blocks[1] + (y / 2) * 8;
        if (depth == 2)
            encode_rgb24_row(yrow, cr, cb, g_mdec.output_signed ? 0x80 : 0, out + y * row_bytes);
        else
            encode_rgb15_row(yrow, cr, cb, g_mdec.output_signed ? 0x4210 : 0,
                             g_mdec.output_bit15 ? 0x8000 : 0, out + y * row_bytes);
    }
}

// Decodes the whole input in one call. Output left from an earlier decode is dropped by resetting
// size and position, and the progress counters restart with it. Depths below 2 take the
// luminance-only path, the others build six-block macroblocks.
void mdec_execute_decode(void)
{
    g_mdec_decode_count++;
    g_mdec.output_size = 0;
    g_mdec.output_pos = 0;
    const uint32_t n = g_mdec.input_count;
    g_mdec.decode_input_end = n;
    g_mdec.decode_macroblocks = 0;
    g_mdec.decode_blocks = 0;
    g_mdec.decode_stop_reason = 0;
    g_mdec.decode_input_pos = 0;
    g_mdec.dma_out_words = 0;
    g_mdec.dma_read_underflows = 0;
    const int16_t* p = g_mdec.params;
    uint32_t i = 0;
    alignas(16) int8_t blocks[6][64];

    if (g_mdec.output_depth < 2) {
        // Samples leave the inverse DCT signed, so here it is the unsigned format that needs the
        // top bit flipped, the reverse of the colour encoders.
        const uint8_t xor_mask = g_mdec.output_signed ? 0 : 0x80;
        while (i < n) {
            decode_rle_block(p, n, &i, g_mdec.lum_table, blocks[0]);
            if (uint8_t* out = mdec_output_reserve(64))
                for (int k = 0; k < 64; k++)
                    out[k] = (uint8_t)blocks[0][k] ^ xor_mask;
            // On this path each single block counts as a macroblock.
            g_mdec.decode_macroblocks++;
        }
        g_mdec.decode_stop_reason = 1;
        g_mdec.decode_input_pos = i;
        // Returns before the cycle stamp below, so a luminance-only decode does not count as a
        // colour decode.
        return;
    }

    g_mdec.decode_stop_reason = 1;
    while (i < n) {
        bool complete = true;
        for (int b = 0; b < 6; b++) {
            // Keeps decode_rle_block from starting without input; the outer loop already covers b
            // = 0. The reason records the first block that is absent: input ending after four
            // blocks gives 2 + 4 = 6. The partial macroblock is not emitted, though its blocks
            // stay in decode_blocks.
            if (b > 0 && i >= n) {
                g_mdec.decode_stop_reason = 2u + (uint32_t)b;
                complete = false;
                break;
            }
            decode_rle_block(p, n, &i, b < 2 ? g_mdec.chrom_table : g_mdec.lum_table, blocks[b]);
        }
        if (!complete)
            break;
        emit_macroblock(blocks);
        g_mdec.decode_macroblocks++;
    }
    g_mdec.decode_input_pos = i;
    mdec_last_color_decode_cycle = psx_cycle_count;
}

/* ---- start-up self-test ---- */

static uint32_t lcg_next(uint32_t* x)
{
    *x = *x * 1664525u + 1013904223u;
    return *x;
}

// Reports the failing stage and its index, then ends the process.
[[noreturn]] static void self_test_failed(const char* what, int index)
{
    fprintf(stderr, "kestrovan: MDEC self-test failed (%s %d)\n", what, index);
    abort();
}

// Overwrites the scale matrix and the output format in g_mdec, and leaves the matrix zero and the
// format at depth 3, unsigned, bit 15 clear. It must therefore run before any state worth keeping
// is loaded.
void mdec_self_test(void)
{
    // Fills the matrix with multiples of 256 from -1024 to 1024. The second modulo step keeps
    // negative differences in 0..8. The matrix is not symmetric, so a swapped row and column index
    // changes the results.
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 8; j++)
            g_mdec.scale[i * 8 + j] = (int16_t)(256 * (((j - i) % 9 + 9) % 9) - 1024);
    mdec_scale_changed();
    uint32_t x = 0xC0FFEEu;
    // The first eight blocks have only a DC value, 0 to 700, and test the short path. The rest use
    // coefficients from the full 16-bit range, so that wrapping in the sums is compared too.
    for (int blk = 0; blk < 512; blk++) {
        alignas(16) int16_t F[64];
        for (int k = 0; k < 64; k++) {
            lcg_next(&x);
            F[k] = blk < 8 ? 0 : (int16_t)((int32_t)(x >> 16) - 32768);
        }
        if (blk < 8)
            F[0] = (int16_t)(100 * blk);
        int8_t fast[64], ref[64];
        if (blk < 8)
            idct_block_dc_only(F[0], fast);
        else
            idct_block(F, fast);
        idct_reference(F, g_mdec.scale, ref);
        if (memcmp(fast, ref, 64) != 0)
            self_test_failed("idct block", blk);
    }
    // Clears the test matrix and rebuilds the working copies so that both agree again.
    memset(g_mdec.scale, 0, sizeof g_mdec.scale);
    mdec_scale_changed();

    x = 0xBADC0DEEu;
    // The first 256 rows check unsigned output and the rest signed output.
    for (int row = 0; row < 512; row++) {
        const uint8_t xor_mask = row < 256 ? 0 : 0x80;
        int8_t yrow[16], cr[8], cb[8];
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        for (int k = 0; k < 16; k++)
            yrow[k] = (int8_t)(lcg_next(&x) >> 24);
        for (int k = 0; k < 8; k++) {
            cr[k] = (int8_t)(lcg_next(&x) >> 24);
            cb[k] = (int8_t)(lcg_next(&x) >> 24);
        }
        uint8_t fast[48], ref[48];
        encode_rgb24_row(yrow, cr, cb, xor_mask, fast);
        for (int k = 0; k < 16; k++) {
            emit_rgb_pixel(yrow[k], cr[k / 2], cb[k / 2], ref + 3 * k);
            for (int c = 0; c < 3; c++)
                ref[3 * k + c] ^= xor_mask;
        }
        if (memcmp(fast, ref, 48) != 0)
            self_test_failed("colour row", row);
    }
    g_mdec.output_signed = 0;
    g_mdec.output_depth = 3;
    g_mdec.output_bit15 = 0;
}
