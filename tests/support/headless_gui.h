// Dear ImGui frames without a window or renderer: a context with its font
// atlas built, a frame around a drawing callback inside one window, the
// text the frame drew (ImGui's log buffer) and left clicks at the place a
// text was drawn in the previous frame.
#ifndef KESTROVAN_TESTS_SUPPORT_HEADLESS_GUI_H
#define KESTROVAN_TESTS_SUPPORT_HEADLESS_GUI_H

#include <functional>
#include <string>
#include <vector>

struct ImGuiContext;

namespace kvtest {

// A Dear ImGui context, made current, with no settings file, 60 Hz frames,
// the given display size and its font atlas built (no renderer needed).
ImGuiContext* headless_context(float width, float height);

// One frame in the current context without the text log: draw runs inside
// a window of the given size at (0, 0).
void plain_frame(const std::function<void()>& draw, float window_w, float window_h);

// A place a text was drawn: the centre of its first glyph, the packed colour
// (ImU32, alpha in the top byte) and where its first vertex stands (draw
// list, vertex index).
struct DrawnText {
    float x, y;
    unsigned colour;
    int list, vertex;
};

// Every place the text (one glyph a byte, spaces passed over) was drawn in
// the current ImGui context's last frame, in draw order; runs that overlap
// each count. None for an empty text.
std::vector<DrawnText> drawn_text_places(const char* text);

class HeadlessGui {
public:
    HeadlessGui(float width = 800, float height = 600);
    ~HeadlessGui();
    HeadlessGui(const HeadlessGui&) = delete;
    HeadlessGui& operator=(const HeadlessGui&) = delete;
    // One frame: draw runs inside a window of the given size at (0, 0).
    // Returns the text the frame logged: everything up to the end of the
    // first popup or tooltip window, when there is one (ImGui's log ends
    // with such a window).
    std::string frame(const std::function<void()>& draw, float window_w = 400, float window_h = 600);
    // Clicks the first place the text was drawn in the last frame: the
    // next frame sees the button go down there, the one after it go up.
    // False when the text was not drawn.
    // nth: which drawing of the text (0 the first).
    bool click_text(const char* text, int nth = 0);
    // Moves the mouse (no button) to where the text was first drawn in the
    // last frame, for hover texts; false when it was not drawn.
    bool hover_text(const char* text, int nth = 0);
    // Where the text was first drawn in the last frame (the centre of its
    // first glyph); false when it was not drawn.
    // colour: the packed colour (ImU32, alpha in the top byte) it was
    // drawn in.
    bool find_text(const char* text, float* x, float* y, int nth = 0, unsigned* colour = nullptr) const;
    // A click at a place (for widgets without text, such as an empty field).
    void click_at(float x, float y);

private:
    ImGuiContext* ctx_;
    int press_ = 0; // 2: down next frame, 1: up next frame
    float px_ = -1, py_ = -1;
};

} // namespace kvtest

#endif
