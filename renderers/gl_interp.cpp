/* Temporal frame blending: each game frame the VRAM or wide path presents
 * is captured at internal resolution, and until the next one the presenter
 * itself paces presents that blend the previous and the current capture by
 * the present's position in time (the interpolation schedule). No motion
 * estimation: plain linear, or change-adaptive against ghosting. */
#include <cstdio>

#include "host/frame_interpolation.h"
#include "host/host_time.h"
#include "machine/latency_ring.h"
#include "platform/env.h"
#include "renderers/gl_internal.h"

using namespace glr;

namespace {

// The request and the suspension are kept apart, so lifting a suspension restores the configured
// mode without setting the rates again.
int32_t s_interp_enabled = 0, s_interp_suspended = 0;
// The host rate is kept as passed, for diagnostics only; target and source are 0 while blending is
// off.
double s_interp_host_hz = 0.0, s_interp_target_hz = 0.0, s_interp_source_hz = 0.0;
int32_t s_interp_blend_mode = 0;
// s_interp_cur and s_interp_prev index s_interp_tex. s_interp_valid counts usable captures: 0
// none, 1 one that serves as both sides, 2 a real pair.
int32_t s_interp_cur = 0, s_interp_prev = 0, s_interp_valid = 0;
// Capture size in internal pixels, not VRAM pixels; 0 forces the next capture to allocate storage
// again.
int32_t s_interp_w = 0, s_interp_h = 0;
int32_t s_interp_source_path = -1, s_interp_force_4_3 = 0, s_interp_linear = 0;
FrameInterpolationSchedule s_interp_schedule;
uint64_t s_interp_captures = 0, s_interp_swaps = 0;
int32_t s_interp_diag = 0;
GLuint s_interp_fbo = 0;
void (*s_test_timing)(uint64_t, uint64_t, uint64_t) = nullptr;

/* Cadence report: the time and counts of the last report. */
bool s_report_started = false;
uint64_t s_report_time = 0, s_report_captures = 0, s_report_swaps = 0;

/* Sleeps the whole milliseconds but one while at least 2 ms remain, then
 * polls the counter: sleeps are coarse, the deadline is not. */
void wait_until(uint64_t deadline)
{
    const uint64_t freq = SDL_GetPerformanceFrequency();
    if (freq == 0)
        return;
    for (;;) {
        const uint64_t now = SDL_GetPerformanceCounter();
        if (now >= deadline)
            return;
        // Truncated to whole milliseconds: with 16.7 ms left this gives 16 and sleeps 15; about
        // 1.7 ms then remain, which gives 1 and leaves the rest to the polling loop. The
        // subtraction cannot wrap, because a deadline already reached has returned above.
        const uint64_t ms = (deadline - now) * 1000u / freq;
        if (ms < 2)
            break;
        psx_host_sleep_ms((uint32_t)(ms - 1));
    }
    while (SDL_GetPerformanceCounter() < deadline) {
    }
}

// Mixes the two history textures into the window's back buffer and leaves the swap to the caller.
// Needs at least one capture; with exactly one, both texture units hold the same image.
void draw_blend(float weight)
{
    int32_t W = 0, H = 0;
    window_size(&W, &H);
    const PresentBox vp = display_box(W, H, s_interp_force_4_3);
    if (present_box_leaves_borders(vp, W, H)) {
        clear_window_black();
        draw_bezel();
    }
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The box is measured from the top of the window but GL counts from the bottom: with H 1080,
    // vp.y 0 and vp.h 960 the viewport starts at 120.
    p_glViewport(vp.x, H - vp.y - vp.h, vp.w, vp.h);
    p_glDisable(GL_SCISSOR_TEST);
    p_glDisable(GL_STENCIL_TEST);
    p_glDisable(GL_BLEND);
    p_glUseProgram(s_interp_prog);
    // The newest capture's filter choice applies to both textures, so the two sides of a blend are
    // sampled alike.
    const GLint f = s_interp_linear ? GL_LINEAR : GL_NEAREST;
    const GLuint prev = s_interp_tex[s_interp_prev], curr = s_interp_tex[s_interp_cur];
    p_glActiveTexture(GL_TEXTURE1);
    p_glBindTexture(GL_TEXTURE_2D, curr);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    // Unit 0 is set up last, and the cleanup below also ends on it, so later binds that assume
    // unit 0 do not land on unit 1.
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindTexture(GL_TEXTURE_2D, prev);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    p_glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
    p_glUniform1i(s_interp_uPrev, 0);
    p_glUniform1i(s_interp_uCurr, 1);
    p_glUniform1f(s_interp_uAlpha, weight);
    p_glUniform1i(s_interp_uBlendMode, s_interp_blend_mode);
    p_glUniform4f(s_interp_uUvRect, 0.0f, 0.0f, 1.0f, 1.0f);
    p_glBindVertexArray(s_present_vao);
    draw_arrays(GL_TRIANGLES, 0, 3);
    p_glActiveTexture(GL_TEXTURE1);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    p_glActiveTexture(GL_TEXTURE0);
    p_glBindTexture(GL_TEXTURE_2D, 0);
    p_glBindVertexArray(0);
    p_glUseProgram(0);
    pres_record(GL_PRES_BLENDED, 0, 0, s_interp_w, s_interp_h, vp, 0);
}

// The first call only sets the baseline. Later calls return without moving it until diagnostics
// are on and 5 seconds have passed, so a report averages over the whole time since the baseline:
// 300 captures and 600 presents in 5 s print 60.00 and 120.00.
void report_cadence(void)
{
    const uint64_t now = SDL_GetPerformanceCounter(), freq = SDL_GetPerformanceFrequency();
    if (!s_report_started) {
        s_report_started = true;
    } else {
        if (!s_interp_diag || freq == 0 || now - s_report_time < 5u * freq)
            return;
        const double secs = (double)(now - s_report_time) / (double)freq;
        std::printf("kestrovan: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                    (double)(s_interp_captures - s_report_captures) / secs,
                    (double)(s_interp_swaps - s_report_swaps) / secs);
        std::fflush(stdout);
    }
    s_report_time = now;
    s_report_captures = s_interp_captures;
    s_report_swaps = s_interp_swaps;
}

} // namespace

namespace glr {

// Forgets the history but keeps the textures, the rates and the enabled state. The current and
// previous indices may stay stale, since nothing is drawn while the valid count is 0 and the zero
// size makes the next capture reset them.
void interp_reset(void)
{
    s_interp_valid = 0;
    s_interp_w = s_interp_h = 0;
    s_interp_source_path = -1;
    frame_interpolation_schedule_reset(&s_interp_schedule);
}

int32_t interp_active(void) { return gl_renderer_interpolation_owns_cadence(); }

// Copies the presented region into the older history slot and makes it the current frame. The
// region comes in unscaled pixels: 320x240 at scale 4 is stored as 1280x960. Leaves framebuffer 0
// bound and the scissor test off.
void interp_capture(GLuint src_fbo, int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t force_4_3,
                    int32_t path)
{
    const int32_t S = s_scale, cw = w * S, ch = h * S;
    // Frames of another size, path or aspect must not be blended with the old ones, so the history
    // starts over. A changed filter does not count, as it affects sampling only.
    if (cw != s_interp_w || ch != s_interp_h || path != s_interp_source_path || force_4_3 != s_interp_force_4_3) {
        for (GLuint t : s_interp_tex) {
            p_glBindTexture(GL_TEXTURE_2D, t);
            p_glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, cw, ch, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        }
        p_glBindTexture(GL_TEXTURE_2D, 0);
        s_interp_valid = s_interp_cur = s_interp_prev = 0;
        s_interp_w = cw;
        s_interp_h = ch;
        s_interp_source_path = path;
        s_interp_force_4_3 = force_4_3;
    }
    // The newest capture is never overwritten: the first goes to slot 0, the second to slot 1, the
    // third back to slot 0, which by then is the previous frame.
    const int32_t slot = s_interp_valid == 0 ? 0 : (s_interp_valid == 1 ? 1 - s_interp_cur : s_interp_prev);
    if (!s_interp_fbo)
        p_glGenFramebuffers(1, &s_interp_fbo);
    p_glBindFramebuffer(GL_DRAW_FRAMEBUFFER, s_interp_fbo);
    p_glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_interp_tex[slot], 0);
    p_glBindFramebuffer(GL_READ_FRAMEBUFFER, src_fbo);
    // A blit is clipped by the scissor box, so a leftover draw area would cut the capture.
    p_glDisable(GL_SCISSOR_TEST);
    p_glBlitFramebuffer(S * x, S * y, S * (x + w), S * (y + h), 0, 0, cw, ch, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    p_glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The indices move only after the copy, because the slot was chosen from their old values.
    if (s_interp_valid > 0) {
        s_interp_prev = s_interp_cur;
        s_interp_valid = 2;
    } else {
        /* Until a second capture both sides are this frame. */
        s_interp_prev = slot;
        s_interp_valid = 1;
    }
    s_interp_cur = slot;
    s_interp_linear = linear;
    s_interp_captures++;
}

// Blocks the calling thread for one source frame: it waits for each scheduled deadline, draws the
// blend with that weight and swaps. When the schedule refuses to begin, it returns at once without
// waiting or presenting.
void interp_present_source_interval(void)
{
    if (!frame_interpolation_schedule_begin(&s_interp_schedule, SDL_GetPerformanceCounter(),
                                            SDL_GetPerformanceFrequency(), s_interp_source_hz, s_interp_target_hz))
        return;
    uint64_t deadline = 0;
    float weight = 0.0f;
    while (frame_interpolation_schedule_next(&s_interp_schedule, SDL_GetPerformanceCounter(), &deadline, &weight)) {
        wait_until(deadline);
        const uint64_t started = s_test_timing ? SDL_GetPerformanceCounter() : 0;
        latency_ring_mark(2);
        // Checked again for each present: if blending is suspended or the history dropped midway,
        // the remaining deadlines are still waited for but nothing is drawn or swapped.
        if (interp_active() && s_interp_valid > 0) {
            draw_blend(weight);
            swap_with_osd();
            s_interp_swaps++;
        }
        latency_ring_mark(3);
        if (s_test_timing)
            s_test_timing(deadline, started, SDL_GetPerformanceCounter());
    }
    // Waits out the rest of the interval after the last present, so the caller is held to the
    // schedule's end.
    wait_until(frame_interpolation_schedule_end(&s_interp_schedule));
    report_cadence();
}

/* The history textures come with the context; nothing is captured yet. */
void interp_build(void)
{
    // A framebuffer name belongs to its context; 0 makes the first capture generate a new one.
    s_interp_fbo = 0;
    interp_reset();
    // The counts and the report baseline restart together; a baseline above its count would wrap
    // the unsigned difference in the cadence report.
    s_interp_captures = s_interp_swaps = 0;
    s_report_started = false;
    s_report_time = s_report_captures = s_report_swaps = 0;
}

// Makes no GL calls. The capture and present counts survive until the next build.
void interp_shutdown(void)
{
    s_interp_fbo = 0;
    interp_reset();
}

} // namespace glr

void gl_renderer_test_on_blended_present(void (*fn)(uint64_t deadline, uint64_t started, uint64_t swapped))
{
    s_test_timing = fn;
}

void gl_renderer_set_interpolation(int32_t enable, double host_hz, double target_hz, double source_hz,
                                   int32_t blend_mode)
{
    // Without a positive target the host rate is used, and the target is never below the source:
    // host 60 with source 59.94 gives 60, host 60 with source 75 gives 75.
    double target = target_hz > 0.0 ? target_hz : host_hz;
    if (source_hz > target)
        target = source_hz;
    // After the raise above, source_hz <= target can fail only when the target is not a number,
    // which turns blending off.
    const int32_t on = enable && source_hz >= 1.0 && source_hz <= 1000.0 && source_hz <= target && target <= 1000.0;
    s_interp_diag = platform_env_flag("PSX_GL_INTERP_DIAG");
    // Rates are stored as 0 when off, so repeated disabling compares equal and resets nothing. The
    // comparison must come before the new values are stored.
    const double new_target = on ? target : 0.0, new_source = on ? source_hz : 0.0;
    if (on != s_interp_enabled || new_source != s_interp_source_hz || new_target != s_interp_target_hz)
        interp_reset();
    s_interp_enabled = on;
    s_interp_host_hz = host_hz;
    s_interp_blend_mode = blend_mode == 1 ? 1 : 0;
    s_interp_target_hz = new_target;
    s_interp_source_hz = new_source;
    if (on)
        std::printf("kestrovan: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the "
                    "render thread (%s blend; no motion vectors)\n",
                    target, source_hz, s_interp_blend_mode ? "change-adaptive" : "linear");
    else
        std::printf("kestrovan: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
    std::fflush(stdout);
}

// Normalised to 0 or 1 so that only a real change drops the history; after resuming, no blend
// reaches back to a frame from before the suspension.
void gl_renderer_set_interpolation_suspended(int32_t on)
{
    on = on != 0;
    if (on != s_interp_suspended)
        interp_reset();
    s_interp_suspended = on;
}

// Without a context this is 0 even when blending is enabled, so settings may be made before the
// context exists.
int32_t gl_renderer_interpolation_owns_cadence(void)
{
    return s_ctx && s_interp_enabled && !s_interp_suspended ? 1 : 0;
}

// Null pointers are skipped. The target reads 0 while blending is off, and the present count runs
// from the last context build.
void gl_renderer_interpolation_diag(int32_t* enabled, int32_t* suspended, int32_t* valid, double* host_hz,
                                    double* target_hz, uint64_t* blended_presents)
{
    if (enabled)
        *enabled = s_interp_enabled;
    if (suspended)
        *suspended = s_interp_suspended;
    if (valid)
        *valid = s_interp_valid;
    if (host_hz)
        *host_hz = s_interp_host_hz;
    if (target_hz)
        *target_hz = s_interp_target_hz;
    if (blended_presents)
        *blended_presents = s_interp_swaps;
}
