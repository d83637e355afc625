/* Shadow diff of native functions against the interpreter, and the
 * fingerprint log of dispatched calls. The comparison run itself (recorded
 * interpreter half, replayed native half) is not built yet: no candidate is
 * ever selected for it, so dispatch always runs the native code, and the
 * fingerprint log stays off. */
#include "machine/cpu_state.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader_internal.h"

int32_t s_diff_mode = 0;
uint32_t s_diff_addr = 0;
int32_t s_in_shadow = 0;
int32_t s_shadow_cand = -1;

int32_t overlay_loader_set_diff_mode(int32_t on)
{
    s_diff_mode = on ? 1 : 0;
    return s_diff_mode;
}

int32_t cand_selected_for_diff(int32_t) { return 0; }

/* Without the recorder the run degrades as it does when recording cannot
 * start: the interpreter runs the function for real. */
void run_shadow_diff(CPUState* ctx, int32_t, uint32_t pc) { dirty_ram_dispatch(ctx, pc, ctx->gpr[31]); }

int32_t overlay_fp_enabled(void) { return 0; }

void overlay_regs_snap(OverlayRegsSnap* snap, const CPUState* ctx)
{
    for (int i = 0; i < 32; ++i)
        snap->gpr[i] = ctx->gpr[i];
    snap->hi = ctx->hi;
    snap->lo = ctx->lo;
}

uint32_t overlay_fp_log(uint32_t, const OverlayRegsSnap*, CPUState*, int32_t) { return 0; }
