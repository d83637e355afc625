/*
 * Sends synthetic XTEST keys to one window and keeps in step with the program behind it. The
 * constructor opens the connection and notes which keycodes are unused; focus_window then has to
 * pick a window before keys can be sent. A character or key name becomes a keysym, key_for turns
 * it into a keycode and Shift state, and tap sends it and waits in ping. The event queue is read
 * in drain, which both recognises ping answers and records in window_gone_ that the target went.
 * The error handler knows a single connection, so two keyboards must not live at once.
 */
#include "x_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "child_wait.h"

namespace kvtest {

namespace {

// Windows come and go while the tree is walked: an error on this
// connection (a window that went) is expected and passed over; errors of
// other connections go to the handler that was there before.
Display* s_ours = nullptr;
int (*s_previous)(Display*, XErrorEvent*) = nullptr;

// Xlib ignores the value returned; what counts is that its default handler, which ends the
// program, does not run for this connection.
int on_error(Display* d, XErrorEvent* e)
{
    if (d == s_ours)
        return 0;
    return s_previous ? s_previous(d, e) : 0;
}

Display* dpy(void* d) { return static_cast<Display*>(d); }

// A title is UTF-8 in _NET_WM_NAME where the toolkit sets it (GTK, Qt);
// the X toolkit sets only WM_NAME, in compound text once it holds anything
// outside Latin-1 (a long dash, Cyrillic).
bool titled(Display* d, Window w, const std::string& title)
{
    const Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so 4096 reads up to 16384 bytes of title.
    if (XGetWindowProperty(d, w, net_name, 0, 4096, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data && type == utf8 && format == 8) {
        const bool same = title == std::string(reinterpret_cast<char*>(data), n);
        XFree(data);
        return same;
    }
    if (data)
        XFree(data);
    XTextProperty name;
    if (!XGetWMName(d, w, &name) || !name.value)
        return false;
    char** list = nullptr;
    int count = 0;
    bool same = false;
    // A positive result counts characters that could not be converted and is accepted too;
    // negative ones are errors.
    if (Xutf8TextPropertyToTextList(d, &name, &list, &count) >= Success && list && count > 0)
        same = title == list[0];
    if (list)
        XFreeStringList(list);
    XFree(name.value);
    return same;
}

// Searches depth first, the window before its children, because a window manager may put a
// program's window inside a frame of its own. other_than itself is passed over, yet its children
// are still searched. 0 means no match, also when the window vanished during the walk.
Window find_window(Display* d, Window w, const std::string& title, Window other_than)
{
    if (w != other_than && titled(d, w, title)) {
        XWindowAttributes a;
        // IsViewable needs every ancestor mapped as well, so a window in a hidden parent does not
        // match.
        if (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
            return w;
    }
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n))
        return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; i++)
        found = find_window(d, kids[i], title, other_than);
    if (kids)
        XFree(kids);
    return found;
}

// Expects well-formed UTF-8: the lead byte alone gives the length, and a sequence cut off at the
// end yields the bits read so far. For D0 96, 0xD0 >> 5 is 6, so n is 2; 0x10 shifted left by 6 is
// 0x400, and 0x16 from the second byte makes 0x416.
std::vector<uint32_t> code_points(const std::string& s)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = (unsigned char)s[i];
        const int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < n && i + k < s.size(); k++)
            cp = (cp << 6) | ((unsigned char)s[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

} // namespace

XKeyboard::XKeyboard()
{
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        error_ = "cannot open the X display";
        return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
        XCloseDisplay(d);
        error_ = "the X server has no XTEST extension";
        return;
    }
    // Set after both checks, so a null display_ tells the other methods that the keyboard cannot
    // be used.
    display_ = d;
    s_ours = d;
    s_previous = XSetErrorHandler(on_error);
    // The answers to pings come to the root window; so do the unmaps of
    // the windows on it.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    int min_kc = 0, max_kc = 0, per = 0;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    KeySym* map = XGetKeyboardMapping(d, (KeyCode)min_kc, max_kc - min_kc + 1, &per);
    // Each keycode has a row of per keysyms: with min_kc 8 and per 7, keycode 10 has entries 14 to
    // 20. A row of nothing but NoSymbol is a spare key.
    for (int kc = min_kc; map && kc <= max_kc; kc++) {
        bool empty = true;
        for (int j = 0; j < per; j++)
            empty = empty && map[(kc - min_kc) * per + j] == NoSymbol;
        if (empty)
            spare_.push_back((unsigned)kc);
    }
    if (map)
        XFree(map);
    per_ = per;
}

XKeyboard::~XKeyboard()
{
    Display* d = dpy(display_);
    if (!d)
        return;
    for (const auto& [keysym, keycode] : lent_) {
        std::vector<KeySym> none((size_t)per_, NoSymbol);
        XChangeKeyboardMapping(d, (int)keycode, per_, none.data(), 1);
    }
    XSync(d, False);
    XCloseDisplay(d);
    XSetErrorHandler(s_previous);
    s_ours = nullptr;
    s_previous = nullptr;
}

// Reads what the server sent, noting the focused window's end; true when
// it held the answer to the ping stamped so. With a wait, blocks up to
// that long for the first event.
static bool drain(Display* d, Window w, bool* w_gone, int wait_ms, Atom ping = 0, long stamp = 0)
{
    // Events Xlib has already queued would not wake poll, hence the XPending check first.
    if (wait_ms > 0 && !XPending(d)) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, wait_ms);
    }
    bool answered = false;
    while (XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if ((e.type == UnmapNotify && e.xunmap.window == w) ||
            (e.type == DestroyNotify && e.xdestroywindow.window == w))
            *w_gone = true;
        // key_for's own keymap changes come back as this event; Xlib's cached keymap has to be
        // dropped for later lookups to see them.
        if (e.type == MappingNotify)
            XRefreshKeyboardMapping(&e.xmapping);
        // The stamp keeps a late answer to an earlier ping from counting for this one.
        if (ping && e.type == ClientMessage && (Atom)e.xclient.data.l[0] == ping && e.xclient.data.l[1] == stamp)
            answered = true;
    }
    return answered;
}

bool XKeyboard::gone()
{
    if (display_)
        drain(dpy(display_), window_, &window_gone_, 0);
    return window_gone_;
}

bool XKeyboard::ping()
{
    Display* d = dpy(display_);
    if (!pings_) {
        // A round trip to the server: it has processed the key, though the program may not have.
        XSync(d, False);
        drain(d, window_, &window_gone_, 0);
        return !window_gone_;
    }
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)ping;
    e.xclient.data.l[1] = ++stamp_;
    e.xclient.data.l[2] = (long)window_;
    // With an empty mask the event goes to the client that created the window; it answers by
    // sending the event on to the root window.
    XSendEvent(d, window_, False, NoEventMask, &e);
    XFlush(d);
    const auto until = std::chrono::steady_clock::now() + kChildSafety;
    while (std::chrono::steady_clock::now() < until && !window_gone_ && !(give_up_ && *give_up_))
        if (drain(d, window_, &window_gone_, 50, ping, stamp_))
            return true;
    if (!window_gone_)
        error_ = "the window's program did not answer";
    return false;
}

unsigned long XKeyboard::focus_window(const std::string& title, unsigned long other_than)
{
    Display* d = dpy(display_);
    if (!d)
        return 0;
    const auto until = std::chrono::steady_clock::now() + kChildSafety;
    while (std::chrono::steady_clock::now() < until && !(give_up_ && *give_up_)) {
        const Window w = find_window(d, DefaultRootWindow(d), title, (Window)other_than);
        if (w) {
            window_ = w;
            window_gone_ = false;
            // Where the window goes, the keyboard goes nowhere (RevertToNone):
            // a key meant for it never reaches the window that comes next.
            if (!ping())
                return 0;
            XSetInputFocus(d, w, RevertToNone, CurrentTime);
            // Waits until the program has gone past the focus change, so the first key finds it
            // focused.
            if (!ping())
                return 0;
            return w;
        }
        drain(d, 0, &window_gone_, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "no window titled \"" + title + "\" came";
    return 0;
}

bool XKeyboard::key_for(unsigned long keysym, unsigned* keycode, bool* shift)
{
    Display* d = dpy(display_);
    const KeyCode kc = XKeysymToKeycode(d, keysym);
    if (kc && lent_.find(keysym) == lent_.end()) {
        // Levels 0 and 1 are plain and shifted, what tap can produce; a character on a further
        // level gets a spare key.
        for (int level = 0; level < 2; level++)
            if (XkbKeycodeToKeysym(d, kc, 0, level) == keysym) {
                *keycode = kc;
                *shift = level == 1;
                return true;
            }
    }
    const auto lent = lent_.find(keysym);
    if (lent != lent_.end()) {
        *keycode = lent->second;
        *shift = false;
        return true;
    }
    if (lent_.size() >= spare_.size()) {
        error_ = "no spare key is left for another character";
        return false;
    }
    // Loans are not returned before the destructor, so their count is the index of the next spare.
    const unsigned spare = spare_[lent_.size()];
    // The same character with Shift and without; the server takes rows
    // of its own width only.
    std::vector<KeySym> row((size_t)per_, NoSymbol);
    row[0] = row[1] = (KeySym)keysym;
    XChangeKeyboardMapping(d, (int)spare, per_, row.data(), 1);
    XSync(d, False);
    lent_[keysym] = spare;
    *keycode = spare;
    *shift = false;
    return true;
}

bool XKeyboard::tap(unsigned keycode, bool shift, bool control)
{
    Display* d = dpy(display_);
    const KeyCode shift_kc = XKeysymToKeycode(d, XK_Shift_L), control_kc = XKeysymToKeycode(d, XK_Control_L);
    if (control)
        XTestFakeKeyEvent(d, control_kc, True, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shift_kc, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, True, CurrentTime);
    XTestFakeKeyEvent(d, keycode, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent(d, shift_kc, False, CurrentTime);
    if (control)
        XTestFakeKeyEvent(d, control_kc, False, CurrentTime);
    XFlush(d);
    return ping();
}

bool XKeyboard::type(const std::string& text)
{
    if (!display_ || !window_)
        return false;
    for (const uint32_t cp : code_points(text)) {
        // Latin-1 characters have their own code as keysym; others get 0x01000000 added: U+00E9 is
        // 0xE9, U+0416 is 0x01000416.
        const unsigned long keysym =
            (cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF) ? cp : 0x01000000ul | cp;
        unsigned kc = 0;
        bool shift = false;
        if (!key_for(keysym, &kc, &shift) || !tap(kc, shift, false))
            return false;
    }
    return true;
}

bool XKeyboard::press(const char* key, bool control)
{
    if (!display_ || !window_)
        return false;
    const KeySym keysym = XStringToKeysym(key);
    unsigned kc = 0;
    bool shift = false;
    if (keysym == NoSymbol) {
        error_ = std::string("no key is named ") + key;
        return false;
    }
    return key_for(keysym, &kc, &shift) && tap(kc, shift, control);
}

bool XKeyboard::gone_within(int ms)
{
    if (!display_)
        return false;
    // Each slice ends early when an event comes, so 500 gives at most ten waits and may take less
    // time than asked.
    for (int waited = 0; waited < ms && !gone(); waited += 50)
        drain(dpy(display_), window_, &window_gone_, 50);
    return window_gone_;
}

bool XKeyboard::press_until_closed(const char* key)
{
    if (!display_ || !window_)
        return false;
    const KeySym keysym = XStringToKeysym(key);
    unsigned kc = 0;
    bool shift = false;
    if (keysym == NoSymbol || !key_for(keysym, &kc, &shift))
        return false;
    const auto until = std::chrono::steady_clock::now() + kChildSafety;
    while (std::chrono::steady_clock::now() < until && !(give_up_ && *give_up_)) {
        if (gone())
            return true;
        // The result is not used: false may simply mean that the key closed the window.
        tap(kc, shift, false);
        // A dialog that took the key goes at once; one that was not ready
        // for it gets it again.
        gone_within(500);
    }
    // The last wait may have seen it go just as the time ran out.
    if (gone())
        return true;
    error_ = "the window stayed";
    return false;
}

} // namespace kvtest
