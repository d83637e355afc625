/* Widescreen backdrop and sprite tags: which primitives are backdrop, the
 * corrected positions of backdrop sprites, and the ordering-table hints
 * that generated code passes between its own routines. */
#ifndef KESTROVAN_GPU_GPU_WS_BACKDROP_H
#define KESTROVAN_GPU_GPU_WS_BACKDROP_H

#include "machine/cpu_state.h"
#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct WsSpriteTag {
    uint32_t addr;
    uint32_t frame;
    int32_t value;
} WsSpriteTag;

typedef struct WsBackdropRingEntry {
    uint32_t f;
    uint32_t pc;
    int32_t o;
    int32_t fin;
    uint32_t base;
    uint32_t dl;
    int32_t k;
    int32_t wc;
    int32_t ext;
    int32_t cam;
    int32_t cnt;
} WsBackdropRingEntry;

/* Settings the debug server and the interpreter reach directly. */
extern int32_t g_ws_bd_margin;
extern int32_t g_ws_bd_from_interp;
extern int32_t g_ws_tex_edge_pct;
extern int32_t g_dbg_mode;
extern uint32_t g_dbg_lo, g_dbg_hi;
extern uint16_t g_dbg_clut;
extern uint32_t g_dbg_match_n, g_dbg_match_tagged;
extern uint32_t g_bdg_src_lo, g_bdg_src_hi;
/* Guest address bounds of the backdrop data, as the interpreter last saw
 * the game's backdrop routine set them up. */
extern uint32_t g_ws_backdrop_lo, g_ws_backdrop_hi;

void psx_ws_sprite_tag(CPUState* ctx);
/* 1 and the anchor value when the current primitive is tagged fresh. */
int32_t psx_ws_prim_tag_anchor(int32_t* value);
int32_t psx_ws_prim_in_backdrop(void);
void ws_bg_phase_note(uint32_t opcode);
int32_t psx_ws_is_backdrop_site(uint32_t pc);
int32_t psx_ws_backdrop_x(int32_t x);
int32_t psx_ws_backdrop_preload(void);
int32_t psx_ws_backdrop_value(int32_t value, int32_t right_edge, int32_t wc);
void psx_ws_backdrop_ring_note(int32_t pc, int32_t kind, int32_t wc, int32_t o, int32_t fin, int32_t ext, int32_t cam,
                               int32_t cnt, int32_t base, int32_t dl);
int32_t psx_ws_backdrop_ring_json(char* buf, int32_t size);
uint32_t psx_ws_dbg_gate_frame_snapshot(void);

/* Ordering-table hints. */
void psx_qz_note_wood_batch_ot(uint32_t addr);
void psx_qz_note_wood_batch_ot_tagged(uint32_t addr, uint32_t tag);
uint32_t psx_qz_wood_batch_ot(void);
void psx_qz_note_sibling_ot_hint(uint32_t addr);
uint32_t psx_qz_sibling_ot_hint(void);

PSX_EXTERN_C_END

#endif
