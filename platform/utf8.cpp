#include "platform/utf8.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The length of the well-formed UTF-8 sequence at p[i] (lead byte and
// continuation bytes all within len), or 0 when none starts there. Ranges
// as the Unicode standard tabulates them: the lead byte fixes the length
// and narrows the second byte's range, which rules out overlong forms,
// surrogates and values past U+10FFFF.
size_t sequence_length(const unsigned char* p, size_t i, size_t len)
{
    const unsigned char c = p[i];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > len || p[i + 1] < lo || p[i + 1] > hi)
        return 0;
    for (size_t k = 2; k < n; k++)
        if ((p[i + k] & 0xC0) != 0x80)
            return 0;
    return n;
}

} // namespace

bool platform_utf8_valid(const char* data, size_t len, size_t* bad_offset)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < len) {
        // Text files are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= len) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= len)
            break;
        const size_t n = sequence_length(p, i, len);
        if (n == 0) {
            if (bad_offset)
                *bad_offset = i;
            return false;
        }
        i += n;
    }
    return true;
}

size_t platform_utf8_next(const char* text, size_t len, uint32_t* code_point)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (len == 0) {
        if (code_point)
            *code_point = 0;
        return 0;
    }
    const size_t n = sequence_length(p, 0, len);
    if (code_point) {
        static const unsigned char kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        uint32_t c = n ? p[0] & kLeadMask[n] : 0xFFFDu;
        for (size_t k = 1; k < n; k++)
            c = c << 6 | (p[k] & 0x3Fu);
        *code_point = c;
    }
    return n ? n : 1;
}

size_t platform_utf8_cut(const char* text, size_t len, size_t max)
{
    if (max >= len)
        return len;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    // Only the character that max falls inside can move the cut: back to
    // its lead byte when it runs past max. Stray bytes are characters of
    // their own.
    for (size_t k = 1; k <= 3 && k <= max; k++) {
        const size_t j = max - k;
        if ((p[j] & 0xC0) == 0x80)
            continue;
        return j + sequence_length(p, j, len) > max ? j : max;
    }
    return max;
}

bool platform_utf8_copy(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0)
        return false;
    const size_t len = src ? std::strlen(src) : 0;
    const size_t n = platform_utf8_cut(src, len, size - 1);
    // The source may be the buffer itself, or overlap it.
    if (n)
        std::memmove(dst, src, n);
    dst[n] = '\0';
    return n == len;
}

size_t platform_utf8_prefix_characters(const char* text, size_t len, size_t count)
{
    size_t at = 0;
    for (size_t i = 0; i < count && at < len; i++)
        at += platform_utf8_next(text + at, len - at, nullptr);
    return at;
}

int platform_utf8_vsnprintf(char* dst, size_t size, const char* fmt, va_list ap)
{
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(dst, size, fmt, ap);
    if (n >= 0 && size > 0 && (size_t)n >= size) {
        // Cut: the whole text tells where its characters begin.
        std::string whole((size_t)n + 1, '\0');
        std::vsnprintf(whole.data(), whole.size(), fmt, again);
        dst[platform_utf8_cut(whole.data(), (size_t)n, size - 1)] = '\0';
    }
    va_end(again);
    return n;
}

int platform_utf8_snprintf(char* dst, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = platform_utf8_vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    return n;
}
