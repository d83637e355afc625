/* Cursor through which each device writes and reads its snapshot section.
 * A null cur means counting mode: writes only add to size. */
#ifndef KESTROVAN_STATES_PST_STREAM_H
#define KESTROVAN_STATES_PST_STREAM_H

#include <string.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct PstStream {
    uint8_t* cur;
    uint8_t* end;
    uint64_t size;
} PstStream;

/* Little-endian words at a known-good place (no bounds to check). */
static inline void pst_put_u32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline uint32_t pst_get_u32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Writes fail (0, nothing moves, size unchanged) when the bytes do not fit
 * before end or there is no end; in counting mode they only add to size. */
static inline int pst_write_bytes(PstStream* s, const void* p, uint64_t n)
{
    if (s->cur) {
        if (!s->end || s->end < s->cur || (uint64_t)(s->end - s->cur) < n)
            return 0;
        memcpy(s->cur, p, (size_t)n);
        s->cur += n;
    }
    s->size += n;
    return 1;
}

static inline int pst_write_u8(PstStream* s, uint8_t v) { return pst_write_bytes(s, &v, 1); }

static inline int pst_write_u16(PstStream* s, uint16_t v)
{
    const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
    return pst_write_bytes(s, b, 2);
}

static inline int pst_write_u32(PstStream* s, uint32_t v)
{
    const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    return pst_write_bytes(s, b, 4);
}

/* Reads fail (0, nothing moves) when there is no cursor or the value does
 * not fit before end; they never change size. */
static inline int pst_read_bytes(PstStream* s, void* p, uint64_t n)
{
    if (!s->cur || !s->end || s->end < s->cur || (uint64_t)(s->end - s->cur) < n)
        return 0;
    memcpy(p, s->cur, (size_t)n);
    s->cur += n;
    return 1;
}

static inline int pst_read_u8(PstStream* s, uint8_t* v) { return pst_read_bytes(s, v, 1); }

static inline int pst_read_u16(PstStream* s, uint16_t* v)
{
    uint8_t b[2];
    if (!pst_read_bytes(s, b, 2))
        return 0;
    *v = (uint16_t)(b[0] | (b[1] << 8));
    return 1;
}

static inline int pst_read_u32(PstStream* s, uint32_t* v)
{
    uint8_t b[4];
    if (!pst_read_bytes(s, b, 4))
        return 0;
    *v = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    return 1;
}

PSX_EXTERN_C_END

#endif
