#include "diagnostics/traces.h"

/* The parity trace is never armed yet. */
void parity_trace_note_write(uint32_t, int32_t, uint32_t) {}
int32_t parity_trace_is_armed(void) { return 0; }
void parity_trace_record(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, ParityTraceReader, void*) {}
