/* Environment switches. Modules read each switch once and cache it in a
 * static whose value -1 means "not read yet". */
#ifndef KESTROVAN_PLATFORM_ENV_H
#define KESTROVAN_PLATFORM_ENV_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* The variable's value, or null when unset. */
const char* platform_env_get(const char* name);
/* 1 when set, non-empty and not beginning with "0". */
int32_t platform_env_flag(const char* name);
/* 1 unless set with a value beginning with "0" (on by default). */
int32_t platform_env_default_on(const char* name);
/* 1 when set with a value beginning with "1". */
int32_t platform_env_starts_with_1(const char* name);
/* Integer value (decimal, 0x hexadecimal or leading-0 octal); fallback when
 * unset, empty or not a number. */
int64_t platform_env_int(const char* name, int64_t fallback);

typedef int32_t (*PlatformEnvRule)(const char* name);

/* Resolve a switch into *cache on first use, then answer from the cache. */
static inline int32_t platform_env_cached(int32_t* cache, const char* name, PlatformEnvRule rule)
{
    if (*cache < 0)
        *cache = rule(name);
    return *cache;
}

PSX_EXTERN_C_END

#endif
