/* Guest memory map and bus: RAM, scratchpad, BIOS ROM, the mod pools and
 * the I/O window, with the side effects other modules hang on the bus. */
#ifndef KESTROVAN_MACHINE_MEMORY_H
#define KESTROVAN_MACHINE_MEMORY_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

#define PSX_RAM_SIZE 0x200000u
#define PSX_SCRATCHPAD_SIZE 0x400u
#define PSX_BIOS_SIZE 0x80000u
#define PSX_MOD_POOL_SIZE 0x100000u
#define PSX_MOD_MEMORY_BASE 0x9F000000u
#define PSX_MOD_GPU_DMA_BASE 0x80F00000u
#define PSX_CACHE_CTRL_ADDR 0xFFFE0130u

typedef struct ImaskTraceEntry {
    uint32_t old;
    uint32_t new_;
    uint32_t func;
    uint32_t pc;
    uint8_t w;
    uint8_t b7s;
    uint8_t b7c;
    uint8_t exc;
} ImaskTraceEntry;

typedef struct D44RingEntry {
    uint64_t seq;
    uint32_t new_;
    uint32_t old;
    uint32_t store_pc;
    uint32_t dma_depth;
    uint32_t dma_ch;
    uint32_t dma_madr;
    uint32_t dma_bcr;
    uint32_t frame;
} D44RingEntry;

/* Counters kept by the bus. */
/* The per-store notes that are armed, one bit per owner: the RAM store
 * path tests the word once and calls out only when a bit is set. Owners
 * change their own bit with memory_store_note_arm. */
#define PSX_STORE_NOTE_WTRACE 1u
#define PSX_STORE_NOTE_PARITY 2u
#define PSX_STORE_NOTE_CARD 4u
extern uint32_t g_ram_store_notes;
void memory_store_note_arm(uint32_t bit, int32_t on);
extern uint64_t g_mmio_access_count;
extern int32_t g_shadow_mmio_watch;
extern uint64_t g_shadow_mmio_hits;
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;
extern uint64_t g_kseg2_ignored_reads;
extern uint64_t g_kseg2_ignored_writes;
extern uint64_t g_guest_store_count;
extern uint64_t g_vblank_ack_count;
extern D44RingEntry g_d44_ring[32];
extern uint64_t g_d44_seq;

/* Guest loads and stores (installed in the CPU context). */
uint32_t psx_read_word(uint32_t address);
uint32_t psx_read_half(uint32_t address);
uint32_t psx_read_byte(uint32_t address);
void psx_write_word(uint32_t address, uint32_t value);
void psx_write_half(uint32_t address, uint32_t value);
void psx_write_byte(uint32_t address, uint32_t value);
uint32_t psx_guest_read_word(uint32_t address);
uint32_t psx_guest_read_half(uint32_t address);
uint32_t psx_guest_read_byte(uint32_t address);

/* Reset the machine memory and load the BIOS; exits on failure. */
void memory_init(const char* bios_path);
void memory_set_sr_ptr(uint32_t* sr);
uint32_t memory_get_sr(void);
uint8_t* memory_get_ram_ptr(void);
uint8_t* memory_get_scratchpad_ptr(void);
uint8_t* memory_get_bios_ptr(void);
void memory_clear_low_boot_scratch(void);
uint32_t memory_get_bios_checksum(void);
const ImaskTraceEntry* memory_get_imask_trace(int32_t* out_index, int32_t* out_count);
uint32_t memory_get_imask_bit7_set_count(void);
uint32_t memory_get_imask_bit7_clear_count(void);
uint32_t memory_get_cache_ctrl(void);
/* The word the bus last sent to the MDEC port at address (0x1F801820 or
 * 0x1F801824); narrow stores to a port merge into it. */
uint32_t memory_get_mdec_shadow(uint32_t address);

/* Mod pools: bump allocation, never freed; 0 on a bad request. */
uint32_t psx_mod_memory_alloc(uint32_t length, uint32_t alignment);
uint32_t psx_mod_gpu_dma_memory_alloc(uint32_t length, uint32_t alignment);
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address);
uint8_t* memory_get_mod_gpu_dma_ptr(void);

PSX_EXTERN_C_END

#endif
