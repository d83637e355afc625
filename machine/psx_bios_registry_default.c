/* The empty code-backend registry of a program built without generated
 * code: the first-run setup host (the product executable) and the test
 * programs. It is no member of the runtime's libraries: a game executable
 * gets its registry from the generated code or fails to link, so generated
 * code can never be passed over for an empty default. */
#include "machine/psx_bios_backend.h"

const PsxBiosBackend* const psx_bios_registry[1] = {NULL};
const uint32_t psx_bios_registry_count = 0;
