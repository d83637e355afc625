/* The machine snapshot: one serialised form of the whole console (CPU
 * context, memories, every device), a 36-byte header followed by typed,
 * length-prefixed sections that may be zlib-compressed. Save-state slots
 * keep it compressed on disk; rewind and the self-check keep it raw in
 * memory. A snapshot only ever loads into the BIOS and game build that
 * wrote it. All multi-byte values are little-endian. */
#ifndef KESTROVAN_STATES_BOOT_STATE_H
#define KESTROVAN_STATES_BOOT_STATE_H

#include <stdio.h>

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define BOOT_STATE_MAGIC 0x50535842u /* bytes "BXSP" */
#define BOOT_STATE_VERSION 6u
#define BOOT_STATE_VERSION_MIN 6u
#define BOOT_STATE_VERSION_MAX 6u
#define BOOT_STATE_CODEGEN_HASH 0xA4319B6Fu
#define BOOT_STATE_ABI_TAG 21u
#define BOOT_STATE_CODEGEN_VERSION 10u
#define BOOT_STATE_SECTION_COUNT 17u
/* A whole snapshot, any section payload and any inflated section. */
#define BOOT_STATE_MAX_BYTES (64u * 1024u * 1024u)
/* Sections shorter than this are always stored raw. */
#define BOOT_STATE_COMPRESS_MIN 256u
#define BOOT_STATE_CPU_WORDS 131u

/* Section ids, in the order they are written. */
enum {
    BOOT_STATE_SEC_CPU = 1,
    BOOT_STATE_SEC_RAM = 2,
    BOOT_STATE_SEC_SCHEDULER = 17,
    BOOT_STATE_SEC_SCRATCHPAD = 3,
    BOOT_STATE_SEC_INTERRUPTS = 4,
    BOOT_STATE_SEC_TIMERS = 5,
    BOOT_STATE_SEC_CYCLES = 6,
    BOOT_STATE_SEC_GPU = 7,
    BOOT_STATE_SEC_VRAM = 8,
    BOOT_STATE_SEC_SPU = 9,
    BOOT_STATE_SEC_SPU_RAM = 10,
    BOOT_STATE_SEC_CDROM = 11,
    BOOT_STATE_SEC_DMA = 12,
    BOOT_STATE_SEC_SIO = 13,
    BOOT_STATE_SEC_MDEC = 15,
    BOOT_STATE_SEC_ICACHE = 16,
    BOOT_STATE_SEC_DIRTY_BITMAP = 14
};

/* Every section a load needs: ids 1..15 and 17 (the instruction-cache
 * tags, id 16, may be missing). */
#define BOOT_STATE_REQUIRED_MASK 0x2FFFEu

typedef struct BootStateHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t bios_checksum;
    uint32_t entry_pc;
    uint32_t codegen_hash;
    uint32_t abi_tag;
    uint32_t codegen_version;
    uint32_t section_count;
    uint32_t reserved;
} BootStateHeader;

PSX_STATIC_ASSERT(sizeof(BootStateHeader) == 36, "the snapshot header is 36 bytes");
PSX_STATIC_ASSERT(offsetof(BootStateHeader, bios_checksum) == 8, "bios_checksum");
PSX_STATIC_ASSERT(offsetof(BootStateHeader, entry_pc) == 12, "entry_pc");
PSX_STATIC_ASSERT(offsetof(BootStateHeader, codegen_hash) == 16, "codegen_hash");
PSX_STATIC_ASSERT(offsetof(BootStateHeader, section_count) == 28, "section_count");
PSX_STATIC_ASSERT(offsetof(BootStateHeader, reserved) == 32, "reserved");

/* Directly followed by `length` payload bytes. A compressed payload is a
 * u32 raw length, then a zlib stream (level 1). */
typedef struct BootStateSection {
    uint32_t type;
    uint32_t compressed;
    uint64_t length;
} BootStateSection;

PSX_STATIC_ASSERT(sizeof(BootStateSection) == 16, "a section header is 16 bytes");
PSX_STATIC_ASSERT(offsetof(BootStateSection, compressed) == 4, "compressed");
PSX_STATIC_ASSERT(offsetof(BootStateSection, length) == 8, "length");

/* Where a snapshot goes: a stream when file is set, else a growing heap
 * buffer. raw: never compress and take VRAM through the incremental mirror
 * (the in-memory snapshots of rewind and the self-check). */
typedef struct BootStateWriter {
    FILE* file;
    uint8_t* data;
    uint64_t size;
    uint64_t capacity;
    int32_t raw;
} BootStateWriter;

/* Results are 1 for success, 0 for failure. */
int32_t boot_state_save_to(BootStateWriter* writer, const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc);
/* Replaces path as a whole (temporary file, fsync, rename): a failed save
 * leaves the previous file as it was. */
int32_t boot_state_save(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, const char* path);
/* A new heap buffer (released with free) and its size; both outputs are
 * cleared first and must be given. */
int32_t boot_state_save_buffer(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc, uint8_t** out_data,
                               uint64_t* out_size);
int32_t boot_state_save_buffer_raw(const CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc,
                                   uint8_t** out_data, uint64_t* out_size);

/* Size and header check; reasons (when given) receives every reject reason,
 * comma-joined. */
int32_t boot_state_check_buffer(const uint8_t* data, uint64_t size, uint32_t bios_checksum, uint32_t entry_pc,
                                char* reasons, uint64_t reasons_size);
int32_t boot_state_parse_header(const uint8_t* data, uint64_t size, BootStateHeader* out);
/* The saved pc, sp (gpr 29) and ra (gpr 31); nothing is applied. */
int32_t boot_state_peek_cpu_context_buffer(const uint8_t* data, uint64_t size, uint32_t* out_pc, uint32_t* out_sp,
                                           uint32_t* out_ra);
int32_t boot_state_peek_cpu_context(const char* path, uint32_t* out_pc, uint32_t* out_sp, uint32_t* out_ra);

/* All or nothing: every section is parsed, bounds-checked and inflated, and
 * the required set is checked, before the machine changes; a device that
 * still refuses its section while applying puts the machine back as it was. */
int32_t boot_state_load_buffer(const uint8_t* data, uint64_t size, uint32_t bios_checksum, uint32_t entry_pc,
                               CPUState* cpu);
int32_t boot_state_load(const char* path, uint32_t bios_checksum, uint32_t entry_pc, CPUState* cpu);

/* One-shot snapshot file: armed with a path (at most 511 characters; a
 * longer one is refused and disarms, returning 0; null or empty disarms),
 * fired once by the trigger. */
int32_t boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc);
void boot_state_trigger_capture(const CPUState* cpu);

void boot_state_vram_mirror_reset(void);
uint32_t boot_state_last_vram_dirty_rows(void);
int32_t boot_state_last_vram_incremental(void);

PSX_EXTERN_C_END

#endif
