/* Exception delivery state read by the bus, the clock and the devices. */
#ifndef KESTROVAN_MACHINE_EXCEPTIONS_H
#define KESTROVAN_MACHINE_EXCEPTIONS_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* Non-zero while the guest's exception handler runs. */
extern int32_t in_exception;
int32_t psx_get_in_exception(void);
/* Where the guest last passed an interrupt check point, and the resume pc
 * compiled code offered there (0 until the first check). */
uint32_t psx_last_irq_check_pc(void);
uint32_t psx_compiled_irq_resume_pc(void);

PSX_EXTERN_C_END

#endif
