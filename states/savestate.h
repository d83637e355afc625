/* Save-state slots: twelve machine snapshots on disk (a .pst file with a
 * .thumb thumbnail each, in a folder per BIOS inside the writable-state
 * directory). Saves and loads are only staged by their requests and carried
 * out at the machine's safe points, where the guest can be captured or
 * replaced consistently. Slots are numbered 0..11 in every interface and
 * file name; texts for people show slot + 1. Also the polls of the
 * self-check (inert here) and of rewind (states/psx_rewind.cpp), which run
 * at the same safe points. */
#ifndef KESTROVAN_STATES_SAVESTATE_H
#define KESTROVAN_STATES_SAVESTATE_H

#include "machine/cpu_state.h"

PSX_EXTERN_C_BEGIN

#define SAVESTATE_SLOTS 12
#define SAVESTATE_THUMB_MAGIC 0x48545350u /* bytes "PSTH" */
#define SAVESTATE_THUMB_WIDTH 128
#define SAVESTATE_THUMB_HEIGHT 96
#define SAVESTATE_THUMB_BYTES 49164u
/* Largest .pst a slot read accepts. */
#define SAVESTATE_SLOT_FILE_MAX (8u * 1024u * 1024u)
/* How long a save may wait for an admissible safe point. */
#define SAVESTATE_DEFER_LIMIT_MS 2000u

/* What a pending save is judged on (all u32, in this order). */
typedef struct SaveAdmissionFacts {
    uint32_t hle_scheduler;
    uint32_t boundary_active;
    uint32_t can_unwind;
    uint32_t flat_context_ok;
    uint32_t safe_site;
    uint32_t resume_dispatchable;
    uint32_t hint_pc;
    uint32_t resolved_pc;
    uint32_t cpu_pc;
} SaveAdmissionFacts;

PSX_STATIC_ASSERT(sizeof(SaveAdmissionFacts) == 36, "SaveAdmissionFacts is nine u32");

/* Back to the start state: unconfigured, nothing staged, no status. */
void savestate_init(void);
/* The millisecond clock deferrals are measured with; null restores the
 * monotonic clock. */
void savestate_set_clock(uint64_t (*now_ms)(void));

/* ---- configuration and paths ---- */
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum);
/* The disc number of a multi-disc game (0 otherwise); set before configuring. */
void savestate_set_disc_scope(int32_t disc);
const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
void savestate_get_integrity(uint32_t* out_checksum, uint32_t* out_entry);
int32_t savestate_slot_path(int32_t slot, char* buffer, uint64_t size);

/* ---- slots (all 0 when not configured or the slot is not 0..11) ---- */
int32_t savestate_slot_exists(int32_t slot);
int32_t savestate_slot_mtime(int32_t slot, int64_t* out_time);
int32_t savestate_read_thumb(int32_t slot, uint32_t* pixels, int32_t width, int32_t height);
int32_t savestate_slot_compatible(int32_t slot, char* reasons, uint64_t reasons_size);
/* A new buffer the caller frees; the file must be 1 byte to 8 MiB. */
int32_t savestate_read_slot(int32_t slot, uint8_t** out_data, uint64_t* out_size);
int32_t savestate_write_slot(int32_t slot, const uint8_t* data, uint64_t size);
int32_t savestate_capture_thumb(int32_t slot);

/* ---- requests: 1 staged, 0 refused (the status detail says why) ---- */
int32_t savestate_request_save(int32_t slot);
int32_t savestate_request_load(int32_t slot);
int32_t savestate_request_save_protocol(int32_t slot);
int32_t savestate_request_load_protocol(int32_t slot);
int32_t savestate_request_load_blob_protocol(const uint8_t* data, uint64_t size);

/* ---- safe points ---- */
int32_t savestate_pending(void);
void savestate_poll(CPUState* cpu, uint32_t hint_pc);
void savestate_poll_irq_return(CPUState* cpu, uint32_t resolved_pc);

/* ---- status ---- */
/* The members "generation", "pending", "last_ok", "last_op", "last_slot";
 * 1 when they fit. */
int32_t savestate_status_json(char* buffer, uint64_t size);
int32_t savestate_take_load_completed(void);
int32_t savestate_take_load_failed(void);
int32_t savestate_take_save_failed(void);
const char* savestate_last_status_detail(void);
uint32_t savestate_last_save_pc(void);

/* ---- admission ---- */
/* 0 save now, 1 unwind to the scheduler's boundary first, 2 not now. */
int32_t savestate_admission_decide(const SaveAdmissionFacts* facts);
const char* savestate_admission_reason(const SaveAdmissionFacts* facts);
int32_t savestate_admission_pc_matches_cpu(uint32_t a, uint32_t b);
/* A context the flat scheduler can resume: a dispatchable, 4-aligned pc
 * in RAM that is no exception or reset vector, and a 4-aligned stack in RAM
 * or the scratchpad. */
int32_t savestate_flat_context_ok(uint32_t pc, uint32_t sp);
/* A pc a snapshot may resume at: nonzero, 4-aligned, dispatchable and no
 * exception or reset vector. */
int32_t savestate_usable_resume_pc(uint32_t pc);
/* The pc a save at this safe point resumes at: the first usable one of the
 * interrupt-resume context's pc (inside one), the hint, the context's pc,
 * the compiled interrupt resume pc, the last interrupt check pc, the
 * netplay sticky block pc and ra; 0 when none is usable. */
uint32_t savestate_resolve_resume_pc(const CPUState* cpu, uint32_t hint);

int32_t psx_selfcheck_enabled(void);
void psx_selfcheck_poll(CPUState* cpu, uint32_t pc);
void psx_rewind_poll(CPUState* cpu, uint32_t pc);

PSX_EXTERN_C_END

#endif
