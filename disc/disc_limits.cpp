/*
 * Words the refusal of an oversized disc file; shifting the limit right by 30 turns bytes into
 * whole GiB.
 */
#include "disc/disc_limits.h"

#include <cstdio>

namespace KestrovanV4 {

std::string disc_file_too_large(uint64_t bytes, const char* verb)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s %.1f GiB, larger than any CD image (the limit is %llu GiB)", verb,
                  (double)bytes / (double)(1ull << 30), (unsigned long long)(kDiscFileMaxBytes >> 30));
    return text;
}

} // namespace KestrovanV4
