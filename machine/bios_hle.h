/* BIOS call emulation: the B0 event functions done natively, and the skip
 * of the BIOS shell (the intro before the game boots). Generated BIOS code
 * calls g_psx_bios_hle_hook at the A0/B0/C0 vectors and the shell entry. */
#ifndef KESTROVAN_MACHINE_BIOS_HLE_H
#define KESTROVAN_MACHINE_BIOS_HLE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define PSX_HLE_RING_SIZE 16384u

enum { PSX_HLE_ROUTE_BIOS = 0, PSX_HLE_ROUTE_HANDLED = 1, PSX_HLE_ROUTE_SHELL_SKIPPED = 2 };

typedef struct HleRingEntry {
    uint64_t seq;
    uint64_t cycle;
    uint64_t cycle_last;
    uint32_t vec;
    uint32_t fn;
    uint32_t a0;
    uint32_t a1;
    uint32_t a2;
    uint32_t a3;
    uint32_t ra;
    uint32_t v0;
    uint32_t repeat;
    uint32_t tcb;
    uint8_t route;
    uint8_t exc;
} HleRingEntry;

typedef struct HlePlanInput {
    int32_t bios_hle;
    int32_t keep_intro;
    int32_t fast_boot;
    int32_t has_deliver_event_anchor;
    int32_t has_shell_anchor;
    int32_t has_entry_pc;
} HlePlanInput;

typedef struct HlePlan {
    int32_t call_hle;
    int32_t boot_skip;
    int32_t warn_no_call_tier;
    int32_t warn_no_boot_skip;
} HlePlan;

typedef int32_t (*PsxBiosHleHook)(CPUState* cpu, uint32_t vector);
extern PsxBiosHleHook g_psx_bios_hle_hook;

int32_t bios_hle_dispatch(CPUState* cpu, uint32_t vector);
void psx_bios_hle_configure(int32_t call_hle, int32_t boot_skip);
HlePlan* psx_bios_hle_plan(HlePlan* out, const HlePlanInput* in);
int32_t psx_bios_hle_enabled(void);
int32_t psx_bios_hle_boot_skip_enabled(void);
int32_t psx_bios_hle_boot_turbo_active(void);
const char* psx_bios_hle_backend_name(void);
uint64_t psx_hle_ring_seq(void);
const HleRingEntry* psx_hle_ring_entry(uint64_t seq);

PSX_EXTERN_C_END

#endif
