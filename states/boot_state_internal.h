/* The snapshot writer's building blocks, shared with the tests that check
 * how a section is stored and how a device writer's result is judged. */
#ifndef KESTROVAN_STATES_BOOT_STATE_INTERNAL_H
#define KESTROVAN_STATES_BOOT_STATE_INTERNAL_H

#include "states/boot_state.h"

PSX_EXTERN_C_BEGIN

typedef uint32_t (*BootStateBytesFn)(void);
/* Writes the section into a buffer of the measured length; returns the
 * bytes written (0 when it could not write them all). */
typedef int32_t (*BootStateWriteFn)(uint8_t* buffer);

int32_t bs_write(BootStateWriter* writer, const void* bytes, uint64_t n);
/* A section header and its payload, compressed when the writer allows it
 * and the payload is 256 bytes to 4 GiB long. */
int32_t write_section(BootStateWriter* writer, uint32_t type, const void* bytes, uint64_t n);
/* A device's section: measured, written into a scratch buffer, and
 * refused unless the device wrote exactly the measured length. */
int32_t write_module_section(BootStateWriter* writer, uint32_t type, BootStateBytesFn bytes_fn,
                             BootStateWriteFn write_fn);

PSX_EXTERN_C_END

#endif
