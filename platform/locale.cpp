#include "platform/locale.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

bool ctype_is_utf8()
{
    const char* codeset = nl_langinfo(CODESET);
    return codeset && (!std::strcmp(codeset, "UTF-8") || !std::strcmp(codeset, "utf8"));
}

bool s_done = false;
bool s_utf8 = false;

} // namespace

bool platform_locale_init(void)
{
    if (s_done)
        return s_utf8;
    s_done = true;
    // An environment naming a locale that is not installed leaves "C".
    std::setlocale(LC_CTYPE, "");
    s_utf8 = ctype_is_utf8();
    if (!s_utf8) {
        // Built into the C library since glibc 2.35, so present on a
        // machine with no locales installed; Xlib maps it to its own
        // UTF-8 tables. The environment's locale is kept for the rest.
        const char* const kFallbacks[] = {"C.UTF-8", "en_US.UTF-8"};
        for (const char* name : kFallbacks)
            if (std::setlocale(LC_CTYPE, name) && ctype_is_utf8()) {
                s_utf8 = true;
                break;
            }
        if (!s_utf8) {
            std::setlocale(LC_CTYPE, "");
            std::fprintf(stderr, "kestrovan: no UTF-8 locale is installed: names outside ASCII may not show in "
                                 "window titles\n");
        }
    }
    return s_utf8;
}
