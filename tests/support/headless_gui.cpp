/*
 * Runs ImGui frames with no window and finds text again by matching glyph quads in the last
 * frame's draw data. frame() turns a pending click into mouse input, collects the text the
 * callback drew and renders; find_text() searches that result, and click_text() and hover_text()
 * make the place found the new mouse position. A frame that drew the text must therefore come
 * before any search for it, and a click takes two more frames to go down and up. find_text() reads
 * the current context, while the other members make their own current first.
 */
#include "headless_gui.h"

#include <vector>

#include "imgui.h"
#include "imgui_internal.h"

namespace kvtest {

ImGuiContext* headless_context(float width, float height)
{
    // CreateContext keeps another context current when there is one.
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    // Asked for only because it builds the atlas, which NewFrame() needs when no renderer does it;
    // the pixels are not used.
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    return ctx;
}

void plain_frame(const std::function<void()>& draw, float window_w, float window_h)
{
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(window_w, window_h));
    ImGui::Begin("bench", nullptr, ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
    ImGui::Render();
}

HeadlessGui::HeadlessGui(float width, float height) : ctx_(headless_context(width, height)) {}

HeadlessGui::~HeadlessGui() { ImGui::DestroyContext(ctx_); }

std::string HeadlessGui::frame(const std::function<void()>& draw, float window_w, float window_h)
{
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // Press and release fall in separate frames because ImGui detects a click by comparing the
    // button with the frame before. The position is set again with the press, since a hover_text()
    // after the click request would have moved the mouse.
    if (press_ == 2) {
        io.MousePos = ImVec2(px_, py_);
        io.MouseDown[0] = true;
        press_ = 1;
    } else if (press_ == 1) {
        io.MouseDown[0] = false;
        press_ = 0;
    }
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(window_w, window_h));
    ImGui::Begin("headless", nullptr, ImGuiWindowFlags_NoSavedSettings);
    // Logged as for the clipboard: the end of a popup or tooltip window
    // finishes ImGui's log, and a finished clipboard log is handed to the
    // clipboard (collected here) where a buffer log would be thrown away.
    std::string text;
    io.SetClipboardTextFn = [](void* user, const char* t) { static_cast<std::string*>(user)->append(t); };
    io.ClipboardUserData = &text;
    ImGui::LogToClipboard();
    draw();
    ImGui::LogFinish();
    // text is a local of this call, so ImGui must not keep a pointer to it after the return.
    io.SetClipboardTextFn = nullptr;
    io.ClipboardUserData = nullptr;
    ImGui::End();
    ImGui::Render();
    return text;
}

std::vector<DrawnText> drawn_text_places(const char* text)
{
    std::vector<DrawnText> out;
    const ImDrawData* dd = ImGui::GetDrawData();
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    std::vector<const ImFontGlyph*> glyphs;
    for (const char* c = text; *c; c++)
        if (*c != ' ')
            glyphs.push_back(font->FindGlyph((ImWchar)(unsigned char)*c));
    if (glyphs.empty())
        return out;
    for (int l = 0; dd && l < dd->CmdListsCount; l++) {
        const ImVector<ImDrawVert>& v = dd->CmdLists[l]->VtxBuffer;
        // Each glyph is a quad of four vertices, and vertices 0 and 2 are opposite corners
        // carrying its texture coordinates. The scan moves one vertex at a time, because shapes
        // with other vertex counts can shift the quads off multiples of four.
        for (int j = 0; j + 4 * (int)glyphs.size() <= v.Size; j++) {
            bool ok = true;
            for (size_t g = 0; g < glyphs.size() && ok; g++) {
                const ImDrawVert& a = v[j + 4 * (int)g];
                const ImDrawVert& c = v[j + 4 * (int)g + 2];
                ok = a.uv.x == glyphs[g]->U0 && a.uv.y == glyphs[g]->V0 && c.uv.x == glyphs[g]->U1 &&
                     c.uv.y == glyphs[g]->V1;
            }
            if (ok)
                out.push_back({(v[j].pos.x + v[j + 2].pos.x) / 2, (v[j].pos.y + v[j + 2].pos.y) / 2, v[j].col, l, j});
        }
    }
    return out;
}

bool HeadlessGui::find_text(const char* text, float* x, float* y, int nth, unsigned* colour) const
{
    // The n-th place counts only runs that do not overlap the ones before.
    int run = 0;
    for (const char* c = text; *c; c++)
        run += *c != ' ' ? 4 : 0;
    int list = -1, next = 0;
    for (const DrawnText& d : drawn_text_places(text)) {
        if (d.list == list && d.vertex < next)
            continue;
        // Skips this place and all that start inside it. Searching "aa" in a drawn "aaaa" gives
        // places at vertices 0, 4 and 8 with a run of 8: nth 1 passes over 0, ignores 4 and
        // returns 8.
        if (nth-- > 0) {
            list = d.list;
            next = d.vertex + run;
            continue;
        }
        if (colour)
            *colour = d.colour;
        *x = d.x;
        *y = d.y;
        return true;
    }
    return false;
}

bool HeadlessGui::click_text(const char* text, int nth)
{
    ImGui::SetCurrentContext(ctx_);
    // A text that is not found leaves the stored position and a pending press as they were.
    if (!find_text(text, &px_, &py_, nth))
        return false;
    ImGui::GetIO().MousePos = ImVec2(px_, py_);
    press_ = 2;
    return true;
}

bool HeadlessGui::hover_text(const char* text, int nth)
{
    ImGui::SetCurrentContext(ctx_);
    // Locals rather than px_ and py_, so a click still pending lands at its own place.
    float x, y;
    if (!find_text(text, &x, &y, nth))
        return false;
    ImGui::GetIO().MousePos = ImVec2(x, y);
    return true;
}

void HeadlessGui::click_at(float x, float y)
{
    ImGui::SetCurrentContext(ctx_);
    px_ = x;
    py_ = y;
    ImGui::GetIO().MousePos = ImVec2(x, y);
    press_ = 2;
}

} // namespace kvtest
