/*
 * Provides an empty SIO write hook that drops its three arguments.
 */
#include "diagnostics/debug_server_sio.h"

void debug_server_log_sio_write(uint32_t, uint32_t, int32_t) {}
