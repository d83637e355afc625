/* A native overlay module for the loader tests, built with gcc or tcc.
 * Its shape is chosen by macros:
 *   KV_FUNCS      KV_DEFINE(8001A000) KV_DEFINE(8001A100) ... one per export
 *   KV_ABI        the value overlay_abi returns (default: the runtime's tag)
 *   KV_PAIR_ID    export overlay_pair_id returning this value
 *   KV_NO_INIT    leave out overlay_init
 *   KV_NO_FLUSH   leave out overlay_flush_cycles
 *   KV_GUESTS     KV_GUEST(80100000, 80060000) ... one per guest twin
 *   KV_SYSCALLS   KV_SYSCALLER(80100200) ... one per system-call twin
 * Each KV_DEFINE function adds its entry address to v0 and to a0 what the
 * callback table's slot 24 answers for an operand of 1, charges 3 cycles
 * (flushed through slot 3) and reports through slot 16 when entered at
 * another address. A KV_GUEST function is the native twin of the guest
 * function the tests write at its entry (kvtest::guest_twin_words). When
 * KV_MODULE_CTOR_LOG names a file, loading the module appends a line to
 * it, so tests can tell whether its initialisers ran. */
#define KESTROVAN_OVERLAY_MODULE 1
#include "overlays/overlay_module.h"

#include <stdio.h>
#include <stdlib.h>

#ifndef KV_ABI
#define KV_ABI OVERLAY_ABI_TAG
#endif

static const OverlayCallbacks* s_cb;
static uint32_t s_pending;

#ifdef __TINYC__
/* tcc 0.9.27 ignores the constructor attribute; a call placed in .init
 * (between the start-up files' prologue and epilogue) does the same. */
void kv_module_loaded(void);
__asm__(".section .init\n\tcall kv_module_loaded\n\t.text\n");
#else
__attribute__((constructor)) static void kv_module_loaded(void);
#endif

void kv_module_loaded(void)
{
    const char* log = getenv("KV_MODULE_CTOR_LOG");
    FILE* f = log ? fopen(log, "a") : NULL;
    if (f) {
        fputs("loaded\n", f);
        fclose(f);
    }
}

OVERLAY_EXPORT uint32_t overlay_abi(void) { return KV_ABI; }

#ifdef KV_PAIR_ID
OVERLAY_EXPORT uint64_t overlay_pair_id(void) { return KV_PAIR_ID; }
#endif

#ifndef KV_NO_INIT
OVERLAY_EXPORT void overlay_init(const OverlayCallbacks* callbacks) { s_cb = callbacks; }
#endif

static void kv_flush(void)
{
    uint32_t n = s_pending;
    s_pending = 0;
    if (n != 0)
        s_cb->advance_cycles(n);
}

#ifndef KV_NO_FLUSH
OVERLAY_EXPORT void overlay_flush_cycles(void) { kv_flush(); }
#endif

/* What overlay_init received, for the tests. */
OVERLAY_EXPORT const OverlayCallbacks* kv_module_table(void) { return s_cb; }

#define KV_DEFINE(hex)                                                                                                 \
    OVERLAY_EXPORT void func_##hex(CPUState* ctx)                                                                      \
    {                                                                                                                  \
        if (ctx->pc != 0 && ctx->pc != 0x##hex##u) {                                                                   \
            s_cb->native_bad_entry(0, 0x##hex##u, ctx->pc);                                                            \
            return;                                                                                                    \
        }                                                                                                              \
        ctx->gpr[2] += 0x##hex##u;                                                                                     \
        ctx->gpr[4] += s_cb->mult_latency_s(1);                                                                        \
        s_pending += 3;                                                                                                \
        ctx->pc = 0;                                                                                                   \
    }

#ifdef KV_FUNCS
KV_FUNCS
#endif

/* The guest function a KV_GUEST function stands for, at entry E, calling
 * the guest function at C:
 *   E+0   addu  v0, a0, a1
 *   E+4   sw    v0, 0(a2)
 *   E+8   addu  t0, ra, zero
 *   E+12  jal   C
 *   E+16  addu  a0, v0, a3      (delay slot)
 *   E+20  addu  ra, t0, zero
 *   E+24  jr    ra
 *   E+28  addu  v0, v0, a0      (delay slot)
 * As generated code does: an interrupt check point on entry, one cycle per
 * instruction, the store through the context (which flushes the cycles
 * charged so far), a flush before calling out through slot 0, and a return
 * at once when the callee ended elsewhere or the call bailed. */
#define KV_GUEST(hex, callee)                                                                                          \
    OVERLAY_EXPORT void func_##hex(CPUState* ctx)                                                                      \
    {                                                                                                                  \
        uint32_t* g = ctx->gpr;                                                                                        \
        if (ctx->pc != 0 && ctx->pc != 0x##hex##u) {                                                                   \
            s_cb->native_bad_entry(0, 0x##hex##u, ctx->pc);                                                            \
            return;                                                                                                    \
        }                                                                                                              \
        s_cb->ci_wrapper(ctx);                                                                                         \
        g[2] = g[4] + g[5];                                                                                            \
        s_pending += 2;                                                                                                \
        ctx->write_word(g[6], g[2]);                                                                                   \
        g[8] = g[31];                                                                                                  \
        g[31] = 0x##hex##u + 20u;                                                                                      \
        g[4] = g[2] + g[7];                                                                                            \
        s_pending += 3;                                                                                                \
        kv_flush();                                                                                                    \
        ctx->pc = 0;                                                                                                   \
        s_cb->dispatch_call_probed(ctx, 0x##callee##u, 0x##hex##u + 20u);                                             \
        if (*s_cb->call_bail || ctx->pc != 0)                                                                          \
            return;                                                                                                    \
        g[31] = g[8];                                                                                                  \
        g[2] += g[4];                                                                                                  \
        s_pending += 3;                                                                                                \
        ctx->pc = 0;                                                                                                   \
    }

#ifdef KV_GUESTS
KV_GUESTS
#endif

/* The native twin of a guest function that enters a critical section:
 *   E+0   addiu a0, zero, 1
 *   E+4   syscall
 * kv_syscalls_returned counts the system calls that came back to it. */
static uint32_t s_syscalls_returned;
OVERLAY_EXPORT uint32_t kv_syscalls_returned(void) { return s_syscalls_returned; }

#define KV_SYSCALLER(hex)                                                                                              \
    OVERLAY_EXPORT void func_##hex(CPUState* ctx)                                                                      \
    {                                                                                                                  \
        if (ctx->pc != 0 && ctx->pc != 0x##hex##u) {                                                                   \
            s_cb->native_bad_entry(0, 0x##hex##u, ctx->pc);                                                            \
            return;                                                                                                    \
        }                                                                                                              \
        ctx->gpr[4] = 1;                                                                                               \
        s_pending += 2;                                                                                                \
        kv_flush();                                                                                                    \
        ctx->pc = 0x##hex##u + 4u;                                                                                     \
        s_cb->syscall(ctx);                                                                                            \
        s_syscalls_returned++;                                                                                         \
    }

#ifdef KV_SYSCALLS
KV_SYSCALLS
#endif
