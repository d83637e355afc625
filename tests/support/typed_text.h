// What the player types, as SDL's X11 driver reports it: an SDL 2
// text-input event (the platform adapter's events carry no text, and Dear
// ImGui takes SDL's own). While a TypeOnKey lives, every press of its key
// (which a launcher script sends with "key:NAME") is followed by the text,
// so the script says when the player types: after a click has put the
// keyboard in a field.
#ifndef KESTROVAN_TESTS_SUPPORT_TYPED_TEXT_H
#define KESTROVAN_TESTS_SUPPORT_TYPED_TEXT_H

#include <string>

namespace kvtest {

class TypeOnKey {
public:
    // key_name as SDL names it ("F12"); text of at most 31 bytes (one SDL
    // text event).
    TypeOnKey(const char* key_name, const std::string& text);
    ~TypeOnKey();
    TypeOnKey(const TypeOnKey&) = delete;
    TypeOnKey& operator=(const TypeOnKey&) = delete;
    // How many times the text was typed.
    int typed() const { return typed_; }
    // SDL's watch: each event as it is queued (an SDL 2 event).
    void on_event(const void* event);

private:
    int key_;
    std::string text_;
    int typed_ = 0;
};

} // namespace kvtest

#endif
