// What the two mod page sources share beyond the public widgets.
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_MOD_PAGES_INTERNAL_H
#define KESTROVAN_LAUNCHER_LAUNCHER_MOD_PAGES_INTERNAL_H

#include <stddef.h>

#include "imgui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_page_parts.h"

namespace modpage {

const char* tr(const char* s);
const LauncherTheme& theme_or_default(const LauncherTheme* th);
ImVec4 col(const LauncherColor& c);
// Plain text (never a format) in a theme colour; wrapped variants.
using pagepart::text_in;
using pagepart::wrapped_in;
void wrapped(const char* text);
// Bounded, always terminated copy.
void copy_text(char* dst, size_t size, const char* src);
// A link to url labelled label; a URL that is not plain http(s) is text.
void link(const char* label, const char* url, const LauncherTheme& th);
// The "Install <extension>" button with its dialog and result.
void install_button(LauncherModel* m);
// The status line (the model's mod_error), whole: scrolled in a box of
// its own when it runs past a few lines.
void status_line(LauncherModel* m, const LauncherTheme& th);
// The pieces joined by blanks, lowered, contain the lowered query (an
// empty query is always found). caps bound each piece's length.
bool lowered_query_in(const char* query, const char* const* pieces, const size_t* caps, int count);

// Records from a provider are terminated in their last byte whatever the
// provider wrote, so a text that fills its field cannot run past it. A
// package's texts are its author's, in any script: each is noted for the
// launcher's fonts as it arrives.
#define KV_SEAL(field) ((field)[sizeof(field) - 1] = '\0', launcher_font_note_text(field))
inline void seal_links(DudedoLauncherCModAuthorLink* links, int32_t* count)
{
    for (int i = 0; i < 8; i++) {
        KV_SEAL(links[i].name);
        KV_SEAL(links[i].url);
    }
    if (*count > 8)
        *count = 8;
}
inline void seal_package(DudedoLauncherCModPackage* p)
{
    KV_SEAL(p->id); KV_SEAL(p->version); KV_SEAL(p->name); KV_SEAL(p->author); KV_SEAL(p->description);
    KV_SEAL(p->license); KV_SEAL(p->source_name); KV_SEAL(p->source_url); KV_SEAL(p->notice);
    seal_links(p->author_links, &p->author_link_count);
}
inline void seal_option(DudedoLauncherCModOption* o)
{
    KV_SEAL(o->id); KV_SEAL(o->label); KV_SEAL(o->description); KV_SEAL(o->group); KV_SEAL(o->value);
    KV_SEAL(o->default_value);
}
inline void seal_feature(DudedoLauncherCModFeature* f)
{
    KV_SEAL(f->id); KV_SEAL(f->package_id); KV_SEAL(f->package_version); KV_SEAL(f->package_name);
    KV_SEAL(f->name); KV_SEAL(f->author); KV_SEAL(f->description); KV_SEAL(f->source_name);
    KV_SEAL(f->source_url); KV_SEAL(f->group); KV_SEAL(f->diagnostic);
    seal_links(f->author_links, &f->author_link_count);
}
inline void seal_resource(DudedoLauncherCModResource* r)
{
    KV_SEAL(r->id); KV_SEAL(r->label); KV_SEAL(r->description); KV_SEAL(r->path); KV_SEAL(r->status);
    KV_SEAL(r->file_patterns); KV_SEAL(r->file_description); KV_SEAL(r->format);
}
inline void seal_diagnostic(DudedoLauncherCModDiagnostic* d)
{
    KV_SEAL(d->resource); KV_SEAL(d->message); KV_SEAL(d->other_package); KV_SEAL(d->other_feature);
}
#undef KV_SEAL

} // namespace modpage

#endif
