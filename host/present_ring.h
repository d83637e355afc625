/* Diagnostic histories of the host frame (what each present showed, and
 * every change of the disc-read, loading and turbo state) and the present
 * screenshot requests a debug client stages for the next present. */
#ifndef KESTROVAN_HOST_PRESENT_RING_H
#define KESTROVAN_HOST_PRESENT_RING_H

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

enum { PRESENT_KIND_BLANK = 0, PRESENT_KIND_NATIVE43 = 1, PRESENT_KIND_WIDE = 2, PRESENT_KIND_CANONICAL = 3 };

#define PRESENT_RING_SIZE 4096u
#define LOAD_TRANSITION_RING_SIZE 512u

typedef struct PresentRingEntry {
    uint32_t frame;
    uint16_t width;
    uint16_t height;
    uint16_t present_width;
    uint16_t nw_extra;
    uint8_t kind;
    uint8_t wide_fallback;
    uint8_t game_mode;
    uint8_t present_native_43;
    int32_t frames_since_tag;
    uint16_t gte_verts;
    uint16_t ovh_prims;
} PresentRingEntry;

typedef struct LoadTransitionEntry {
    uint32_t frame;
    uint32_t host_ms;
    uint16_t load_run;
    uint8_t read;
    uint8_t load;
    uint8_t turbo;
} LoadTransitionEntry;

/* Appends an entry and returns it so the routing can rewrite a wide frame
 * that fell back to canonical (the entry is published at the next commit
 * or by present_ring_publish). */
PresentRingEntry* present_ring_commit(uint8_t kind, uint16_t width, uint16_t height, uint16_t present_width);
void present_ring_publish(void);
uint64_t present_ring_total(void);
int32_t present_ring_get(uint64_t seq, PresentRingEntry* out);

/* Appends a record when read, load or turbo differs from the last note
 * (the first call always does). */
void load_transition_note(uint32_t frame, uint32_t host_ms, int32_t load_run, int32_t read, int32_t load,
                          int32_t turbo);
/* Boot: the first frame of the run notes its state whatever came before. */
void load_transition_reset_for_boot(void);
uint64_t load_transition_total(void);
int32_t load_transition_get(uint64_t seq, LoadTransitionEntry* out);

/* Screenshot requests: the next present writes its picture to path (held
 * whole) through the atomic replace. 0 for a null or empty path, headless,
 * or under the Vulkan renderer. The caller chooses the folder (the debug
 * server: its diagnostics folder). */
int32_t present_shot_request(const char* path);
void present_shot_done(int32_t ok);
uint32_t present_shot_seq(void);
uint32_t present_shot_ok(void);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
/* 1 and the path of the pending request (cleared) when one waits. */
int32_t present_shot_take(std::string& path);
#endif

#endif
