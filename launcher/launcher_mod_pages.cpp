// The installed-packages page and the widgets both mod pages share.
#include "launcher/launcher_mod_pages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_mod_pages_internal.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_pick_file.h"
#include "platform/ascii.h"
#include "platform/imgui_compat.h"
#include "platform/link_open.h"

namespace modpage {

// Shorthand for the translation lookup, used for the fixed texts of the pages. Names, versions and
// descriptions that come from a provider are drawn as they are and don't pass through it.
const char* tr(const char* s) { return launcher_i18n_text(s); }

// A caller may pass no theme. The fallback is built on the first call and kept for the rest of the
// run, so the returned reference stays valid in both cases.
const LauncherTheme& theme_or_default(const LauncherTheme* th)
{
    static const LauncherTheme s_default = launcher_theme_for_system(nullptr);
    return th ? *th : s_default;
}

ImVec4 col(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }

void wrapped(const char* text)
{
    // A wrap position of 0 means the right edge of the window's content area, so the text follows
    // the window's width.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
}

// Bounded copy that always terminates: with size 4, "abcdef" becomes "abc". A null source gives an
// empty string, and a null or zero-sized destination is left alone.
void copy_text(char* dst, size_t size, const char* src)
{
    if (!dst || size == 0)
        return;
    const size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

void link(const char* label, const char* url, const LauncherTheme& th)
{
    // Only plain web links reach the opener; anything else stays text.
    if (!platform_link_acceptable(url)) {
        text_in(th.text_dim, label);
        return;
    }
    if (kv_imgui_text_link(label, col(th.accent)))
        platform_open_link(url);
}

// A provider without an extension, or with an empty one, falls back to the built-in one, so the
// button label and the file filter never lack it.
const char* package_extension(const DudedoLauncherCModProvider* mp)
{
    return mp && mp->install_extension && *mp->install_extension ? mp->install_extension : ".psxmod";
}

const char* package_label(const DudedoLauncherCModProvider* mp)
{
    return mp && mp->install_filter_label && *mp->install_filter_label ? mp->install_filter_label
                                                                         : "Kestrovan mod package (.psxmod)";
}

void install_package(LauncherModel* m, const char* path, int32_t);

// The button only asks for a file. The installing itself happens in install_package, which is
// handed over as the callback and receives the chosen path.
void install_button(LauncherModel* m)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    const char* ext = package_extension(mp);
    char label[160];
    std::snprintf(label, sizeof label, "%s %s", tr("Install"), ext);
    if (!ImGui::Button(label))
        return;
    // The file filter is the extension behind a star, for example "*.psxmod".
    const std::string pattern = std::string("*") + ext;
    const char* patterns[1] = {pattern.c_str()};
    request_file_for(m, tr("Install Mod Package"), patterns, 1, package_label(mp), 0, install_package, 0);
}

// Shared ending of both install routes: the direct call reports here at once, the background one
// through mod_pages_poll_install.
void install_done(LauncherModel* m, bool installed)
{
    if (installed)
        mod_status_set(m, tr("Package installed. Changes apply when you press PLAY."));
    else
        mod_status_failure(m);
}

// The archive is read and unpacked beside the frames where the provider
// can (a store of many packages took seconds in the frame); the pages
// take no change until the poll has its result.
void install_package(LauncherModel* m, const char* path, int32_t)
{
    const DudedoLauncherCModProvider* mp = m ? m->mod_provider : nullptr;
    // A second path is ignored while an install is still running, since mod_installing tracks just
    // one.
    if (!mp || m->mod_installing)
        return;
    // Both halves are needed: a start without a poll could never clear mod_installing, and the
    // page would stay disabled.
    if (mp->install_start && mp->install_poll) {
        if (!mp->install_start(mp->user, path)) {
            mod_status_failure(m);
            return;
        }
        // Set only after the provider accepted the start. From here the page is drawn disabled and
        // mod_pages_poll_install asks for the result.
        m->mod_installing = 1;
        mod_status_set(m, tr("Installing the package..."));
        return;
    }
    // The direct route blocks until the provider returns. A provider with no install function
    // counts as a failed install.
    install_done(m, mp->install && mp->install(mp->user, path));
}

void status_line(LauncherModel* m, const LauncherTheme& th)
{
    const std::string& text = m->mod_error;
    if (text.empty())
        return;
    // Whole, however long (every package the store passed over, with its
    // reason): past a few lines it scrolls in a box of its own, and the
    // lists below keep their room.
    const float most = ImGui::GetTextLineHeightWithSpacing() * 6.0f;
    const float width = ImGui::GetContentRegionAvail().x;
    // The height is measured at the width the text will wrap to. The false argument keeps any part
    // after "##" in the measurement instead of treating it as a hidden ID.
    if (ImGui::CalcTextSize(text.c_str(), text.c_str() + text.size(), false, width).y <= most) {
        wrapped_in(th.warn, text.c_str());
        return;
    }
    if (ImGui::BeginChild("##mod_status", ImVec2(0, most), false))
        wrapped_in(th.warn, text.c_str());
    // ImGui wants EndChild after every BeginChild, even when that returned false because the box
    // is clipped or collapsed.
    ImGui::EndChild();
}

} // namespace modpage

using namespace modpage;

// ---- shared pieces ---------------------------------------------------------

namespace {

// One lowered copy of the pieces joined by blanks, for the search.
struct LowerText {
    char buf[4096];
    size_t len = 0;
    // The cap is the size of the source array, so a piece that fills its array without a
    // terminator is still read within bounds. The blank is added only once some text is in the
    // buffer.
    void add(const char* s, size_t cap)
    {
        if (len)
            put(' ');
        for (size_t i = 0; i < cap && s[i]; i++)
            put(s[i]);
    }
    void put(char c)
    {
        // One byte stays reserved for the terminator that c_str writes. Text beyond 4095
        // characters is dropped, so a match that lies past that point isn't found.
        if (len + 1 < sizeof buf)
            buf[len++] = ascii_lower(c);
    }
    const char* c_str()
    {
        buf[len] = '\0';
        return buf;
    }
};

// For each integer box: the number being edited, and the provider text it was read from. The
// number is read again only when that text changes, so a half-typed value survives from frame to
// frame.
std::unordered_map<ImGuiID, std::pair<int64_t, std::string>> s_int_cache;
// One buffer serves all text options, because ImGui has at most one active item. s_text_editing
// holds the ID of the box that owns it, and 0 means no box does.
char s_text_buf[128];
ImGuiID s_text_editing = 0;

} // namespace

// Pieces and query are lowered the same way and compared as plain substrings. As the pieces are
// joined by a blank, the query "maps ann" also matches a piece ending in "Maps" followed by one
// starting with "Ann". An empty query matches everything.
bool modpage::lowered_query_in(const char* query, const char* const* pieces, const size_t* caps, int count)
{
    if (!query || !*query)
        return true;
    LowerText text;
    for (int i = 0; i < count; i++)
        text.add(pieces[i] ? pieces[i] : "", caps[i]);
    LowerText q;
    // At most 96 characters of the query take part; the rest is ignored.
    q.add(query, 96);
    return std::strstr(text.c_str(), q.c_str()) != nullptr;
}

bool mod_text_matches(const char* query, const DudedoLauncherCModPackage* p)
{
    if (!query || !*query)
        return true;
    if (!p)
        return false;
    const char* pieces[4] = {p->name, p->id, p->author, p->description};
    const size_t caps[4] = {sizeof p->name, sizeof p->id, sizeof p->author, sizeof p->description};
    return lowered_query_in(query, pieces, caps, 4);
}

// The status line has one text for progress, success and failure, so each call replaces the last.
// Null or an empty string clears it, and status_line then draws nothing.
void mod_status_set(LauncherModel* m, const char* text)
{
    if (m)
        m->mod_error = text ? text : "";
}

// Finishes an install that install_package started. It has to be called repeatedly while one is
// running, because nothing else here clears mod_installing once it is set.
void mod_pages_poll_install(LauncherModel* m)
{
    const DudedoLauncherCModProvider* mp = m ? m->mod_provider : nullptr;
    if (!m || !m->mod_installing || !mp || !mp->install_poll)
        return;
    // Zero means still running, a positive result means installed and a negative one means failed.
    const int32_t rc = mp->install_poll(mp->user);
    if (rc == 0)
        return;
    // Cleared before the result is reported, so the pages accept changes again whether the install
    // succeeded or not.
    m->mod_installing = 0;
    install_done(m, rc > 0);
}

// Takes the provider's own reason when it has a non-empty one, otherwise a general sentence. It
// should follow the failed call directly, before another provider call can replace that reason.
void mod_status_failure(LauncherModel* m)
{
    if (!m)
        return;
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    const char* why = mp && mp->error ? mp->error(mp->user) : nullptr;
    mod_status_set(m, why && *why ? why : tr("The mod operation failed."));
}

// Draws the author text with known names turned into links, as one run of items without gaps.
// Without links the whole text is drawn dim.
void draw_linkified_mod_author(const char* author, const DudedoLauncherCModAuthorLink* links, int32_t count,
                               const LauncherTheme* theme)
{
    if (!author || !*author)
        return;
    const LauncherTheme& th = theme_or_default(theme);
    text_in(th.text_dim, tr("by: "));
    const size_t len = std::strlen(author);
    if (count < 1 || !links) {
        ImGui::SameLine(0, 0);
        text_in(th.text_dim, author);
        return;
    }
    size_t p = 0;
    while (p < len) {
        int best = -1;
        const char* best_at = nullptr;
        // Finds the link whose name occurs earliest in the rest of the text. For "Ann and Bob"
        // with links for Bob and Ann, the first pass takes Ann at 0 and the second draws " and "
        // dim, then Bob. When two names start at the same place, the earlier entry in the array
        // wins.
        for (int32_t i = 0; i < count; i++) {
            const DudedoLauncherCModAuthorLink& l = links[i];
            // An entry without a name must be skipped: strstr finds an empty name everywhere, and
            // the position below would then never advance.
            if (!l.name[0] || !l.url[0])
                continue;
            const char* at = std::strstr(author + p, l.name);
            if (at && (!best_at || at < best_at)) {
                best = i;
                best_at = at;
            }
        }
        ImGui::SameLine(0, 0);
        if (best < 0) {
            text_in(th.text_dim, author + p);
            return;
        }
        if (best_at > author + p) {
            text_in(th.text_dim, author + p, best_at);
            ImGui::SameLine(0, 0);
        }
        link(links[best].name, links[best].url, th);
        p = (size_t)(best_at - author) + std::strlen(links[best].name);
    }
}

// Brings a value into the range and then down to the nearest step counted from min, not from zero.
// With min 1, max 10 and step 4, a value of 12 is cut to 10, its offset 9 leaves 1 over, and the
// result is 9.
int64_t mod_integer_commit_value(int64_t value, int64_t min, int64_t max, int64_t step)
{
    int64_t t = value > max ? max : value;
    if (t < min)
        t = min;
    if (step <= 0)
        step = 1;
    // The distance from min can exceed the signed range (min near INT64_MIN,
    // t near INT64_MAX); as unsigned it is exact since t >= min.
    const uint64_t offset = ((uint64_t)t - (uint64_t)min) % (uint64_t)step;
    return (int64_t)((uint64_t)t - offset);
}

// Reads the provider's text as a decimal number. Text with trailing characters such as "12x", or a
// number too large for 64 bits, gives min; a readable number outside the range goes to the nearest
// end, so "250" with a max of 100 gives 100.
int64_t mod_integer_shown_value(const char* text, int64_t min, int64_t max)
{
    int64_t v = min;
    if (text && *text) {
        char* end = nullptr;
        errno = 0;
        const long long parsed = std::strtoll(text, &end, 10);
        const bool digits = end && end != text && end[-1] >= '0' && end[-1] <= '9';
        if (digits && *end == '\0' && errno != ERANGE)
            v = parsed;
    }
    int64_t t = v > max ? max : v;
    return t < min ? min : t;
}

// Returns true in the one frame where the box is left after an edit, with the new text in out. In
// other frames out is not written here, so the provider isn't called for each key press.
bool draw_mod_text_option(const DudedoLauncherCModOption* o, char* out)
{
    if (!o || !out)
        return false;
    ImGui::TextUnformatted(o->label);
    ImGui::SameLine(260);
    ImGui::SetNextItemWidth(230);
    const ImGuiID id = ImGui::GetID("##text");
    // Only the box being edited draws from the shared buffer; the others
    // show the provider's value, so two boxes never write into each other.
    char shown[128];
    const bool editing = s_text_editing == id;
    copy_text(shown, sizeof shown, o->value);
    char* buf = editing ? s_text_buf : shown;
    ImGui::InputText("##text", buf, 128);
    // The frame that activates the box still used the local copy, so its content, including
    // anything typed in that same frame, moves to the shared buffer before the box takes
    // ownership.
    if (ImGui::IsItemActivated()) {
        if (!editing)
            copy_text(s_text_buf, sizeof s_text_buf, buf);
        s_text_editing = id;
    }
    bool committed = false;
    if (ImGui::IsItemDeactivated()) {
        if (ImGui::IsItemDeactivatedAfterEdit()) {
            copy_text(out, 128, buf);
            committed = true;
        }
        // Another box drawn earlier in this frame may already have taken the buffer, so only this
        // box's own claim is released.
        if (s_text_editing == id)
            s_text_editing = 0;
    }
    return committed;
}

bool draw_mod_integer_option(const DudedoLauncherCModOption* o, char* out)
{
    if (!o || !out)
        return false;
    ImGui::TextUnformatted(o->label);
    ImGui::SameLine(260);
    ImGui::SetNextItemWidth(230);
    const ImGuiID id = ImGui::GetID("##integer");
    auto& entry = s_int_cache[id];
    char value[sizeof o->value];
    copy_text(value, sizeof value, o->value);
    // A difference means the provider's value changed from outside or a commit wasn't accepted as
    // sent. The cached number is then replaced by what the provider reports.
    if (entry.second != value) {
        entry.first = mod_integer_shown_value(value, o->min, o->max);
        entry.second = value;
    }
    const int64_t step = o->step > 0 ? o->step : 1;
    // The box and its two step buttons as one row of 230 pixels; a step
    // saturates instead of wrapping at the ends of the range.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button = ImGui::GetFrameHeight();
    // The group makes the box and both buttons a single item for ImGui, so the hover test for the
    // tooltip in draw_mod_option_row covers the whole row.
    ImGui::BeginGroup();
    ImGui::SetNextItemWidth(230 - 2 * (button + style.ItemInnerSpacing.x));
    ImGui::InputScalar("##integer", ImGuiDataType_S64, &entry.first, nullptr, nullptr, "%lld");
    // Both questions refer to the last item drawn, so they have to be asked before the step
    // buttons follow.
    const bool commit_typed = ImGui::IsItemDeactivatedAfterEdit();
    const bool active = ImGui::IsItemActive();
    int64_t stepped = entry.first;
    ImGui::PushButtonRepeat(true);
    ImGui::SameLine(0, style.ItemInnerSpacing.x);
    // The builtin stores the wrapped result even when it overflows, hence the replacement with the
    // lowest value. Without a press the right side isn't evaluated and stepped keeps the current
    // number.
    if (ImGui::Button("-", ImVec2(button, button)) && __builtin_sub_overflow(entry.first, step, &stepped))
        stepped = INT64_MIN;
    ImGui::SameLine(0, style.ItemInnerSpacing.x);
    if (ImGui::Button("+", ImVec2(button, button)) && __builtin_add_overflow(entry.first, step, &stepped))
        stepped = INT64_MAX;
    ImGui::PopButtonRepeat();
    ImGui::EndGroup();
    // Leaving the box after an edit commits, and so does a step while the box isn't active.
    // Otherwise the number stays in the cache and the provider isn't told.
    const bool commit = commit_typed || (stepped != entry.first && !active);
    entry.first = stepped;
    if (!commit)
        return false;
    // Typed and stepped values are both brought to the range and step here. The text is then
    // remembered as the provider's, so an accepted value isn't parsed again in the next frame.
    entry.first = mod_integer_commit_value(entry.first, o->min, o->max, step);
    std::snprintf(out, 128, "%lld", (long long)entry.first);
    entry.second = out;
    return true;
}

// Draws one option by its type number: 0 is a checkbox, 1 a list, 3 a text box, and any other
// number an integer. A true result means out holds a new value for the caller to store; nothing is
// sent to the provider here.
bool draw_mod_option_row(const DudedoLauncherCModOption* o, ModChoiceFetchFn fetch, void* ctx, bool disabled,
                         char* out)
{
    if (!o || !out)
        return false;
    // Out starts as the current value, which the checkbox and the list below read as their state.
    copy_text(out, 128, o->value);
    if (disabled)
        ImGui::BeginDisabled(true);
    bool changed = false;
    switch (o->type) {
    case 0: {
        // Only the exact text "true" counts as on; any other value shows an empty checkbox.
        bool on = std::strcmp(out, "true") == 0;
        if (pagepart::literal_checkbox(o->label, "on", &on)) {
            copy_text(out, 128, on ? "true" : "false");
            changed = true;
        }
        break;
    }
    case 1: {
        ImGui::TextUnformatted(o->label);
        ImGui::SameLine(260);
        ImGui::SetNextItemWidth(230);
        std::vector<DudedoLauncherCModChoice> choices;
        // The choices are fetched anew in each frame the row is drawn. An entry the provider can't
        // deliver is left out, and without a fetch function the list is empty.
        for (int32_t i = 0; fetch && i < o->choice_count; i++) {
            DudedoLauncherCModChoice c;
            std::memset(&c, 0, sizeof c);
            if (!fetch(ctx, i, &c))
                continue;
            c.value[sizeof c.value - 1] = '\0';
            c.label[sizeof c.label - 1] = '\0';
            launcher_font_note_text(c.value);
            launcher_font_note_text(c.label);
            choices.push_back(c);
        }
        // A stored value that matches none of the choices is shown as it is, so the user still
        // sees what is set.
        const char* preview = out;
        for (const DudedoLauncherCModChoice& c : choices)
            if (!std::strcmp(c.value, out)) {
                preview = c.label[0] ? c.label : c.value;
                break;
            }
        // The preview may point into out, which a selection below overwrites, so it is copied
        // first.
        char shown[128];
        copy_text(shown, sizeof shown, preview);
        if (pagepart::literal_begin_combo("##choice")) {
            for (size_t i = 0; i < choices.size(); i++) {
                const bool current = !std::strcmp(choices[i].value, out);
                ImGui::PushID((int)i);
                // A choice without a label is listed by its value, as in the preview.
                const char* label = choices[i].label[0] ? choices[i].label : choices[i].value;
                if (pagepart::literal_selectable(label, "choice", current)) {
                    copy_text(out, 128, choices[i].value);
                    changed = true;
                }
                ImGui::PopID();
                if (current)
                    ImGui::SetItemDefaultFocus();
            }
            ImGui::EndCombo();
        }
        pagepart::literal_combo_preview(shown);
        break;
    }
    case 3:
        changed = draw_mod_text_option(o, out);
        break;
    default:
        changed = draw_mod_integer_option(o, out);
        break;
    }
    // ImGui reports no hover on disabled items by default. The flag lets a locked option still
    // explain itself.
    if (o->description[0] && ImGui::IsItemHovered(disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0))
        ImGui::SetTooltip("%s", o->description);
    if (disabled)
        ImGui::EndDisabled();
    return changed && !disabled;
}

// Drops all edit state held between frames. Both stores are keyed by widget ID, so a number or
// text left behind could otherwise turn up again in a later widget with the same ID.
void launcher_mod_pages_reset(void)
{
    s_int_cache.clear();
    s_text_editing = 0;
    s_text_buf[0] = '\0';
}

// ---- installed packages ------------------------------------------------------

namespace {

// True only when the provider has all five feature functions. If one is missing, this page works
// in legacy mode and offers the enable checkbox and the options itself.
bool feature_mode(const DudedoLauncherCModProvider* mp)
{
    return mp->feature_count && mp->feature_get && mp->feature_option_get && mp->feature_enable &&
           mp->feature_set_option;
}

bool fetch_package(const DudedoLauncherCModProvider* mp, int32_t index, DudedoLauncherCModPackage* out)
{
    // Zeroed first, so fields the provider doesn't fill read as empty or 0. Callers must not use
    // the record when false is returned.
    std::memset(out, 0, sizeof *out);
    if (!mp->package_get(mp->user, index, out))
        return false;
    seal_package(out);
    return true;
}

// Carries the provider and both IDs through the untyped context of the choice callback. It holds
// only pointers, so the package and option records must outlive the row being drawn.
struct PackageChoices {
    const DudedoLauncherCModProvider* mp;
    const char* package_id;
    const char* option_id;
};

int32_t fetch_package_choice(void* ctx, int32_t index, DudedoLauncherCModChoice* out)
{
    const PackageChoices* c = static_cast<const PackageChoices*>(ctx);
    return c->mp->choice_get ? c->mp->choice_get(c->mp->user, c->package_id, c->option_id, index, out) : 0;
}

void draw_package_list(LauncherModel* m, const LauncherTheme& th, bool legacy)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    const int32_t n = mp->package_count(mp->user);
    int shown = 0;
    DudedoLauncherCModPackage rec;
    for (int32_t k = 0; k < n; k++) {
        // The selection is the provider's index k, not the position in the filtered list. A search
        // can therefore hide the selected package while its details stay on the right.
        if (!fetch_package(mp, k, &rec) || !mod_text_matches(m->mod_search, &rec))
            continue;
        std::string text = std::string(rec.name) + "\n" + rec.version;
        if (legacy)
            text += rec.enabled ? "  [enabled]" : "  [disabled]";
        // The index keeps rows apart when two packages have the same name and version.
        ImGui::PushID(k);
        if (pagepart::literal_selectable(text.c_str(), "package", k == m->mod_package_selected, 0, ImVec2(0, 52)))
            m->mod_package_selected = k;
        ImGui::PopID();
        if (rec.has_notice)
            wrapped_in(th.warn, rec.notice);
        shown++;
    }
    if (n < 1 || shown == 0)
        text_in(th.text_dim, tr("No matching packages."));
}

void draw_legacy_options(LauncherModel* m, const LauncherTheme& th, const DudedoLauncherCModPackage& rec)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (!mp->option_get)
        return;
    std::string group;
    for (int32_t i = 0; i < rec.option_count; i++) {
        DudedoLauncherCModOption o;
        std::memset(&o, 0, sizeof o);
        if (!mp->option_get(mp->user, rec.id, i, &o))
            continue;
        seal_option(&o);
        if (m->mod_search[0]) {
            // Found by its label, the package id and author, its
            // description or its group.
            const char* pieces[5] = {o.label, rec.id, rec.author, o.description, o.group};
            const size_t caps[5] = {sizeof o.label, sizeof rec.id, sizeof rec.author, sizeof o.description,
                                    sizeof o.group};
            if (!lowered_query_in(m->mod_search, pieces, caps, 5))
                continue;
        }
        // A heading is drawn when the group differs from that of the last option shown, so options
        // of one group need to arrive together. The search runs before this, and a group with no
        // match gets no heading.
        if (group != o.group) {
            group = o.group;
            ImGui::Spacing();
            text_in(th.accent, group.empty() ? tr("General") : group.c_str());
            ImGui::Separator();
        }
        // The widgets inside a row use fixed names such as "##text" and "##integer". The option's
        // ID on the stack makes them distinct, and the integer cache and the text buffer's owner
        // depend on that.
        pagepart::push_text_id(o.id);
        PackageChoices ctx{mp, rec.id, o.id};
        char value[128];
        if (draw_mod_option_row(&o, fetch_package_choice, &ctx, false, value)) {
            // A provider without set_option counts as a refusal, and the status line then shows
            // the reason.
            if (!mp->set_option || !mp->set_option(mp->user, rec.id, o.id, value))
                mod_status_failure(m);
        }
        ImGui::PopID();
    }
}

void draw_package_details(LauncherModel* m, const LauncherTheme& th, bool legacy)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    DudedoLauncherCModPackage rec;
    // Also covers an empty store or an index past its end, if the provider refuses that index: the
    // hint takes the place of the details.
    if (!fetch_package(mp, m->mod_package_selected, &rec)) {
        text_in(th.text_dim, tr("Install or select a package to configure it."));
        return;
    }
    text_in(th.caption, rec.name);
    ImGui::SameLine();
    text_in(th.text_dim, rec.version);
    if (rec.author[0])
        draw_linkified_mod_author(rec.author, rec.author_links,
                                  rec.author_link_count > 8 ? 8 : rec.author_link_count, &th);
    if (rec.description[0])
        wrapped(rec.description);
    if (rec.source_url[0]) {
        text_in(th.text_dim, tr("Source: "));
        ImGui::SameLine(0, 0);
        link(rec.source_name[0] ? rec.source_name : tr("Project page"), rec.source_url, th);
    }
    if (rec.license[0]) {
        char line[128];
        std::snprintf(line, sizeof line, tr("License: %s"), rec.license);
        text_in(th.text_dim, line);
    }
    ImGui::Spacing();
    bool row_started = false;
    if (legacy) {
        bool on = rec.enabled != 0;
        if (ImGui::Checkbox(tr("Enabled"), &on)) {
            if (!mp->enable || !mp->enable(mp->user, rec.id, on ? 1 : 0))
                mod_status_failure(m);
        }
        row_started = true;
    }
    // The version list appears only when the provider can count, read and select versions and more
    // than one is installed.
    if (mp->version_count && mp->version_get && mp->select && mp->version_count(mp->user, rec.id) > 1) {
        if (row_started)
            ImGui::SameLine();
        const int32_t count = mp->version_count(mp->user, rec.id);
        ImGui::SetNextItemWidth(170);
        if (pagepart::literal_begin_combo("##version")) {
            for (int32_t i = 0; i < count; i++) {
                DudedoLauncherCModVersion v;
                std::memset(&v, 0, sizeof v);
                if (!mp->version_get(mp->user, rec.id, i, &v))
                    continue;
                v.version[sizeof v.version - 1] = '\0';
                ImGui::PushID(i);
                if (pagepart::literal_selectable(v.version, "version", v.selected != 0)) {
                    if (!mp->select(mp->user, rec.id, v.version))
                        mod_status_failure(m);
                }
                ImGui::PopID();
                if (v.selected)
                    ImGui::SetItemDefaultFocus();
            }
            ImGui::EndCombo();
        }
        pagepart::literal_combo_preview(rec.version);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", tr("Select an installed version (rollback)"));
        row_started = true;
    }
    if (rec.removable) {
        if (row_started)
            ImGui::SameLine();
        if (ImGui::Button(tr("Remove")))
            ImGui::OpenPopup("Remove mod package?");
        // The popup is looked up by the same name and at the same ID level as OpenPopup used, so
        // the two strings must stay equal. The call has to run in every frame for the dialog to
        // remain open.
        if (ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            char line[256];
            std::snprintf(line, sizeof line, tr("Remove %s %s from this installation?"), rec.name, rec.version);
            ImGui::PushTextWrapPos(ImGui::GetFontSize() * 28.0f);
            ImGui::TextUnformatted(line);
            ImGui::PopTextWrapPos();
            if (ImGui::Button(tr("Cancel"), ImVec2(110, 0)))
                ImGui::CloseCurrentPopup();
            ImGui::SameLine();
            if (ImGui::Button(tr("Remove"), ImVec2(110, 0))) {
                if (mp->remove && mp->remove(mp->user, rec.id, rec.version)) {
                    // The packages behind the removed one move up by one index, so the selection
                    // steps back to its predecessor. At index 0 it stays and then points to the
                    // new first package.
                    if (m->mod_package_selected > 0)
                        m->mod_package_selected--;
                } else {
                    mod_status_failure(m);
                }
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
    }
    ImGui::Separator();
    if (legacy)
        draw_legacy_options(m, th, rec);
}

} // namespace

// Draws the page from top to bottom: install button and search, status line, then the list beside
// the details. The list comes first, so a click there already changes the details in the same
// frame.
void mod_pages_draw_packages(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m || !m->mod_provider || !m->mod_provider->package_count || !m->mod_provider->package_get)
        return;
    const LauncherTheme& th = theme_or_default(theme);
    const bool legacy = !feature_mode(m->mod_provider);
    const bool installing = m->mod_installing != 0;
    ImGui::BeginDisabled(installing);
    install_button(m);
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", tr("Search mods and options..."), m->mod_search, sizeof m->mod_search);
    status_line(m, th);
    ImGui::Spacing();
    // While an install runs, the list and the details are locked along with the install button.
    // The search box and the status line lie between the two disabled blocks and remain usable.
    ImGui::BeginDisabled(installing);
    if (ImGui::BeginChild("##mod_packages", ImVec2(300, 0), true))
        draw_package_list(m, th, legacy);
    ImGui::EndChild();
    ImGui::SameLine();
    if (ImGui::BeginChild("##mod_package_details", ImVec2(0, 0), true))
        draw_package_details(m, th, legacy);
    ImGui::EndChild();
    ImGui::EndDisabled();
}
