/* Outside text: UTF-8 validation before a parser sees it, and hex digits.
 * TOML documents must be UTF-8, and the packaged TOML library reads past its
 * buffer on some malformed sequences, so every reader checks the bytes
 * first. */
#ifndef KESTROVAN_PLATFORM_UTF8_H
#define KESTROVAN_PLATFORM_UTF8_H

#include <stdbool.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* True when data[0..len) is well-formed UTF-8: no stray continuation bytes,
 * no truncated, overlong or surrogate sequences, nothing above U+10FFFF.
 * NUL bytes are valid. Otherwise false, and *bad_offset (when not null) is
 * the offset of the first byte of the first ill-formed sequence. */
bool platform_utf8_valid(const char* data, size_t len, size_t* bad_offset);

/* The value of one hex digit (either case), or -1 for any other byte. */
static inline int platform_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

PSX_EXTERN_C_END

#endif
