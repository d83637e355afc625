/* Integer arithmetic, shifts, comparisons, and multiply/divide over a table
 * of edge values. */
#include <stdint.h>

/* Folds arithmetic on each ordered pair of table values into one hash word, then adds three words
   per value for immediate operands. With 20 values, out needs room for 400 + 60 = 460 words, the
   count returned. */
static const uint32_t k_values[] = {
    0u, 1u, 2u, 3u, 7u, 0x7Fu, 0x80u, 0xFFu, 0x7FFFu, 0x8000u, 0xFFFFu, 0x10000u,
    0x12345678u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0xDEADBEEFu, 0x55555555u,
};
#define N_VALUES (sizeof k_values / sizeof k_values[0])

/* Keeps the compiler from folding the table into constants. */
static uint32_t opaque(uint32_t v)
{
    __asm__ volatile("" : "+r"(v));
    return v;
}

int test_main(uint32_t* out)
{
    int n = 0;
    for (uint32_t i = 0; i < N_VALUES; ++i) {
        for (uint32_t j = 0; j < N_VALUES; ++j) {
            const uint32_t a = opaque(k_values[i]);
            const uint32_t b = opaque(k_values[j]);
            const int32_t sa = (int32_t)a, sb = (int32_t)b;
            uint32_t h = a + b;
            h = h * 31u + (a - b);
            h = h * 31u + (a & b) + (a | b) * 3u + (a ^ b) * 5u + ~(a | b);
            /* Counts are masked to 0..31 because a shift by 32 or more is undefined in C. */
            h = h * 31u + (a << (b & 31u)) + (a >> (b & 31u)) + (uint32_t)(sa >> (b & 31u));
            h = h * 31u + (uint32_t)(sa < sb) + ((uint32_t)(a < b) << 1) + ((uint32_t)(sa <= 5) << 2);
            h = h * 31u + a * b;
            const int64_t sp = (int64_t)sa * (int64_t)sb;
            const uint64_t up = (uint64_t)a * (uint64_t)b;
            /* The high halves tell signed from unsigned multiplication: for two 0xFFFFFFFF
               operands they are 0 and 0xFFFFFFFE. */
            h = h * 31u + (uint32_t)(sp >> 32) + (uint32_t)(up >> 32) * 7u;
            if (b != 0) {
                h = h * 31u + a / b + (a % b) * 3u;
                /* INT32_MIN / -1 would be 2^31, which does not fit in int32_t. */
                if (!(sa == INT32_MIN && sb == -1))
                    h = h * 31u + (uint32_t)(sa / sb) + (uint32_t)(sa % sb) * 5u;
            }
            out[n++] = h;
        }
    }
    /* Immediate forms. */
    for (uint32_t i = 0; i < N_VALUES; ++i) {
        const uint32_t a = opaque(k_values[i]);
        const int32_t sa = (int32_t)a;
        /* 0x7FFF and -0x8000 are the limits of a signed 16-bit immediate. */
        out[n++] = (a + 0x7FFFu) ^ (a - 0x8000u) ^ (a & 0xF0F0u) ^ (a | 0x0F0Fu) ^ (a ^ 0xFFFFu);
        out[n++] = (uint32_t)(sa < -5) | ((uint32_t)(a < 100u) << 1) | ((uint32_t)(sa < 0x7FFF) << 2) |
                   ((uint32_t)(a < 0xFFFFFFF0u) << 3);
        out[n++] = (a << 7) + (a >> 13) + (uint32_t)(sa >> 31) + (uint32_t)(sa >> 4);
    }
    return n;
}
