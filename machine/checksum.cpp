/*
 * Computes CRC-32 and SHA-256, choosing at run time between portable code and x86 instructions.
 * The first CRC call builds the lookup tables and, inside that step, probes the processor; SHA-256
 * needs only the probe and can trigger it by itself. Long CRC inputs are folded with carry-less
 * multiplies and finished by the same tables that handle short ones. SHA-256 is a stream of init,
 * updates and one final, where the context buffers a partial block and whole blocks go to one of
 * two compressors.
 */
#include "machine/checksum.h"

#include <atomic>
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#define CHECKSUM_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define CHECKSUM_X86 0
#endif

/* ======================================================================
 * CRC-32, reflected polynomial 0xEDB88320
 * ====================================================================== */

#define CRC32_POLY 0xEDB88320u

static uint32_t s_table[256];
// s_table8[k][b] is the effect of byte b followed by k zero bytes, which lets eight bytes be
// looked up independently and XORed together.
static uint32_t s_table8[8][256];
/* Released only after the tables are complete, so a reader that sees a set
 * flag also sees every entry. */
static std::atomic<int> s_table_ready{0};
// Set after the processor probe as well, so a reader that sees it may also use s_crc_clmul and the
// folding constants.
static std::atomic<int> s_table8_ready{0};
static std::once_flag s_table_once;

/* What the processor offers, found once: the carry-less multiply path for
 * CRC-32 (with its folding constants) and the SHA extensions. */
static int s_crc_clmul = 0;
static int s_sha_ni = 0;
/* Test and benchmark seam (checksum_set_portable_only). */
static int s_portable_only = 0;
// Separate from s_table_once because SHA-256 may come first and has no use for the tables.
static std::once_flag s_cpu_once;
static std::atomic<int> s_cpu_ready{0};
// Element 0 is for the low half of a lane and element 1 for the high half.
static uint64_t s_fold512[2];
static uint64_t s_fold128[2];

// Goes through memcpy because p may be unaligned; the first byte always ends up in the low eight
// bits.
static inline uint32_t load_le32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

/* x^n mod P, as a bit-reflected 32-bit value (bit 31 - d holds x^d). */
static uint32_t crc32_xpow_mod(uint32_t n)
{
    uint32_t r = 0x80000000u; /* x^0 */
    // Each pass multiplies by x. The bit shifted out stands for x^32 and is replaced by its
    // remainder: n = 31 gives 1, and n = 32 gives 0xEDB88320.
    while (n--)
        r = (r & 1u) ? (r >> 1) ^ CRC32_POLY : r >> 1;
    return r;
}

/* A folding constant as the carry-less multiply expects it: the polynomial
 * x^n mod P bit-reflected into 64 bits (bit 63 - d holds x^d). The product
 * of two reflected operands comes out one degree short, hence n - 1. */
static uint64_t crc32_fold_constant(uint32_t n)
{
    // The shift moves x^d from bit 31 - d to bit 63 - d.
    return (uint64_t)crc32_xpow_mod(n - 1) << 32;
}

static void checksum_detect_cpu(void)
{
#if CHECKSUM_X86
    unsigned a = 0, b = 0, c = 0, d = 0;
    // If the leaf is not available the flags keep their zero values and the portable code is used.
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        int pclmul = (c & bit_PCLMUL) != 0;
        int sse41 = (c & bit_SSE4_1) != 0;
        int ssse3 = (c & bit_SSSE3) != 0;
        s_crc_clmul = pclmul;
        unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
        if (__get_cpuid_count(7, 0, &a7, &b7, &c7, &d7))
            s_sha_ni = sse41 && ssse3 && (b7 & bit_SHA) != 0;
    }
#endif
    /* Folding 512 bits moves the low half of a lane (the higher degrees)
     * by 512 + 64 and the high half by 512; likewise for 128. */
    s_fold512[0] = crc32_fold_constant(512 + 64);
    s_fold512[1] = crc32_fold_constant(512);
    s_fold128[0] = crc32_fold_constant(128 + 64);
    s_fold128[1] = crc32_fold_constant(128);
    // Comes last, so that a thread seeing the flag in sha256_blocks also sees the feature flags.
    s_cpu_ready.store(1, std::memory_order_release);
}

static void crc32_build_tables(void)
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // Runs one byte through eight single-bit steps. Index 0x80 shifts down to 1 in seven of
        // them, and the eighth turns it into 0xEDB88320.
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ CRC32_POLY : c >> 1;
        s_table[i] = c;
    }
    s_table_ready.store(1, std::memory_order_release);
    for (uint32_t i = 0; i < 256; ++i)
        s_table8[0][i] = s_table[i];
    // Each table is the one before it advanced by one more zero byte, so they must be filled in
    // rising order.
    for (int k = 0; k < 7; ++k)
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t v = s_table8[k][i];
            s_table8[k + 1][i] = (v >> 8) ^ s_table[v & 0xFFu];
        }
    // Nesting is sound because this is a different once-flag and the probe never comes back to the
    // tables. If SHA-256 has already run the probe, this does nothing.
    std::call_once(s_cpu_once, checksum_detect_cpu);
    s_table8_ready.store(1, std::memory_order_release);
}

static inline void crc32_ensure_tables(void)
{
    // After the first use this costs one load. Threads arriving during the build wait in call_once
    // until the tables are complete.
    if (PSX_UNLIKELY(!s_table8_ready.load(std::memory_order_acquire)))
        std::call_once(s_table_once, crc32_build_tables);
}

// Advances the register eight bytes per round, then byte by byte: 20 bytes take two rounds and
// four single steps.
static uint32_t crc32_slice8(uint32_t crc, const uint8_t* p, uint64_t len)
{
    const uint32_t(*t)[256] = s_table8;
    while (len >= 8) {
        // The register is 32 bits wide, so it affects only the first four of the eight bytes.
        uint32_t lo = load_le32(p) ^ crc;
        uint32_t hi = load_le32(p + 4);
        // The first byte has seven more after it and uses t[7]; the last has none and uses t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = (crc >> 8) ^ s_table[(crc ^ *p++) & 0xFFu];
    return crc;
}

#if CHECKSUM_X86
/* Folds the buffer with carry-less multiplies into one 128-bit value that is
 * congruent to it modulo P, then lets the tables finish: the 16 folded bytes
 * followed by the unfolded tail give the same register as the whole input.
 * Needs len >= 64. */
__attribute__((target("pclmul,sse2"))) static uint32_t crc32_clmul(uint32_t crc, const uint8_t* p, uint64_t len)
{
    // _mm_set_epi64x takes the high half first, so element 0 lands in the low half, where selector
    // 0x00 picks it up.
    const __m128i k512 = _mm_set_epi64x((long long)s_fold512[1], (long long)s_fold512[0]);
    const __m128i k128 = _mm_set_epi64x((long long)s_fold128[1], (long long)s_fold128[0]);

    __m128i x0 = _mm_loadu_si128((const __m128i*)(p + 0));
    __m128i x1 = _mm_loadu_si128((const __m128i*)(p + 16));
    __m128i x2 = _mm_loadu_si128((const __m128i*)(p + 32));
    __m128i x3 = _mm_loadu_si128((const __m128i*)(p + 48));
    /* Starting from register c equals starting from 0 with c XORed into the
     * first four bytes. */
    x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128((int)crc));
    p += 64;
    len -= 64;

// Multiplies low half by low constant and high half by high constant, then XORs both products into
// the data that lies the folding distance further on.
#define CRC32_FOLD(x, k, next)                                                                   \
    _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128((x), (k), 0x00), _mm_clmulepi64_si128((x), (k), 0x11)), \
                  (next))

    // Each lane jumps 64 bytes, hence the 512-bit constants. For 200 bytes, 64 are already loaded,
    // two rounds take 128, and 8 remain for the tables.
    while (len >= 64) {
        x0 = CRC32_FOLD(x0, k512, _mm_loadu_si128((const __m128i*)(p + 0)));
        x1 = CRC32_FOLD(x1, k512, _mm_loadu_si128((const __m128i*)(p + 16)));
        x2 = CRC32_FOLD(x2, k512, _mm_loadu_si128((const __m128i*)(p + 32)));
        x3 = CRC32_FOLD(x3, k512, _mm_loadu_si128((const __m128i*)(p + 48)));
        p += 64;
        len -= 64;
    }
    // The lanes are 16 bytes apart, so they are merged in input order with the 128-bit constants,
    // from x0 towards x3.
    x1 = CRC32_FOLD(x0, k128, x1);
    x2 = CRC32_FOLD(x1, k128, x2);
    x3 = CRC32_FOLD(x2, k128, x3);
    while (len >= 16) {
        x3 = CRC32_FOLD(x3, k128, _mm_loadu_si128((const __m128i*)p));
        p += 16;
        len -= 16;
    }
#undef CRC32_FOLD

    uint8_t folded[16];
    _mm_storeu_si128((__m128i*)folded, x3);
    // Starts from 0 because crc already went into x0; passing it again would count it twice. The
    // second call adds the last 0 to 15 bytes.
    crc = crc32_slice8(0, folded, 16);
    return crc32_slice8(crc, p, len);
}
#endif

uint32_t crc32_update(uint32_t crc, const uint8_t* data, uint64_t len)
{
    crc32_ensure_tables();
    // data is not read for an empty input, and the register comes back unchanged.
    if (len == 0)
        return crc;
#if CHECKSUM_X86
    // With at least 128 bytes the four-lane loop runs at least once; shorter inputs go to the
    // tables.
    if (len >= 128 && s_crc_clmul && !s_portable_only)
        return crc32_clmul(crc, data, len);
#endif
    return crc32_slice8(crc, data, len);
}

uint32_t crc32_compute(const uint8_t* data, uint64_t len)
{
    // The inversions belong to the whole message, so data in pieces must go through crc32_update
    // and be inverted once at the end. An empty buffer gives 0.
    return crc32_update(0xFFFFFFFFu, data, len) ^ 0xFFFFFFFFu;
}

/* ======================================================================
 * SHA-256 (FIPS 180-4)
 * ====================================================================== */

static const uint32_t initial[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                    0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// Aligned because the SHA extension path reads it with _mm_load_si128, which faults on unaligned
// addresses.
alignas(16) static const uint32_t K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

static inline uint32_t rotr32(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

static inline uint32_t load_be32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

/* Rounds are unrolled eight at a time with the working variables renamed
 * instead of shifted, and the schedule kept as a 16-word window. */
#define SHA256_S0(x) (rotr32((x), 2) ^ rotr32((x), 13) ^ rotr32((x), 22))
#define SHA256_S1(x) (rotr32((x), 6) ^ rotr32((x), 11) ^ rotr32((x), 25))
#define SHA256_s0(x) (rotr32((x), 7) ^ rotr32((x), 18) ^ ((x) >> 3))
#define SHA256_s1(x) (rotr32((x), 17) ^ rotr32((x), 19) ^ ((x) >> 10))
// Writes only d and h, which become the e and a of the next round. The caller passes the names
// shifted by one place each time, so no values need moving.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, wt, kt)                              \
    do {                                                                         \
        uint32_t t1 = (h) + SHA256_S1(e) + ((g) ^ ((e) & ((f) ^ (g)))) + (kt) + (wt); \
        uint32_t t2 = SHA256_S0(a) + (((a) & (b)) | ((c) & ((a) | (b))));        \
        (d) += t1;                                                               \
        (h) = t1 + t2;                                                           \
    } while (0)

static void sha256_blocks_portable(uint32_t state[8], const uint8_t* p, uint64_t nblocks)
{
    while (nblocks--) {
        uint32_t w[16];
        for (int t = 0; t < 16; ++t)
            w[t] = load_be32(p + 4 * t);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int t = 0; t < 64; t += 8) {
            // The first two groups use the message words as loaded; later groups extend the
            // schedule first.
            if (t >= 16) {
                for (int i = 0; i < 8; ++i) {
                    int j = (t + i) & 15;
                    // w[j] still holds the word from 16 steps back, and offsets 14, 9 and 1 reach
                    // those 2, 7 and 15 back. For word 18, j is 2 and w[0] is the new word 16, so
                    // the words must be made in order.
                    w[j] += SHA256_s1(w[(j + 14) & 15]) + w[(j + 9) & 15] + SHA256_s0(w[(j + 1) & 15]);
                }
            }
            const int o = t & 15;
            // After eight rounds every name is back in its own place, so the next pass can start
            // with the same argument order.
            SHA256_ROUND(a, b, c, d, e, f, g, h, w[o + 0], K[t + 0]);
            SHA256_ROUND(h, a, b, c, d, e, f, g, w[o + 1], K[t + 1]);
            SHA256_ROUND(g, h, a, b, c, d, e, f, w[o + 2], K[t + 2]);
            SHA256_ROUND(f, g, h, a, b, c, d, e, w[o + 3], K[t + 3]);
            SHA256_ROUND(e, f, g, h, a, b, c, d, w[o + 4], K[t + 4]);
            SHA256_ROUND(d, e, f, g, h, a, b, c, w[o + 5], K[t + 5]);
            SHA256_ROUND(c, d, e, f, g, h, a, b, w[o + 6], K[t + 6]);
            SHA256_ROUND(b, c, d, e, f, g, h, a, w[o + 7], K[t + 7]);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        p += 64;
    }
}

#if CHECKSUM_X86
/* The SHA extensions keep the working variables as (A,B,E,F) and (C,D,G,H)
 * and run two rounds per instruction. */
__attribute__((target("sha,sse4.1,ssse3"))) static void sha256_blocks_shani(uint32_t state[8], const uint8_t* p,
                                                                             uint64_t nblocks)
{
    // Reverses the bytes within each 32-bit word, as the message is big-endian.
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    __m128i abcd = _mm_loadu_si128((const __m128i*)&state[0]);
    __m128i efgh = _mm_loadu_si128((const __m128i*)&state[4]);
    // These four steps regroup the state from A to H order into the pairs the round instruction
    // works on.
    __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
    __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(badc, hgfe, 8);
    __m128i cdgh = _mm_blend_epi16(hgfe, badc, 0xF0);

    while (nblocks--) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(p + 16 * i)), bswap);

#pragma GCC unroll 16
        // Sixteen groups of four rounds; the first four use the message words directly.
        for (int g = 0; g < 16; ++g) {
            if (g >= 4) {
                /* W[4g..4g+3] from W[4g-16..4g-1]; m[g & 3] held W[4g-16..4g-13]. */
                __m128i t = _mm_sha256msg1_epu32(m[g & 3], m[(g + 1) & 3]);
                // Adds the words seven steps back, which straddle two vectors: for g = 4 these are
                // W[9] to W[12].
                t = _mm_add_epi32(t, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                m[g & 3] = _mm_sha256msg2_epu32(t, m[(g + 3) & 3]);
            }
            __m128i wk = _mm_add_epi32(m[g & 3], _mm_load_si128((const __m128i*)&K[4 * g]));
            // Each instruction uses the low two words of wk and yields the new ABEF, while the old
            // ABEF serves as the new CDGH. That is why the two variables swap roles between the
            // calls, and why 0x0E brings down the upper two words for the second.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
        }
        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
        p += 64;
    }

    // Undoes the regrouping, so state leaves in the A to H order the portable code shares.
    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128((__m128i*)&state[0], _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128((__m128i*)&state[4], _mm_alignr_epi8(dchg, feba, 8));
}
#endif

static void sha256_blocks(uint32_t state[8], const uint8_t* p, uint64_t nblocks)
{
#if CHECKSUM_X86
    // SHA-256 may be used before any CRC, so the probe cannot be left to the table build.
    if (PSX_UNLIKELY(!s_cpu_ready.load(std::memory_order_acquire)))
        std::call_once(s_cpu_once, checksum_detect_cpu);
    if (s_sha_ni && !s_portable_only) {
        sha256_blocks_shani(state, p, nblocks);
        return;
    }
#endif
    sha256_blocks_portable(state, p, nblocks);
}

void psx_sha256_init(PsxSha256Ctx* ctx)
{
    std::memcpy(ctx->state, initial, sizeof initial);
    ctx->total = 0;
    ctx->buffered = 0;
}

// Between calls buffered stays within 0 to 63. With 50 bytes waiting and 100 arriving, 14 complete
// the block, 64 are hashed in place and 22 are kept.
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, uint64_t len)
{
    const uint8_t* p = (const uint8_t*)data;
    ctx->total += len;
    if (ctx->buffered > 0) {
        uint64_t take = 64 - ctx->buffered;
        if (take > len)
            take = len;
        std::memcpy(ctx->buffer + ctx->buffered, p, (size_t)take);
        ctx->buffered += take;
        p += take;
        len -= take;
        // The input ran out before the block was full, so there is nothing to compress yet.
        if (ctx->buffered < 64)
            return;
        sha256_blocks(ctx->state, ctx->buffer, 1);
        ctx->buffered = 0;
    }
    if (len >= 64) {
        uint64_t nblocks = len / 64;
        sha256_blocks(ctx->state, p, nblocks);
        p += nblocks * 64;
        len -= nblocks * 64;
    }
    // The buffer is empty at this point, so the remainder is stored from its start.
    if (len > 0) {
        std::memcpy(ctx->buffer, p, (size_t)len);
        ctx->buffered = len;
    }
}

void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t digest[32])
{
    // total counts message bytes only; the padding below is written straight to the buffer and
    // never enters it.
    uint64_t bits = ctx->total * 8;
    uint64_t n = ctx->buffered;
    // There is always room, since at most 63 bytes are buffered.
    ctx->buffer[n++] = 0x80;
    // The length takes the last eight bytes. With 55 bytes buffered n is 56 and one block is
    // enough; with 56 it is 57, so this block is filled with zeros and the length goes into
    // another.
    if (n > 56) {
        std::memset(ctx->buffer + n, 0, (size_t)(64 - n));
        sha256_blocks(ctx->state, ctx->buffer, 1);
        n = 0;
    }
    std::memset(ctx->buffer + n, 0, (size_t)(56 - n));
    for (int i = 0; i < 8; ++i)
        ctx->buffer[56 + i] = (uint8_t)(bits >> (56 - 8 * i));
    sha256_blocks(ctx->state, ctx->buffer, 1);
    // State and total keep their values, so the context needs psx_sha256_init before the next
    // message.
    ctx->buffered = 0;
    for (int i = 0; i < 8; ++i) {
        digest[4 * i + 0] = (uint8_t)(ctx->state[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(ctx->state[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(ctx->state[i] >> 8);
        digest[4 * i + 3] = (uint8_t)ctx->state[i];
    }
}

void psx_sha256_compute(const void* data, uint64_t len, uint8_t digest[32])
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, len);
    psx_sha256_final(&ctx, digest);
}

// Overrides the choice of path, not the probe, so passing 0 brings the fast paths back. The flag
// is a plain int: change it only while no other thread is computing a checksum.
void checksum_set_portable_only(int32_t on)
{
    s_portable_only = on != 0;
}
