/* Branches and calls: recursion, calls through pointers, a jump table and
 * loops with early exits. */
#include <stdint.h>

/* Writes one word per result of recursive calls, pointer calls, a dense switch and two loops: 16 +
   30 + 24 + 2 = 72 words, the count returned. */
typedef uint32_t (*Op)(uint32_t, uint32_t);

static uint32_t __attribute__((noinline)) fib(uint32_t n) { return n < 2u ? n : fib(n - 1u) + fib(n - 2u); }
static uint32_t __attribute__((noinline)) op_add(uint32_t a, uint32_t b) { return a + b; }
static uint32_t __attribute__((noinline)) op_mix(uint32_t a, uint32_t b) { return (a << 3) ^ (b >> 2) ^ 0x5A5Au; }
static uint32_t __attribute__((noinline)) op_sub(uint32_t a, uint32_t b) { return a - b * 3u; }

/* volatile forces a load for each call, so the calls stay indirect. */
static Op volatile s_ops[3] = {op_add, op_mix, op_sub};

static uint32_t __attribute__((noinline)) classify(int32_t v)
{
    /* The mask gives 0 to 7 for negative values too: -12 & 7 is 4. */
    switch (v & 7) {
    case 0: return 11u;
    case 1: return (uint32_t)v * 2u;
    case 2: return 0x100u;
    case 3: return (uint32_t)-v;
    case 4: return 44u;
    case 5: return (uint32_t)v ^ 0xFFu;
    case 6: return 6666u;
    default: return v < 0 ? 1u : 2u;
    }
}

int test_main(uint32_t* out)
{
    int n = 0;
    for (uint32_t i = 0; i < 16; ++i)
        out[n++] = fib(i);
    uint32_t acc = 1;
    for (uint32_t i = 0; i < 30; ++i) {
        acc = s_ops[i % 3u](acc, i);
        out[n++] = acc;
    }
    for (int32_t v = -12; v < 12; ++v)
        out[n++] = classify(v);
    /* Search with an early exit, and signed loop bounds. */
    uint32_t found = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < 1000u; ++i) {
        /* First true at i = 36, since 1296 = 13 * 97 + 35. */
        if ((i * i) % 97u == 35u) {
            found = i;
            break;
        }
    }
    out[n++] = found;
    int32_t down = 0;
    /* Visits 10, 7, 4, 1, -2, -5 and -8, for a sum of 52. */
    for (int32_t i = 10; i > -10; i -= 3)
        down += i < 0 ? -i * 2 : i;
    out[n++] = (uint32_t)down;
    return n;
}
