/* The code provider: the table of background-compile operations the host
 * frame, the capture store and the debug server call. */
#ifndef KESTROVAN_OVERLAYS_CODE_PROVIDER_H
#define KESTROVAN_OVERLAYS_CODE_PROVIDER_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct OverlayCodeProvider {
    const char* name;
    int32_t (*configured)(void);
    /* Starts a compile job when one can start; non-zero when started. */
    int32_t (*request)(void);
    int32_t (*busy)(void);
    /* Once per host frame on the main thread; may be null. */
    void (*poll_main)(void);
} OverlayCodeProvider;

/* Never null. */
const OverlayCodeProvider* code_provider_active(void);

PSX_EXTERN_C_END

#endif
