/* Parity and device traces. */
#ifndef KESTROVAN_DIAGNOSTICS_TRACES_H
#define KESTROVAN_DIAGNOSTICS_TRACES_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef uint32_t (*ParityTraceReader)(void* context, uint32_t address);

void parity_trace_note_write(uint32_t ram_offset, int32_t width, uint32_t pc);
int32_t parity_trace_is_armed(void);
void parity_trace_record(int32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t value,
                         ParityTraceReader reader, void* context);
void device_trace_note(uint32_t line, uint32_t tag);

PSX_EXTERN_C_END

#endif
