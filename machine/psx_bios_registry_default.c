/* The empty code-backend registry of a build without generated code (the
 * first-run setup host). Weak: the generated code's definitions replace
 * these. Kept apart from the accessors so that no compiler folds the empty
 * default into them. */
#include "machine/psx_bios_backend.h"

__attribute__((weak)) const PsxBiosBackend* const psx_bios_registry[1] = {NULL};
__attribute__((weak)) const uint32_t psx_bios_registry_count = 0;
