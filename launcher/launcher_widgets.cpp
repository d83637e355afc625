// The small widgets the shell and the panels share.
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_ui.h"
#include "platform/utf8.h"

// Draws small pieces of launcher interface directly with ImGui: marks, spaced captions, a percent
// stepper, shortened text and fitted images. What goes through the window's draw list does not
// move the layout cursor, so those widgets finish with a Dummy of the size they covered. Nothing
// is kept between calls; the stepper reports a change through its delta pointer and the caption
// reads its colour from the shared g_th.
static ImU32 col(const LauncherColor& c, float alpha_scale = 1.0f)
{
    return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a * alpha_scale));
}

// Strokes are placed as fractions of the line height, so the mark scales with the font. At h = 20
// the tick runs from (3.2, 10) through (8, 15.2) to (16.8, 4.8). Without a theme nothing is drawn,
// but the space is still taken.
void state_mark(int ok, const LauncherTheme* theme)
{
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (theme) {
        if (ok) {
            const ImU32 c = col(theme->ok);
            dl->AddLine(ImVec2(p.x + 0.16f * h, p.y + 0.5f * h), ImVec2(p.x + 0.4f * h, p.y + 0.76f * h), c, 2.0f);
            dl->AddLine(ImVec2(p.x + 0.4f * h, p.y + 0.76f * h), ImVec2(p.x + 0.84f * h, p.y + 0.24f * h), c, 2.0f);
        } else {
            const ImU32 c = col(theme->warn);
            dl->AddLine(ImVec2(p.x + 0.22f * h, p.y + 0.26f * h), ImVec2(p.x + 0.78f * h, p.y + 0.74f * h), c, 2.0f);
            dl->AddLine(ImVec2(p.x + 0.78f * h, p.y + 0.26f * h), ImVec2(p.x + 0.22f * h, p.y + 0.74f * h), c, 2.0f);
        }
    }
    ImGui::Dummy(ImVec2(h, h));
}

void eyebrow_tracked(const char* text)
{
    if (!text)
        text = "";
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const float h = ImGui::GetTextLineHeight();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 c = g_th ? col(g_th->caption) : ImGui::GetColorU32(ImGuiCol_Text);
    dl->AddRectFilled(ImVec2(p.x, p.y + 0.12f * h), ImVec2(p.x + 3, p.y + 0.9f * h), c, 1.5f);
    float x = p.x + 10;
    // One UTF-8 character at a time, each followed by the letter spacing.
    for (const char* s = text; *s;) {
        // Bytes of the form 10xxxxxx continue a character, so a two-byte letter is measured and
        // drawn whole. The terminating NUL stops the scan even in a cut sequence.
        const char* e = s + 1;
        while (*e && ((unsigned char)*e & 0xC0) == 0x80)
            e++;
        dl->AddText(ImVec2(x, p.y), c, s, e);
        x += ImGui::CalcTextSize(s, e).x + 2.2f;
        s = e;
    }
    ImGui::Dummy(ImVec2(x - p.x, h));
    ImGui::Spacing();
}

// Writes -5 or 5 to delta only on the frame a button is pressed and otherwise leaves it alone, so
// the caller sets it to 0 first. The value is neither changed nor limited here.
void stepper(const char* id, int32_t value, int32_t* delta)
{
    // Each stepper has the same "-" and "+" labels, so the pushed ID is what tells their buttons
    // apart.
    ImGui::PushID(id ? id : "stepper");
    if (ImGui::Button("-", ImVec2(32, 30)) && delta)
        *delta = -5;
    ImGui::SameLine(0, 6);
    char text[32];
    std::snprintf(text, sizeof text, "%d%s", value, "%");
    const float start = ImGui::GetCursorPosX();
    const float tw = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX(start + (58 - tw) * 0.5f);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::SameLine(0, 0);
    // Measured from start rather than from the text, so the plus button stays put when the number
    // goes from 9% to 100%.
    ImGui::SetCursorPosX(start + 64);
    if (ImGui::Button("+", ImVec2(32, 30)) && delta)
        *delta = 5;
    ImGui::PopID();
}

static float imgui_text_width(const char* text) { return ImGui::CalcTextSize(text).x; }

// Drops characters from the left until the ellipsis plus the rest fits, which keeps the end of a
// path readable. If each character is 1 wide and the limit is 9, "/games/disc.cue" becomes
// "…disc.cue". The width function is a parameter, so the search itself does not depend on ImGui.
void elide_left_with(LauncherTextWidthFn width_of, const char* text, float max_width, char* out, size_t out_size)
{
    if (!out || out_size == 0)
        return;
    if (!text)
        text = "";
    if (max_width >= width_of(text)) {
        std::snprintf(out, out_size, "%s", text);
        return;
    }
    const size_t n = std::strlen(text);
    char cand[320 + 4];
    for (size_t i = 1; i < n; i++) {
        // Start only at the first byte of a UTF-8 character.
        if (((unsigned char)text[i] & 0xC0) == 0x80)
            continue;
        std::memcpy(cand, "\xE2\x80\xA6", 3);
        platform_utf8_copy(cand + 3, 317, text + i);
        if (width_of(cand) <= max_width) {
            std::snprintf(out, out_size, "%s", cand);
            return;
        }
    }
    // Reached when not even the last character fits beside the ellipsis; the ellipsis is then
    // written alone, even if it is wider than the limit.
    std::snprintf(out, out_size, "%s", "\xE2\x80\xA6");
}

void elide_left(const char* text, float max_width, char* out, size_t out_size)
{
    elide_left_with(imgui_text_width, text, max_width, out, out_size);
}

void image_fit_centered(LauncherTexture tex, float box_w, float box_h, float avail_w)
{
    const bool valid = tex.id != 0 && tex.width > 0;
    float drawn = box_w;
    if (valid && tex.height >= 1) {
        const float sx = box_w / tex.width, sy = box_h / tex.height;
        // The smaller scale keeps the whole image inside the box: 200x100 in a 100x100 box is
        // drawn 100x50, and with 300 available it moves right by 100.
        drawn = (sx < sy ? sx : sy) * tex.width;
    }
    const float off = (avail_w - drawn) * 0.5f;
    if (off > 0)
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + off);
    else if (!valid) {
        ImGui::Dummy(ImVec2(box_w, box_h));
        return;
    }
    if (valid && tex.height > 0) {
        const float sx = box_w / tex.width, sy = box_h / tex.height;
        const float s = sx < sy ? sx : sy;
        ImGui::Image((ImTextureID)(intptr_t)tex.id, ImVec2(tex.width * s, tex.height * s), ImVec2(0, 0),
                     ImVec2(1, 1));
    } else {
        // A texture that cannot be drawn still takes up the full box, so the items below keep
        // their place.
        ImGui::Dummy(ImVec2(box_w, box_h));
    }
}
