/* Common definitions for the headers that generated code includes.
 * These headers compile as C11 and as C++; they use fixed-width types only. */
#ifndef KESTROVAN_MACHINE_PSX_ABI_H
#define KESTROVAN_MACHINE_PSX_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define PSX_EXTERN_C_BEGIN extern "C" {
#define PSX_EXTERN_C_END }
#define PSX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define PSX_ALIGNOF(t) alignof(t)
#else
#define PSX_EXTERN_C_BEGIN
#define PSX_EXTERN_C_END
#define PSX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define PSX_ALIGNOF(t) _Alignof(t)
#endif

/* Functions defined in a header and compiled inline into every caller.
 * In C this is an inline definition; machine/psx_cycles_export.c holds the
 * one external instance the runtime exports. In C++ the usual inline rules
 * give every translation unit its own mergeable copy. */
#define PSX_INLINE inline

#if defined(__GNUC__)
#define PSX_LIKELY(x) __builtin_expect(!!(x), 1)
#define PSX_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define PSX_NORETURN __attribute__((noreturn))
#else
#define PSX_LIKELY(x) (x)
#define PSX_UNLIKELY(x) (x)
#define PSX_NORETURN
#endif

#endif
