// The mod features page: every feature of the selected package versions,
// grouped and sorted, with the selected feature's origin, owner files,
// validation and options.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imgui.h"
#include "launcher/launcher_mod_pages.h"
#include "launcher/launcher_mod_pages_internal.h"
#include "launcher/launcher_page_parts.h"

using namespace modpage;

namespace {

// Draws the mod features page in immediate mode and sends each change straight to a table of
// provider callbacks. The page function checks that the needed callbacks exist, draws the toolbar,
// then fetches, filters and sorts the records anew for the list pane and the details pane. The
// panes share the selection stored in the model, which is a provider index and not a row position.
// Switching, options and owner files go back to the provider by package id and feature id, and a
// refusal ends up in the status line. One static target outlives the frame, for file pickers that
// answer later.
bool has_feature_slots(const DudedoLauncherCModProvider* mp)
{
    // Only the slots the page cannot do without. Choices, owner files, diagnostics and the error
    // text are optional and are tested where they are used.
    return mp && mp->feature_count && mp->feature_get && mp->feature_option_get && mp->feature_enable &&
           mp->feature_set_option;
}

bool fetch_feature(const DudedoLauncherCModProvider* mp, int32_t index, DudedoLauncherCModFeature* out)
{
    // Zeroed first, so a field the provider leaves alone reads as empty or 0.
    std::memset(out, 0, sizeof *out);
    if (!mp->feature_get(mp->user, index, out))
        return false;
    seal_feature(out);
    return true;
}

// Entry i of caps is the size of the field in entry i of pieces, so a new searchable field needs
// both arrays and the count changed together. The sizes are taken from the fields because pieces
// holds plain pointers.
bool feature_matches(const char* query, const DudedoLauncherCModFeature& f)
{
    const char* pieces[8] = {f.name,        f.id,           f.group,      f.author,
                             f.description, f.package_name, f.package_id, f.diagnostic};
    const size_t caps[8] = {sizeof f.name,        sizeof f.id,           sizeof f.group,      sizeof f.author,
                            sizeof f.description, sizeof f.package_name, sizeof f.package_id, sizeof f.diagnostic};
    return lowered_query_in(query, pieces, caps, 8);
}

// Context passed through the option row's void pointer. It borrows its pointers and lives on the
// stack of draw_mod_feature_option, so it is good only during that call.
struct FeatureChoices {
    const DudedoLauncherCModProvider* mp;
    const DudedoLauncherCModFeature* f;
    const char* option_id;
};

int32_t fetch_feature_choice(void* ctx, int32_t index, DudedoLauncherCModChoice* out)
{
    const FeatureChoices* c = static_cast<const FeatureChoices*>(ctx);
    if (!c->mp->feature_choice_get)
        return 0;
    return c->mp->feature_choice_get(c->mp->user, c->f->package_id, c->f->id, c->option_id, index, out);
}

// Keeps no local copy of the new state: the next frame fetches the flag again, so after a refusal
// the checkbox shows whatever the provider reports.
void enable_feature(LauncherModel* m, const DudedoLauncherCModFeature& f, bool on)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (!mp->feature_enable(mp->user, f.package_id, f.id, on ? 1 : 0))
        mod_status_failure(m);
}

// Rows must arrive sorted by group, because a heading covers a run of equal neighbours: groups A,
// A, B give the runs 0-1 and 2. n is the provider's unfiltered count and only picks the message
// for an empty list.
void draw_list(LauncherModel* m, const LauncherTheme& th, const std::vector<const ModFeatureListItem*>& rows,
               int32_t n)
{
    const bool searching = m->mod_search[0] != '\0';
    size_t i = 0;
    while (i < rows.size()) {
        const char* group = rows[i]->feature.group;
        size_t end = i + 1;
        while (end < rows.size() && !std::strcmp(rows[end]->feature.group, group))
            end++;
        // Opens each group during a search so that a match is not hidden under a collapsed
        // heading. The call affects the next item only, so it is repeated per heading.
        if (searching)
            ImGui::SetNextItemOpen(true);
        // Manifest texts are shown as they are and name their widgets
        // whole ("##" and "###" in them are text).
        pagepart::push_text_id(group);
        const bool open = pagepart::literal_collapsing_header(
            group[0] ? group : tr("General"), "group", ImGuiTreeNodeFlags_DefaultOpen | ImGuiTreeNodeFlags_NoAutoOpenOnLog);
        // The group id is popped before the rows, so a row's widget ids rest on package id and
        // feature id alone.
        ImGui::PopID();
        for (; open && i < end; i++) {
            const ModFeatureListItem& row = *rows[i];
            const DudedoLauncherCModFeature& f = row.feature;
            pagepart::push_text_id(f.package_id);
            pagepart::push_text_id(f.id);
            bool on = f.enabled != 0;
            if (ImGui::Checkbox("##enabled", &on))
                enable_feature(m, f, on);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s %s", on ? tr("Disable") : tr("Enable"), f.name);
            ImGui::SameLine();
            if (f.has_diagnostic) {
                text_in(th.warn, "!");
                if (f.diagnostic[0] && ImGui::IsItemHovered())
                    ImGui::SetTooltip("%s", f.diagnostic);
                ImGui::SameLine();
            }
            std::string text = std::string(f.name) + "\n" + (f.package_name[0] ? f.package_name : f.package_id);
            if (f.package_version[0])
                text += std::string("  ") + f.package_version;
            // Compares provider indices, so the selection stays on the same feature when the
            // search text changes the visible rows.
            if (pagepart::literal_selectable(text.c_str(), "feature",
                                             (int32_t)row.provider_index == m->mod_feature_selected, 0, ImVec2(0, 44)))
                m->mod_feature_selected = (int32_t)row.provider_index;
            ImGui::PopID();
            ImGui::PopID();
        }
        // Needed for a collapsed group, whose row loop never advances i; without it the outer loop
        // would not end.
        i = end;
    }
    if (rows.empty())
        text_in(th.text_dim, n > 0 ? tr("No matching features.") : tr("No mod features installed."));
}

// Accepts both separators: "mods\pack/a.bin" gives "a.bin", and a path without one comes back
// whole. The result points into path and lives no longer than it.
void last_component(const char* path, const char** out)
{
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    *out = base;
}

// The owner file (or folder) a Select button asks for; the answer may come
// frames later from the built-in browser.
struct OwnerFileTarget {
    // Owned strings, since the records they are copied from are locals of the frame that drew the
    // button.
    std::string package_id;
    std::string feature_id;
    std::string resource_id;
    std::string label;
};
// A single slot: pressing another Select button replaces the target of the earlier one.
OwnerFileTarget s_owner_file;

void owner_file_chosen(LauncherModel* m, const char* path, int32_t)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    // Checked again here, as the answer can arrive in a later frame than the button press.
    if (!mp || !mp->feature_resource_set_path)
        return;
    const OwnerFileTarget& t = s_owner_file;
    if (mp->feature_resource_set_path(mp->user, t.package_id.c_str(), t.feature_id.c_str(), t.resource_id.c_str(),
                                      path)) {
        char line[256];
        // The translated text is the format string, so each translation must keep exactly one %s.
        // A long label is cut to fit the buffer.
        std::snprintf(line, sizeof line, tr("%s verified. Changes apply on PLAY."), t.label.c_str());
        mod_status_set(m, line);
    } else {
        mod_status_failure(m);
    }
}

void draw_resources(LauncherModel* m, const LauncherTheme& th, const DudedoLauncherCModFeature& f)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (!mp->feature_resource_count || !mp->feature_resource_get || !mp->feature_resource_set_path)
        return;
    const int32_t count = mp->feature_resource_count(mp->user, f.package_id, f.id);
    if (count <= 0)
        return;
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
    text_in(th.accent, tr("Required owner files"));
    for (int32_t r = 0; r < count; r++) {
        DudedoLauncherCModResource res;
        std::memset(&res, 0, sizeof res);
        // Skipped before PushID, so the id stack stays balanced.
        if (!mp->feature_resource_get(mp->user, f.package_id, f.id, r, &res))
            continue;
        seal_resource(&res);
        ImGui::PushID(res.id);
        ImGui::TextUnformatted(res.label);
        if (res.description[0])
            wrapped(res.description);
        // Colour and text are independent: present picks the colour, while the provider's status
        // text is used whenever it has one.
        text_in(res.present ? th.caption : th.warn, res.status[0] ? res.status : tr("Not selected"));
        if (res.path[0]) {
            const char* base;
            last_component(res.path, &base);
            text_in(th.text_dim, base);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", res.path);
        }
        // Exact, case-sensitive match; any other format gets the file picker.
        const bool folder = !std::strcmp(res.format, "directory") || !std::strcmp(res.format, "folder");
        const char* caption = folder ? (res.path[0] ? tr("Change folder") : tr("Select folder"))
                                     : (res.path[0] ? tr("Change file") : tr("Select file"));
        if (ImGui::Button(caption)) {
            // Filled before the request, so the target is in place however soon the callback runs.
            s_owner_file = OwnerFileTarget{f.package_id, f.id, res.id, res.label};
            if (folder) {
                request_folder_for(m, res.label, res.path, owner_file_chosen, 0);
            } else {
                // Patterns split at commas as they stand; empty pieces dropped.
                std::vector<std::string> pieces;
                std::string cur;
                // The terminator is handled like a comma, so the last piece is kept too:
                // "*.a,,*.b" gives "*.a" and "*.b". Spaces around a comma stay in the piece.
                for (const char* p = res.file_patterns;; p++) {
                    if (*p == ',' || !*p) {
                        if (!cur.empty())
                            pieces.push_back(cur);
                        cur.clear();
                        if (!*p)
                            break;
                    } else {
                        cur += *p;
                    }
                }
                // Built only after pieces is complete, because growing that vector can move its
                // strings and leave earlier c_str pointers dangling.
                std::vector<const char*> patterns;
                for (const std::string& s : pieces)
                    patterns.push_back(s.c_str());
                request_file_for(m, res.label, patterns.empty() ? nullptr : patterns.data(),
                                 (int32_t)patterns.size(), res.file_description[0] ? res.file_description : nullptr,
                                 0, owner_file_chosen, 0);
            }
        }
        ImGui::Spacing();
        ImGui::PopID();
    }
}

void draw_validation(LauncherModel* m, const LauncherTheme& th, const DudedoLauncherCModFeature& f)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (!mp->diagnostic_count || !mp->diagnostic_get)
        return;
    const int32_t count = mp->diagnostic_count(mp->user, f.package_id, f.id);
    if (count <= 0)
        return;
    ImGui::Spacing();
    text_in(th.accent, tr("Validation"));
    ImGui::Separator();
    for (int32_t d = 0; d < count; d++) {
        DudedoLauncherCModDiagnostic diag;
        std::memset(&diag, 0, sizeof diag);
        if (!mp->diagnostic_get(mp->user, f.package_id, f.id, d, &diag))
            continue;
        seal_diagnostic(&diag);
        ImGui::PushID(d);
        // Severity 2 gets the warning colour; other values are drawn dim.
        wrapped_in(diag.severity == 2 ? th.warn : th.text_dim, diag.message);
        char line[320];
        if (diag.resource[0]) {
            std::snprintf(line, sizeof line, tr("Resource: %s"), diag.resource);
            text_in(th.text_dim, line);
        }
        if (diag.other_feature[0]) {
            // The slash appears only with a package: "pack / feature", or just "feature".
            // Translations must keep all three %s.
            std::snprintf(line, sizeof line, tr("Also involved: %s%s%s"), diag.other_package,
                          diag.other_package[0] ? " / " : "", diag.other_feature);
            text_in(th.text_dim, line);
        }
        ImGui::PopID();
    }
}

// Fetches the selected record itself instead of taking a list row, so the details stay visible
// when the search hides that row, and a switch made in the list shows in the same frame.
void draw_details(LauncherModel* m, const LauncherTheme& th, int32_t n)
{
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    DudedoLauncherCModFeature f;
    if (n <= 0 || !fetch_feature(mp, m->mod_feature_selected, &f)) {
        text_in(th.text_dim, tr("Install or select a feature to configure it."));
        return;
    }
    text_in(th.caption, f.name);
    if (f.group[0]) {
        ImGui::SameLine();
        text_in(th.text_dim, f.group);
    }
    char line[320];
    // The space before the version is dropped along with an empty version: "From Pack 1.2" or
    // "From Pack".
    std::snprintf(line, sizeof line, "%s %s%s%s", tr("From"), f.package_name[0] ? f.package_name : f.package_id,
                  f.package_version[0] ? " " : "", f.package_version);
    text_in(th.text_dim, line);
    if (f.author[0])
        draw_linkified_mod_author(f.author, f.author_links, f.author_link_count, &th);
    if (f.source_url[0]) {
        text_in(th.text_dim, tr("Source: "));
        ImGui::SameLine(0, 0);
        link(f.source_name[0] ? f.source_name : tr("Project page"), f.source_url, th);
    }
    if (f.description[0])
        wrapped(f.description);
    ImGui::Spacing();
    if (f.camera_input) {
        ImGui::Separator();
        ImGui::Spacing();
        text_in(th.accent, tr("3D camera controls"));
        wrapped(f.enabled ? tr("This mod adds live camera input. Review the current right-stick and keyboard "
                               "bindings before playing.")
                          : tr("Enable this feature to expose its camera bindings on the Controller page."));
        // The enabled test comes first, so the button is not even drawn for a feature that is off.
        if (f.enabled && ImGui::Button(tr("Review Camera Bindings")))
            launcher_model_open_config(m, 0);
        ImGui::Spacing();
    }
    draw_resources(m, th, f);
    if (f.diagnostic[0]) {
        ImGui::Spacing();
        // The text is shown whenever there is one; the flag only decides its colour.
        wrapped_in(f.has_diagnostic ? th.warn : th.text_dim, f.diagnostic);
    }
    draw_validation(m, th, f);
    if (f.option_count > 0) {
        ImGui::Spacing();
        ImGui::Separator();
        std::string group;
        for (int32_t o = 0; o < f.option_count; o++) {
            DudedoLauncherCModOption opt;
            std::memset(&opt, 0, sizeof opt);
            if (!mp->feature_option_get(mp->user, f.package_id, f.id, o, &opt))
                continue;
            seal_option(&opt);
            // A heading is drawn when the group differs from that of the option before. Provider
            // order is kept, so groups A, B, A give three headings.
            if (group != opt.group) {
                group = opt.group;
                ImGui::Spacing();
                text_in(th.accent, group.empty() ? tr("Configuration") : group.c_str());
                ImGui::Separator();
            }
            draw_mod_feature_option(m, &f, &opt);
        }
    }
}

} // namespace

// Group must stay the first key, since draw_list builds its headings from runs of equal groups.
// Comparison is by bytes, so "Zoom" sorts before "audio"; package id and feature id settle equal
// names.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b)
{
    int c = std::strcmp(a.feature.group, b.feature.group);
    if (c == 0)
        c = std::strcmp(a.feature.name, b.feature.name);
    if (c == 0)
        c = std::strcmp(a.feature.package_id, b.feature.package_id);
    if (c == 0)
        c = std::strcmp(a.feature.id, b.feature.id);
    return c < 0;
}

void draw_mod_feature_option(LauncherModel* m, const DudedoLauncherCModFeature* f,
                             const DudedoLauncherCModOption* o)
{
    if (!m || !m->mod_provider || !f || !o)
        return;
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    pagepart::push_text_id(o->id);
    FeatureChoices ctx{mp, f, o->id};
    // Filled by the option row and read only when that row reports a change.
    char value[128];
    const bool disabled = o->disabled != 0;
    // The row call stands first so that a disabled option is still drawn; with the tests swapped
    // it would vanish.
    if (draw_mod_option_row(o, fetch_feature_choice, &ctx, disabled, value) && !disabled) {
        if (!mp->feature_set_option || !mp->feature_set_option(mp->user, f->package_id, f->id, o->id, value))
            mod_status_failure(m);
    }
    ImGui::PopID();
}

// Switches every feature or tries to put things back. Hidden features and those outside the
// current search are included. With states off, on, off and enable set, it switches the first,
// skips the second, and if the third is refused it turns the first off again.
void set_all_mod_features(LauncherModel* m, bool enable)
{
    if (!m || !m->mod_provider)
        return;
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    if (!mp->feature_count || !mp->feature_get || !mp->feature_enable)
        return;
    const char* done = enable ? tr("All mod features enabled. Changes apply on PLAY.")
                              : tr("All mod features disabled. Changes apply on PLAY.");
    const int32_t n = mp->feature_count(mp->user);
    if (n < 1) {
        mod_status_set(m, done);
        return;
    }
    // All records are read before the first switch. Their enabled flags are the old states the
    // rollback restores, and a failed fetch returns while nothing has changed yet.
    std::vector<ModFeatureListItem> all((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        all[(size_t)i].provider_index = (uint32_t)i;
        if (!fetch_feature(mp, i, &all[(size_t)i].feature)) {
            mod_status_failure(m);
            return;
        }
    }
    std::vector<size_t> switched;
    for (size_t i = 0; i < all.size(); i++) {
        const DudedoLauncherCModFeature& f = all[i].feature;
        // Features already in the wanted state never enter switched, so the rollback leaves them
        // alone.
        if ((f.enabled != 0) == enable)
            continue;
        if (mp->feature_enable(mp->user, f.package_id, f.id, enable ? 1 : 0)) {
            switched.push_back(i);
            continue;
        }
        // Read the reason (whole) before the rollback's own calls can
        // replace it.
        const char* e = mp->error ? mp->error(mp->user) : nullptr;
        const std::string why = e ? e : "";
        // Undoes the latest switch first. The test-then-decrement form suits an unsigned index:
        // two entries visit 1 then 0, and an empty list runs no pass.
        for (size_t k = switched.size(); k-- > 0;) {
            const DudedoLauncherCModFeature& back = all[switched[k]].feature;
            (void)mp->feature_enable(mp->user, back.package_id, back.id, back.enabled ? 1 : 0);
        }
        if (!why.empty())
            mod_status_set(m, why.c_str());
        else
            mod_status_failure(m);
        return;
    }
    mod_status_set(m, done);
}

void mod_pages_draw_features(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m || !has_feature_slots(m->mod_provider))
        return;
    const DudedoLauncherCModProvider* mp = m->mod_provider;
    const LauncherTheme& th = theme_or_default(theme);

    const bool installing = m->mod_installing != 0;
    // Covers only the buttons, so the search box stays usable during an install.
    ImGui::BeginDisabled(installing);
    install_button(m);
    ImGui::SameLine();
    if (ImGui::Button(tr("Enable all")))
        set_all_mod_features(m, true);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", tr("Enable every installed mod feature"));
    ImGui::SameLine();
    if (ImGui::Button(tr("Disable all")))
        set_all_mod_features(m, false);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", tr("Disable every installed mod feature"));
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", tr("Search features, groups, packages..."), m->mod_search,
                             sizeof m->mod_search);
    status_line(m, th);
    ImGui::Spacing();

    // Counted after the toolbar, then used to pull the selection back into range: with 3 features,
    // a selection of 5 becomes 2.
    const int32_t n = mp->feature_count(mp->user);
    if (n < 1)
        m->mod_feature_selected = 0;
    else if (m->mod_feature_selected >= n)
        m->mod_feature_selected = n - 1;

    // Rows are fetched in place and sorted through an index: the records
    // are large, and moving them costs more than the whole comparison.
    std::vector<ModFeatureListItem> rows;
    // Reserving for the full count keeps emplace_back from reallocating and moving the large
    // records; a negative count reserves nothing.
    rows.reserve(n > 0 ? (size_t)n : 0);
    for (int32_t i = 0; i < n; i++) {
        rows.emplace_back();
        ModFeatureListItem& item = rows.back();
        item.provider_index = (uint32_t)i;
        // The fetch is tested first, so a failed record is never inspected. A hidden feature is
        // still listed while enabled, which leaves the user a way to switch it off.
        if (!fetch_feature(mp, i, &item.feature) || (item.feature.hidden && !item.feature.enabled) ||
            (m->mod_search[0] && !feature_matches(m->mod_search, item.feature)))
            rows.pop_back();
    }
    // Pointers are taken only once rows has stopped changing, and rows must outlive both panes.
    std::vector<const ModFeatureListItem*> order(rows.size());
    for (size_t i = 0; i < rows.size(); i++)
        order[i] = &rows[i];
    std::stable_sort(order.begin(), order.end(),
                     [](const ModFeatureListItem* a, const ModFeatureListItem* b) { return mod_feature_less(*a, *b); });

    ImGui::BeginDisabled(installing);
    if (ImGui::BeginChild("##mod_feature_list", ImVec2(330, 0), true))
        draw_list(m, th, order, n);
    // ImGui requires EndChild whatever BeginChild returned, so it stays outside the if.
    ImGui::EndChild();
    ImGui::SameLine();
    // Drawn after the list, so a click there changes the details in the same frame.
    if (ImGui::BeginChild("##mod_feature_details", ImVec2(0, 0), true))
        draw_details(m, th, n);
    ImGui::EndChild();
    ImGui::EndDisabled();
}
