#include "platform/utf8.h"

#include <cstring>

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
        const unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        // Well-formed sequences as the Unicode standard tabulates them: the
        // lead byte fixes the length and narrows the second byte's range,
        // which rules out overlong forms, surrogates and values past U+10FFFF.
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
            if (bad_offset)
                *bad_offset = i;
            return false;
        }
        bool ok = i + n <= len && p[i + 1] >= lo && p[i + 1] <= hi;
        for (size_t k = 2; ok && k < n; k++)
            ok = (p[i + k] & 0xC0) == 0x80;
        if (!ok) {
            if (bad_offset)
                *bad_offset = i;
            return false;
        }
        i += n;
    }
    return true;
}
