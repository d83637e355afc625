/* Netplay facade of this offline build: no session ever runs. */
#ifndef KESTROVAN_HOST_NETPLAY_H
#define KESTROVAN_HOST_NETPLAY_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

int32_t psx_netplay_active(void);
void psx_netplay_poll_snap(CPUState* cpu, uint32_t pc);
int32_t psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* out_pc);
uint32_t psx_netplay_rb_sticky_bb_pc(void);

PSX_EXTERN_C_END

#endif
