/* The geometry coprocessor (COP2): register transfers and commands. The
 * register file of record is cop2_data / cop2_ctrl of the CPU context,
 * always kept in canonical form (each word holds what a read returns). */
#ifndef KESTROVAN_MACHINE_GTE_H
#define KESTROVAN_MACHINE_GTE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

/* Register transfers (MFC2, CFC2, MTC2, CTC2, LWC2, SWC2). Only the low 8
 * bits of reg count; 32 and above read 0 and ignore writes. */
uint32_t gte_read_data(CPUState* cpu, uint32_t reg);
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg);
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value);
/* After a restore of the context: canonical words, no precision records. */
void gte_canonicalize_cpu_state(CPUState* cpu);

/* One COP2 command word (instruction & 0x1FFFFFF): run it and charge it. */
void gte_execute(CPUState* cpu, uint32_t command);

/* The packed 15-bit colour of IR1..IR3 and the leading-bit count of LZCS. */
uint32_t gte_pack_colour(int32_t ir1, int32_t ir2, int32_t ir3);
uint32_t gte_leading_bits(uint32_t lzcs);

/* The division table: 257 entries, filled on first use. */
uint8_t gte_div_table_entry(uint32_t index);
/* The projection's unsigned Newton division of h by sz3 (h < 2 * sz3). */
uint32_t gte_divide(uint32_t h, uint32_t sz3);

PSX_EXTERN_C_END

#ifdef __cplusplus
namespace Kestrovan::GTE {

struct GTEVector {
    int16_t x, y, z;
};

/* The unpacked working form the commands operate on. */
struct GTEState {
    GTEVector V0, V1, V2;
    uint32_t SXY0, SXY1, SXY2, SXYP;
    uint16_t SZ0, SZ1, SZ2, SZ3;
    uint32_t RGBC;
    uint32_t RGB0, RGB1, RGB2;
    uint32_t RES1;
    int16_t RT[9];
    int32_t TRX, TRY, TRZ;
    int16_t L[9];
    int32_t RBK, GBK, BBK;
    int16_t LR[9];
    int32_t RFC, GFC, BFC;
    int32_t OFX, OFY;
    uint16_t H;
    int16_t DQA;
    int32_t DQB;
    int16_t ZSF3, ZSF4;
    int16_t IR0, IR1, IR2, IR3;
    int32_t MAC0;
    int32_t MAC1, MAC2, MAC3;
    uint16_t OTZ;
    uint32_t LZCS, LZCR;
    uint32_t FLAG;
};

/* Unpack from / pack into the context's backing words. */
void gte_state_load(GTEState& s, const CPUState* cpu);
void gte_state_store(const GTEState& s, CPUState* cpu);

/* The register rules applied to an unpacked state (no precision notes). */
void gte_mtc2(GTEState& s, uint8_t reg, uint32_t value);
uint32_t gte_mfc2(GTEState& s, uint8_t reg);
void gte_ctc2(GTEState& s, uint8_t reg, uint32_t value);
uint32_t gte_cfc2(GTEState& s, uint8_t reg);

/* Commands: each takes the command word and returns FLAG. */
void gte_rtps_internal(GTEState& s, const GTEVector* v, bool last, uint32_t cmd);
uint32_t gte_rtps(GTEState& s, uint32_t cmd);
uint32_t gte_nclip(GTEState& s, uint32_t cmd);
uint32_t gte_op(GTEState& s, uint32_t cmd);
uint32_t gte_dpcs(GTEState& s, uint32_t cmd);
uint32_t gte_intpl(GTEState& s, uint32_t cmd);
uint32_t gte_mvmva(GTEState& s, uint32_t cmd);
uint32_t gte_ncds(GTEState& s, uint32_t cmd);
uint32_t gte_cdp(GTEState& s, uint32_t cmd);
uint32_t gte_ncdt(GTEState& s, uint32_t cmd);
uint32_t gte_nccs(GTEState& s, uint32_t cmd);
uint32_t gte_cc(GTEState& s, uint32_t cmd);
uint32_t gte_ncs(GTEState& s, uint32_t cmd);
uint32_t gte_nct(GTEState& s, uint32_t cmd);
uint32_t gte_sqr(GTEState& s, uint32_t cmd);
uint32_t gte_dpcl(GTEState& s, uint32_t cmd);
uint32_t gte_dpct(GTEState& s, uint32_t cmd);
uint32_t gte_avsz3(GTEState& s, uint32_t cmd);
uint32_t gte_avsz4(GTEState& s, uint32_t cmd);
uint32_t gte_rtpt(GTEState& s, uint32_t cmd);
uint32_t gte_gpf(GTEState& s, uint32_t cmd);
uint32_t gte_gpl(GTEState& s, uint32_t cmd);
uint32_t gte_ncct(GTEState& s, uint32_t cmd);

/* The command an opcode runs (aliases resolved), null for an unknown one. */
typedef uint32_t (*GTECommandFn)(GTEState& s, uint32_t cmd);
GTECommandFn gte_command_for(uint32_t opcode);

} // namespace Kestrovan::GTE
#endif

#endif
