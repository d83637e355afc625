// The numeric switches of the runtime performance diagnostics, apart from
// the monitor so the parsers stand alone (the fuzz target links only them).
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "host/runtime_perf.h"

int32_t runtime_perf_parse_interval(const char* text, uint32_t* ms)
{
    if (!text || !text[0] || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE)
        return 0;
    *ms = v < 250u ? 250u : (v > 600000u ? 600000u : (uint32_t)v);
    return 1;
}

/* An unsigned decimal number at *p (digits only); advances past it. */
static bool parse_u64(const char** p, uint64_t* out)
{
    const char* s = *p;
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        const uint64_t d = (uint64_t)(*s - '0');
        if (v > (UINT64_MAX - d) / 10u)
            return false;
        v = v * 10u + d;
    }
    *out = v;
    *p = s;
    return true;
}

int32_t runtime_perf_parse_bench_window(const char* text, uint64_t* start, uint64_t* end)
{
    if (!text)
        return 0;
    const char* p = text;
    uint64_t a = 0, b = 0;
    if (!parse_u64(&p, &a) || *p != ':')
        return 0;
    p++;
    if (!parse_u64(&p, &b) || *p != 0 || a < 1 || b <= a)
        return 0;
    *start = a;
    *end = b;
    return 1;
}
