/* Outside text: UTF-8 validation before a parser sees it, and hex digits.
 * TOML documents must be UTF-8, and the packaged TOML library reads past its
 * buffer on some malformed sequences, so every reader checks the bytes
 * first. */
#ifndef KESTROVAN_PLATFORM_UTF8_H
#define KESTROVAN_PLATFORM_UTF8_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* True when data[0..len) is well-formed UTF-8: no stray continuation bytes,
 * no truncated, overlong or surrogate sequences, nothing above U+10FFFF.
 * NUL bytes are valid. Otherwise false, and *bad_offset (when not null) is
 * the offset of the first byte of the first ill-formed sequence. */
bool platform_utf8_valid(const char* data, size_t len, size_t* bad_offset);

/* The character at text[0..len): returns its length in bytes (0 only when
 * len is 0) and stores its code point in *code_point (when not null). A
 * byte that starts no well-formed sequence is a character of its own, one
 * byte long, whose code point is U+FFFD. */
size_t platform_utf8_next(const char* text, size_t len, uint32_t* code_point);

/* Where text[0..len) may be cut so that at most max bytes stay: max, or
 * less when max falls inside a character, so that no character is split.
 * len when the whole text fits. */
size_t platform_utf8_cut(const char* text, size_t len, size_t max);

/* Copies src (null counts as empty) into dst of size bytes, cut between
 * characters to at most size - 1 bytes and terminated; src may overlap
 * dst. Returns whether the whole text fit. Nothing for a null dst or a
 * size of 0 (false). */
bool platform_utf8_copy(char* dst, size_t size, const char* src);

/* snprintf and vsnprintf whose cut, when the text does not fit, falls
 * between characters (shorter than size - 1 bytes when one would be
 * split). Return what they return: the length of the whole text. */
int platform_utf8_snprintf(char* dst, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int platform_utf8_vsnprintf(char* dst, size_t size, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/* The bytes of the first count characters of text[0..len) (all of them
 * when it has fewer). */
size_t platform_utf8_prefix_characters(const char* text, size_t len, size_t count);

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
