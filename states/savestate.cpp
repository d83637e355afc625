#include "states/savestate.h"

/* Nothing can be staged yet, so every poll has nothing to do. */
int32_t savestate_pending(void) { return 0; }
void savestate_poll(CPUState*, uint32_t) {}
void savestate_poll_irq_return(CPUState*, uint32_t) {}
int32_t psx_selfcheck_enabled(void) { return 0; }
void psx_selfcheck_poll(CPUState*, uint32_t) {}
void psx_rewind_poll(CPUState*, uint32_t) {}
