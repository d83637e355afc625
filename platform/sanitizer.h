/* Whether the code is built with the address sanitizer: GCC says so with
 * __SANITIZE_ADDRESS__, clang only through __has_feature. Code that acts
 * otherwise under the sanitizer asks KV_ADDRESS_SANITIZER, never either
 * spelling, so both compilers' sanitizer builds take the same road. */
#ifndef KESTROVAN_PLATFORM_SANITIZER_H
#define KESTROVAN_PLATFORM_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__)
#define KV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KV_ADDRESS_SANITIZER
#define KV_ADDRESS_SANITIZER 0
#endif

#endif
