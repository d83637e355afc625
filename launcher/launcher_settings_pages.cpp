// The settings view's pages: display (with the shader presets found under
// assets/shaders), audio, system (the BIOS choice and the FMV optimisation
// job), input (the multitap switches) and hotkeys, and the readable labels
// of pad codes. Every page reads the model and changes it only through its
// actions; nothing here keeps state across frames except the preset list.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_pick_file.h"
#include "launcher/launcher_ui.h"
#include "platform/ascii.h"
#include "platform/imgui_compat.h"
#include "platform/link_open.h"
#include "platform/sdl_input.h"

namespace fs = std::filesystem;
using pagepart::align_right;
using pagepart::text_in;
using pagepart::folder_row;
using pagepart::row_label;
using pagepart::row_start;
using pagepart::theme_or_default;

namespace {

// One selectable shader file. The label is made from the path below assets/shaders and is for
// display only; the path keeps that folder prefix, is what the model stores, and decides which
// entry counts as selected.
struct ShaderPresetEntry {
    std::string label;
    std::string path;
};

// Rebuilt by every scan; the vector lives for the process.
std::vector<ShaderPresetEntry> g_shader_presets;

// The calls that use these arrays pass the count 2 as a literal, so adding a pattern means
// changing those calls too. The shader patterns name the same two extensions that the preset scan
// accepts.
const char* const kShaderPatterns[2] = {"*.glsl", "*.glslp"};
const char* const kBiosPatterns[2] = {"*.bin", "*.rom"};

constexpr float kLabelGap = 16;
constexpr float kItemGap = 8;

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Label, then the widget at the row's left edge plus the column width.
void row_start_column(const LauncherTheme* th, const char* label, float column)
{
    // The left edge is taken before the label moves the cursor, so the widget's position depends
    // on the column and not on the label's length. With x0 = 10 and a column of 128, the widget
    // starts at 138 after a short or a long label alike.
    const float x0 = ImGui::GetCursorPosX();
    row_label(th, label);
    ImGui::SameLine();
    ImGui::SetCursorPosX(x0 + column);
}

// Draws a button whose caption is the current value and reports a click; the caller then advances
// the model. ImGui builds the button's ID from its caption, so a scope is needed where two rows of
// one page could show the same caption at once, or they would share an ID.
bool cycle_button(const char* caption, float width, const char* scope = nullptr)
{
    if (scope)
        ImGui::PushID(scope);
    const bool clicked = ImGui::Button(caption, ImVec2(width, 30));
    if (scope)
        ImGui::PopID();
    return clicked;
}

// A checkbox that shows the model's flag; the model's toggle changes it.
bool flag_checkbox(const char* id, int32_t flag)
{
    // The checkbox flips this local copy, which is then thrown away. The true return on the frame
    // of the click is what makes the caller run the model's toggle, and the box is drawn from the
    // model again on the next frame.
    bool v = flag != 0;
    return ImGui::Checkbox(id, &v);
}

// Refers to the item drawn last, so it must be called straight after the widget it describes. The
// text goes through "%s" because paths and translations may contain percent signs.
void tooltip_delayed(const char* text)
{
    if (kv_imgui_item_hovered_delay_normal())
        ImGui::SetTooltip("%s", text);
}

// Opens the tooltip without testing for hover, so the caller must do that first. The wrap value is
// an x position inside the tooltip window, which makes it in effect the widest line in pixels.
void tooltip_wrapped(const char* text, float wrap)
{
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(wrap);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

float text_w(const char* s) { return ImGui::CalcTextSize(s).x; }

// The last name of a folder path: the text after the last separator that is
// not the final character (so a trailing separator stays with its name).
const char* path_tail(const char* path)
{
    const size_t n = std::strlen(path);
    const char* tail = path;
    // The bound i + 1 < n leaves out the final character. For "packs/hd/" (n = 9) the separator at
    // 5 moves the tail to index 6 and the one at 8 is not looked at, giving "hd/". An empty path
    // skips the loop and returns itself. The result points into the argument and lives only as
    // long as it does.
    for (size_t i = 0; i + 1 < n; i++)
        if (path[i] == '/' || path[i] == '\\')
            tail = path + i + 1;
    return tail;
}

// Opens the frame of a page in one of two ways: a child that grows with its rows, or one that
// fills the remaining space with neither scrollbar nor wheel scrolling. end_page_child must get
// the same id and the same grows value, since the two kinds are closed by different calls.
bool begin_page_child(const char* id, bool grows)
{
    if (grows)
        return kv_imgui_begin_child_auto_y(id, 0, true, 0, 300);
    return ImGui::BeginChild(id, ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

// Must run even when begin_page_child returned false, because ImGui wants each BeginChild matched
// by an EndChild whatever it returned.
void end_page_child(const char* id, bool grows)
{
    if (grows)
        kv_imgui_end_child_auto_y(id);
    else
        ImGui::EndChild();
}

// Turns a path relative to the shader folder into a readable name by dropping the extension,
// turning separators into spaces and capitalising each word: "crt/scan-lines_v2.glslp" becomes
// "crt scan lines v2" and then "Crt Scan Lines V2".
std::string preset_label(const std::string& rel)
{
    std::string s = rel;
    const size_t slash = s.find_last_of('/');
    const size_t dot = s.find_last_of('.');
    // A dot counts as the start of an extension only after the last slash. In "v1.2/crt" the dot
    // is at 2 and the slash at 4, so nothing is cut; without the test the name would shrink to
    // "v1".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        s.erase(dot);
    for (char& c : s)
        if (c == '-' || c == '/' || c == '_')
            c = ' ';
    // True at the start of the string and after whitespace, so only the first letter of a word is
    // raised and the others keep the case of the file name.
    bool start = true;
    for (char& c : s) {
        if (start)
            c = ascii_upper(c);
        start = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }
    return s;
}

} // namespace

/* ---- Shader presets ----------------------------------------------------- */

void refresh_shader_presets(void)
{
    // Clearing first means that a missing or unreadable folder leaves an empty list and not the
    // previous one. It also ends the life of the pointers handed out by shader_preset_label and
    // shader_preset_path.
    g_shader_presets.clear();
    // A relative path, so the presets are looked up below the process's current working directory.
    const fs::path root = fs::path("assets") / "shaders";
    std::error_code ec;
    if (!fs::exists(root, ec) || ec)
        return;
    fs::recursive_directory_iterator it(root, ec);
    if (ec)
        return;
    // Advancing with increment(ec) reports a failure through ec, where ++ would throw. A failed
    // step ends the walk, and the entries gathered up to then are still sorted and kept.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const fs::directory_entry& e = *it;
        // Kept apart from ec so that one entry whose type can't be read is skipped, while ec goes
        // on describing only the walk itself.
        std::error_code te;
        // The cached type where the listing gave one; the target's status
        // for links and unknown types.
        if (!e.is_regular_file(te) || te)
            continue;
        // Lower-casing lets "CRT.GLSL" match as well; the stored path keeps the spelling on disk.
        const std::string ext = ascii_lower(e.path().extension().string());
        if (ext != ".glsl" && ext != ".glslp")
            continue;
        // Made relative to the shader folder so that neither the label nor the hidden test below
        // sees the "assets/shaders" prefix.
        const fs::path rel = e.path().lexically_relative(root);
        if (rel.empty())
            continue;
        // A leading underscore or dot on any component hides the file, so both "_inc/blur.glsl"
        // and "crt/_common.glsl" stay out of the list. This gives shader packs a way to carry
        // helper sources that are not offered as presets.
        bool hidden = false;
        for (const fs::path& part : rel) {
            const std::string p = part.string();
            hidden = hidden || (!p.empty() && (p[0] == '_' || p[0] == '.'));
        }
        if (hidden)
            continue;
        // The generic form uses forward slashes on all platforms. preset_label relies on that to
        // split folders, and the path must keep one spelling because it is compared as text with
        // the stored setting.
        g_shader_presets.push_back({preset_label(rel.generic_string()), e.path().generic_string()});
    }
    // Orders by label alone, and labels need not be unique: "crt.glsl" and "crt.glslp" both read
    // "Crt". Code that has to tell entries apart must use the path or the index.
    std::sort(g_shader_presets.begin(), g_shader_presets.end(),
              [](const ShaderPresetEntry& a, const ShaderPresetEntry& b) { return a.label < b.label; });
}

// Reports the result of the last scan without starting one, so it is 0 until
// refresh_shader_presets has run.
int32_t shader_preset_count(void) { return (int32_t)g_shader_presets.size(); }
// Returns null for an index outside the list. The pointer belongs to the list and holds only until
// the next scan, which draw_shader_row starts each time it draws the row; copy the text to keep it
// longer.
const char* shader_preset_label(int32_t i)
{
    return i >= 0 && i < (int32_t)g_shader_presets.size() ? g_shader_presets[(size_t)i].label.c_str() : nullptr;
}
// Follows the same rules as the label: null when out of range, and valid only until the next scan.
const char* shader_preset_path(int32_t i)
{
    return i >= 0 && i < (int32_t)g_shader_presets.size() ? g_shader_presets[(size_t)i].path.c_str() : nullptr;
}

// Draws the preset combo and its Browse, Folder and Clear buttons on one row. A positive
// label_column lines the combo up with the other rows of the compact layout; zero lets it follow
// its own label.
void draw_shader_row(LauncherModel* m, const LauncherTheme* theme, float label_column)
{
    const LauncherTheme* th = theme_or_default(theme);
    if (!m || !m->shader_presets_offered)
        return;
    if (label_column > 0)
        row_start_column(th, "Shader", label_column);
    else
        row_start(th, "Shader");
    // Measured after the label has been placed, so it is the width left for the combo and the
    // three buttons.
    const float avail = ImGui::GetContentRegionAvail().x;
    // Scanning on each draw lets a file dropped into the folder appear without a restart, and
    // gives the search for the preview a current list.
    refresh_shader_presets();
    const char* path = m->settings.shader_path;
    const bool set = path[0] != '\0';
    const char* preview = tr(set ? "Custom" : "None");
    // Starts true for any stored path and is cleared when a scanned preset has exactly that path.
    // The preview is therefore "None", a preset's label, or "Custom" for a file that the scan did
    // not list.
    bool custom = set;
    for (const ShaderPresetEntry& p : g_shader_presets)
        if (set && p.path == path) {
            preview = p.label.c_str();
            custom = false;
            break;
        }
    // Leaves room for the three buttons below and the gaps before them, so these numbers must
    // match their widths. With 500 available the combo gets 500 - 214 - 24 = 262; with 300 the
    // result would be 62, and the floor of 120 applies.
    ImGui::SetNextItemWidth(std::max(120.0f, avail - 78 - 72 - 64 - 3 * kItemGap));
    // The preview may point into the list the open combo rescans.
    const std::string shown = preview;
    if (ImGui::BeginCombo("##shader_preset", shown.c_str())) {
        refresh_shader_presets();
        if (ImGui::Selectable(tr("None"), !set))
            launcher_model_clear_shader_path(m);
        for (size_t i = 0; i < g_shader_presets.size(); i++) {
            const ShaderPresetEntry& p = g_shader_presets[i];
            // The index serves as ID because two presets may carry the same label, and ImGui would
            // otherwise treat their rows as one item.
            ImGui::PushID((int)i);
            const std::string chosen = p.path;
            if (ImGui::Selectable(p.label.c_str(), set && p.path == path))
                launcher_model_set_shader_path(m, chosen.c_str());
            tooltip_delayed(chosen.c_str());
            ImGui::PopID();
        }
        // A stored file outside the scanned list still gets a highlighted line, so the open combo
        // shows what is active. It is disabled because it only reports the state and there is
        // nothing to pick.
        if (set && custom) {
            ImGui::BeginDisabled();
            ImGui::Selectable(tr("Custom"), true);
            ImGui::EndDisabled();
        }
        ImGui::EndCombo();
    } else if (set) {
        // With the combo closed it is still the last item, so the tooltip with the full path
        // attaches to it.
        tooltip_delayed(path);
    }
    ImGui::SameLine(0, kItemGap);
    // The choice is delivered through the callback, which captures nothing and gets the model as
    // an argument, so it does not depend on locals of this frame.
    if (ImGui::Button(tr("Browse"), ImVec2(78, 30)))
        request_file_for(m, "Select GLSL shader", kShaderPatterns, 2, "GLSL shader (.glsl .glslp)", 0,
                         [](LauncherModel* model, const char* path, int32_t) {
                             launcher_model_set_shader_path(model, path);
                         },
                         0);
    ImGui::SameLine(0, kItemGap);
    if (ImGui::Button(tr("Folder"), ImVec2(72, 30))) {
        const fs::path folder = fs::path("assets") / "shaders";
        std::error_code ec;
        // The folder may not exist on a new setup, so it is created before it is opened. A failure
        // here is ignored.
        fs::create_directories(folder, ec);
        platform_open_folder(folder.c_str());
    }
    tooltip_delayed(tr("Open assets/shaders to add presets."));
    ImGui::SameLine(0, kItemGap);
    ImGui::BeginDisabled(!set);
    if (ImGui::Button(tr("Clear"), ImVec2(64, 30)))
        launcher_model_clear_shader_path(m);
    ImGui::EndDisabled();
}

/* ---- Display ------------------------------------------------------------ */

namespace {

// Tells whether the display page has more than its three basic rows (scale, fullscreen, linear
// filtering) and must grow to fit them. A new optional row needs its flag here too, or it could
// land in the fixed child, which does not scroll.
bool display_optional_rows(const LauncherModel* m)
{
    return m->window_size_offered || m->renderer_offered || m->supersampling_offered || m->antialiasing_offered ||
           m->texture_filter_offered || m->fmv_filter_offered || m->screen_model_offered ||
           m->frame_interpolation_offered || m->skip_fmv_offered || m->perspective_offered || m->rewind_offered ||
           m->vsync_offered || m->shader_presets_offered || m->sharp_fractional_offered ||
           m->affine_filter_offered || m->integer_scale_offered || m->hdpack_offered ||
           m->display_layout_count > 0;
}

void hd_textures_full(LauncherModel* m, const LauncherTheme* th)
{
    if (flag_checkbox(tr("HD textures"), m->settings.hdpack_enabled))
        launcher_model_toggle_hdpack(m);
    ImGui::SameLine(0, 14);
    const char* dir = m->settings.hdpack_dir;
    char shown[512];
    // Only the folder's own name is shown, shortened to the space left on the line; the tooltip
    // below gives the whole path.
    elide_left(dir[0] ? path_tail(dir) : tr("(none selected)"), ImGui::GetContentRegionAvail().x, shown,
               sizeof shown);
    text_in(th->text_dim, shown);
    if (dir[0] && ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", dir);
}

// The short form of the display page, used when none of the options that only the long form can
// draw is offered. All labels share one column, and the HD pack row includes the folder chooser.
void compact_layout(LauncherModel* m, const LauncherTheme* th)
{
    // An optional label widens the column only when its row will be drawn, so a long one such as
    // "Affine background smoothing" does not push the widgets away on systems without it.
    float widest = text_w("Linear filtering");
    if (m->sharp_fractional_offered)
        widest = std::max(widest, text_w("Scaling filter"));
    if (m->affine_filter_offered)
        widest = std::max(widest, text_w("Affine background smoothing"));
    if (m->shader_presets_offered)
        widest = std::max(widest, text_w("Shader"));
    if (m->integer_scale_offered)
        widest = std::max(widest, text_w("Integer scaling"));
    // The 18 is the gap after the widest label: a widest label of 110 puts the widgets at 128 from
    // the row's left edge.
    const float col = 18 + widest;

    row_start_column(th, "Window scale", col);
    if (cycle_button(launcher_model_scale_label(m), 120, "window_scale"))
        launcher_model_cycle_scale(m);
    row_start_column(th, "Fullscreen", col);
    if (cycle_button(launcher_model_fullscreen_label(m), 120, "fullscreen"))
        launcher_model_cycle_fullscreen(m);
    if (m->display_layout_count > 0) {
        row_start_column(th, "Screen layout", col);
        if (cycle_button(launcher_model_display_layout_label(m), 180, "screen_layout"))
            launcher_model_cycle_display_layout(m);
    }
    if (m->integer_scale_offered) {
        row_start_column(th, "Integer scaling", col);
        if (flag_checkbox("##intscale", m->settings.integer_scale))
            launcher_model_toggle_integer_scale(m);
    }
    // The two filter rows exclude each other: where sharp fractional scaling is offered, the
    // multi-way filter button takes the place of the plain linear checkbox.
    if (m->sharp_fractional_offered) {
        row_start_column(th, "Scaling filter", col);
        if (cycle_button(launcher_model_scaling_filter_label(m), 180))
            launcher_model_cycle_scaling_filter(m);
    } else {
        row_start_column(th, "Linear filtering", col);
        if (flag_checkbox("##filter", m->settings.linear_filter))
            launcher_model_toggle_filter(m);
    }
    if (m->affine_filter_offered) {
        row_start_column(th, "Affine background smoothing", col);
        if (flag_checkbox("##affine_filter", m->settings.affine_filter))
            launcher_model_toggle_affine_filter(m);
    }
    draw_shader_row(m, th, col);
    if (m->hdpack_offered) {
        if (flag_checkbox(tr("HD texture pack"), m->settings.hdpack_enabled))
            launcher_model_toggle_hdpack(m);
        ImGui::SameLine(0, 14);
        folder_row(m, th, m->settings.hdpack_dir, "Select HD pack folder (contains hires.txt)",
                   [](LauncherModel* lm, const char* path, int32_t) { launcher_model_set_hdpack_dir(lm, path); });
    }
}

} // namespace

void draw_display_controls(LauncherModel* m, const LauncherTheme* theme)
{
    const LauncherTheme* th = theme_or_default(theme);
    if (!m)
        return;
    eyebrow_tracked(tr("DISPLAY"));
    // Three cases are decided here. An offered window size replaces the scale row and leads to the
    // long list; with no window size and no option that needs the long list, the compact layout
    // draws the whole page; otherwise the scale row starts the long list.
    if (m->window_size_offered) {
        row_start(th, "Window size");
        if (cycle_button(launcher_model_window_size_label(m), 150))
            launcher_model_cycle_window_size(m);
    } else if (!(m->renderer_offered || m->supersampling_offered || m->antialiasing_offered ||
                 m->texture_filter_offered || m->fmv_filter_offered || m->screen_model_offered ||
                 m->frame_interpolation_offered || m->skip_fmv_offered || m->perspective_offered ||
                 m->rewind_offered || m->vsync_offered)) {
        // The flags tested above leave out shader presets, sharp scaling, affine smoothing,
        // integer scaling, the HD pack and screen layouts, because the compact layout draws those
        // itself. An option drawn only by the long list must be added to that test, or it would
        // not appear when offered alone.
        compact_layout(m, th);
        return;
    } else {
        row_start(th, "Window scale");
        if (cycle_button(launcher_model_scale_label(m), 120, "window_scale"))
            launcher_model_cycle_scale(m);
    }
    // A reference and not a copy, so a toggle made by an earlier row is already visible to the
    // rows after it in the same frame.
    const DudedoLauncherCSettings& s = m->settings;
    if (m->integer_scale_offered) {
        row_start(th, "Integer scaling");
        if (flag_checkbox("##intscale", s.integer_scale))
            launcher_model_toggle_integer_scale(m);
    }
    if (m->renderer_offered) {
        row_start(th, "Renderer");
        if (cycle_button(launcher_model_renderer_label(m), 220))
            launcher_model_toggle_renderer(m);
    }
    if (m->supersampling_offered) {
        row_start(th, "Supersampling");
        if (cycle_button(launcher_model_supersampling_label(m), 120, "supersampling"))
            launcher_model_cycle_supersampling(m);
        tooltip_delayed(tr("Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): "
                           "present quality via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests."));
    }
    row_start(th, "Fullscreen");
    if (cycle_button(launcher_model_fullscreen_label(m), 120, "fullscreen"))
        launcher_model_cycle_fullscreen(m);
    if (m->display_layout_count > 0) {
        row_start(th, "Screen layout");
        if (cycle_button(launcher_model_display_layout_label(m), 180, "screen_layout"))
            launcher_model_cycle_display_layout(m);
    }
    // Only one filter row is drawn, by priority: the scaling filter, then texture filtering, then
    // the linear checkbox as the fallback.
    if (m->sharp_fractional_offered) {
        row_start(th, "Scaling filter");
        if (cycle_button(launcher_model_scaling_filter_label(m), 180))
            launcher_model_cycle_scaling_filter(m);
    } else if (m->texture_filter_offered) {
        row_start(th, "Texture filtering");
        if (cycle_button(launcher_model_texture_filter_label(m), 120))
            launcher_model_toggle_texture_filter(m);
    } else {
        row_start(th, "Linear filtering");
        if (flag_checkbox("##filter", s.linear_filter))
            launcher_model_toggle_filter(m);
    }
    if (m->antialiasing_offered) {
        row_start(th, "Antialiasing");
        if (cycle_button(launcher_model_aa_label(m), 90, "antialiasing"))
            launcher_model_cycle_aa(m);
    }
    if (m->fmv_filter_offered) {
        row_start(th, "FMV filtering");
        // With antialiasing offered but switched off, the row shows a fixed "Nearest" that can't
        // be clicked. The stored FMV filter is not changed, so the user's choice shows again once
        // antialiasing is turned back on.
        if (m->antialiasing_offered && s.antialiasing == 0) {
            ImGui::BeginDisabled();
            cycle_button(tr("Nearest"), 120, "fmv_filter");
            ImGui::EndDisabled();
            // ImGui reports a disabled item as not hovered unless this flag is given, and the
            // explanation matters most while the button is disabled.
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ImGui::SetTooltip("%s", tr("Antialiasing is off, so video is presented with hard pixels."));
        } else if (cycle_button(launcher_model_fmv_filter_label(m), 120, "fmv_filter")) {
            launcher_model_cycle_fmv_filter(m);
        }
    }
    if (m->affine_filter_offered) {
        row_start(th, "Affine background smoothing");
        if (flag_checkbox("##affine_filter", s.affine_filter))
            launcher_model_toggle_affine_filter(m);
    }
    draw_shader_row(m, th, 0);
    if (m->perspective_offered) {
        row_start(th, "Perspective textures");
        if (flag_checkbox("##persptex", s.perspective_texturing))
            launcher_model_toggle_perspective_texturing(m);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", tr("Interpolates textures with perspective, which stops large floors and walls "
                                       "from warping as the camera moves.\n\nApplied only to polygons the runtime "
                                       "can prove came from the 3D pipeline, so 2D art and menus are left alone."));
    }
    if (m->screen_model_offered) {
        row_start(th, "Screen model");
        if (cycle_button(launcher_model_screen_kind_label(m), 220))
            launcher_model_cycle_screen_kind(m);
    }
    // The row also depends on the chosen renderer and disappears when that setting is 0; the
    // stored interpolation flag is left as it was.
    if (m->frame_interpolation_offered && s.renderer != 0) {
        row_start(th, "Frame interpolation");
        if (flag_checkbox("##fi", s.frame_interpolation))
            launcher_model_toggle_frame_interp(m);
        // Read after the checkbox has acted, so the target row appears or goes away in the same
        // frame as the click.
        if (m->settings.frame_interpolation) {
            row_start(th, "Presentation target");
            if (cycle_button(launcher_model_interp_fps_label(m), 150))
                launcher_model_cycle_interp_fps(m);
        }
    }
    if (m->vsync_offered) {
        row_start(th, "VSync");
        if (cycle_button(launcher_model_vsync_label(m), 120))
            launcher_model_cycle_vsync(m);
        tooltip_delayed(tr("On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately "
                           "\xE2\x80\x94 lowest display latency, may tear.\nAdaptive: vsync while the game keeps up, "
                           "immediate when it drops below the refresh rate.\n\nThe runtime still paces frames to the "
                           "console's own rate either way, so Off does not run the game fast."));
    }
    if (m->skip_fmv_offered) {
        row_start(th, "Skip FMVs");
        if (flag_checkbox("##skipfmv", s.auto_skip_fmv))
            launcher_model_toggle_skip_fmv(m);
    }
    if (m->rewind_offered) {
        row_start(th, "Rewind");
        if (flag_checkbox("##rewind_enabled", s.rewind))
            launcher_model_toggle_rewind_enabled(m);
        tooltip_delayed(tr("Rewind the last few seconds of play (F8, or Select+R3).\nOff by default: it keeps "
                           "whole-machine snapshots in memory,\nwhich costs hundreds of MB and a capture every few "
                           "frames.\nTurning it off frees that immediately."));
        // Taken after the checkbox above, so switching rewind on or off changes the next two rows
        // at once. They are disabled and not hidden, which keeps their values readable and the
        // page height steady.
        const bool off = m->settings.rewind == 0;
        row_start(th, "Rewind buffer");
        ImGui::BeginDisabled(off);
        if (cycle_button(launcher_model_rewind_depth_label(m), 100))
            launcher_model_cycle_rewind_depth(m);
        ImGui::EndDisabled();
        tooltip_delayed(tr("How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nEach one is a few MB "
                           "of machine state.\nTakes effect on the next launch."));
        row_start(th, "Rewind interval");
        ImGui::BeginDisabled(off);
        if (cycle_button(launcher_model_rewind_interval_label(m), 100))
            launcher_model_cycle_rewind_interval(m);
        ImGui::EndDisabled();
        tooltip_delayed(tr("Frames between rewind snapshots (1 / 4 / 8 / 12 / 15).\nFMV still densifies toward 4 "
                           "when this is sparser.\nTakes effect on the next launch."));
    }
    if (m->hdpack_offered)
        hd_textures_full(m, th);
}

void panel_video_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    // Worked out once and used for both the opening and the closing call, so the pair still
    // matches if an action taken while drawing changes the model.
    const bool grows = display_optional_rows(m);
    if (begin_page_child("disp", grows))
        draw_display_controls(m, theme);
    end_page_child("disp", grows);
}

/* ---- Audio -------------------------------------------------------------- */

namespace {

// The NES and DS profiles run their sound at one fixed rate.
bool sample_rate_hidden(const LauncherModel* m)
{
    // A missing profile or id counts as not hidden, so the sample rate row is shown unless the id
    // is exactly one of the two below.
    const char* id = m->profile ? m->profile->id : nullptr;
    return id && (!std::strcmp(id, "nes") || !std::strcmp(id, "nds"));
}

} // namespace

void draw_audio_controls(LauncherModel* m, const LauncherTheme* theme)
{
    const LauncherTheme* th = theme_or_default(theme);
    if (!m)
        return;
    eyebrow_tracked(tr("AUDIO"));
    float widest = text_w("Sample rate");
    if (m->audio_options_offered)
        widest = std::max(widest, text_w("High-quality SPU"));
    const float col = 18 + widest;
    if (!sample_rate_hidden(m)) {
        row_start_column(th, "Sample rate", col);
        if (ImGui::Button(launcher_model_freq_label(m), ImVec2(120, 30)))
            launcher_model_cycle_freq(m);
    }
    row_start_column(th, "Volume", col);
    // Zero means that the stepper was not used in this frame, and the model is then left alone.
    // Otherwise the step is passed on as a relative change, not as a new volume.
    int32_t step = 0;
    stepper("vol", m->settings.volume, &step);
    if (step)
        launcher_model_volume_delta(m, step);
    if (m->audio_device_count > 0 && m->audio_devices) {
        row_start_column(th, "Output device", col);
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
        const std::string preview = launcher_model_audio_device_label(m);
        if (ImGui::BeginCombo("##audiodev", preview.c_str())) {
            const char* stored = m->settings.audio_device;
            // An empty stored name stands for the system default, and picking this entry passes
            // null to the setter instead of a name.
            if (ImGui::Selectable(tr("(system default)"), stored[0] == '\0'))
                launcher_model_set_audio_device(m, nullptr);
            for (int32_t i = 0; i < m->audio_device_count; i++) {
                const char* name = m->audio_devices[i];
                // An empty name would give ImGui a row without a label, and it would also compare
                // equal to the empty stored name and be highlighted together with the default
                // entry.
                if (!name || !*name)
                    continue;
                // Two devices can report the same name, so the index keeps their rows apart. Both
                // are then highlighted if that name is stored, because the comparison is by name
                // only.
                ImGui::PushID(i);
                if (ImGui::Selectable(name, !std::strcmp(name, stored)))
                    launcher_model_set_audio_device(m, name);
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    }
    if (m->audio_options_offered) {
        row_start_column(th, "High-quality SPU", col);
        if (flag_checkbox("##spuhq", m->settings.spu_hq))
            launcher_model_toggle_spu_hq(m);
    }
    if (m->msu1_offered) {
        if (flag_checkbox(tr("Enable MSU-1 music"), m->settings.msu1_enabled))
            launcher_model_toggle_msu1(m);
        if (m->msu1_patch_prompt && *m->msu1_patch_prompt) {
            ImGui::SameLine(0, 6);
            text_in(th->accent, "(?)");
            if (ImGui::IsItemHovered())
                tooltip_wrapped(m->msu1_patch_prompt, 360);
        }
        ImGui::SameLine(0, 14);
        folder_row(m, th, m->settings.msu1_dir, "Select MSU-1 music folder",
                   [](LauncherModel* lm, const char* path, int32_t) { launcher_model_set_msu1_dir(lm, path); });
    }
    // The language choice has no page of its own and sits below the audio rows, which is why
    // panel_audio_draw counts it when deciding whether its page grows.
    if (m->language_count > 0) {
        ImGui::Dummy(ImVec2(1, 6));
        eyebrow_tracked(tr("LOCALIZATION"));
        row_start(th, "Language");
        if (ImGui::Button(launcher_model_language_label(m), ImVec2(140, 30)))
            launcher_model_cycle_language(m);
    }
}

void panel_audio_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    const bool grows = m->audio_options_offered || m->language_count > 0 || m->audio_device_count > 0;
    if (begin_page_child("audio", grows))
        draw_audio_controls(m, theme);
    end_page_child("audio", grows);
}

/* ---- System ------------------------------------------------------------- */

void draw_system_controls(LauncherModel* m, const LauncherTheme* theme)
{
    const LauncherTheme* th = theme_or_default(theme);
    if (!m)
        return;
    eyebrow_tracked(tr("SYSTEM"));
    // Without a profile both tests below are false, and the page falls back to the general wording
    // and a Clear button.
    const char* id = m->profile ? m->profile->id : nullptr;
    const bool gba = id && !std::strcmp(id, "gba");
    const bool psx = id && !std::strcmp(id, "psx");
    const char* bios = m->settings.bios_path;
    const bool set = bios[0] != '\0';
    // The matching pop is at the very end, so nothing between may return early or the padding
    // would leak into whatever is drawn next.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 8));

    row_start(th, "BIOS");
    char shown[512];
    // A refusal counts only while no BIOS is stored; once a path is set, that path is shown and an
    // older refusal is ignored.
    const bool refused = !set && m->bios_refusal;
    // The order of the cases matters: a stored path wins, then a refusal, then the GBA notice,
    // then the bundled OpenBIOS. The width leaves room for the Browse button and its gap, so 400
    // available gives 400 - 96 - 8 = 296, and it never drops below 50.
    elide_left(set ? bios : tr(refused ? "(refused)" : gba ? "Retail GBA BIOS required" : "OpenBIOS"),
               std::max(50.0f, ImGui::GetContentRegionAvail().x - 96 - kItemGap), shown, sizeof shown);
    text_in(set ? th->text : refused ? th->warn : th->text_dim, shown);
    ImGui::SameLine();
    align_right(96);
    if (ImGui::Button(tr("Browse"), ImVec2(96, 34)))
        request_file_picker(m, BUILTIN_PICKER_BIOS,
                            gba ? "Select Game Boy Advance BIOS (gba_bios.bin)" : "Select BIOS file", kBiosPatterns,
                            2, "BIOS image (.bin .rom)", 0);

    // The PSX profile has this row at all times, because it also holds the refusal text and the
    // FMV job. Other profiles get it only when there is a stored path to clear.
    if (psx || set) {
        // Indents the following lines past the "BIOS" label. ImGui returns to the left edge on
        // each new line, so the position is set again before each block: with the cursor at 10 and
        // a label 40 wide, it is 66.
        const float value_x = ImGui::GetCursorPosX() + text_w("BIOS") + kLabelGap;
        ImGui::SetCursorPosX(value_x);
        if (psx) {
            // A refusal keeps the button active although no path is stored, so the user can answer
            // it by going back to OpenBIOS. The request for that is an empty path.
            ImGui::BeginDisabled(!set && !refused);
            if (ImGui::Button(tr("Use OpenBIOS"), ImVec2(0, 34)))
                launcher_model_request_bios_path(m, "");
            ImGui::EndDisabled();
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ImGui::SetTooltip("%s", tr(set || refused ? "Switch to bundled OpenBIOS (no rebuild)."
                                                          : "OpenBIOS is already selected."));
            if (refused) {
                ImGui::SetCursorPosX(value_x);
                ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x);
                text_in(th->warn, m->bios_message);
                ImGui::PopTextWrapPos();
            }
            if (m->pgo_optimize) {
                ImGui::Dummy(ImVec2(1, 14));
                ImGui::SetCursorPosX(value_x);
                ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_dim));
                ImGui::PushTextWrapPos(ImGui::GetWindowContentRegionMax().x);
                ImGui::TextUnformatted(tr("Train this PC on the intro FMV, then rebuild with profile-guided "
                                          "optimization. Safe for rollback netplay \xE2\x80\x94 each peer may "
                                          "optimize independently."));
                ImGui::PopTextWrapPos();
                ImGui::PopStyleColor();
                ImGui::Dummy(ImVec2(1, 8));
                ImGui::SetCursorPosX(value_x);
                // A path alone is not enough: a disc check whose serial reads "--" counts as no
                // disc, just like an unset or empty path.
                const bool no_disc = !m->rom_set || m->rom_path[0] == '\0' ||
                                     !std::strcmp(m->disc_check.serial, "--");
                const bool disabled = no_disc || m->job_busy;
                ImGui::BeginDisabled(disabled);
                if (ImGui::Button(tr("Optimize FMV Playback"), ImVec2(0, 34)))
                    launcher_model_request_pgo_optimize(m);
                ImGui::EndDisabled();
                if (disabled) {
                    // A running job is named first when both reasons apply, so the hint about the
                    // disc appears only when no job is busy.
                    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                        ImGui::SetTooltip("%s", tr(m->job_busy ? "A build job is already running."
                                                               : "Select a disc image first."));
                } else if (ImGui::IsItemHovered()) {
                    ImGui::SetTooltip("%s", tr("Instrument \xE2\x86\x92 play intro (~3 min) \xE2\x86\x92 rebuild "
                                               "with PGO. Uses existing generated C (no setup wizard)."));
                }
            }
        } else {
            // Reached only with a stored path, since the outer test lets a profile other than PSX
            // in only then. Clearing is a request with an empty path, the same one that "Use
            // OpenBIOS" makes.
            if (ImGui::Button(tr("Clear"), ImVec2(0, 34)))
                launcher_model_request_bios_path(m, "");
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", tr(gba ? "Remove this selection. A retail GBA BIOS is required before the "
                                                 "game can launch."
                                               : "Stop using this BIOS and go back to the one included with this "
                                                 "build."));
        }
    }
    ImGui::PopStyleVar();
}

void panel_system_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    if (kv_imgui_begin_child_auto_y("system", 0, true, 0, 300))
        draw_system_controls(m, theme);
    kv_imgui_end_child_auto_y("system");
}

/* ---- Input (multitap) --------------------------------------------------- */

void panel_input_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    const LauncherTheme* th = theme_or_default(theme);
    if (kv_imgui_begin_child_auto_y("input", 0, true, 0, 200)) {
        eyebrow_tracked(tr("INPUT"));
        const bool tap = launcher_model_multitap_available(m) != 0;
        if (tap) {
            // The copy starts from the model's state, and the toggle runs only if the clicked
            // value still differs from it. As the action flips the state and does not set it, a
            // call without a difference would move it the wrong way.
            bool v = launcher_model_multitap_enabled(m) != 0;
            if (ImGui::Checkbox(tr("Multitap"), &v) && v != (launcher_model_multitap_enabled(m) != 0))
                launcher_model_toggle_multitap(m);
            if (kv_imgui_item_hovered_delay_normal())
                tooltip_wrapped(tr("Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two "
                                   "native controller ports. Netplay lobbies with 3 or more players always use "
                                   "multitap."),
                                320);
        }
        if (launcher_model_multitap_analog_available(m)) {
            // The gap separates two checkboxes, so it is left out when the analog option is the
            // only one on the page.
            if (tap)
                ImGui::Dummy(ImVec2(1, th->space_sm));
            bool v = launcher_model_multitap_analog_enabled(m) != 0;
            if (ImGui::Checkbox(tr("Multitap analog (hack)"), &v) &&
                v != (launcher_model_multitap_analog_enabled(m) != 0))
                launcher_model_toggle_multitap_analog(m);
            if (kv_imgui_item_hovered_delay_normal())
                tooltip_wrapped(tr("Allow DualShock sticks on multitap tap seats (not faithful \xE2\x80\x94 many "
                                   "titles expect digital taps). Saved to game.toml / settings. Netplay hosts can "
                                   "enforce this for the lobby."),
                                320);
        }
    }
    kv_imgui_end_child_auto_y("input");
}

/* ---- Hotkeys ------------------------------------------------------------ */

uint32_t launcher_hotkey_mask(const LauncherModel* m)
{
    // Bit i enables hotkey i. Without a model or profile bits 0 to 10 are on; the solar option
    // adds bits 11 to 13, so the default then becomes 0x3FFF. The result is cut to 16 bits.
    uint32_t mask = m && m->profile ? m->profile->hotkey_mask : 0x7FFu;
    if (m && m->solar_offered)
        mask |= 0x3800u;
    return mask & 0xFFFFu;
}

void panel_hotkeys_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    const LauncherTheme* th = theme_or_default(theme);
    if (kv_imgui_begin_child_auto_y("hotkeys", 0, true, 0, 300)) {
        eyebrow_tracked(tr("HOTKEYS"));
        const uint32_t mask = launcher_hotkey_mask(m);
        // The widest name among the hotkeys that will be shown; disabled ones do not widen the
        // column.
        float d = 0;
        for (int i = 0; i < LAUNCHER_HOTKEYS; i++)
            if (mask & (1u << i))
                d = std::max(d, text_w(tr(launcher_hotkey_name(i))));
        // One column for each full 280 pixels, held between 1 and 3: a width of 200 gives 0 and is
        // raised to 1, 700 gives 2, and 1200 gives 4 and is lowered to 3. ImGui needs at least one
        // column.
        const int cols = std::clamp((int)(ImGui::GetContentRegionAvail().x / 280), 1, 3);
        if (ImGui::BeginTable("hk", cols)) {
            for (int i = 0; i < LAUNCHER_HOTKEYS; i++) {
                if (!(mask & (1u << i)))
                    continue;
                ImGui::TableNextColumn();
                // The buttons below share the id "chord", and captions such as "(unbound)" repeat,
                // so the index is what tells the rows apart.
                ImGui::PushID(i);
                const char* name = tr(launcher_hotkey_name(i));
                ImGui::AlignTextToFramePadding();
                text_in(th->text_dim, name);
                // The spacing shrinks as the name grows, so the buttons line up within a column.
                // With d = 120, a name 50 wide gets 86 and one 120 wide gets 16; both buttons
                // start 136 after the name's left edge.
                ImGui::SameLine(0, d + 16 - text_w(name));
                // Decided before the button is drawn and used for both the push and the pop of the
                // colours. A click that starts a capture in between therefore can't unbalance the
                // style stack; the accent shows from the next frame.
                const bool listening = m->hotkey_capture && m->hotkey_index == i;
                const char* caption = listening ? tr("[ press... ]")
                                                : (m->hotkey_names[i][0] ? m->hotkey_names[i] : tr("(unbound)"));
                if (listening) {
                    // All three button states get the accent colour, so a listening row looks the
                    // same when hovered or pressed. The pop count of 3 below must follow the
                    // number of pushes.
                    ImGui::PushStyleColor(ImGuiCol_Button, v4(th->accent));
                    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, v4(th->accent));
                    ImGui::PushStyleColor(ImGuiCol_ButtonActive, v4(th->accent));
                }
                if (pagepart::literal_button(caption, "chord", ImVec2(130, 0)))
                    launcher_model_begin_hk_capture(m, i);
                if (listening)
                    ImGui::PopStyleColor(3);
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
    }
    kv_imgui_end_child_auto_y("hotkeys");
}

/* ---- Pad-code labels ---------------------------------------------------- */

const char* settings_pad_button_label(int32_t button)
{
    // SDL 2 names 21 gamepad buttons; the later ones have no string there.
    const char* name =
        button >= 0 && button < 21 ? SDL_GetGamepadStringForButton((SDL_GamepadButton)button) : nullptr;
    // Covers codes outside 0 to 20 as well as buttons that SDL gives no name, so callers always
    // get printable text and never null.
    if (!name || !*name)
        return "button";
    // From here SDL's names are replaced by the shorter pad names that the settings use; a name
    // not listed, such as "start", is passed through as it is.
    if (!std::strcmp(name, "back"))
        return "select";
    if (!std::strcmp(name, "leftstick"))
        return "l3";
    if (!std::strcmp(name, "rightstick"))
        return "r3";
    if (!std::strcmp(name, "leftshoulder"))
        return "l1";
    if (!std::strcmp(name, "rightshoulder"))
        return "r1";
    return name;
}

// Decodes a stored pad code by range: 1 to 99 is a button number plus one, 100 to 999 an axis with
// a direction, 1000 and up a chord of buttons, and zero or less is unbound. Code 5 is thus button
// 4, which SDL calls "back" and the label shows as "select". Longer text is cut to the buffer.
void settings_pad_label(int32_t value, char* buf, size_t size)
{
    if (!buf || size == 0)
        return;
    if (value >= 1 && value <= 99) {
        std::snprintf(buf, size, "%s", settings_pad_button_label(value - 1));
    } else if (value >= 100 && value <= 999) {
        // Each axis takes two codes, the even one for minus and the odd one for plus, and the
        // integer division drops that bit. Code 103 gives 51 - 50 = axis 1 with a plus, which
        // reads "lefty+".
        const char* name = SDL_GetGamepadStringForAxis((SDL_GamepadAxis)(value / 2 - 50));
        std::snprintf(buf, size, "%s%c", name && *name ? name : "axis", (value & 1) ? '+' : '-');
    } else if (value >= 1000) {
        // Assembled in a buffer of its own, then cut to the caller's.
        char chord[96];
        size_t n = 0;
        chord[0] = '\0';
        // What remains above 1000 is a mask with one bit for each button. Code 2040 leaves 1040,
        // which is bits 4 and 10, and reads "select + r1". Code 1000 has no bits and ends up as
        // "(unbound)".
        const uint32_t bits = (uint32_t)(value - 1000);
        for (int b = 0; b < 32 && n < sizeof chord - 1; b++) {
            if (!(bits & (1u << b)))
                continue;
            const int w = std::snprintf(chord + n, sizeof chord - n, "%s%s", n ? " + " : "",
                                        settings_pad_button_label(b));
            // snprintf returns the length it wanted, not the length it wrote. Without the limit n
            // could pass the end of the buffer, and the size left for the next call would wrap to
            // a huge number. Once n reaches 95 the loop stops and the label stays cut.
            n = w < 0 ? n : std::min(sizeof chord - 1, n + (size_t)w);
        }
        std::snprintf(buf, size, "%s", n ? chord : "(unbound)");
    } else {
        std::snprintf(buf, size, "%s", "(unbound)");
    }
}
