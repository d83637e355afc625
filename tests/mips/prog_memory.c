/* Byte, halfword and word accesses with sign and zero extension, and
 * unaligned accesses through packed structures. */
#include <stdint.h>

struct __attribute__((packed)) Unaligned {
    uint8_t pad;
    uint32_t word;
    uint16_t half;
    int32_t sword;
};

static uint8_t s_buf[64];
/* The records share storage with whole words so the raw bytes can be read
 * back word by word. */
static union {
    struct Unaligned records[5];
    uint32_t words[14];
} s_store;

int test_main(uint32_t* out)
{
    int n = 0;
    for (uint32_t i = 0; i < sizeof s_buf; ++i)
        s_buf[i] = (uint8_t)(i * 37u + 0x81u);

    volatile int8_t* sb = (volatile int8_t*)s_buf;
    volatile uint8_t* ub = s_buf;
    volatile int16_t* sh = (volatile int16_t*)s_buf;
    volatile uint16_t* uh = (volatile uint16_t*)s_buf;
    volatile uint32_t* w = (volatile uint32_t*)s_buf;
    for (uint32_t i = 0; i < 16; ++i) {
        out[n++] = (uint32_t)sb[i];
        out[n++] = ub[i];
        out[n++] = (uint32_t)sh[i];
        out[n++] = uh[i];
        out[n++] = w[i];
    }

    /* Stores of each width, read back as words. */
    for (uint32_t i = 0; i < 8; ++i) {
        ub[i * 3u] = (uint8_t)(0xF0u + i);
        uh[i * 2u + 1u] = (uint16_t)(0xABC0u + i);
    }
    for (uint32_t i = 0; i < 16; ++i)
        out[n++] = w[i];

    /* Unaligned words and halves at every offset. */
    for (uint32_t i = 0; i < 5; ++i) {
        s_store.records[i].pad = (uint8_t)i;
        s_store.records[i].word = 0x01020304u * (i + 1u) + 0x80000000u;
        s_store.records[i].half = (uint16_t)(0x8001u + i);
        s_store.records[i].sword = -(int32_t)(i * 1000u + 1u);
    }
    volatile struct Unaligned* r = s_store.records;
    for (uint32_t i = 0; i < 5; ++i) {
        out[n++] = r[i].word;
        out[n++] = r[i].half;
        out[n++] = (uint32_t)r[i].sword;
        r[i].word = r[i].word ^ 0xFFFF0000u;
    }
    const volatile uint32_t* raw = s_store.words;
    for (uint32_t i = 0; i < sizeof s_store.records / 4u; ++i)
        out[n++] = raw[i];
    return n;
}
