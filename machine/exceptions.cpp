#include "machine/exceptions.h"

int32_t in_exception = 0;

int32_t psx_get_in_exception(void) { return in_exception; }

static uint32_t s_last_interrupt_check_pc = 0;
static uint32_t s_compiled_interrupt_resume_pc = 0;

uint32_t psx_last_irq_check_pc(void) { return s_last_interrupt_check_pc; }
uint32_t psx_compiled_irq_resume_pc(void) { return s_compiled_interrupt_resume_pc; }
