#include "typed_text.h"

#include <SDL2/SDL.h>

#include <cstring>

namespace kvtest {

namespace {

int watch(void* self, SDL_Event* e)
{
    static_cast<TypeOnKey*>(self)->on_event(e);
    return 1;
}

} // namespace

TypeOnKey::TypeOnKey(const char* key_name, const std::string& text)
    : key_(SDL_GetKeyFromName(key_name)), text_(text.substr(0, SDL_TEXTINPUTEVENT_TEXT_SIZE - 1))
{
    SDL_AddEventWatch(watch, this);
}

TypeOnKey::~TypeOnKey() { SDL_DelEventWatch(watch, this); }

// The text goes into the queue before the key's own event, so both reach
// the frame that follows.
void TypeOnKey::on_event(const void* event)
{
    const SDL_Event* e = static_cast<const SDL_Event*>(event);
    if (e->type != SDL_KEYDOWN || e->key.keysym.sym != key_)
        return;
    SDL_Event text;
    std::memset(&text, 0, sizeof text);
    text.type = SDL_TEXTINPUT;
    text.text.windowID = e->key.windowID;
    std::memcpy(text.text.text, text_.c_str(), text_.size() + 1);
    SDL_PushEvent(&text);
    typed_++;
}

} // namespace kvtest
