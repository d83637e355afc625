/* Compiled as C11: the generated-code interface must be usable from C. */
#include <stddef.h>

#include "diagnostics/fntrace.h"
#include "machine/cpu_state.h"
#include "machine/event_ring.h"
#include "machine/guest_tty.h"
#include "machine/interrupts.h"
#include "machine/memory.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"

#if !defined(__STDC_VERSION__) || __STDC_VERSION__ < 201112L
#error "this file must be compiled as C11 or later"
#endif

size_t c_interface_cpu_state_size(void) { return sizeof(CPUState); }
size_t c_interface_offset_pending_load_latency(void) { return offsetof(CPUState, pending_load_latency); }
size_t c_interface_bios_image_size(void) { return sizeof(PsxBiosImage); }

/* One instruction step through the inline definition seen by C. */
uint32_t c_interface_step(CPUState* cpu, uint32_t mask) { return psx_cyc_step(cpu, mask); }

/* Function pointers taken in C resolve to the runtime's exported copies. */
void* c_interface_step_address(void) { return (void*)&psx_cyc_step; }
void* c_interface_advance_address(void) { return (void*)&psx_advance_cycles; }
