/* Host memory hints. */
#ifndef KESTROVAN_PLATFORM_MEMORY_H
#define KESTROVAN_PLATFORM_MEMORY_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Asks the kernel to back the whole 2 MiB blocks inside [data, data + size)
 * with huge pages when they are first touched. Worth it for a buffer of
 * many megabytes that is about to be filled once: it is faulted in by the
 * hundred instead of by the ten thousand. Only a hint; nothing changes for
 * a small buffer or where the kernel declines. */
void platform_advise_huge_pages(void* data, uint64_t size);

/* Maps a whole regular file read-only, so that a file of any size is read
 * without holding a copy; *size receives its length. Null when it is not a
 * regular file, is empty or cannot be mapped. Release with
 * platform_unmap_file. */
const uint8_t* platform_map_file_readonly(const char* path, uint64_t* size);
void platform_unmap_file(const uint8_t* data, uint64_t size);
/* Gives back the memory of the whole pages of a mapped file inside
 * [data, data + size) that the reader is done with; reading them again
 * fetches them anew. Keeps a long sequential read from holding the file. */
void platform_release_mapped(const uint8_t* data, uint64_t size);

/* Zeroed memory for a diagnostic ring, taken when its diagnostic is
 * switched on; pages the ring never writes cost nothing. Null when the
 * system refuses it, after a line on standard error naming what (e.g.
 * "the function trace") and the limit that stopped it. Never given back:
 * readers on other threads and in crash handlers may hold it. */
void* platform_ring_map(const char* what, uint64_t size);
/* Back to zeros, its pages given back to the system. */
void platform_ring_zero(void* ring, uint64_t size);
/* Says on standard error that what could not get size bytes of memory
 * (0: an amount not known), naming the limit in force (data, address
 * space) or the system. */
void platform_say_memory_refused(const char* what, uint64_t size);

PSX_EXTERN_C_END

#endif
