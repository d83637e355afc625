#include "diagnostics/traces.h"

/* The device trace is off until the diagnostics switch it on. */
void device_trace_note(uint32_t, uint32_t) {}
