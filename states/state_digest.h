/* State digests: CRC-32 fingerprints of the machine, per device, over the
 * same bytes the snapshot sections hold (plus the large memories hashed in
 * place), so that two runs can be compared frame by frame and a divergence
 * pinned to a device. The self-check takes them every frame; the netplay
 * layer offers them to peers. A device whose section cannot be taken
 * yields 0. */
#ifndef KESTROVAN_STATES_STATE_DIGEST_H
#define KESTROVAN_STATES_STATE_DIGEST_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

typedef struct NetplayCoreDigestParts {
    uint32_t cpu;
    uint32_t irq_clock;
    uint32_t timers;
    uint32_t ram;
    uint32_t dirty_bitmap;
    uint32_t combined;
} NetplayCoreDigestParts;

PSX_STATIC_ASSERT(sizeof(NetplayCoreDigestParts) == 24, "six u32");

/* The CRC of each of the five pieces of the SIO section. */
typedef struct SioDigestParts {
    uint32_t part[5];
} SioDigestParts;

PSX_STATIC_ASSERT(sizeof(SioDigestParts) == 20, "five u32");

/* Back to the start state: the environment switch is read again on next
 * use (the scratch buffers are kept). */
void state_digest_init(void);

/* cpu_bytes: a CPUState. */
void netplay_core_digest_parts(const void* cpu_bytes, NetplayCoreDigestParts* out);
uint32_t netplay_core_digest(const void* cpu_bytes);
uint32_t netplay_cdrom_digest(void);
uint32_t netplay_av_digest(void);
uint32_t netplay_spu_regs_digest(void);
uint32_t netplay_spu_digest(void);
uint32_t netplay_mdec_digest(void);
uint32_t netplay_aux_digest(void);
uint32_t netplay_spad_digest(void);
uint32_t netplay_dma_digest(void);
uint32_t netplay_sio_digest(void);
/* Fills out and returns its last part; with a null out, returns the SIO
 * section's length and computes nothing. */
uint32_t netplay_sio_digest_parts(SioDigestParts* out);
uint32_t netplay_baseline_ext_digest(void);
uint32_t netplay_master_digest(const void* cpu_bytes);

PSX_EXTERN_C_END

#endif
