/* Shared libraries the runtime maps and calls into (native overlay
 * modules), and the reading of their exported function names. */
#ifndef KESTROVAN_PLATFORM_DYNLIB_H
#define KESTROVAN_PLATFORM_DYNLIB_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct PlatformLibrary PlatformLibrary;

/* Maps a library only after checking the very file that gets mapped: the
 * path is opened without following a link in its last component, the file
 * must be regular, owned by the user and writable by nobody else, and its
 * folder must belong to the user (or root) with no write access for anyone
 * else. That same descriptor is then mapped (RTLD_NOW | RTLD_LOCAL), so no
 * other file can take the checked one's place before its initialisers run.
 * Null on failure with the reason in why (when not null). The descriptor
 * stays open for platform_library_exports until released. */
PlatformLibrary* platform_library_open_checked(const char* path, char* why, uint64_t why_size);
/* The same with one more check of the caller's, made on the checked
 * descriptor before anything is mapped (for example where the file really
 * lies); a nonzero result refuses the file, with the reason the check wrote
 * into why. A null check is no check. */
typedef int32_t (*PlatformLibraryVerifyFn)(void* user, int32_t fd, char* why, uint64_t why_size);
PlatformLibrary* platform_library_open_verified(const char* path, PlatformLibraryVerifyFn verify, void* user,
                                                char* why, uint64_t why_size);
/* The address of an exported symbol, or null. The dynamic linker also
 * finds names that only a library this one links against defines. */
void* platform_library_symbol(PlatformLibrary* lib, const char* name);
/* The address of a function the library itself exports (its own dynamic
 * symbol table, read through the checked descriptor), or null: a name
 * only its dependencies define is not found. */
void* platform_library_own_symbol(PlatformLibrary* lib, const char* name);

/* Called per exported function; a nonzero result stops the walk. */
typedef int32_t (*PlatformLibraryExportFn)(void* user, const char* name, void* address);
/* Walks the exported functions in the dynamic symbol table of the file
 * that was mapped (read through the checked descriptor), in table order.
 * Returns the number of functions visited, or -1 when the file has no
 * usable dynamic symbol table or its descriptor was released. */
int32_t platform_library_exports(PlatformLibrary* lib, PlatformLibraryExportFn fn, void* user);
/* The checked descriptor (-1 once released) and the size and modification
 * time (ns since the epoch) it had when it was checked. */
int32_t platform_library_fd(const PlatformLibrary* lib);
void platform_library_file_stat(const PlatformLibrary* lib, uint64_t* size, uint64_t* mtime_ns);
/* Closes the descriptor; the mapping stays. */
void platform_library_release_file(PlatformLibrary* lib);
/* Unmaps the library and frees the handle (null is allowed). */
void platform_library_close(PlatformLibrary* lib);

/* The buffer form of the export walk (an ELF64 little-endian image as
 * stored on disc): every defined global or weak function of the dynamic
 * symbol table whose value lies in an executable segment, with that value.
 * Every offset is checked against size. -1 when there is no dynamic
 * symbol table or it is malformed. */
typedef int32_t (*PlatformElfExportFn)(void* user, const char* name, uint64_t value);
int32_t platform_elf_exported_functions(const uint8_t* image, uint64_t size, PlatformElfExportFn fn, void* user);
/* The same walk over an open regular file, through a read-only mapping of
 * it (values as stored, not relocated). -1 also when the file cannot be
 * mapped or is larger than a module may be. */
int32_t platform_elf_file_exported_functions(int32_t fd, PlatformElfExportFn fn, void* user);

PSX_EXTERN_C_END

#endif
