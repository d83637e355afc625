/* The binary contract between the runtime and a native overlay module: the
 * table of runtime entry points a module receives, the exports the runtime
 * looks up, and the version tags both sides must agree on. Modules are
 * shared objects compiled as C11 against this header (gcc or tcc), so it
 * uses fixed-width types only and every slot offset is pinned below. */
#ifndef KESTROVAN_OVERLAYS_OVERLAY_MODULE_H
#define KESTROVAN_OVERLAYS_OVERLAY_MODULE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

/* What a module's overlay_abi must return; also names the cache's
 * preflight marker ".abi_00000015.ok". */
#define OVERLAY_ABI_TAG 21u
/* The cache folder level for modules built for this host. */
#define OVERLAY_ARCH_TAG "linux-x64"
/* Code generator version and hash of this build (cache folder name). */
#define OVERLAY_CODEGEN_VERSION 10
#define OVERLAY_CODEGEN_HASH 0xA4319B6Fu
/* Module files are <region>_<crc>.so or <region>_<crc>_<extra>.so. */
#define OVERLAY_MODULE_SUFFIX ".so"

typedef void (*OverlayPgxpMemFn)(CPUState* ctx, uint32_t insn, uint32_t addr, uint32_t value);
typedef void (*OverlayPgxpAluFn)(CPUState* ctx, uint32_t insn, uint32_t result, uint32_t a, uint32_t b);
typedef void (*OverlayPgxpMulDivFn)(CPUState* ctx, uint32_t insn, uint32_t hi, uint32_t lo);
typedef void (*OverlayPgxpCop2Fn)(CPUState* ctx, uint32_t insn, uint32_t value, uint32_t reg);

/* The precision-tracking hooks, in this order. */
typedef struct OverlayPgxpHooks {
    OverlayPgxpMemFn load;
    OverlayPgxpMemFn store;
    OverlayPgxpAluFn alu;
    OverlayPgxpMulDivFn muldiv;
    OverlayPgxpCop2Fn cop2;
} OverlayPgxpHooks;

/* One instance lives for the whole process and never changes after the
 * loader starts; modules may keep its address. Slot order is the
 * interface. */
typedef struct OverlayCallbacks {
    void (*dispatch_call_probed)(CPUState* ctx, uint32_t target, uint32_t return_address); /* 0 */
    void (*ci_wrapper)(CPUState* ctx);                                                      /* 1 */
    void (*ci_at_wrapper)(CPUState* ctx, uint32_t resume_pc);                               /* 2 */
    void (*advance_cycles)(uint32_t cycles);                                                /* 3 */
    void (*gte_execute)(CPUState* ctx, uint32_t cop2_instruction);                          /* 4 */
    uint32_t (*syscall)(CPUState* ctx);                                                     /* 5 */
    void (*unknown_dispatch)(CPUState* ctx, uint32_t target, uint32_t site, uint32_t unused); /* 6 */
    void* reserved7;                                                                        /* 7: null */
    uint32_t (*restore_state_escape)(void);                                                 /* 8 */
    int32_t* call_bail;                                                                     /* 9 */
    uint64_t* bail_first;                                                                   /* 10 */
    uint64_t* bail_resolved;                                                                /* 11 */
    int32_t (*ws_backdrop_x)(int32_t x);                                                    /* 12 */
    int32_t (*ws_x_margin)(void);                                                           /* 13 */
    void (*ws_sprite_tag)(CPUState* ctx);                                                   /* 14 */
    int32_t (*ws_backdrop_value)(int32_t value, int32_t flag, int32_t x);                   /* 15 */
    void (*native_bad_entry)(void* unused, uint32_t owner, uint32_t pc);                    /* 16 */
    uint32_t (*cyc_load_word_slow)(CPUState* ctx, uint32_t addr, uint32_t dest_reg, uint32_t written_mask); /* 17 */
    uint32_t (*cyc_load_half_slow)(CPUState* ctx, uint32_t addr, uint32_t dest_reg, uint32_t written_mask); /* 18 */
    uint32_t (*cyc_load_byte)(CPUState* ctx, uint32_t addr, uint32_t dest_reg, uint32_t written_mask);      /* 19 */
    uint32_t (*cyc_lwc2_read)(CPUState* ctx, uint32_t addr);                                /* 20 */
    void (*icache_fetch)(CPUState* ctx, uint32_t pc);                                       /* 21 */
    void (*muldiv_set)(CPUState* ctx, uint32_t latency);                                    /* 22 */
    void (*muldiv_stall)(CPUState* ctx);                                                    /* 23 */
    uint32_t (*mult_latency_s)(int32_t operand);                                            /* 24 */
    uint32_t (*mult_latency_u)(uint32_t operand);                                           /* 25 */
    void (*gte_stall)(CPUState* ctx);                                                       /* 26 */
    void (*gte_read)(CPUState* ctx, uint32_t dest_reg);                                     /* 27 */
    int32_t (*slice_block)(CPUState* ctx, uint32_t block_pc, uint32_t block_cycles, int32_t force); /* 28 */
    uint32_t (*gte_read_data)(CPUState* ctx, uint32_t reg);                                 /* 29 */
    uint32_t (*gte_read_ctrl)(CPUState* ctx, uint32_t reg);                                 /* 30 */
    void (*gte_write_data)(CPUState* ctx, uint32_t reg, uint32_t value);                    /* 31 */
    void (*gte_write_ctrl)(CPUState* ctx, uint32_t reg, uint32_t value);                    /* 32 */
    uint32_t (*rfe_mark_escape)(void);                                                      /* 33 */
    int32_t (*ws_player_x_bound)(int32_t value);                                            /* 34 */
    void (*gte_precision_store_word)(uint32_t addr, uint32_t reg);                          /* 35 */
    int32_t (*ws_depth_bound)(int32_t bound);                                               /* 36 */
    int32_t (*ws_plane_nx)(int32_t value);                                                  /* 37 */
    int32_t (*ws_xclip_bound)(int32_t value);                                               /* 38 */
    int32_t (*ws_cull_keep_result)(int32_t value, int32_t flag);                            /* 39 */
    int32_t (*ws_aspect_cone_result)(uint32_t site, int32_t plain, uint32_t object, int32_t x, int32_t z,
                                     int32_t y);                                            /* 40 */
    int32_t (*ws_angle_widen)(uint32_t angle);                                              /* 41 */
    const OverlayPgxpHooks* pgxp_hooks;                                                     /* 42 */
    void* reserved43;                                                                       /* 43: null */
} OverlayCallbacks;

#define OVERLAY_CALLBACK_SLOTS 44
PSX_STATIC_ASSERT(sizeof(void*) == 8, "modules are 64-bit");
PSX_STATIC_ASSERT(sizeof(OverlayCallbacks) == OVERLAY_CALLBACK_SLOTS * 8, "44 pointer-sized slots");
PSX_STATIC_ASSERT(sizeof(OverlayPgxpHooks) == 5 * 8, "five PGXP hooks");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, dispatch_call_probed) == 0 * 8, "slot 0");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ci_wrapper) == 1 * 8, "slot 1");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ci_at_wrapper) == 2 * 8, "slot 2");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, advance_cycles) == 3 * 8, "slot 3");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_execute) == 4 * 8, "slot 4");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, syscall) == 5 * 8, "slot 5");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, unknown_dispatch) == 6 * 8, "slot 6");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, reserved7) == 7 * 8, "slot 7");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, restore_state_escape) == 8 * 8, "slot 8");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, call_bail) == 9 * 8, "slot 9");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, bail_first) == 10 * 8, "slot 10");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, bail_resolved) == 11 * 8, "slot 11");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_backdrop_x) == 12 * 8, "slot 12");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_x_margin) == 13 * 8, "slot 13");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_sprite_tag) == 14 * 8, "slot 14");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_backdrop_value) == 15 * 8, "slot 15");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, native_bad_entry) == 16 * 8, "slot 16");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, cyc_load_word_slow) == 17 * 8, "slot 17");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, cyc_load_half_slow) == 18 * 8, "slot 18");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, cyc_load_byte) == 19 * 8, "slot 19");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, cyc_lwc2_read) == 20 * 8, "slot 20");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, icache_fetch) == 21 * 8, "slot 21");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, muldiv_set) == 22 * 8, "slot 22");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, muldiv_stall) == 23 * 8, "slot 23");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, mult_latency_s) == 24 * 8, "slot 24");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, mult_latency_u) == 25 * 8, "slot 25");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_stall) == 26 * 8, "slot 26");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_read) == 27 * 8, "slot 27");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, slice_block) == 28 * 8, "slot 28");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_read_data) == 29 * 8, "slot 29");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_read_ctrl) == 30 * 8, "slot 30");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_write_data) == 31 * 8, "slot 31");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_write_ctrl) == 32 * 8, "slot 32");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, rfe_mark_escape) == 33 * 8, "slot 33");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_player_x_bound) == 34 * 8, "slot 34");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, gte_precision_store_word) == 35 * 8, "slot 35");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_depth_bound) == 36 * 8, "slot 36");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_plane_nx) == 37 * 8, "slot 37");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_xclip_bound) == 38 * 8, "slot 38");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_cull_keep_result) == 39 * 8, "slot 39");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_aspect_cone_result) == 40 * 8, "slot 40");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, ws_angle_widen) == 41 * 8, "slot 41");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, pgxp_hooks) == 42 * 8, "slot 42");
PSX_STATIC_ASSERT(offsetof(OverlayCallbacks, reserved43) == 43 * 8, "slot 43");

/* ---- what a module exports ----
 * Build with -fvisibility=hidden; these declarations keep the exports
 * visible. A function is exported as func_<KSEG0 entry, 8 upper-case hex
 * digits> and returns with ctx->pc 0 (returned to its caller) or the guest
 * address to continue at. */
#if defined(__GNUC__) || defined(__TINYC__)
#define OVERLAY_EXPORT __attribute__((visibility("default")))
#else
#define OVERLAY_EXPORT
#endif

typedef void (*OverlayFunction)(CPUState* ctx);
typedef uint32_t (*OverlayAbiFn)(void);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef void (*OverlayInitFn)(const OverlayCallbacks* callbacks);
typedef void (*OverlayFlushFn)(void);

#ifdef KESTROVAN_OVERLAY_MODULE
/* Must return OVERLAY_ABI_TAG. */
OVERLAY_EXPORT uint32_t overlay_abi(void);
/* Present exactly when the module's manifest has a P line; returns its id. */
OVERLAY_EXPORT uint64_t overlay_pair_id(void);
/* Called once per load, before any function runs. */
OVERLAY_EXPORT void overlay_init(const OverlayCallbacks* callbacks);
/* Moves the cycles the module batched into the guest clock. */
OVERLAY_EXPORT void overlay_flush_cycles(void);
#define OVERLAY_FUNCTION(entry_hex) OVERLAY_EXPORT void func_##entry_hex(CPUState* ctx)
#endif

PSX_EXTERN_C_END

#endif
