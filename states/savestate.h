/* Save-state, self-check and rewind polls run at safe points. */
#ifndef KESTROVAN_STATES_SAVESTATE_H
#define KESTROVAN_STATES_SAVESTATE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

int32_t savestate_pending(void);
void savestate_poll(CPUState* cpu, uint32_t pc);
void savestate_poll_irq_return(CPUState* cpu, uint32_t epc);
int32_t psx_selfcheck_enabled(void);
void psx_selfcheck_poll(CPUState* cpu, uint32_t pc);
void psx_rewind_poll(CPUState* cpu, uint32_t pc);

PSX_EXTERN_C_END

#endif
