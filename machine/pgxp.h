/* Precision tracking: a sub-pixel shadow beside every GPR, HI/LO, GTE data
 * register and word of RAM and scratchpad, following projected vertices
 * through the guest's moves so the GPU can draw them at sub-pixel
 * positions. Shadows die by generation, never by clearing. */
#ifndef KESTROVAN_MACHINE_PGXP_H
#define KESTROVAN_MACHINE_PGXP_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

typedef struct PgxpValue {
    int32_t x;      /* low half, 16.16 */
    int32_t y;      /* high half, 16.16 */
    int16_t z;      /* depth, with flag bit 2 */
    uint16_t flags; /* bit 0 x valid, bit 1 y valid, bit 2 z valid */
    uint32_t value; /* the guest word this shadow refines */
    uint32_t gen;   /* live only when equal to the current generation */
} PgxpValue;

typedef struct PgxpStats {
    uint64_t lookups;
    uint64_t dataflow_hit;
    uint64_t fallback_hit;
    uint64_t native;
    uint64_t value_mismatch;
    uint64_t trunc_reject;
    uint64_t tolerance_reject;
    uint64_t w_valid;
    uint64_t produced;
    uint64_t swc2_stores;
} PgxpStats;

/* The hooks' single switch: switched on and not suppressed. */
extern int32_t g_pgxp_active;

/* ---- control ---- */
void pgxp_set_enabled(int32_t on);
int32_t pgxp_enabled(void);
void pgxp_set_cpu_mode(int32_t on);
int32_t pgxp_cpu_mode(void);
void pgxp_set_tolerance(float tolerance);
float pgxp_tolerance(void);
void pgxp_invalidate_all(void);
void pgxp_suppress_begin(void);
void pgxp_suppress_end(void);
void pgxp_get_stats(PgxpStats* out);

/* ---- hooks reported by generated code and the interpreter ---- */
void psx_pgxp_load(CPUState* cpu, uint32_t instruction, uint32_t address, uint32_t value);
void psx_pgxp_store(CPUState* cpu, uint32_t instruction, uint32_t address, uint32_t value);
void psx_pgxp_alu(CPUState* cpu, uint32_t instruction, uint32_t result, uint32_t op1, uint32_t op2);
void psx_pgxp_muldiv(CPUState* cpu, uint32_t instruction, uint32_t hi, uint32_t lo);
void psx_pgxp_cop2(CPUState* cpu, uint32_t instruction, uint32_t value, uint32_t address);

typedef void (*PgxpLoadFn)(CPUState*, uint32_t, uint32_t, uint32_t);
typedef void (*PgxpAluFn)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
/* The five hooks in the order load, store, alu, muldiv, cop2 (for native
 * modules). */
typedef struct PgxpHooks {
    PgxpLoadFn load;
    PgxpLoadFn store;
    PgxpAluFn alu;
    PgxpLoadFn muldiv;
    PgxpLoadFn cop2;
} PgxpHooks;
extern const PgxpHooks pgxp_hooks_table;

/* ---- GTE side ---- */
void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t sz, uint32_t sxy);
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
void pgxp_store_gte_reg(uint32_t address, uint32_t reg);
int32_t pgxp_get_gte_sxy(uint32_t index, int32_t* x, int32_t* y);
int32_t pgxp_get_gte_sxy_checked(uint32_t index, uint32_t word, int32_t check, int32_t* x, int32_t* y);

/* ---- queries ---- */
int32_t pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t x, int32_t y, int32_t* out_x,
                                int32_t* out_y, int16_t* out_z);
int32_t pgxp_load_precise_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

/* ---- test hooks ---- */
void pgxp_test_seed_gte_sxy(uint32_t index, uint32_t value, int32_t x, int32_t y, int16_t z, int32_t live);
void pgxp_test_get_gte_sxy(uint32_t index, uint32_t* value, int32_t* x, int32_t* y, int16_t* z, uint8_t* valid);
uint32_t pgxp_test_generation(void);
void pgxp_test_set_generation(uint32_t gen);
uint32_t pgxp_test_suppress_depth(void);
int32_t pgxp_test_active(void);

PSX_EXTERN_C_END

#endif
