/* Generated code that left its registry out: a translated function and
 * nothing else. A game linked from it must fail to link. */
#include "machine/cpu_state.h"

void func_80010000(CPUState* cpu) { cpu->pc = 0x80010004u; }
