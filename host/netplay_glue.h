/* The runtime's side of a netplay session: the admission barrier each
 * guest frame waits in, the ways a session ends (back to the lobby or out
 * of the process), the held present during a stall, the present-gap
 * statistics, the local-viewport aspect of split views, and the switch to
 * a CPU-authoritative software GPU a netplay library asks for. The
 * facade of this build never reports a session, so none of it runs in a
 * normal run; the facade calls go through one table that tests may
 * replace. Main thread only. */
#ifndef KESTROVAN_HOST_NETPLAY_GLUE_H
#define KESTROVAN_HOST_NETPLAY_GLUE_H

#include <stddef.h>

#include "host/netplay.h"

PSX_EXTERN_C_BEGIN

/* The game was started from the launcher's lobby: an ended session
 * returns there instead of ending the process. */
extern int32_t g_netplay_from_lobby;

/* What the glue asks of the netplay library and of the clock. */
typedef struct NetplayGlueFacade {
    uint32_t (*ticks)(void);
    void (*delay)(uint32_t ms);
    int32_t (*active)(void);
    int32_t (*is_running)(void);
    void (*pump)(void);
    void (*touch_peer_liveness)(void);
    /* Whether the peer is gone, given the liveness limit (0: the
     * library's own rule). */
    int32_t (*peer_disconnected)(uint32_t timeout_ms);
    uint32_t (*running_liveness_timeout_ms)(void);
    int32_t (*consume_load_apply_failed)(void);
    int32_t (*in_load_barrier)(void);
    void (*admit_wait_info)(char* buf, size_t size, int32_t* frame, int32_t* lead);
    int32_t (*input_desync)(uint32_t* frame, uint32_t* local, uint32_t* remote);
    int32_t (*needs_local_sample)(void);
    int32_t (*rb_tip_holding)(void);
    int32_t (*rb_media_kf_busy)(void);
    int32_t (*rb_video_playback_active)(void);
    int32_t (*rb_active)(void);
    int32_t (*rb_is_resimulating)(void);
    void (*stage_local)(int32_t slot, const NetplayPadSample* sample);
    int32_t (*poll_admit)(void);
    void (*rb_flush_resume)(void);
    void (*lobby_pump)(void);
    void (*wait_recv)(uint32_t timeout_ms);
    void (*shutdown)(void);
    /* Ends the process after an orderly shutdown. */
    void (*soft_exit)(void);
} NetplayGlueFacade;

/* Replaces the table (tests); null brings back the library facade and
 * the real clock. */
void netplay_glue_set_facade(const NetplayGlueFacade* facade);
/* Whether a session runs (the facade's answer). */
int32_t netplay_glue_active(void);
/* Back to the start state: timing, held present, locks. */
void netplay_glue_reset(void);

/* Returns when the frame is admitted or a return to the lobby was asked
 * for; does not return when the session ends by leaving the process.
 * injected: a pad word to hand over instead of host player 0's, or a
 * negative value. */
void netplay_barrier_admit(int32_t injected);
/* Before the first guest instruction of a session: waits for the tick-0
 * admission, then switches presentation to the session's pacing. 1 when
 * the player went back to the lobby meanwhile (start-up then ends). */
int32_t netplay_start_admission(void);
void netplay_note_present(void);
/* Presents the last frame again, at most once per frame period. */
void netplay_hold_last_present_tick(void);
void netplay_soft_exit(void);
void apply_netplay_local_viewport_aspect(int32_t requested);
/* For a netplay library: the software rasterizer becomes the store of
 * VRAM. */
void psx_frontend_netplay_force_sw_gpu(void);

/* A netplay presentation lock holds the renderer's scale. */
int32_t netplay_presentation_locked(void);
/* The lobby teardown drops the locks. */
void netplay_glue_clear_locks(void);

/* Present-gap statistics (with PSX_NETPLAY_TIMING): the stored gaps in
 * milliseconds; returns how many. */
int32_t netplay_present_gaps(int32_t* out, int32_t capacity);

PSX_EXTERN_C_END

#endif
