/* The one exported instance of each inline charge, for callers that take
 * its address or are not compiled against the header (native modules get
 * them through their callback table). */
#include "machine/psx_cycles.h"

extern inline uint64_t psx_cycle_count_now(void);
extern inline void psx_cyc_charge(uint32_t n);
extern inline void psx_advance_cycles(uint32_t n);
extern inline void psx_cyc_step_cycle(void);
extern inline void psx_cyc_clear_credits(CPUState* cpu, uint32_t use_mask);
extern inline uint32_t psx_cyc_step(CPUState* cpu, uint32_t use_mask);
