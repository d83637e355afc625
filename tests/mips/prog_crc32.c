/* The bitwise CRC-32 (reflected polynomial 0xEDB88320) over a check string
 * and a generated buffer. */
#include <stdint.h>

/* Computes CRCs bit by bit, without a table, and test_main writes 18 of them: the check string,
   the full buffer and 16 slices at shifting offsets. */
static uint32_t crc32(const uint8_t* p, uint32_t n)
{
    uint32_t crc = 0xFFFFFFFFu;
    while (n--) {
        crc ^= *p++;
        /* The negated low bit is all ones or zero, so the polynomial is applied without a branch. */
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static uint8_t s_data[4096];

int test_main(uint32_t* out)
{
    static const uint8_t check[9] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    int n = 0;
    out[n++] = crc32(check, 9);
    uint32_t x = 0x2545F491u;
    for (uint32_t i = 0; i < sizeof s_data; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s_data[i] = (uint8_t)x;
    }
    out[n++] = crc32(s_data, sizeof s_data);
    for (uint32_t len = 1; len <= 16; ++len)
        out[n++] = crc32(s_data + len, len * 7u);
    return n;
}
