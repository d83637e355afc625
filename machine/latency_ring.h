/* Latency ring and the starvation watchdog interface (inert). */
#ifndef KESTROVAN_MACHINE_LATENCY_RING_H
#define KESTROVAN_MACHINE_LATENCY_RING_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

void starvation_watchdog_check(void);
void starvation_ring_pc_sample(void);

PSX_EXTERN_C_END

#endif
