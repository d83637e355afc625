// A player at the keyboard of the tests' X server (DISPLAY), for tests
// that drive a real desktop program (zenity) as the player would: it finds
// a window by its title, gives it the keyboard and types through the XTEST
// extension. A character the keymap lacks (a Cyrillic letter on Xvfb's US
// keymap) gets a spare key of its own for as long as the keyboard lives.
// Each key goes once the window's program has handled the one before (its
// answer to a _NET_WM_PING), so nothing is typed ahead of the program.
#ifndef KESTROVAN_TESTS_SUPPORT_X_KEYBOARD_H
#define KESTROVAN_TESTS_SUPPORT_X_KEYBOARD_H

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

class XKeyboard {
public:
    // Connects to DISPLAY; error() says why when it cannot.
    XKeyboard();
    // Gives the spare keys back and disconnects.
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    // Waits (at most kChildSafety) for a window on screen titled title,
    // other than other_than, and gives it the keyboard. Its id, or 0.
    unsigned long focus_window(const std::string& title, unsigned long other_than = 0);
    // Types UTF-8 text into the focused window, a key for each character.
    bool type(const std::string& text);
    // Presses the key X names so ("Return", "Escape", "l"), with Control
    // held when asked.
    bool press(const char* key, bool control = false);
    // Whether the focused window went within about ms milliseconds (a
    // wait for what the program does with keys it was given; never a
    // judgement of its speed).
    bool gone_within(int ms);
    // Presses the key until the focused window is gone, as a player does
    // with a dialog that answers a key only once it is ready for it.
    bool press_until_closed(const char* key);
    // Waits for a window (and for a program's answers) end early once the
    // flag is set: the request it was for has returned without it.
    void give_up_when(const std::atomic<bool>* flag) { give_up_ = flag; }
    // For a program that does not answer _NET_WM_PING (the X toolkit's
    // xmessage): each key then goes once the server has taken the one
    // before, and a key the program was not ready for is pressed again by
    // press_until_closed.
    void without_pings() { pings_ = false; }
    // Why the last step failed ("" when none did).
    const std::string& error() const { return error_; }

private:
    bool ping();
    bool gone();
    bool tap(unsigned keycode, bool shift, bool control);
    bool key_for(unsigned long keysym, unsigned* keycode, bool* shift);
    void* display_ = nullptr;
    unsigned long window_ = 0;
    bool window_gone_ = false;
    long stamp_ = 0;
    std::vector<unsigned> spare_;
    int per_ = 2; // keysyms per keycode in the server's map
    bool pings_ = true;
    std::map<unsigned long, unsigned> lent_; // keysym -> spare keycode given to it
    std::string error_;
    const std::atomic<bool>* give_up_ = nullptr;
};

} // namespace kvtest

#endif
