/*
 * Looks up environment variables and turns their text into flags or integers through one lookup
 * that tolerates a null name; the flag readers judge by the first character alone, so "01" counts
 * as off.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>

const char* platform_env_get(const char* name)
{
    if (!name)
        return nullptr;
    return std::getenv(name);
}

int32_t platform_env_flag(const char* name)
{
    const char* v = platform_env_get(name);
    return (v && v[0] != '\0' && v[0] != '0') ? 1 : 0;
}

int32_t platform_env_default_on(const char* name)
{
    const char* v = platform_env_get(name);
    return (v && v[0] == '0') ? 0 : 1;
}

int32_t platform_env_starts_with_1(const char* name)
{
    const char* v = platform_env_get(name);
    return (v && v[0] == '1') ? 1 : 0;
}

static bool env_is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int64_t platform_env_int(const char* name, int64_t fallback)
{
    const char* v = platform_env_get(name);
    if (!v || v[0] == '\0')
        return fallback;
    // strtoll leaves errno alone on success, so an ERANGE left by an earlier call would make a
    // good value look out of range.
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(v, &end, 0);
    if (end == v || errno == ERANGE)
        return fallback;
    // A value with trailing junk ("12abc") is a typo, not a number.
    while (env_is_space(*end))
        ++end;
    if (*end != '\0')
        return fallback;
    return (int64_t)value;
}
