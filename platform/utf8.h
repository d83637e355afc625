/* UTF-8 validation of outside text before a parser sees it. TOML documents
 * must be UTF-8, and the packaged TOML library reads past its buffer on some
 * malformed sequences, so every reader checks the bytes first. */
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

PSX_EXTERN_C_END

#endif
