/* Files and paths. */
#ifndef KESTROVAN_PLATFORM_FS_H
#define KESTROVAN_PLATFORM_FS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Replace path with the given bytes so that readers see the old or the new
 * file, never a partial one: temporary file in the same folder, flushed,
 * fsynced, renamed over the target. Returns 0, or -1 with errno set and
 * the target untouched. */
int32_t platform_write_file_atomic(const char* path, const void* data, uint64_t size);
/* The folder holding the running executable (no trailing slash). Returns 0,
 * or -1 when it cannot be found or does not fit. */
int32_t platform_exe_dir(char* buf, uint64_t size);
/* 1 when name is a plain file name: non-empty, no '/' or '\\', not "." or
 * "..", no control characters. */
int32_t platform_is_bare_file_name(const char* name);
/* Reads a whole regular file of 1 to max_bytes bytes into a malloc'd
 * buffer the caller frees. Null when it is missing, not a regular file, out
 * of that size range or cannot be read; *why (when not null) then names the
 * reason. */
uint8_t* platform_read_file_limited(const char* path, uint64_t max_bytes, uint64_t* size, const char** why);
/* Creates path and every missing parent (at most 511 characters are
 * looked at; trailing separators, "/" or "\\", are ignored, and so is a
 * drive prefix "X:"). Folders that exist and failures are ignored: the
 * caller finds out when it uses the folder. */
void platform_make_dirs(const char* path);
/* Join folder and name into buf; -1 when it does not fit. */
int32_t platform_path_join(char* buf, uint64_t size, const char* dir, const char* name);

PSX_EXTERN_C_END

#endif
