/* Debug server hook for SIO register writes (the server is never started
 * in this build, so the hook records nothing). */
#ifndef KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_SIO_H
#define KESTROVAN_DIAGNOSTICS_DEBUG_SERVER_SIO_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void debug_server_log_sio_write(uint32_t address, uint32_t value, int32_t width);

PSX_EXTERN_C_END

#endif
