// The launcher panels as this build has them: each page's panel shows its
// caption and the one line of state the shell's layout needs; the full
// panels (display, audio, bindings, memory cards, mods) come with their own
// module. The pad labels are complete.
#include <cstdio>
#include <cstring>
#include <string>

#include "imgui.h"
#include "launcher/launcher_ui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_pick_file.h"
#include "platform/imgui_compat.h"
#include "platform/sdl_input.h"
#include "platform/utf8.h"

// Works out how tall the art may be: the height the rest of the column needs is summed in r and
// taken from avail_h, then the result is held between 248 and 368. A cartridge game with a save
// path and 600 available reserves 198 + 96 = 294 and gets 306; with 700 it would get 406 and is
// cut to 368. At the lower bound the column can be taller than avail_h.
float game_panel_art_height(const LauncherModel* m, float avail_h)
{
    // A missing model or profile counts as a disc system. game_panel_body uses the same test, so
    // the room reserved here matches the block it draws.
    const bool disc = !m || !m->profile || m->profile->disc_system;
    float r = disc ? 318.0f : 198.0f;
    if (launcher_model_disc_count(m) > 1)
        r += 62;
    if (m && m->save_ram_path && m->save_ram_path[0])
        r += 96;
    if (m && m->password_text[0])
        r += 96;
    if (m && m->msu1_prompt)
        r += 198;
    const float h = avail_h - r;
    return h > 368 ? 368 : (h < 248 ? 248 : h);
}

namespace {

// GetColorU32 also multiplies in the current style alpha, so shapes put straight on the draw list
// fade along with the widgets.
ImU32 u32(const LauncherColor& c) { return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a)); }

// The box art fitted into height h and width w, or a card with a drawn
// cartridge when there is none.
void draw_game_art(const LauncherTheme* th, float w, float h)
{
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Both sizes are divided by below, so an image without a positive width and height falls
    // through to the drawn card.
    if (g_boxart.id && g_boxart.width > 0 && g_boxart.height > 0) {
        // The image is fitted to the height first and only refitted to the width when that comes
        // out too wide. A 400 x 200 image in a 300 x 300 space gives iw = 600, so it becomes 300 x
        // 150.
        float iw = h * (float)g_boxart.width / (float)g_boxart.height;
        if (iw > w) {
            iw = w;
            h = w * (float)g_boxart.height / (float)g_boxart.width;
        }
        // The cursor has to move before the screen position is read, since p is what the draw list
        // calls use.
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - iw) * 0.5f);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const ImVec2 q(p.x + iw, p.y + h);
        dl->AddImageRounded((ImTextureID)(intptr_t)g_boxart.id, p, q, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4);
        dl->AddRect(p, q, u32(th->border), 4, 0, 1);
        // Draw list calls take no room in the layout; this item of the same size moves the cursor
        // past the art.
        ImGui::Dummy(ImVec2(iw, h));
        return;
    }
    // The card keeps a width of 0.72 of its height unless the column is narrower. The inner shapes
    // are fractions of a, s and t, so they scale with it: h = 300 gives a = 216 and s of about
    // 112.
    const float a = w < 0.72f * h ? w : 0.72f * h;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - a) * 0.5f);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    dl->AddRectFilled(p, ImVec2(p.x + a, p.y + h), u32(th->surface_raised), 6);
    dl->AddRect(p, ImVec2(p.x + a, p.y + h), u32(th->border), 6, 0, 1);
    const float s = 0.52f * a, t = 1.04f * s;
    const float l = p.x + (a - s) * 0.5f, top = p.y + (h - t) * 0.5f;
    dl->AddRectFilled(ImVec2(l, top), ImVec2(l + s, top + t), u32(th->bg_alt), 0.1f * s);
    // The bars start at 0.2, 0.44 and 0.68 of s and are 0.12 wide, so the last ends at 0.8 and the
    // margins on both sides are equal. They reach slightly above the top edge of the body.
    for (int i = 0; i < 3; i++) {
        const float x = l + (0.2f + 0.24f * i) * s;
        dl->AddRectFilled(ImVec2(x, top - 0.05f * t), ImVec2(x + 0.12f * s, top + 0.1f * t), u32(th->caption),
                          0.03f * s);
    }
    dl->AddRectFilled(ImVec2(l + 0.16f * s, top + 0.3f * t), ImVec2(l + s - 0.16f * s, top + t - 0.16f * t),
                      u32(th->surface), 0.04f * s);
    ImGui::Dummy(ImVec2(a, h));
}

// The offer to patch a copy of the ROM for MSU-1 audio, until answered.
void draw_msu1_prompt(LauncherModel* m, const LauncherTheme* th, float w)
{
    ImGui::Dummy(ImVec2(1, 10));
    // These two colours stay pushed until the child has ended and come off together in the
    // PopStyleColor(2) at the bottom.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(th->surface.r, th->surface.g, th->surface.b, th->surface.a));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(th->warn.r, th->warn.g, th->warn.b, th->warn.a));
    kv_imgui_begin_child_auto_y("msu1_patch_block", w, true, ImGuiWindowFlags_NoScrollWithMouse, 150);
    // Measured inside the child, so the text and both buttons stay within its padding rather than
    // using the outer width w.
    const float cw = ImGui::GetContentRegionAvail().x;
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(th->warn.r, th->warn.g, th->warn.b, th->warn.a));
    ImGui::TextUnformatted(launcher_i18n_text("MSU-1 patch available"));
    ImGui::PopStyleColor();
    // The model's own wording wins when it is not empty; otherwise the translated default is
    // shown.
    const char* text = m->msu1_patch_prompt && m->msu1_patch_prompt[0]
                           ? m->msu1_patch_prompt
                           : launcher_i18n_text("An MSU-1 patch exists for this game. Patch a copy beside your ROM "
                                                "(the original is never modified)?");
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(th->text_dim.r, th->text_dim.g, th->text_dim.b, th->text_dim.a));
    // The wrap position is an x in window coordinates, not a width, which is why the cursor's x is
    // added to cw.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + cw);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(1, 8));
    // Either button only tells the model. The block is still finished for this frame, and the
    // caller tests msu1_prompt again on the next one.
    if (ImGui::Button(launcher_i18n_text("Patch ROM"), ImVec2(cw, 32)))
        launcher_model_apply_msu1_patch(m);
    ImGui::Dummy(ImVec2(1, th->space_xs));
    if (ImGui::Button(launcher_i18n_text("Skip (Play Unpatched)"), ImVec2(cw, 32)))
        launcher_model_skip_msu1_patch(m);
    kv_imgui_end_child_auto_y("msu1_patch_block");
    ImGui::PopStyleColor(2);
}

} // namespace

static void game_panel_body(LauncherModel* m, const LauncherTheme* theme, float avail_h);

/* The page in a bordered child of its own, like the other panels: it
 * fills the column when the game panel alone does, else it is as tall as
 * its content. */
void panel_game_draw(LauncherModel* m, const LauncherTheme* theme)
{
    // The active theme can be null as well; game_panel_body then leaves out the parts that need
    // colours.
    if (!theme)
        theme = g_th;
    const float avail_h = ImGui::GetContentRegionAvail().y;
    if (g_game_fill_h) {
        // The available height is asked for again inside the child, because border and padding
        // have taken some of it. EndChild is called even when BeginChild returns false, as ImGui
        // requires.
        if (ImGui::BeginChild("game", ImVec2(0, 0), true))
            game_panel_body(m, theme, ImGui::GetContentRegionAvail().y);
        ImGui::EndChild();
        return;
    }
    // Here the body gets the height measured outside the child, since a child that grows with its
    // content can't serve as the measure for the art. The height handed over is kept at 1 or more.
    if (kv_imgui_begin_child_auto_y("game", 0, true, 0, avail_h > 1 ? avail_h : 1))
        game_panel_body(m, theme, avail_h);
    kv_imgui_end_child_auto_y("game");
}

// Draws the column from top to bottom: art, verdict or status line, details, browse button, patch
// offer, save row. Without a model only the art is drawn; without a theme only the browse button
// is, as the other parts need colours.
static void game_panel_body(LauncherModel* m, const LauncherTheme* theme, float avail_h)
{
    const float w = ImGui::GetContentRegionAvail().x;
    if (theme) {
        draw_game_art(theme, w, game_panel_art_height(m, avail_h));
        ImGui::Dummy(ImVec2(1, 10));
    }
    const bool disc = !m || !m->profile || m->profile->disc_system;
    const char* noun = m && m->media_word && m->media_word[0] ? m->media_word : "ROM";
    if (m && theme) {
        const LauncherColor& dim = theme->text_dim;
        if (disc) {
            draw_verdict_block(m, theme, w);
        } else {
            // One centred status line with its mark.
            const bool ok = launcher_model_rom_verified(m) != 0;
            char line[64];
            if (m->rom_set)
                std::snprintf(line, sizeof line, ok ? "%s verified" : "%s not recognized", noun);
            else
                std::snprintf(line, sizeof line, "No %s loaded", noun);
            const float lh = ImGui::GetTextLineHeight();
            // Centres mark and text as one unit, counting the mark as one line height wide plus
            // the gap of 6 used in SameLine below. With w = 300, a line height of 16 and text 100
            // wide, the shift is (300 - 122) / 2 = 89. Text too wide for the column gives a
            // negative shift and starts at the left edge.
            const float shift = (w - (lh + 6 + ImGui::CalcTextSize(line).x)) * 0.5f;
            if (shift > 0)
                ImGui::SetCursorPosX(ImGui::GetCursorPosX() + shift);
            state_mark(ok, theme);
            ImGui::SameLine(0, 6);
            const LauncherColor& c = ok ? theme->ok : theme->warn;
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(c.r, c.g, c.b, c.a));
            ImGui::TextUnformatted(line);
            ImGui::PopStyleColor();
        }
        ImGui::Dummy(ImVec2(1, 10));
        if (ImGui::BeginTable("meta", 2, ImGuiTableFlags_SizingStretchProp)) {
            ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76);
            ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
            // The label is translated here, while the value is shown just as it is passed.
            const auto row = [&](const char* label, const char* value) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(dim.r, dim.g, dim.b, dim.a));
                ImGui::TextUnformatted(launcher_i18n_text(label));
                ImGui::PopStyleColor();
                ImGui::TableSetColumnIndex(1);
                ImGui::TextUnformatted(value);
            };
            if (!disc && m->region && m->region[0])
                row("Region", m->region);
            row("File", m->rom_set && m->rom_name[0] ? m->rom_name : "(none)");
            ImGui::EndTable();
        }
    }
    if (m) {
        const LauncherSystemProfile* prof = m->profile;
        char label[48], title[64];
        const int32_t sel = launcher_model_disc_selected(m);
        // The number stays 0 unless there are at least two discs, so a game on a single disc gets
        // a button and title without a number.
        const int32_t number = launcher_model_disc_count(m) >= 2 ? launcher_model_disc_number(m, sel) : 0;
        if (number >= 1) {
            std::snprintf(label, sizeof label, "%s %s %d", launcher_i18n_text("Browse For"), launcher_i18n_text(noun),
                          number);
            std::snprintf(title, sizeof title, "Select %s %d", noun, number);
        } else {
            std::snprintf(label, sizeof label, "%s %s", launcher_i18n_text("Browse For"), launcher_i18n_text(noun));
            std::snprintf(title, sizeof title, "Select %s", noun);
        }
        ImGui::Dummy(ImVec2(1, 12));
        if (ImGui::Button(label, ImVec2(w, 34))) {
            // The patterns, their count and the label go together: if the profile has no usable
            // patterns, all three are passed as null or 0.
            const bool has = prof && prof->rom_patterns && prof->rom_pattern_count > 0;
            request_file_picker(m, BUILTIN_PICKER_GAME, title, has ? prof->rom_patterns : nullptr,
                                has ? prof->rom_pattern_count : 0, has ? prof->picker_label : nullptr, 0);
        }
    }
    if (m && theme && m->msu1_prompt)
        draw_msu1_prompt(m, theme, w);
    if (m && theme &&
        ((m->save_ram_path && m->save_ram_path[0]) || (m->password_text_path && m->password_text_path[0]) ||
         (m->password_save_path && m->password_save_path[0]))) {
        ImGui::Dummy(ImVec2(1, 8));
        ImGui::PushStyleColor(ImGuiCol_Separator, ImVec4(theme->border.r, theme->border.g, theme->border.b,
                                                         theme->border.a));
        ImGui::Separator();
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(1, 6));
        draw_save_row(m, theme);
    }
    // Must come last, as it takes whatever height the parts above have left over and stretches the
    // content to the bottom of the panel.
    if (g_game_fill_h) {
        const float rest = ImGui::GetContentRegionAvail().y;
        if (rest > 0)
            ImGui::Dummy(ImVec2(1, rest));
    }
}

namespace {

// Both card dialogs pass the length 3 by hand, so it has to change along with this array.
const char* const kCardPatterns[3] = {"*.mcd", "*.mcr", "*.mc"};

// Unlike u32, this leaves the style alpha out; it is applied later, when ImGui or GetColorU32 uses
// the colour.
ImVec4 col4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

} // namespace

// Returns one bit for each of the 15 blocks, or -1 when there is nothing to show. 0 is a real
// answer, a card that was read and has no used block, so callers must keep it apart from -1. The
// 0x7fff mask drops higher bits and keeps a real result from being negative: 0x8003 becomes 3.
int32_t launcher_memcard_used_mask(const LauncherModel* m, int32_t slot)
{
    if (!m || slot < 0 || slot > 1)
        return -1;
    const LauncherMemcardSummary& c = m->memcards[slot];
    // Only a card that was read gives a count; anything else shows none.
    return c.inspected ? (int32_t)(c.used_mask & 0x7fff) : -1;
}

namespace {

// The picker hands its answer over as path then slot, while the model takes slot then path; these
// two adapters swap the order.
void set_card(LauncherModel* m, const char* path, int32_t slot) { launcher_model_set_memcard_path(m, slot, path); }
void new_card(LauncherModel* m, const char* path, int32_t slot) { launcher_model_new_memcard(m, slot, path); }

} // namespace

// Draws one slot: picture on the left, switch, name and count beside it, then the block squares
// and the buttons. With fill set, the picture grows and the buttons are pushed to the bottom. m
// and theme are used unchecked, and s indexes two-slot data, so the caller must ensure all three
// are valid.
void draw_memcard_slot(LauncherModel* m, const LauncherTheme* theme, int32_t s, int32_t fill)
{
    ImGui::PushID(s);
    const int32_t mask = launcher_memcard_used_mask(m, s);
    // Counts the set bits; a mask of 5 gives 2. The mask > 0 test keeps -1, which has every bit
    // set, from counting as 15 used blocks.
    int used = 0;
    for (int i = 0; mask > 0 && i < 15; i++)
        used += (mask >> i) & 1;
    // Taken once, before the checkbox can toggle the model, so the alpha push and its matching pop
    // further down agree even in the frame of the click.
    const bool enabled = m->settings.memcard_enabled[s] != 0;

    float ph = 108;
    if (fill) {
        // The picture takes half the width at a ratio of 41 to 37: 280 available gives about 155
        // high and 140 wide. It is then cut to the room left above the lower rows, reserved as
        // 110, and held between 92 and 200.
        ph = ImGui::GetContentRegionAvail().x * 0.5f * 41.0f / 37.0f;
        const float room = ImGui::GetContentRegionAvail().y - 110;
        ph = ph < room ? ph : room;
        ph = ph < 92 ? 92 : (ph > 200 ? 200 : ph);
    }
    const ImVec2 top = ImGui::GetCursorPos();
    // The fallback width is 37/41 of the height. A loaded texture replaces it with its own
    // proportions, and without one an empty item holds the place so the right column doesn't move.
    float pw = 0.902439f * ph;
    if (g_memcard.id && g_memcard.height > 0) {
        pw = ph * (float)g_memcard.width / (float)g_memcard.height;
        ImGui::Image((ImTextureID)(intptr_t)g_memcard.id, ImVec2(pw, ph));
    } else {
        ImGui::Dummy(ImVec2(pw, ph));
    }
    const float right = top.x + pw + 14;
    ImGui::SetCursorPos(ImVec2(right, top.y));
    bool on = enabled;
    if (ImGui::Checkbox(launcher_i18n_text("Enabled"), &on))
        launcher_model_toggle_memcard(m, s);
    ImGui::SetCursorPos(ImVec2(right, top.y + ImGui::GetFrameHeight() + 10));
    const char* path = m->settings.memcard_path[s];
    const char* name = path;
    for (const char* c = path; *c; c++)
        if (*c == '/')
            name = c + 1;
    char label[64];
    // A path of "saves/card1.mcd" shows "card1.mcd". An empty path, or one ending in '/', leaves
    // no name, so the slot is shown as "Memory Card" with its number counted from 1.
    if (!path[0] || !name[0])
        std::snprintf(label, sizeof label, "%s %d", launcher_i18n_text("Memory Card"), s + 1);
    else
        platform_utf8_copy(label, 40, name);
    ImGui::PushStyleColor(ImGuiCol_Text, col4(enabled ? theme->accent : theme->text_dim));
    ImGui::TextUnformatted(label);
    ImGui::PopStyleColor();
    ImGui::SetCursorPosX(right);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6);
    char count[32];
    if (mask < 0)
        std::snprintf(count, sizeof count, "\xE2\x80\x94 / 15");
    else
        std::snprintf(count, sizeof count, "%d / 15", used);
    ImGui::PushStyleColor(ImGuiCol_Text, col4(theme->text_dim));
    ImGui::TextUnformatted(count);
    ImGui::PopStyleColor();

    // Goes back to the left edge below the picture, measured from top, so the height of the text
    // column doesn't shift the squares.
    ImGui::SetCursorPos(ImVec2(top.x, top.y + ph + 14));
    // Lower alpha only dims the squares and buttons; they still react, so a card can be chosen for
    // a slot that is off.
    if (!enabled)
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.4f);
    // 15 squares with 14 gaps of 4 make the 56. A width of 281 gives squares of 15; from 326 up
    // they stay at 18, and they never go below 1.
    float side = (ImGui::GetContentRegionAvail().x - 56) / 15;
    side = side > 18 ? 18 : (side < 1 ? 1 : side);
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < 15; i++) {
        const ImVec2 a(o.x + i * (side + 4), o.y), b(a.x + side, a.y + side);
        // Without the mask > 0 test, an unread card's -1 would light up all 15 squares.
        const bool block = mask > 0 && ((mask >> i) & 1);
        dl->AddRectFilled(a, b, ImGui::GetColorU32(col4(block ? theme->accent : theme->control)), 3);
        dl->AddRect(a, b, ImGui::GetColorU32(col4(theme->border)), 3, 0, 1);
    }
    ImGui::Dummy(ImVec2(15 * side + 56, side));
    // Why "New" made no card, under the buttons; the room is kept for it
    // when the slot fills the column.
    const char* failure = m->memcards[s].failure;
    // Measured with the same wrap width the message is drawn with below, so the space set aside
    // fits however many lines it takes.
    const float failure_h =
        failure[0] ? ImGui::CalcTextSize(failure, nullptr, false, ImGui::GetContentRegionAvail().x).y +
                         ImGui::GetStyle().ItemSpacing.y
                   : 0;
    // What remains after the 32 high buttons and the message becomes the spacer when filling, but
    // at least 16. With 120 left and no message it is 88.
    const float rest = ImGui::GetContentRegionAvail().y - 32 - failure_h;
    ImGui::Dummy(ImVec2(1, fill ? (rest > 16 ? rest : 16) : 16));
    const float gap = 8;
    const float bw = (ImGui::GetContentRegionAvail().x - gap) / 2;
    if (ImGui::Button(launcher_i18n_text("Browse"), ImVec2(bw, 32)))
        request_file_for(m, "Select memory card image", kCardPatterns, 3, "PS1 memory card (.mcd .mcr .mc)", 0,
                         set_card, s);
    ImGui::SameLine(0, gap);
    // Either dialog asks before replacing a file; the blank card is
    // written to a temporary file renamed over the chosen one.
    if (ImGui::Button(launcher_i18n_text("New"), ImVec2(bw, 32)))
        request_file_for(m, "Create new memory card", kCardPatterns, 3, "PS1 memory card (.mcd)", 1, new_card, s);
    // Popped before the message, so a failure shows at full strength even for a slot that is off.
    if (!enabled)
        ImGui::PopStyleVar();
    if (failure[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, col4(theme->warn));
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(failure);
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    ImGui::PopID();
}

// Draws the save row alone unless the profile's save_kind is 2, in which case it draws two card
// slots, side by side or stacked. Both ways clear g_save_fill_h at the end, so a request to fill
// holds for one draw and has to be set again for the next.
void panel_save_draw(LauncherModel* m, const LauncherTheme* theme)
{
    if (!theme)
        theme = g_th;
    if (!m || !theme)
        return;
    if (!m->profile || m->profile->save_kind != 2) {
        kv_imgui_begin_child_auto_y("save", 0, true, 0, 120);
        eyebrow_tracked(launcher_i18n_text("SAVES"));
        draw_save_row(m, theme);
        kv_imgui_end_child_auto_y("save");
        g_save_fill_h = 0;
        return;
    }
    const int n = 2;
    const float g = 8;
    const float w = ImGui::GetContentRegionAvail().x;
    // Counts how many columns of 300 with gaps of 8 fit: a width of 608 gives 616 / 308 = 2, while
    // 607 gives 1 and stacks the cards.
    int k = (int)((g + w) / (g + 300));
    k = k < 1 ? 1 : k;
    const bool side = (n < k ? n : k) >= 2;
    const float cw = side ? 300 : (w < 300 ? w : 300);
    bool fill = false;
    // A request to fill is ignored when 180 or less is left; the slots are then as tall as their
    // content.
    if (g_save_fill_h)
        fill = ImGui::GetContentRegionAvail().y > 180;
    // Makes the outer child of each slot transparent. Inside it the colour is popped so the inner
    // panel gets its normal background, then pushed again before the outer child ends, because
    // ImGui expects a window's style stack to be as deep at its end as at its start.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    for (int s = 0; s < n; s++) {
        if (s == 1) {
            if (side)
                ImGui::SameLine(0, g);
            else
                ImGui::Dummy(ImVec2(1, g));
        }
        char outer[16], inner[16];
        std::snprintf(outer, sizeof outer, "mcc%d", s);
        std::snprintf(inner, sizeof inner, "mcp%d", s);
        const float h = fill ? ImGui::GetContentRegionAvail().y : 0;
        if (fill) {
            ImGui::BeginChild(outer, ImVec2(cw, h), false);
            ImGui::PopStyleColor();
            ImGui::BeginChild(inner, ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar);
            draw_memcard_slot(m, theme, s, true);
            ImGui::EndChild();
            ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
            ImGui::EndChild();
        } else {
            kv_imgui_begin_child_auto_y(outer, cw, false, 0, 260);
            ImGui::PopStyleColor();
            kv_imgui_begin_child_auto_y(inner, 0, true, 0, 250);
            draw_memcard_slot(m, theme, s, false);
            kv_imgui_end_child_auto_y(inner);
            ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
            kv_imgui_end_child_auto_y(outer);
        }
    }
    ImGui::PopStyleColor();
    g_save_fill_h = 0;
}

void draw_mod_packages(LauncherModel* m, const LauncherTheme* theme)
{
    mod_pages_draw_packages(m, theme);
}
void draw_mod_features(LauncherModel* m, const LauncherTheme* theme)
{
    mod_pages_draw_features(m, theme);
}
