// Panels that only other consoles' profiles show: the online identity, the
// solar light sensor of a handheld cartridge and the N64 Transfer Pak with
// its tiles and dialog. The PlayStation profile offers none of them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_pick_file.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_ui.h"
#include "platform/imgui_compat.h"

// Draws panels straight from the launcher model and sends edits back through launcher_model
// setters, except the player name, which ImGui edits in place. The postal code and country rows
// keep their text in file-level buffers while it is being edited, so the model changes only on a
// save. A click on a cartridge tile only writes its slot to g_tpak_open_req. draw_tpak_modal takes
// that request, resets it to -1 and opens the dialog for the slot, so a request has no effect
// until the dialog function runs. File choices are requested with a callback and the slot number
// they belong to.
int32_t g_tpak_open_req = -1;
// Slot the dialog is showing. It keeps its last value after the dialog closes; the starting -1 is
// rejected by slot_valid.
int32_t g_tpak_modal_slot = -1;

using pagepart::align_right;
using pagepart::text_in;
using pagepart::row_start;
using pagepart::theme_or_default;

namespace {

// Edit state lives outside the model because the panel is rebuilt on each draw and nothing else
// would remember that a row is open.
bool s_zip_editing;
char s_zip_buf[16];
bool s_cc_editing;
char s_cc_buf[8];

// The element count 2 is passed by hand with these arrays in the file requests, so a longer list
// needs the calls changed as well.
const char* const kGbPatterns[2] = {"*.gb", "*.gbc"};
const char* const kSavPatterns[2] = {"*.sav", "*.srm"};

const char* tr(const char* s) { return launcher_i18n_text(s); }
ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

// Shifts the cursor by half the free width: 100 pixels of text in 300 available starts 100 further
// right. Text that is wider than the space stays at the current position, since a negative shift
// would push it out of the left edge.
void centered(const LauncherColor& c, const char* text)
{
    const float w = ImGui::CalcTextSize(text).x, avail = ImGui::GetContentRegionAvail().x;
    if (w < avail)
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (avail - w) / 2);
    text_in(c, text);
}

// Returns a pointer into path, not a copy, so the result lives only as long as the argument. Both
// separators count on any platform: "a\b/c.gb" gives "c.gb". A path without a separator comes back
// whole, one ending in a separator gives an empty text, and path must not be null.
const char* file_name(const char* path)
{
    const char* name = path;
    for (const char* c = path; *c; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

// The null test comes first because the port count is read from the model. The limit of 4 holds
// even when the model reports more ports, so slot 4 is refused with six ports.
bool slot_valid(const LauncherModel* m, int32_t s) { return m && s >= 0 && s < m->tpak_ports && s < 4; }
// An empty ROM path is what marks a slot as empty; callers check the slot number beforehand.
bool has_cart(const LauncherModel* m, int32_t s) { return m->settings.tpak_rom[s][0] != '\0'; }

// Picture 0 is the fallback for an empty slot, a cartridge that is not valid and a picture number
// outside 1 to 4. The range check has to stay before the lookup, as the number indexes g_cart
// directly.
LauncherTexture cart_picture(const LauncherModel* m, int32_t s)
{
    const int kind = m->tpak_info[s].picture;
    if (has_cart(m, s) && m->tpak_valid[s] && kind >= 1 && kind <= 4)
        return g_cart[kind];
    return g_cart[0];
}

// Prefers the title read from a valid cartridge and falls back to the ROM's file name. The pointer
// leads into the model, so it must be used before the slot is changed.
const char* cart_title(const LauncherModel* m, int32_t s)
{
    if (m->tpak_valid[s] && m->tpak_info[s].title[0])
        return m->tpak_info[s].title;
    return file_name(m->settings.tpak_rom[s]);
}

// One postal-code or country row: the stored text with "Edit", or a field
// with "Save" and "Cancel" while editing.
void edit_row(LauncherModel* m, const LauncherTheme* th, const char* label, const char* field_id, bool& editing,
              char* buf, size_t buf_size, const char* stored, const char* empty_text, float min_field,
              const char* save_id, const char* cancel_id, const char* edit_id,
              void (*store)(LauncherModel*, const char*))
{
    // The row changes state through the caller's flag and buffer. Each row needs its own pair, and
    // its own button ids, or two rows would open and react together.
    row_start(th, label);
    const float gap = th->space_sm;
    if (editing) {
        // Reserves room for the two 78-pixel buttons and the gaps before them. With 500 available
        // and a gap of 8 the field gets 500 - 156 - 16 = 328; min_field wins when that would be
        // smaller.
        ImGui::SetNextItemWidth(std::max(min_field, ImGui::GetContentRegionAvail().x - 156 - 2 * gap));
        const bool enter = ImGui::InputText(field_id, buf, buf_size, ImGuiInputTextFlags_EnterReturnsTrue);
        ImGui::SameLine(0, gap);
        const bool save = ImGui::Button(save_id, ImVec2(78, 28));
        // Enter and the button lead to the same single store call. An empty buffer is stored too,
        // which is how a value is cleared.
        if (enter || save) {
            store(m, buf);
            editing = false;
        }
        ImGui::SameLine(0, gap);
        // Cancel just leaves editing mode. The typed text stays in the buffer but is never stored,
        // because "Edit" overwrites it with the stored value.
        if (ImGui::Button(cancel_id, ImVec2(78, 28)))
            editing = false;
    } else {
        if (stored[0])
            text_in(th->text, stored);
        else
            text_in(th->text_dim, tr(empty_text));
        ImGui::SameLine();
        align_right(78);
        if (ImGui::Button(edit_id, ImVec2(78, 28))) {
            // Starts from the stored text, cut to the buffer size: the 16-byte postal-code buffer
            // holds 15 bytes and the terminator.
            std::snprintf(buf, buf_size, "%s", stored);
            editing = true;
        }
    }
    ImGui::Dummy(ImVec2(1, 4));
}

// Adapts the order of arguments: the file request hands over path and then slot, while the model
// setter wants the slot first.
void set_cartridge(LauncherModel* m, const char* path, int32_t slot) { launcher_model_set_tpak_rom(m, slot, path); }

} // namespace

/* ---- Identity ----------------------------------------------------------- */

void panel_identity_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    const LauncherTheme* th = theme_or_default(theme);
    if (kv_imgui_begin_child_auto_y("identity", 0, true, 0, 160)) {
        eyebrow_tracked(tr("ONLINE"));
        ImGui::TextUnformatted(tr("Player name"));
        ImGui::SetNextItemWidth(-1);
        // The field writes directly into the settings buffer, so there is no save step. An empty
        // name shows the hint text without storing it.
        ImGui::InputTextWithHint("##identity_name", tr("console default"), m->settings.identity_name,
                                 sizeof m->settings.identity_name);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", tr("The name other players see online (the console nickname). Leave empty for "
                                       "the default."));
        if (m->identity_hint && *m->identity_hint) {
            ImGui::Dummy(ImVec2(1, 4));
            ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_dim));
            ImGui::TextWrapped("%s", tr(m->identity_hint));
            ImGui::PopStyleColor();
        }
    }
    // The end call stands outside the condition and repeats the id, so it also runs when the begin
    // call reported nothing to draw.
    kv_imgui_end_child_auto_y("identity");
}

/* ---- Solar sensor ------------------------------------------------------- */

void panel_solar_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    const LauncherTheme* th = theme_or_default(theme);
    const DudedoLauncherCSettings& s = m->settings;
    if (kv_imgui_begin_child_auto_y("solar", 0, true, 0, 240)) {
        eyebrow_tracked(tr("SOLAR SENSOR"));
        row_start(th, "Light source");
        ImGui::SameLine();
        align_right(192 + th->space_sm);
        // Taken once before the buttons. A click on "Live" or "Fixed" changes the model at once,
        // but the rows below follow on the next draw, so one frame never mixes both layouts.
        const bool fixed = s.solar_source != 0;
        char live[32], fix[32];
        std::snprintf(live, sizeof live, "%s%s", tr("Live"), fixed ? "" : " \xE2\x9C\x93");
        std::snprintf(fix, sizeof fix, "%s%s", tr("Fixed"), fixed ? " \xE2\x9C\x93" : "");
        ImGui::PushID("src");
        if (ImGui::Button(live, ImVec2(96, 28)))
            launcher_model_set_solar_source(m, 0);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", tr("Read the current sunlight where you are."));
        ImGui::SameLine(0, th->space_sm);
        if (ImGui::Button(fix, ImVec2(96, 28)))
            launcher_model_set_solar_source(m, 1);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", tr("Hold a chosen level. Makes no network request."));
        ImGui::PopID();
        ImGui::Dummy(ImVec2(1, 4));
        if (fixed) {
            row_start(th, "Level");
            ImGui::SameLine();
            align_right(200);
            ImGui::SetNextItemWidth(200);
            // The clamp acts on a local copy: a stored 12 is shown as 8 / 8 and remains 12 until
            // the slider is moved.
            int level = std::clamp((int)s.solar_manual_step, 0, 8);
            if (ImGui::SliderInt("##solarlevel", &level, 0, 8, "%d / 8"))
                launcher_model_set_solar_manual_step(m, level);
        } else {
            edit_row(m, th, "Postal code", "##solarzip", s_zip_editing, s_zip_buf, sizeof s_zip_buf, s.solar_zip,
                     "(not set \xE2\x80\x94 sensor stays dark)", 80, "Save", "Cancel", "Edit",
                     launcher_model_set_solar_zip);
            // The part after ## is not displayed but counts for the ImGui id. Without it these
            // buttons would share their ids with the postal-code row in the same window.
            edit_row(m, th, "Country", "##solarcc", s_cc_editing, s_cc_buf, sizeof s_cc_buf, s.solar_country, "us",
                     60, "Save##cc", "Cancel##cc", "Edit##cc", launcher_model_set_solar_country);
            row_start(th, "Full sun");
            ImGui::SameLine();
            align_right(200);
            ImGui::SetNextItemWidth(200);
            // Zero or less means no value has been chosen. The slider then starts at 900, which is
            // stored only when the user moves it.
            int watts = s.solar_full_sun > 0 ? s.solar_full_sun : 900;
            if (ImGui::SliderInt("##solarfullsun", &watts, 300, 1200, "%d W/m\xC2\xB2"))
                launcher_model_set_solar_full_sun(m, watts);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", tr("Irradiance that reads as a full gauge. Lower it in winter or at high "
                                           "latitude."));
        }
    }
    kv_imgui_end_child_auto_y("solar");
}

/* ---- Transfer Pak ------------------------------------------------------- */

void draw_tpak_tile(LauncherModel* m, const LauncherTheme* theme, int32_t s)
{
    if (!slot_valid(m, s))
        return;
    const LauncherTheme* th = theme_or_default(theme);
    // Scopes the ids by slot, so that "cart_hit" and the equally labelled buttons of neighbouring
    // tiles stay distinct.
    ImGui::PushID(s);
    char title[48];
    std::snprintf(title, sizeof title, "%s %d", tr("TRANSFER PAK"), s + 1);
    eyebrow_tracked(title);
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 top = ImGui::GetCursorPos();
    image_fit_centered(cart_picture(m, s), 60, 66, w);
    // Goes back to the top of the picture so that the invisible button covers it and makes the
    // whole area clickable. Its width is kept at 1 or more because ImGui does not accept a
    // zero-sized one.
    ImGui::SetCursorPos(top);
    if (ImGui::InvisibleButton("cart_hit", ImVec2(w > 1 ? w : 1, 66)))
        g_tpak_open_req = s;
    const char* caption;
    if (!has_cart(m, s)) {
        centered(th->text_dim, tr("Empty"));
        caption = "Insert...";
    } else {
        centered(th->text, cart_title(m, s));
        caption = "Configure";
    }
    ImGui::Dummy(ImVec2(1, 4));
    if (ImGui::Button(tr(caption), ImVec2(-1, 28)))
        g_tpak_open_req = s;
    ImGui::PopID();
}

// Shares the row among at most four tiles. With three ports, 616 pixels and a gap of 8, each gets
// (616 - 16) / 3 = 200. Returning for zero ports also keeps the division below valid.
void panel_tpak_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m || m->tpak_ports <= 0)
        return;
    const LauncherTheme* th = theme_or_default(theme);
    const int n = std::min((int)m->tpak_ports, 4);
    const float gap = th->space_sm;
    const float w = (ImGui::GetContentRegionAvail().x - (n - 1) * gap) / n;
    for (int s = 0; s < n; s++) {
        if (s)
            ImGui::SameLine(0, gap);
        char outer[8], inner[8];
        std::snprintf(outer, sizeof outer, "tpc%d", s);
        std::snprintf(inner, sizeof inner, "tpp%d", s);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
        kv_imgui_begin_child_auto_y(outer, w, false, 0, 220);
        // The transparent background is meant for the outer child only, so it is popped before the
        // inner child begins and takes the normal one.
        ImGui::PopStyleColor();
        if (kv_imgui_begin_child_auto_y(inner, w, true, 0, 210))
            draw_tpak_tile(m, th, s);
        kv_imgui_end_child_auto_y(inner);
        kv_imgui_end_child_auto_y(outer);
    }
}

void draw_tpak_modal(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m)
        return;
    const LauncherTheme* th = theme_or_default(theme);
    // ImGui derives a popup's id from the id stack, so OpenPopup must run at the same level as
    // BeginPopupModal. The tiles sit inside child windows and a pushed id, which is why they leave
    // a request. Clearing it makes the dialog open once per click.
    if (g_tpak_open_req >= 0) {
        g_tpak_modal_slot = g_tpak_open_req;
        g_tpak_open_req = -1;
        ImGui::OpenPopup("Transfer Pak");
    }
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(440, 0), ImGuiCond_Appearing);
    if (!ImGui::BeginPopupModal("Transfer Pak", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                    ImGuiWindowFlags_AlwaysAutoResize))
        return;
    const int32_t s = g_tpak_modal_slot;
    // The slot is checked again on each draw because the port count may shrink while the dialog is
    // open. EndPopup is still due here, since BeginPopupModal returned true.
    if (!slot_valid(m, s)) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    char title[64];
    std::snprintf(title, sizeof title, "%s  \xC2\xB7  %s %d", tr("TRANSFER PAK"), tr("PORT"), s + 1);
    text_in(th->caption, title);
    ImGui::Separator();
    ImGui::Dummy(ImVec2(1, 6));
    const float w = std::max(ImGui::GetContentRegionAvail().x, 392.0f);
    image_fit_centered(cart_picture(m, s), 132, 138, w);
    ImGui::Dummy(ImVec2(1, 6));
    if (!has_cart(m, s)) {
        centered(th->text_dim, tr("No cartridge inserted"));
        ImGui::Dummy(ImVec2(1, 10));
        if (ImGui::Button(tr("Insert cartridge..."), ImVec2(w, 32)))
            request_file_for(m, "Select Game Boy cartridge", kGbPatterns, 2, "Game Boy cartridge (.gb .gbc)", 0,
                             set_cartridge, s);
    } else {
        centered(th->text, cart_title(m, s));
        const DudedoLauncherCTpakInfo& info = m->tpak_info[s];
        char trainer[96];
        // Trainer data counts only for a valid cartridge with a trainer name; the ID is added when
        // there is one. Other cases read as no save data.
        if (m->tpak_valid[s] && info.trainer[0]) {
            if (info.trainer_id[0])
                std::snprintf(trainer, sizeof trainer, "Trainer %s  \xC2\xB7  ID %s", info.trainer, info.trainer_id);
            else
                std::snprintf(trainer, sizeof trainer, "Trainer %s", info.trainer);
        } else {
            std::snprintf(trainer, sizeof trainer, "%s", tr("No save data"));
        }
        centered(th->text_dim, trainer);
        ImGui::Dummy(ImVec2(1, 10));
        if (ImGui::Button(tr("Change cartridge..."), ImVec2(w, 32)))
            request_file_for(m, "Select Game Boy cartridge", kGbPatterns, 2, "Game Boy cartridge (.gb .gbc)", 0,
                             set_cartridge, s);
        if (ImGui::Button(tr("Remove cartridge"), ImVec2(w, 28)))
            launcher_model_clear_tpak(m, s);
        ImGui::Dummy(ImVec2(1, 8));
        text_in(th->text_dim, tr("Battery save"));
        char shown[512];
        // Read after the remove button, so a removal in this frame already shows in the save row.
        // An empty path stands for the runtime's own choice.
        const char* save = m->settings.tpak_save[s];
        elide_left(save[0] ? file_name(save) : tr("Default (runtime chooses)"), w, shown, sizeof shown);
        ImGui::TextUnformatted(shown);
        // Two halves and the gap fill the row: for 392 and a gap of 8, 192 + 8 + 192.
        const float half = w / 2 - th->space_sm / 2;
        if (ImGui::Button(tr("Browse save..."), ImVec2(half, 26)))
            request_file_for(m, "Select battery save", kSavPatterns, 2, "Battery save (.sav)", 0,
                             [](LauncherModel* model, const char* path, int32_t slot) {
                                 launcher_model_set_tpak_save(model, slot, path);
                             },
                             s);
        ImGui::SameLine(0, th->space_sm);
        // The empty path is the stored form of the default, matching the test for the displayed
        // name above.
        if (ImGui::Button(tr("Use default"), ImVec2(half, 26)))
            launcher_model_set_tpak_save(m, s, "");
    }
    ImGui::Dummy(ImVec2(1, 10));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(1, 4));
    if (ImGui::Button(tr("Done"), ImVec2(w, 30)))
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}
