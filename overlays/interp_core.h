/* The MIPS R3000A interpreter core behind the generated code: one guest
 * instruction at a time, with the same cycle charges, load-delay slot and
 * exception entries as generated code. The dispatcher in
 * overlays/dirty_ram_interp.h drives it block by block. */
#ifndef KESTROVAN_OVERLAYS_INTERP_CORE_H
#define KESTROVAN_OVERLAYS_INTERP_CORE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

/* Unsupported-instruction latch of the running dispatch. */
extern int32_t g_unsupported_seen;
extern uint32_t g_unsupported_pc;
extern uint32_t g_unsupported_insn;
extern const char* g_unsupported_reason;

/* Instructions interpreted (delay slots included) and unsupported stops. */
extern uint64_t g_dirty_ram_insns_run;
extern uint64_t g_dirty_ram_aborts;

/* Executes the word fetched at pc with the load-delay slot applied. Sets
 * *next to the pc to continue at and returns 0, or returns 1 when the
 * instruction ended the block with cpu->pc set (a branch target, an
 * exception vector, or 0). An unsupported word returns 1 with the latch
 * set. */
int32_t exec_one_fetched(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next);
/* The same without the load-delay slot. */
int32_t exec_one_fetched_inner(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t* next);
/* Fetches the word at pc and executes it as exec_one_fetched does. */
int32_t interp_exec_at(CPUState* cpu, uint32_t pc, uint32_t* next);
/* Runs the instruction at pc as the delay slot of the one before it. */
void exec_delay_slot(CPUState* cpu, uint32_t pc);
/* The instruction word at a guest pc: RAM directly, anything else (the BIOS
 * ROM, the word past the end of RAM) through the context's bus. */
uint32_t interp_fetch_word(CPUState* cpu, uint32_t pc);

/* RAM word load with the generated code's inline charge. */
uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t address, uint32_t rt, uint32_t use_mask);

/* Whether the function around pc contains a screen cull test (cached per
 * pc, code generation and word). */
int32_t ws_cull_site(uint32_t pc);

/* The backdrop idiom over the interpreter's backdrop window (count words
 * copied from guest address window_base on): 0 when target is neither the
 * idiom's move nor its add, else its kind (1 or 2) with the offset's
 * magnitude in *amount. */
int32_t psx_ws_backdrop_kind_at(int32_t count, uint32_t window_base, uint32_t target, int32_t* amount);

/* 1 when the word is a defined R3000A instruction by its fields. */
int32_t dirty_ram_word_looks_decodable(uint32_t word);

PSX_EXTERN_C_END

#endif
