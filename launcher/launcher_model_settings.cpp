/*
 * Steps the launcher's settings through their allowed values and supplies the text shown for them.
 * Cycle and toggle functions change m->settings in place, and many do nothing when the model does
 * not offer the option. A stored value may lie outside its range, so labels clamp it or fall back
 * to a default, and the matching step function has to start from what the label shows. Several
 * labels are formatted into a static buffer, so the next call of the same function overwrites the
 * text and they are not meant for concurrent use.
 */
#include <cstdio>
#include <cstring>

#include "launcher/launcher_model_internal.h"

/* Next value of a ring, or `other` when the value is not on it. */
static int32_t ring_next(int32_t v, const int32_t* ring, int32_t n, int32_t other)
{
    // The first equal entry counts, and the modulo leads from the last entry back to the first.
    // Each caller picks `other` as the place where a stray value re-enters the ring.
    for (int32_t i = 0; i < n; ++i)
        if (ring[i] == v)
            return ring[(i + 1) % n];
    return other;
}

/* (min(v, n - 1) + 1) mod n, a negative value giving 1 mod n. */
static int32_t list_next(int32_t v, int32_t n)
{
    // Labels clamp a negative index to entry 0, so the step from there is entry 1. With n = 4, 1
    // gives 2, 3 gives 0, 9 gives 0 and -5 gives 1. n must be above 0, which callers ensure.
    if (v < 0)
        return 1 % n;
    return ((v < n - 1 ? v : n - 1) + 1) % n;
}

// Decides how aspect_index is read: as an index into the model's own labels when there are any,
// otherwise as one of the three built-in aspects.
static bool has_aspect_labels(const LauncherModel* m) { return m->aspect_labels && m->aspect_count > 0; }

/* --- Display and video --- */

void launcher_model_cycle_scale(LauncherModel* m)
{
    if (!m)
        return;
    int32_t& v = m->settings.window_scale;
    // Runs from 1 to 6 and back to 1. Zero and negative values also land on 1.
    v = v <= 5 ? (v + 1 < 1 ? 1 : v + 1) : 1;
}

const char* launcher_model_scale_label(const LauncherModel* m)
{
    static char buf[16];
    const int32_t v = m ? m->settings.window_scale : 1;
    std::snprintf(buf, sizeof buf, "%dx", v < 1 ? 1 : v);
    return buf;
}

void launcher_model_toggle_filter(LauncherModel* m)
{
    if (!m)
        return;
    m->settings.linear_filter = !m->settings.linear_filter;
    // Linear and sharp fractional exclude each other, and the label tests sharp first, so leaving
    // it set would hide the change.
    if (m->settings.linear_filter && m->sharp_fractional_offered)
        m->settings.sharp_fractional = 0;
}

// The order is Nearest, Linear, Sharp fractional, Nearest. Should both flags be set, sharp counts,
// as it does in the label, and the step clears both.
void launcher_model_cycle_scaling_filter(LauncherModel* m)
{
    if (!m || !m->sharp_fractional_offered)
        return;
    DudedoLauncherCSettings& s = m->settings;
    if (s.sharp_fractional) {
        s.sharp_fractional = 0;
        s.linear_filter = 0;
    } else if (s.linear_filter) {
        s.linear_filter = 0;
        s.sharp_fractional = 1;
    } else {
        s.linear_filter = 1;
    }
}

const char* launcher_model_scaling_filter_label(const LauncherModel* m)
{
    if (!m)
        return "Nearest";
    if (m->settings.sharp_fractional)
        return "Sharp fractional";
    return m->settings.linear_filter ? "Linear" : "Nearest";
}

void launcher_model_toggle_affine_filter(LauncherModel* m)
{
    if (m && m->affine_filter_offered)
        m->settings.affine_filter = !m->settings.affine_filter;
}

void launcher_model_toggle_widescreen(LauncherModel* m)
{
    if (m && m->widescreen_offered)
        m->settings.widescreen = !m->settings.widescreen;
}

void launcher_model_toggle_adaptive_view(LauncherModel* m)
{
    if (m && m->adaptive_view_offered)
        m->settings.adaptive_view = !m->settings.adaptive_view;
}

// One control for aspect and adaptive view together: it walks the offered aspects, then Adaptive,
// then starts over. If only 21:9 and Adaptive are offered, the steps are 4:3, 21:9, Adaptive, 4:3.
void launcher_model_cycle_view_mode(LauncherModel* m)
{
    if (!m)
        return;
    DudedoLauncherCSettings& s = m->settings;
    const bool adaptive = m->adaptive_view_offered != 0;
    if (has_aspect_labels(m) || m->aspect_mask != 0) {
        if (s.adaptive_view && adaptive) {
            // Leaving Adaptive restarts at the first aspect, not at the one that was active before
            // it.
            s.adaptive_view = 0;
            s.aspect_index = 0;
            return;
        }
        int32_t next = -1;
        if (has_aspect_labels(m)) {
            const int32_t n = m->aspect_count;
            // There is no wrap here: at the last label `next` stays -1, which below means moving
            // on to Adaptive or back to 0.
            if (s.aspect_index + 1 >= 0 && s.aspect_index + 1 <= n - 1)
                next = s.aspect_index + 1;
        } else {
            // Skips aspects that are not offered. Aspect 0 always counts as offered, so a negative
            // index leads there.
            for (int32_t c = s.aspect_index < 0 ? 0 : s.aspect_index + 1; c <= 2; ++c)
                if (launcher_model_aspect_offered(m, c)) {
                    next = c;
                    break;
                }
        }
        if (next >= 0)
            s.aspect_index = next;
        else if (adaptive)
            s.adaptive_view = 1;
        else
            s.aspect_index = 0;
        return;
    }
    /* Native -> 16:9 fixed -> Adaptive -> Native, skipping what is not
     * offered. */
    const int32_t state = s.adaptive_view && !s.widescreen ? 2 : (s.widescreen ? 1 : 0);
    int32_t next = 0;
    if (state == 0)
        next = m->widescreen_offered ? 1 : (adaptive ? 2 : 0);
    else if (state == 1)
        next = adaptive ? 2 : 0;
    // Both flags are derived from a single state, so this branch cannot leave the two switched on
    // together.
    s.widescreen = next == 1;
    s.adaptive_view = next == 2;
}

static const char* const kAspectLabels[3] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};

// Adaptive hides the aspect, the model's own labels come before the built-in ones, and the
// widescreen flag matters only when neither labels nor a mask exist.
const char* launcher_model_view_mode_label(const LauncherModel* m)
{
    if (!m)
        return "Native";
    const DudedoLauncherCSettings& s = m->settings;
    if (m->adaptive_view_offered && s.adaptive_view)
        return "Adaptive";
    if (has_aspect_labels(m)) {
        const char* l = m->aspect_labels[lm_clamp(s.aspect_index, 0, m->aspect_count - 1)];
        return l ? l : "";
    }
    if (m->aspect_mask != 0)
        return kAspectLabels[lm_clamp(s.aspect_index, 0, 2)];
    return s.widescreen ? "16:9 fixed" : "Native";
}

// Steps the aspect alone and leaves adaptive_view untouched, unlike
// launcher_model_cycle_view_mode.
void launcher_model_cycle_aspect(LauncherModel* m)
{
    if (!m)
        return;
    DudedoLauncherCSettings& s = m->settings;
    // While the adaptive view is on in either fullscreen mode the aspect is locked, so the step is
    // ignored.
    if (m->adaptive_view_offered && s.adaptive_view && s.fullscreen != 0)
        return;
    if (has_aspect_labels(m)) {
        s.aspect_index = list_next(s.aspect_index, m->aspect_count);
    } else if (m->aspect_mask != 0) {
        // `land` is the next slot before checking what is offered. With only bit 2 in the mask, 0
        // lands on 1 and moves on to 2; with only bit 1, 1 lands on 2 and falls back to 0.
        const int32_t land = (lm_clamp(s.aspect_index, 0, 2) + 1) % 3;
        if (land == 0)
            s.aspect_index = 0;
        else if (land == 1)
            s.aspect_index = launcher_model_aspect_offered(m, 1) ? 1 : (launcher_model_aspect_offered(m, 2) ? 2 : 0);
        else
            s.aspect_index = launcher_model_aspect_offered(m, 2) ? 2 : 0;
    }
}

const char* launcher_model_aspect_label(const LauncherModel* m)
{
    if (!m)
        return kAspectLabels[0];
    if (has_aspect_labels(m)) {
        const char* l = m->aspect_labels[lm_clamp(m->settings.aspect_index, 0, m->aspect_count - 1)];
        return l ? l : "";
    }
    return kAspectLabels[lm_clamp(m->settings.aspect_index, 0, 2)];
}

// Bits 1 and 2 of the mask stand for aspects 1 and 2. Aspect 0 needs no bit, so there is always a
// value to fall back to.
int32_t launcher_model_aspect_offered(const LauncherModel* m, int32_t aspect)
{
    if (!m)
        return 0;
    if (aspect == 0)
        return 1;
    if (aspect == 1)
        return (m->aspect_mask >> 1) & 1;
    if (aspect == 2)
        return (m->aspect_mask >> 2) & 1;
    return 0;
}

void launcher_model_cycle_display_layout(LauncherModel* m)
{
    if (m && m->display_layouts && m->display_layout_count > 0)
        m->settings.display_layout = list_next(m->settings.display_layout, m->display_layout_count);
}

const char* launcher_model_display_layout_label(const LauncherModel* m)
{
    if (!m || !m->display_layouts || m->display_layout_count <= 0)
        return "Default";
    const char* l = m->display_layouts[lm_clamp(m->settings.display_layout, 0, m->display_layout_count - 1)];
    return l ? l : "";
}

int32_t launcher_model_ws_cells_delta(LauncherModel* m, int32_t delta)
{
    if (!m || !m->profile || !m->profile->ws_cells_offered)
        return 0;
    // A stored 0 stands for the default of 8, so a delta of 1 gives 9. The clamp to 1..16 means
    // that 0 does not come back once the value has been adjusted.
    const int32_t cur = m->settings.ws_cells == 0 ? 8 : m->settings.ws_cells;
    m->settings.ws_cells = lm_clamp(cur + delta, 1, 16);
    return m->settings.ws_cells;
}

const char* launcher_model_ws_cells_label(const LauncherModel* m)
{
    static char buf[16];
    const int32_t v = m ? m->settings.ws_cells : 0;
    // Shows 0 as 8, matching the starting point used by launcher_model_ws_cells_delta.
    std::snprintf(buf, sizeof buf, "%d cells", v == 0 ? 8 : lm_clamp(v, 1, 16));
    return buf;
}

void launcher_model_cycle_window_size(LauncherModel* m)
{
    static const int32_t kRing[] = {960, 1280, 1600, 1920};
    // A width of 0 or less, shown as maximised, goes to 960; any other width off the ring goes to
    // 1280. Stepping does not lead back to maximised.
    if (m)
        m->settings.window_width = ring_next(m->settings.window_width, kRing, 4, m->settings.window_width <= 0 ? 960 : 1280);
}

const char* launcher_model_window_size_label(const LauncherModel* m)
{
    static char buf[32];
    int32_t w = m ? m->settings.window_width : 0;
    if (w <= 0)
        return "maximised";
    // The height is worked out from the width and aspect_index and is not a setting of its own. A
    // width of 1280 gives 960 at 4:3, 720 at 16:9 and 548 at 21:9, rounded down.
    const int32_t a = m ? m->settings.aspect_index : 0;
    int32_t h;
    if (a == 1)
        h = (9 * w) >> 4;
    else if (a >= 2)
        h = 9 * w / 21;
    else
        h = (3 * w) >> 2;
    // The two escaped bytes are the UTF-8 form of the multiplication sign.
    std::snprintf(buf, sizeof buf, "%d \xC3\x97 %d", w, h);
    return buf;
}

void launcher_model_toggle_renderer(LauncherModel* m)
{
    if (!m)
        return;
    int32_t& r = m->settings.renderer;
    // The remainder of a negative number is negative in C++, so the count is added and the modulo
    // taken again: -3 with 3 renderers gives -2, then 1.
    if (m->renderer_labels && m->renderer_count > 0)
        r = (((r + 1) % m->renderer_count) + m->renderer_count) % m->renderer_count;
    else
        r = r == 0 ? 1 : 0;
}

// Looks for names in the model's list, then in the profile, then uses the built-in pair. The
// profile's array is read at index 0 or 1, so it needs two entries.
const char* launcher_model_renderer_label(const LauncherModel* m)
{
    const int32_t r = m ? m->settings.renderer : 0;
    if (m && m->renderer_labels && m->renderer_count > 0) {
        const char* l = m->renderer_labels[lm_clamp(r, 0, m->renderer_count - 1)];
        return l ? l : "";
    }
    if (m && m->profile && m->profile->renderer_labels)
        return m->profile->renderer_labels[r == 0 ? 0 : 1];
    return r == 0 ? "Software" : "OpenGL";
}

void launcher_model_cycle_supersampling(LauncherModel* m)
{
    if (!m)
        return;
    int32_t& v = m->settings.supersampling;
    // Values up to 0 are shown as 1x, so they step to 2 just as 1 does. From 4 upwards the step
    // returns to 1.
    v = v <= 0 ? 2 : (v >= 4 ? 1 : v + 1);
}

const char* launcher_model_supersampling_label(const LauncherModel* m)
{
    static char buf[24];
    const int32_t v = m ? m->settings.supersampling : 1;
    if (v <= 1)
        return "1x";
    std::snprintf(buf, sizeof buf, "%dx", v > 4 ? 4 : v);
    return buf;
}

void launcher_model_cycle_aa(LauncherModel* m)
{
    static const int32_t kRing[] = {0, 2, 4, 8};
    if (m)
        m->settings.antialiasing = ring_next(m->settings.antialiasing, kRing, 4, 0);
}

// A value off the ring, such as 1, is shown as "On", and the next step of launcher_model_cycle_aa
// turns it to "Off".
const char* launcher_model_aa_label(const LauncherModel* m)
{
    switch (m ? m->settings.antialiasing : 0) {
    case 0: return "Off";
    case 2: return "2x";
    case 4: return "4x";
    case 8: return "8x";
    default: return "On";
    }
}

void launcher_model_toggle_texture_filter(LauncherModel* m)
{
    if (m)
        m->settings.texture_filtering = !m->settings.texture_filtering;
}

const char* launcher_model_texture_filter_label(const LauncherModel* m)
{
    return m && m->settings.texture_filtering ? "Bilinear" : "Nearest";
}

void launcher_model_cycle_fmv_filter(LauncherModel* m)
{
    if (!m || !m->fmv_filter_offered)
        return;
    int32_t& v = m->settings.fmv_filter;
    // Runs 1, 2, 3, 4, 1. The label shows an out-of-range value as entry 4, so its next step is 1.
    v = (v < 1 || v > 4) ? 1 : v % 4 + 1;
}

const char* launcher_model_fmv_filter_label(const LauncherModel* m)
{
    switch (m ? m->settings.fmv_filter : 4) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    default: return "Bicubic";
    }
}

void launcher_model_set_shader_path(LauncherModel* m, const char* path)
{
    if (!m || !m->shader_presets_offered)
        return;
    if (!lm_take_path(m->settings.shader_path, sizeof m->settings.shader_path, path, "shader preset"))
        return;
    // A preset also switches the video mode to 2 and the renderer to 1. An empty path changes
    // neither.
    if (m->settings.shader_path[0] != '\0') {
        m->settings.video_mode = 2;
        m->settings.renderer = 1;
    }
}

// Removes the path only; the video mode and renderer set along with the preset stay as they are.
void launcher_model_clear_shader_path(LauncherModel* m)
{
    if (m && m->shader_presets_offered)
        m->settings.shader_path[0] = '\0';
}

void launcher_model_toggle_geometry_correction(LauncherModel* m)
{
    if (m)
        m->settings.geometry_correction = !m->settings.geometry_correction;
}

// True when the correction is switched on while supersampling is at 1x, where a stored 0 or less
// counts as 1x too.
int32_t launcher_model_geometry_correction_inert(const LauncherModel* m)
{
    return m && m->settings.geometry_correction && m->settings.supersampling <= 1;
}

void launcher_model_toggle_perspective_texturing(LauncherModel* m)
{
    if (m)
        m->settings.perspective_texturing = !m->settings.perspective_texturing;
}

static const char* const kScreenKindNames[4] = {"Raw", "CRT", "Composite", "Trinitron"};

// Hands back a name list with a count above 0 even for a null model, so callers can take a modulo
// or clamp to n - 1 without testing.
static void screen_kinds(const LauncherModel* m, const char* const** names, int32_t* n)
{
    if (m && m->profile && m->profile->screen_kind_names && m->profile->screen_kind_count > 0) {
        *names = m->profile->screen_kind_names;
        *n = m->profile->screen_kind_count;
    } else {
        *names = kScreenKindNames;
        *n = 4;
    }
}

void launcher_model_cycle_screen_kind(LauncherModel* m)
{
    if (!m)
        return;
    const char* const* names;
    int32_t n;
    screen_kinds(m, &names, &n);
    m->settings.screen_kind = list_next(m->settings.screen_kind, n);
}

const char* launcher_model_screen_kind_label(const LauncherModel* m)
{
    const char* const* names;
    int32_t n;
    screen_kinds(m, &names, &n);
    return names[lm_clamp(m ? m->settings.screen_kind : 0, 0, n - 1)];
}

void launcher_model_toggle_frame_interp(LauncherModel* m)
{
    if (m)
        m->settings.frame_interpolation = !m->settings.frame_interpolation;
}

// The 0 entry is the one labelled "Display refresh". A rate off the table is shown as stored, so
// 100 reads "100 fps", and the next step takes it to 90.
static const int32_t kInterpFpsTable[6] = {0, 90, 120, 144, 165, 240};

void launcher_model_cycle_interp_fps(LauncherModel* m)
{
    if (m)
        m->settings.frame_interpolation_fps = ring_next(m->settings.frame_interpolation_fps, kInterpFpsTable, 6, 90);
}

const char* launcher_model_interp_fps_label(const LauncherModel* m)
{
    static char buf[24];
    const int32_t v = m ? m->settings.frame_interpolation_fps : 0;
    if (v == 0)
        return "Display refresh";
    std::snprintf(buf, sizeof buf, "%d fps", v);
    return buf;
}

void launcher_model_toggle_integer_scale(LauncherModel* m)
{
    if (m && m->integer_scale_offered)
        m->settings.integer_scale = !m->settings.integer_scale;
}

void launcher_model_cycle_vsync(LauncherModel* m)
{
    if (!m || !m->vsync_offered)
        return;
    int32_t& v = m->settings.vsync;
    // The label shows any value outside 1..3 as "On", the same as 1, so such a value steps to 2,
    // "Off".
    v = (v < 1 || v > 3) ? 2 : v % 3 + 1;
}

const char* launcher_model_vsync_label(const LauncherModel* m)
{
    switch (m ? m->settings.vsync : 1) {
    case 2: return "Off";
    case 3: return "Adaptive";
    default: return "On";
    }
}

void launcher_model_cycle_fullscreen(LauncherModel* m)
{
    if (m)
        m->settings.fullscreen = (lm_clamp(m->settings.fullscreen, 0, 2) + 1) % 3;
}

const char* launcher_model_fullscreen_label(const LauncherModel* m)
{
    static const char* const kNames[3] = {"Off", "Borderless", "Exclusive"};
    return kNames[lm_clamp(m ? m->settings.fullscreen : 0, 0, 2)];
}

// A two-way switch beside the three-way cycle: both Borderless and Exclusive go to Off, and Off
// goes to Borderless, so Exclusive cannot be reached from here.
void launcher_model_toggle_fullscreen(LauncherModel* m)
{
    if (m)
        m->settings.fullscreen = m->settings.fullscreen == 0 ? 1 : 0;
}

/* --- System, audio, rewind and input --- */

void launcher_model_cycle_freq(LauncherModel* m)
{
    // The ring is not in ascending order: 48000 is followed by 32040 and then 32000. An unlisted
    // rate goes to 32000.
    static const int32_t kRing[] = {32000, 44100, 48000, 32040};
    if (m)
        m->settings.audio_frequency = ring_next(m->settings.audio_frequency, kRing, 4, 32000);
}

const char* launcher_model_freq_label(const LauncherModel* m)
{
    static char buf[16];
    std::snprintf(buf, sizeof buf, "%d Hz", m ? m->settings.audio_frequency : 0);
    return buf;
}

void launcher_model_volume_delta(LauncherModel* m, int32_t delta)
{
    // Clamped after adding, so 95 with a delta of 10 stops at 100.
    if (m)
        m->settings.volume = lm_clamp(m->settings.volume + delta, 0, 100);
}

void launcher_model_toggle_spu_hq(LauncherModel* m)
{
    if (m)
        m->settings.spu_hq = !m->settings.spu_hq;
}

void launcher_model_toggle_skip_fmv(LauncherModel* m)
{
    if (m)
        m->settings.auto_skip_fmv = !m->settings.auto_skip_fmv;
}

void launcher_model_toggle_turbo_loads(LauncherModel* m)
{
    if (m)
        m->settings.turbo_loads = !m->settings.turbo_loads;
}

void launcher_model_cycle_language(LauncherModel* m)
{
    if (m && m->languages && m->language_count > 0) {
        const int32_t n = m->language_count;
        // Adds n before the second modulo so that a negative index ends up in range. An index that
        // is too large is wrapped rather than clamped: 7 with 3 languages gives 2.
        m->settings.language_index = (((m->settings.language_index + 1) % n) + n) % n;
    }
}

const char* launcher_model_language_label(const LauncherModel* m)
{
    if (!m || !m->languages || m->language_count <= 0)
        return "";
    const char* l = m->languages[lm_clamp(m->settings.language_index, 0, m->language_count - 1)];
    return l ? l : "";
}

void launcher_model_toggle_rewind_enabled(LauncherModel* m)
{
    if (m && m->rewind_offered)
        m->settings.rewind = !m->settings.rewind;
}

// The rewind labels show an unlisted depth as 50 and an unlisted interval as 15. The fallbacks in
// the cycle functions, 100 and 30, are the entries after those, so a step moves on from what is
// displayed. Change the fallbacks and tables together.
static const int32_t kRewindDepths[4] = {50, 100, 150, 200};
static const int32_t kRewindIntervals[6] = {1, 4, 8, 12, 15, 30};

void launcher_model_cycle_rewind_depth(LauncherModel* m)
{
    if (m && m->rewind_offered)
        m->settings.rewind_depth = ring_next(m->settings.rewind_depth, kRewindDepths, 4, 100);
}

/* "%d" of v when it is one of the set, else of the fallback. */
static const char* set_label(char* buf, size_t size, int32_t v, const int32_t* set, int32_t n, int32_t fallback)
{
    // Starts from the fallback and is replaced only if v is found in the set, so an unlisted
    // stored number is not printed.
    int32_t shown = fallback;
    for (int32_t i = 0; i < n; ++i)
        if (set[i] == v)
            shown = v;
    std::snprintf(buf, size, "%d", shown);
    return buf;
}

const char* launcher_model_rewind_depth_label(const LauncherModel* m)
{
    static char buf[16];
    if (!m)
        return "50";
    return set_label(buf, sizeof buf, m->settings.rewind_depth, kRewindDepths, 4, 50);
}

void launcher_model_cycle_rewind_interval(LauncherModel* m)
{
    if (m && m->rewind_offered)
        m->settings.rewind_interval = ring_next(m->settings.rewind_interval, kRewindIntervals, 6, 30);
}

const char* launcher_model_rewind_interval_label(const LauncherModel* m)
{
    static char buf[16];
    if (!m)
        return "15";
    return set_label(buf, sizeof buf, m->settings.rewind_interval, kRewindIntervals, 6, 15);
}

void launcher_model_cycle_deadzone_pct(LauncherModel* m)
{
    if (!m)
        return;
    int32_t d = lm_clamp(m->settings.deadzone[0], 0, 50);
    // Rounds down to a multiple of 5 and then adds 5: 12 gives 15 and 47 gives 50. At 50 the sum
    // is 55, which wraps to 0 below.
    d = d - d % 5 + 5;
    if (d > 50)
        d = 0;
    // The first entry is the one read and shown; writing both brings a differing second value into
    // line.
    m->settings.deadzone[0] = m->settings.deadzone[1] = d;
}

const char* launcher_model_deadzone_pct_label(const LauncherModel* m)
{
    static char buf[8];
    // The clamp also keeps the text short, at most "50%", which fits the small buffer.
    std::snprintf(buf, sizeof buf, "%d%%", lm_clamp(m ? m->settings.deadzone[0] : 0, 0, 50));
    return buf;
}

// Switching the skip off takes effect at once. Switching it on only opens the confirmation, and
// the setting stays 0 until launcher_model_skip_confirm is called.
void launcher_model_request_skip_toggle(LauncherModel* m)
{
    if (!m)
        return;
    if (m->settings.skip_launcher)
        m->settings.skip_launcher = 0;
    else
        m->skip_confirm_open = 1;
}

void launcher_model_skip_confirm(LauncherModel* m)
{
    if (!m)
        return;
    m->settings.skip_launcher = 1;
    m->skip_confirm_open = 0;
}

void launcher_model_skip_cancel(LauncherModel* m)
{
    // Closes the question without touching skip_launcher, so the launcher keeps appearing as
    // before.
    if (m)
        m->skip_confirm_open = 0;
}
