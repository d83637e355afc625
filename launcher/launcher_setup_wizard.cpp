// The first-run setup wizard and the setup progress modal. The wizard keeps
// no state of its own: it shows the model's setup fields, hands choices to
// the model's actions and starts its jobs; a running job replaces it with
// the progress modal until the model's poll collects the result.
#include <cctype>
#include <cfloat>
#include <cstdio>
#include <cstring>

#include "imgui.h"
#include "launcher/launcher_page_parts.h"
#include "launcher/launcher_ui.h"
#include "platform/ascii.h"
#include "platform/imgui_compat.h"
#include "platform/link_open.h"

using pagepart::fit_button;
using pagepart::text_in;

namespace {

// These strings are the ImGui popup ids as well as the titles. Opening, drawing and close_stale
// must use the same one, so they are not passed through tr and do not change with the language.
// The drawn one is also copied to g_shell_layout.open_dialog.
const char* const kWizardPopup = "First-run setup";
const char* const kProgressPopup = "Setup progress";

// Where the portable build tools and the disc dumper live.
const char* const kToolchainRepoName = "tovrand/tovrand-toolchains";
const char* const kToolchainRepoUrl = "https://github.com/tovrand/tovrand-toolchains";
const char* const kToolchainReleasesUrl = "https://github.com/tovrand/tovrand-toolchains/releases";
const char* const kRedumperUrl = "https://github.com/superg/redumper";

// The calls below pass the lengths of these arrays as plain numbers (2, 5, 3, 7 and 1), so adding
// or removing a pattern means changing the count at its call too.
const char* const kBiosPatterns[2] = {"*.bin", "*.rom"};
const char* const kDiscPatterns[5] = {"*.cue", "*.bin", "*.img", "*.iso", "*.car"};
const char* const kPs1PreparePatterns[3] = {"*.cue", "*.bin", "*.car"};
const char* const kDumpPatterns[7] = {"*.cue", "*.iso", "*.bin", "*.img", "*.car", "*.chd", "*.*"};
const char* const kZipPatterns[1] = {"*.zip"};

// Chooses wording, file patterns and the PlayStation-only controls. The launch rules come from the
// model's own flags, not from this kind.
enum ConsoleKind { KIND_PS1, KIND_GBA, KIND_SNES, KIND_GENERIC };

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
// Format strings and labels with a "##" id also go through here, so a translated text has to keep
// the same conversions in the same order.
const char* tr(const char* s) { return launcher_i18n_text(s); }

// Tries the needle at each position of hay, folding case on both sides: "PSX" is found in "Sony
// psx". The h[i] test stops a match from running past the end of hay. An empty hay gives false
// before the needle is looked at, and neither pointer may be null.
bool contains_ci(const char* hay, const char* needle)
{
    const size_t n = std::strlen(needle);
    for (const char* h = hay; *h; h++) {
        size_t i = 0;
        while (i < n && h[i] && ascii_lower(h[i]) == ascii_lower(needle[i]))
            i++;
        if (i == n)
            return true;
    }
    return false;
}

// Sorts by words found anywhere in the console name, so "Sony PlayStation" gives KIND_PS1 and
// "Game Boy Color" gives KIND_GENERIC. A null name counts as empty and is generic too. If a name
// matched two groups, the earlier test would win.
ConsoleKind console_kind(const LauncherModel* m)
{
    const char* name = m->console_name ? m->console_name : "";
    if (contains_ci(name, "PLAYSTATION") || contains_ci(name, "psx") || contains_ci(name, "ps1"))
        return KIND_PS1;
    if (contains_ci(name, "GAME BOY ADVANCE") || contains_ci(name, "gba"))
        return KIND_GBA;
    if (contains_ci(name, "SUPER NINTENDO") || contains_ci(name, "snes"))
        return KIND_SNES;
    return KIND_GENERIC;
}

// A null and an empty title both give the fallback, so the result can go straight to a %s. The
// fallback is not translated.
const char* game_title(const LauncherModel* m) { return m->title && m->title[0] ? m->title : "this game"; }
const char* media_noun(const LauncherModel* m) { return m->media_word && m->media_word[0] ? m->media_word : "ROM"; }
bool has_text(const char* s) { return s && s[0]; }

// The text goes in as an argument of "%s", so a percent sign in a path or a job message is printed
// and not read as a format.
void wrapped_in(const LauncherColor& c, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, v4(c));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

// The spacer is an ImGui item itself. A hover test placed after it would ask about the spacer and
// not about the widget above it.
void gap(float h) { ImGui::Dummy(ImVec2(1, h)); }

// Asks about the item submitted last, so it must directly follow its widget. The flag is needed
// because ImGui otherwise reports a disabled item as not hovered, and several of these tips
// explain why a button is disabled.
void hover_text(const char* text)
{
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", text);
}

// A web link: opens in the desktop's browser, its address shown on hover.
void web_link(const LauncherTheme* th, const char* label, const char* url)
{
    if (kv_imgui_text_link(label, v4(th->accent)))
        platform_open_link(url);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s", url);
}

// The mark, the elided value and the button of one chosen file.
void value_row(const LauncherTheme* th, bool ok, const char* value, float max_width, const LauncherColor& value_col)
{
    // Lowers the text baseline to that of a framed button, because the row ends with SameLine and
    // the caller puts its Browse button there. A caller that adds no widget would pull its next
    // text onto this row.
    ImGui::AlignTextToFramePadding();
    text_in(ok ? th->ok : th->warn, tr(ok ? "OK" : "Needed"));
    ImGui::SameLine();
    char shown[220];
    elide_left(value, max_width, shown, sizeof shown);
    text_in(value_col, shown);
    ImGui::SameLine();
}

// Pushes the wider padding for this one button only. The result is kept in a local so that the
// style is popped before returning.
bool padded_button(const char* label, float w, float h)
{
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(12, 6));
    const bool pressed = fit_button(label, w, h);
    ImGui::PopStyleVar();
    return pressed;
}

// Prints the two message fields that jobs and buttons leave in the model, the label in the ok
// colour and the status in the warning colour. Both steps call it after their sections, so a
// message written by a button higher up shows in the same frame.
void status_and_error(const LauncherModel* m, const LauncherTheme* th)
{
    if (m->job_label[0]) {
        gap(8);
        wrapped_in(th->ok, m->job_label);
    }
    if (m->job_status[0]) {
        gap(6);
        wrapped_in(th->warn, m->job_status);
    }
    gap(14);
}

// Only records the choice in exit_action. The popup stays open and the rest of the step is still
// drawn.
void quit_button(LauncherModel* m)
{
    if (ImGui::Button(tr("Quit"), ImVec2(100, 34)))
        m->exit_action = LAUNCHER_EXIT_QUIT;
}

// Step 1: the portable build tools. Returns false when a job started and
// the popup was closed.
bool toolchain_step(LauncherModel* m, const LauncherTheme* th)
{
    // The update wording needs a toolchain that is already usable, a pending update and no skip
    // this session. If one of the three fails, the page shows the first-install text and has no
    // Skip button.
    const bool update = m->toolchain_ready && m->toolchain_update_pending && !m->toolchain_update_skipped;
    char line[512];
    text_in(th->accent, tr(update ? "Toolchain update" : "Build tools"));
    // Both wordings hold exactly one %s, for the game title. snprintf cuts the result at the
    // buffer size if a title is very long.
    std::snprintf(line, sizeof line,
                  tr(update ? "%s found a newer portable cmake/clang pack. Update now (recommended), keep your current "
                              "install for this session, or install from an offline zip."
                            : "%s builds game sources on your machine. Install the portable cmake/clang pack "
                              "(cmake-clang-v1), or provide a matching zip for offline setup."),
                  game_title(m));
    wrapped_in(th->text_dim, line);
    if (m->toolchain_note[0]) {
        gap(8);
        wrapped_in(th->warn, m->toolchain_note);
    }
    gap(12);
    ImGui::TextUnformatted(tr("1. Portable toolchain"));
    wrapped_in(th->text_dim,
               tr("Automatic download pulls the latest cmake-clang-v1 release and caches it for reuse across titles "
                  "(no per-game version pin). Uncheck to browse a local zip instead (for offline machines, grab a "
                  "release asset from the repo below)."));
    // During an update the line shows even when neither version is known. A missing one is drawn
    // as a dash, so an empty local version with remote "1.2" reads "Installed: — Latest: 1.2".
    if (update || m->toolchain_local_version[0] || m->toolchain_remote_version[0]) {
        gap(4);
        char versions[160];
        std::snprintf(versions, sizeof versions, tr("Installed: %s   Latest: %s"),
                      m->toolchain_local_version[0] ? m->toolchain_local_version : "\xE2\x80\x94",
                      m->toolchain_remote_version[0] ? m->toolchain_remote_version : "\xE2\x80\x94");
        text_in(update ? th->warn : th->ok, versions);
    }
    gap(4);
    text_in(th->text_dim, tr("Source / manual download:"));
    ImGui::SameLine();
    web_link(th, kToolchainRepoName, kToolchainRepoUrl);
    gap(6);
    // ImGui edits a bool while the model keeps an int, so the value is copied out here and written
    // back only when the box was clicked.
    bool automatic = m->toolchain_auto_download != 0;
    if (ImGui::Checkbox(tr(update ? "Download toolchain update##tc" : "Download latest portable toolchain##tc"),
                        &automatic)) {
        m->toolchain_auto_download = automatic ? 1 : 0;
        // Turning the download on drops the old status line. Turning it off leaves the line in
        // place.
        if (automatic)
            m->job_status[0] = '\0';
    }
    if (!m->toolchain_auto_download) {
        gap(8);
        ImGui::TextUnformatted(tr("Toolchain zip"));
        std::snprintf(line, sizeof line, "%s%s%s", tr("Select a cmake-clang-v1-*.zip from "), kToolchainRepoName,
                      tr(" releases."));
        wrapped_in(th->text_dim, line);
        web_link(th, tr("Open tovrand-toolchains releases"), kToolchainReleasesUrl);
        gap(4);
        // The mark follows the path alone: an empty path shows "Needed" with a dimmed placeholder,
        // and any other path shows "OK". Whether the step may go on is asked of the model further
        // down.
        const bool set = m->toolchain_zip_path[0] != '\0';
        value_row(th, set, set ? m->toolchain_zip_path : tr("(none selected)"), 320, set ? th->text : th->text_dim);
        if (padded_button(tr("Browse zip\xE2\x80\xA6##tc"), 128, 32))
            request_file_picker(m, BUILTIN_PICKER_TOOLCHAIN, "Select cmake-clang-v1 toolchain zip", kZipPatterns, 1,
                                "Toolchain zip archives", 1);
    }
    status_and_error(m, th);

    // The model decides whether the step may advance. A disabled ImGui button never reports a
    // press, so the job below starts only when this was true.
    const bool can = launcher_model_can_advance_toolchain(m) != 0;
    ImGui::BeginDisabled(!can);
    const bool next = ImGui::Button(tr(update ? "Update##tc_next" : "Next##tc_next"), ImVec2(140, 34));
    ImGui::EndDisabled();
    if (!can)
        hover_text(tr("Enable automatic download or select a toolchain zip"));
    if (next) {
        launcher_model_start_ensure_toolchain(m);
        // job_busy tells whether the start really took hold. If it did, this popup closes and the
        // progress modal takes over on a later frame. If not, the step stays open and the messages
        // in the model are drawn on the next pass.
        if (m->job_busy) {
            ImGui::CloseCurrentPopup();
            return false;
        }
    }
    if (update) {
        ImGui::SameLine();
        if (ImGui::Button(tr("Skip for now##tc_skip"), ImVec2(140, 34)))
            launcher_model_skip_toolchain_update(m);
        hover_text(tr("Keep the installed toolchain for this session."));
    }
    ImGui::SameLine();
    quit_button(m);
    return true;
}

// Returns an untranslated format whose arguments media_step supplies. Without confirm_only each
// text takes the title and then the media noun. With it there is a single %s: the title for
// PlayStation with a BIOS row, the noun otherwise. A changed text must keep this agreement, or
// snprintf reads the wrong arguments.
const char* media_intro(bool confirm_only, ConsoleKind kind, bool bios)
{
    if (confirm_only) {
        // Tested before the console kind, so a PlayStation game without a BIOS row gets the text
        // that takes the noun. The argument choice in media_step has the same three-part
        // condition.
        if (!bios)
            return "This build is already ready. Confirm a playable %s below \xE2\x80\x94 the previous pick was "
                   "cleared from settings.";
        if (kind == KIND_PS1)
            return "This build is already generated. Select a PlayStation BIOS (or keep OpenBIOS) and a "
                   "Redump-style .cue with sibling .bin tracks so %s can launch. Your previous disc/BIOS picks were "
                   "cleared from settings.";
        return "This build is already ready. Confirm a BIOS image and a playable %s below \xE2\x80\x94 previous "
               "picks were cleared from settings.";
    }
    // Comes before the BIOS test, so this text is used whether or not a BIOS row is shown.
    if (kind == KIND_SNES)
        return "%s needs a playable Super Nintendo %s before you can launch. Pick your file below (you must legally "
               "own this dump).";
    if (!bios)
        return "%s needs a playable %s before you can launch. Pick your file below (you must legally own this dump).";
    if (kind == KIND_PS1)
        return "%s needs a %s to launch. You must legally own the dumps.";
    if (kind == KIND_GBA)
        return "%s needs a Game Boy Advance BIOS dump and a playable %s before you can launch. Pick both below (you "
               "must legally own these dumps).";
    return "%s needs a BIOS image and a playable %s before you can launch. Pick both below (you must legally own "
           "these dumps).";
}

// Draws step 1 of the media page. The kind changes the wording and adds the OpenBIOS button, while
// the state shown comes from the model's BIOS fields.
void bios_row(LauncherModel* m, const LauncherTheme* th, ConsoleKind kind)
{
    const char* title = kind == KIND_PS1 ? "1. PlayStation BIOS (optional)"
                        : kind == KIND_GBA ? "1. GBA BIOS (required)"
                                           : "1. BIOS";
    const char* help =
        kind == KIND_PS1
            ? "Optional \xE2\x80\x94 OpenBIOS is used unless you browse for a retail dump (exactly 512 KB)."
        : kind == KIND_GBA
            ? "Browse for your gba_bios.bin dump (16 KB, SHA-1 300c20df\xE2\x80\xA6 \xE2\x80\x94 dumped from a Game "
              "Boy Advance). Setup packages do not ship a redistributable GBA BIOS."
            : "Browse for a BIOS image required by this console.";
    const char* none = kind == KIND_PS1 ? "OpenBIOS" : "(none selected)";
    const char* dialog = kind == KIND_PS1   ? "Select PlayStation BIOS (SCPH1001.BIN)"
                         : kind == KIND_GBA ? "Select GBA BIOS (gba_bios.bin)"
                                            : "Select BIOS file";
    ImGui::TextUnformatted(tr(title));
    wrapped_in(th->text_dim, tr(help));
    const char* path = m->settings.bios_path;
    const bool set = path[0] != '\0';
    // The mark follows bios_ok and not the path, so an empty path can still be "OK". The value
    // shown is the path if there is one, then "(refused)" if a file was turned down, then the
    // kind's placeholder.
    value_row(th, m->bios_ok != 0, set ? path : (m->bios_refusal ? tr("(refused)") : tr(none)), 300,
              set ? th->text : th->text_dim);
    if (padded_button(tr("Browse BIOS##setup"), 120, 32))
        request_file_picker(m, BUILTIN_PICKER_BIOS, dialog, kBiosPatterns, 2, "BIOS image (.bin .rom)", 1);
    if (kind == KIND_PS1) {
        // A refused BIOS is no choice of OpenBIOS: choosing it answers.
        const bool can_switch = set || m->bios_refusal;
        ImGui::SameLine();
        ImGui::BeginDisabled(!can_switch);
        const bool use = padded_button(tr("Use OpenBIOS##setup"), 128, 32);
        ImGui::EndDisabled();
        // Called in both states. While the button is disabled, the tip says that OpenBIOS is
        // already the choice.
        hover_text(tr(can_switch ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected."));
        if (use)
            launcher_model_request_bios_path(m, "");
    }
    if (m->bios_message[0])
        wrapped_in(m->bios_warning ? th->warn : th->text_dim, m->bios_message);
    gap(12);
}

// The extension after the last dot (with the dot) when it is a track image.
const char* track_image_extension(const char* path)
{
    // Searches the whole path, so a dot in a folder name can be the last one. For "/a.b/disc" the
    // rest is "b/disc", which fails the length test below. "Track 01.BIN" gives ".BIN", a pointer
    // into the caller's path with its case unchanged.
    const char* dot = std::strrchr(path, '.');
    if (!dot)
        return nullptr;
    const char* ext = dot + 1;
    // Exactly three characters are required, which also keeps the four-byte copy below within the
    // string.
    if (std::strlen(ext) != 3)
        return nullptr;
    char low[4];
    // The fourth round copies the terminating zero, so low can go to strcmp. This relies on
    // ascii_lower leaving a zero unchanged.
    for (int i = 0; i < 4; i++)
        low[i] = ascii_lower(ext[i]);
    return std::strcmp(low, "bin") == 0 || std::strcmp(low, "img") == 0 ? dot : nullptr;
}

// Draws the row for a game with at most one disc or ROM, which lives in rom_path. The step number
// is passed in because it depends on whether a BIOS row came first.
void single_disc_section(LauncherModel* m, const LauncherTheme* th, ConsoleKind kind, int step)
{
    const char* noun = media_noun(m);
    char line[160];
    std::snprintf(line, sizeof line, tr("%d. %s image"), step, noun);
    ImGui::TextUnformatted(line);
    if (kind == KIND_PS1) {
        char help[768];
        // The address is set between two translated pieces, so translations need not carry it. The
        // pieces are arguments here and not formats, so a percent sign in them does no harm.
        std::snprintf(help, sizeof help, "%s%s%s",
                      tr("NOTE: kestrovan games require a .cue + .bin dump of the disc, or an official re-release "
                         "image (.car, e.g. from the Steam Halvory Edition). Note the number of tracks required by "
                         "this project; multitrack discs are often Redump-formatted dumps. You can generate your own "
                         "from the original disc with redumper ("),
                      kRedumperUrl, tr("). You cannot convert a single-track .bin or .iso to multitrack."));
        wrapped_in(th->text_dim, help);
        web_link(th, tr("Open redumper"), kRedumperUrl);
    } else {
        wrapped_in(th->text_dim, tr(kind == KIND_GBA    ? "Select your verified Game Boy Advance ROM (.gba)."
                                    : kind == KIND_SNES ? "Select your Super Nintendo ROM (.sfc / .smc)."
                                                        : "Select your game ROM file."));
    }
    const bool chosen = m->rom_set && m->rom_path[0];
    const bool disc = m->profile && m->profile->disc_system;
    // The mark needs a set ROM and a size text other than "--". Disc systems must also have a
    // verdict other than 0 and 3. A cartridge with a size text of "4 MB" is marked "OK" whatever
    // the verdict field holds, because disc is false.
    const bool bad = !m->rom_set || std::strcmp(m->rom_size_text, "--") == 0 ||
                     (disc && (m->disc_check.verdict == 0 || m->disc_check.verdict == 3));
    value_row(th, !bad, chosen ? m->rom_path : tr("(none selected)"), 360, th->text);
    char label[48], title[96];
    std::snprintf(label, sizeof label, "%s %s##setup", tr("Browse"), noun);
    if (kind == KIND_PS1)
        std::snprintf(title, sizeof title, "Select %s (.cue/.bin/.car)", noun);
    else
        std::snprintf(title, sizeof title, "Select %s", noun);
    if (padded_button(label, 128, 32)) {
        const LauncherSystemProfile* p = m->profile;
        // Both the pattern table and a count of at least one are needed. Otherwise null and 0 are
        // passed together, so the picker never gets a count without a table.
        const bool has = p && p->rom_patterns && p->rom_pattern_count >= 1;
        request_file_picker(m, BUILTIN_PICKER_GAME, title, has ? p->rom_patterns : nullptr,
                            has ? p->rom_pattern_count : 0, has ? p->picker_label : nullptr, 1);
    }
    if (disc)
        draw_verdict_block(m, th, ImGui::GetContentRegionAvail().x);
    // Only a chosen PlayStation image is looked at. Picking "Game (Track 1).bin" shows the advice
    // with ".bin" in it, while .cue, .iso and .car give null. The advice blocks nothing. The
    // pointer refers to rom_path, so it is used at once and not kept.
    const char* ext = kind == KIND_PS1 && chosen ? track_image_extension(m->rom_path) : nullptr;
    if (ext) {
        char warn[256];
        std::snprintf(warn, sizeof warn,
                      tr("You picked a track image (%s). Prefer the matching .cue in the same folder so multitrack "
                         "discs are handled correctly."),
                      ext);
        wrapped_in(th->warn, warn);
    }
}

// Draws one row per disc, each with its own Browse button, and then a search for the rest. The
// states are read from the model again on each pass, so a disc that was just found shows as
// located without any bookkeeping here.
void multi_disc_section(LauncherModel* m, const LauncherTheme* th, int step)
{
    const int32_t n = launcher_model_disc_count(m);
    const int32_t ready = launcher_model_discs_ready_count(m);
    char line[160];
    std::snprintf(line, sizeof line, tr("%d. Disc images (%d)"), step, n);
    ImGui::TextUnformatted(line);
    std::snprintf(line, sizeof line, tr("%d of %d located"), ready, n);
    text_in(ready == n ? th->ok : th->warn, line);
    ImGui::SameLine();
    text_in(th->text_dim, tr("- all discs are required."));
    ImGui::SameLine();
    text_in(th->text_dim, "(?)");
    if (ImGui::IsItemHovered()) {
        char tip[768];
        std::snprintf(tip, sizeof tip, "%s%s%s",
                      tr("kestrovan games require a .cue + .bin dump of the disc, or an official re-release image "
                         "(.car, e.g. from the Steam Halvory Edition).\n\nA single-track .bin or .iso cannot be "
                         "converted to multitrack. Redump-style dumps are the usual source; you can make your own "
                         "from the original disc with redumper ("),
                      kRedumperUrl, tr(").\n\nAlways point Generate at the .cue when one exists."));
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(32.0f * ImGui::GetFontSize());
        ImGui::TextUnformatted(tip);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    const ImGuiStyle& st = ImGui::GetStyle();
    // The child is made just tall enough for its rows, since it has no scrollbar to reach hidden
    // ones. With a padding of 8, rows of 23 and three discs the height is 2 * 8 + 3 * 23 = 85.
    const float h = 2 * st.WindowPadding.y + n * ImGui::GetFrameHeightWithSpacing();
    ImGui::BeginChild("##setup_discs", ImVec2(0, h), true, ImGuiWindowFlags_NoScrollbar);
    for (int32_t i = 0; i < n; i++) {
        // Each row has a button with the same "Browse" label. The pushed index keeps their ImGui
        // ids apart, and without it the rows would clash.
        ImGui::PushID(i);
        ImGui::AlignTextToFramePadding();
        text_in(th->text, launcher_model_disc_label(m, i));
        ImGui::SameLine();
        // Leaves 88 for the button and 12 as a gap, so with 400 left in the row the path may take
        // 300.
        const float room = ImGui::GetContentRegionAvail().x - 88 - 12;
        char shown[260];
        if (launcher_model_disc_ready(m, i)) {
            const char* path = launcher_model_disc_path(m, i);
            elide_left(path, room, shown, sizeof shown);
            text_in(th->text, shown);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", path);
        } else {
            // A disc not yet located shows the file name to look for, dimmed. The tooltip gives it
            // in full, as the row may have shortened it.
            const char* name = launcher_model_disc_suggested_name(m, i);
            if (has_text(name)) {
                elide_left(name, room, shown, sizeof shown);
                text_in(th->text_dim, shown);
                if (ImGui::IsItemHovered())
                    ImGui::SetTooltip(tr("Look for a file named:\n%s"), name);
            } else {
                text_in(th->text_dim, tr("(not selected)"));
            }
        }
        ImGui::SameLine();
        const float right = ImGui::GetWindowContentRegionMax().x;
        // Pushes the button to the right edge but never back over the text. With the edge at 560
        // it starts at 472. If the text already reached 480, only 80 are left and the button stays
        // where it is.
        if (right - ImGui::GetCursorPosX() > 88)
            ImGui::SetCursorPosX(right - 88);
        if (ImGui::Button(tr("Browse"), ImVec2(88, 0))) {
            // The request looks the same for each row apart from its title, so the row is noted
            // here before the picker is asked for.
            g_disc_slot_target = i;
            char title[96];
            std::snprintf(title, sizeof title, "Select %s (.cue/.bin/.car)", launcher_model_disc_label(m, i));
            request_file_picker(m, BUILTIN_PICKER_DISC, title, kDiscPatterns, 5,
                                "Disc image (.cue .bin .img .iso .car)", 1);
        }
        ImGui::PopID();
    }
    ImGui::EndChild();
    // The search starts from a located disc and looks for missing ones, so it is offered only
    // between those ends: with three discs, at one or two located. The tip is shown for none
    // located, not for all.
    const bool can = ready >= 1 && ready < n;
    ImGui::BeginDisabled(!can);
    const bool find = ImGui::Button(tr("Find other discs"), ImVec2(150, 28));
    ImGui::EndDisabled();
    if (ready == 0)
        hover_text(tr("Pick one disc first, then this looks for the rest."));
    if (find) {
        // The outcome goes to job_label even though no job ran, because status_and_error prints
        // that field later in the same frame. Finding nothing is reported in the same way.
        const int32_t found = launcher_model_autofill_sibling_discs(m);
        if (found > 0)
            std::snprintf(m->job_label, sizeof m->job_label, tr("Located %d more disc image(s)."), found);
        else
            std::snprintf(m->job_label, sizeof m->job_label, "%s",
                          tr("No sibling disc images found next to the one you picked -- browse for them."));
    }
}

// The model's own label comes first, then the rebuild wording, which needs both the flag and
// rebuild_game, and last the wording by kind. The text is returned untranslated, and
// generate_section passes it to tr.
const char* generate_button_label(const LauncherModel* m, ConsoleKind kind)
{
    if (has_text(m->prepare_label))
        return m->prepare_label;
    if (m->build_after_generate && m->rebuild_game)
        return "Generate & rebuild\xE2\x80\xA6";
    return kind == KIND_PS1 ? "Prepare disc\xE2\x80\xA6" : "Convert raw dump\xE2\x80\xA6";
}

// The dump (or disc) the browser or the desktop dialog chose.
void prepare_chosen(LauncherModel* m, const char* path, int32_t)
{
    launcher_model_start_prepare_disc(m, path);
}

// Returns false when a job started and the popup was closed.
bool generate_section(LauncherModel* m, const LauncherTheme* th, ConsoleKind kind, bool bios)
{
    gap(12);
    // Carries on the numbering of the sections above: with a BIOS row the disc is step 2 and this
    // is 3, without one they are 1 and 2.
    const int step = bios ? 3 : 2;
    char title[128];
    if (has_text(m->generate_title))
        std::snprintf(title, sizeof title, "%d. %s", step, m->generate_title);
    else if (kind == KIND_PS1)
        std::snprintf(title, sizeof title, "%d. %s", step, tr("Generate from disc"));
    else
        std::snprintf(title, sizeof title, "%d. %s", step, tr("Convert raw dump (optional)"));
    ImGui::TextUnformatted(title);
    if (has_text(m->prepare_hint))
        wrapped_in(th->text_dim, m->prepare_hint);
    else
        wrapped_in(th->text_dim,
                   tr(kind == KIND_PS1
                          ? "Uses the selected disc image (.cue + track .bin files, or a single-file .bin/.car) with "
                            "the local SDK, then verifies digests against the game identity. Always point Generate "
                            "at the .cue when one exists."
                          : "If your disc image is a raw dump that this game cannot boot directly, convert it here. "
                            "Output is written next to the game."));
    const char* label = generate_button_label(m, kind);
    // The generate job works on the chosen disc; a plain dump conversion
    // asks for the dump to convert.
    if (m->prepare_disc_progress) {
        // Asks for a chosen file whose size text is not "--". The disc verdict is not part of this
        // test, so the button can be enabled while the row above still shows "Needed".
        const bool can = m->rom_set && m->rom_path[0] && std::strcmp(m->rom_size_text, "--") != 0;
        ImGui::BeginDisabled(!can);
        const bool go = ImGui::Button(tr(label), ImVec2(240, 32));
        ImGui::EndDisabled();
        if (!can) {
            char tip[96];
            std::snprintf(tip, sizeof tip, tr("Select a verified %s first"), media_noun(m));
            hover_text(tip);
        }
        if (go)
            launcher_model_start_prepare_disc(m, m->rom_path);
    } else if (ImGui::Button(tr(label), ImVec2(240, 32))) {
        const bool ps1 = kind == KIND_PS1;
        // Asks for a file browser with prepare_chosen as the callback that starts the job. While
        // an embedded picker is open, draw_setup_wizard_modal draws it in this popup in place of
        // the steps. The counts 3 and 7 must match the two pattern tables.
        request_embedded_file_for(m, ps1 ? "Select disc (.cue/.bin/.car)" : "Select raw disc dump to convert",
                                  ps1 ? kPs1PreparePatterns : kDumpPatterns, ps1 ? 3 : 7,
                                  ps1 ? "PlayStation disc (.cue/.bin/.car)" : "Disc dump", prepare_chosen, 0);
    }
    // Covers each way a job can have started above. After the close the caller has to return
    // without drawing more of the step, which is what the false result tells it.
    if (m->job_busy) {
        ImGui::CloseCurrentPopup();
        return false;
    }
    return true;
}

// Finds a reason for the disabled finish button and reports the first that applies, from the
// missing file to the disc layout. The result is either buf, which must outlive its use, or a
// translated text. Null means that none of these tests explains the state, as the model's own
// answer is what disables the button.
const char* finish_refusal(const LauncherModel* m, char* buf, size_t size)
{
    if (!m->rom_set || !m->rom_path[0]) {
        std::snprintf(buf, size, tr("Select a %s first"), media_noun(m));
        return buf;
    }
    if (m->job_busy)
        return tr("Wait for the current job to finish");
    if (m->bios_selectable && !m->bios_ok)
        return tr("BIOS check required");
    // The layout matters here only for a disc system with netplay available. A game without
    // netplay passes over this reason even when netplay_ok is 0.
    if (m->netplay_available && m->profile && m->profile->disc_system && m->disc_check.netplay_ok == 0)
        return tr("Disc mount / track layout not accepted");
    return nullptr;
}

// Step 2: BIOS, disc and generate. Returns false when the popup was closed.
bool media_step(LauncherModel* m, const LauncherTheme* th)
{
    const ConsoleKind kind = console_kind(m);
    const bool confirm_only = launcher_model_setup_media_confirm_only(m) != 0;
    const bool bios = m->bios_selectable != 0;
    text_in(th->accent, tr(confirm_only ? (bios ? "Confirm BIOS and disc" : "Confirm disc") : "Setup required"));
    char intro[512];
    const char* form = tr(media_intro(confirm_only, kind, bios));
    // The arguments have to follow the text that media_intro chose: the title alone for
    // PlayStation with a BIOS row, the noun alone for other confirmations, and both in that order
    // for a full setup.
    if (confirm_only && kind == KIND_PS1 && bios)
        std::snprintf(intro, sizeof intro, form, game_title(m));
    else if (confirm_only)
        std::snprintf(intro, sizeof intro, form, media_noun(m));
    else
        std::snprintf(intro, sizeof intro, form, game_title(m), media_noun(m));
    wrapped_in(th->text_dim, intro);
    gap(10);
    if (bios)
        bios_row(m, th, kind);
    const int step = bios ? 2 : 1;
    // A count of 0 or 1 uses the single file in rom_path. Only from two discs on is the list with
    // its own slots shown.
    if (launcher_model_disc_count(m) < 2)
        single_disc_section(m, th, kind, step);
    else
        multi_disc_section(m, th, step);
    // The conditions are tested from the left, so the generate section is drawn only for a full
    // setup with a prepare hook. When it returns false it has already closed the popup, and
    // nothing more may be drawn here.
    if (!confirm_only && (m->prepare_disc_progress || m->prepare_disc) && !generate_section(m, th, kind, bios))
        return false;
    status_and_error(m, th);

    if (m->toolchain_step) {
        if (ImGui::Button(tr("Back"), ImVec2(100, 34))) {
            // The new step shows on the next frame, as this one goes on drawing the media page.
            // Clearing the skip lets a pending update be offered again, and the messages are
            // cleared so that they do not carry over to the other step.
            m->wizard_step = 0;
            m->toolchain_update_skipped = 0;
            m->job_status[0] = '\0';
            m->job_label[0] = '\0';
        }
        ImGui::SameLine();
    }
    const bool can = launcher_model_can_finish_setup(m) != 0;
    // Without a required generate step the user ends the wizard with a button. With one there is
    // only Quit, and the wizard ends below as soon as the model agrees.
    if (!m->generate_required) {
        const char* label = !confirm_only ? "Continue to launcher" : bios ? "Confirm BIOS and disc" : "Confirm disc";
        ImGui::BeginDisabled(!can);
        const bool finish = ImGui::Button(tr(label), ImVec2(220, 34));
        ImGui::EndDisabled();
        // The reason is attached to the disabled button just drawn, so this has to come before
        // SameLine and the Quit button.
        if (!can) {
            char buf[96];
            const char* why = finish_refusal(m, buf, sizeof buf);
            if (why)
                hover_text(why);
        }
        ImGui::SameLine();
        quit_button(m);
        if (finish) {
            launcher_model_finish_setup(m);
            ImGui::CloseCurrentPopup();
            return false;
        }
        return true;
    }
    quit_button(m);
    // The build ends the wizard by itself once the game can start, unless
    // the model chose to relaunch into the new build.
    if (can && m->exit_action != LAUNCHER_EXIT_RELAUNCH) {
        launcher_model_finish_setup(m);
        ImGui::CloseCurrentPopup();
        return false;
    }
    return true;
}

// A popup that is open but no longer wanted is closed, so no stale modal
// keeps the rest of the window from input.
void close_stale(const char* name)
{
    // CloseCurrentPopup acts on the popup being built, so the modal must be begun once more just
    // to close it. EndPopup belongs only to a begin that returned true. The name is looked up in
    // the current ImGui id scope, so this must run in the scope where the popup was opened.
    if (ImGui::IsPopupOpen(name) && ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
}

// Places the window's middle on the viewport's middle through the 0.5 pivot: a 1280 by 720
// viewport at the origin gives 640, 360. It is set on each frame because the height follows the
// contents. The viewport position is added because it need not be zero.
void centre_next_window()
{
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
}

} // namespace

// Shows the running job and closes itself once job_busy is clear. It does not poll:
// draw_setup_wizard_modal does that before calling it, and another caller has to see to it that
// the job's state moves on.
void draw_setup_progress_modal(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m || !theme)
        return;
    if (!m->job_busy) {
        close_stale(kProgressPopup);
        return;
    }
    if (!ImGui::IsPopupOpen(kProgressPopup))
        ImGui::OpenPopup(kProgressPopup);
    centre_next_window();
    // A height of 0 lets ImGui fit the window to its contents while the width stays at 480.
    ImGui::SetNextWindowSize(ImVec2(480, 0), ImGuiCond_Always);
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize;
    // A false result means the popup is not being built this frame, so EndPopup must not be
    // called.
    if (!ImGui::BeginPopupModal(kProgressPopup, nullptr, flags))
        return;
    // Written only after the begin succeeded, so the layout record names a dialog that is really
    // being drawn.
    std::snprintf(g_shell_layout.open_dialog, sizeof g_shell_layout.open_dialog, "%s", kProgressPopup);
    const LauncherTheme* th = theme;
    const char* title = m->job_title[0]          ? m->job_title
                        : has_text(m->prepare_label) ? m->prepare_label
                                                     : tr("Setup");
    text_in(th->accent, title);
    char line[384];
    std::snprintf(line, sizeof line, tr("Please wait \xE2\x80\x94 %s is working. Do not close this window."),
                  game_title(m));
    wrapped_in(th->text_dim, line);
    gap(14);
    const char* status = m->job_label[0] ? m->job_label : tr("Working\xE2\x80\xA6");
    // Reads the urgency from the text itself, and case counts. "WARNING" must stand at the start,
    // while the other two phrases may stand anywhere. "WARNING: writing files" is shown in the
    // warning colour, "Warning: writing files" in the accent colour.
    const bool alarm = std::strncmp(status, "WARNING", 7) == 0 || std::strstr(status, "Do not close") ||
                       std::strstr(status, "DO NOT");
    if (alarm)
        wrapped_in(th->warn, status);
    else
        text_in(th->accent, status);
    gap(8);
    // A negative progress means that no share is known, and the bar then shows the moving spinner
    // value. So 0.4 fills two fifths of the bar, and -1 hands it to job_spinner.
    const float fraction = m->job_progress >= 0.0f ? m->job_progress : m->job_spinner;
    // The width of -FLT_MIN makes the bar reach the right edge, and the empty overlay text keeps
    // ImGui from printing a percentage.
    ImGui::ProgressBar(fraction, ImVec2(-FLT_MIN, 14), "");
    if (m->job_status[0]) {
        gap(8);
        wrapped_in(th->warn, m->job_status);
    }
    ImGui::EndPopup();
}

// Run once per frame, it keeps at most one of the two modals up. It polls first, then shows
// progress while a job runs, and otherwise the wizard if it is still wanted. Each path that leaves
// a modal out also closes it, because an open modal would go on blocking input.
void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme* theme)
{
    if (!m || !theme)
        return;
    if (!m->setup_host || !(m->wizard_open || m->job_busy)) {
        close_stale(kWizardPopup);
        close_stale(kProgressPopup);
        return;
    }
    // Must come before job_busy is read. A job that has ended is then collected first, and the
    // wizard can return in this same frame with the result.
    launcher_model_poll_prepare_disc(m);
    if (m->job_busy) {
        close_stale(kWizardPopup);
        draw_setup_progress_modal(m, theme);
        return;
    }
    close_stale(kProgressPopup);
    // Needed again because a busy job alone was enough to pass the first test. If that job has
    // just ended and the wizard was not open, there is nothing left to show.
    if (!m->wizard_open) {
        close_stale(kWizardPopup);
        return;
    }
    if (!ImGui::IsPopupOpen(kWizardPopup))
        ImGui::OpenPopup(kWizardPopup);
    // Taken once so that the width and the contents agree for the whole frame. An embedded picker
    // widens the popup from 640 to 720 and replaces the step until it closes.
    const BuiltinPickerView picker = builtin_picker_view();
    const bool browsing = picker.open && picker.embedded;
    centre_next_window();
    ImGui::SetNextWindowSize(ImVec2(browsing ? 720.0f : 640.0f, 0), ImGuiCond_Always);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // Limits the height to 92 percent of the work area, so 920 of 1000, since a long media page
    // could otherwise grow past the screen. FLT_MAX leaves the width without an upper bound.
    ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(FLT_MAX, 0.92f * vp->WorkSize.y));
    if (!ImGui::BeginPopupModal(kWizardPopup, nullptr, ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    std::snprintf(g_shell_layout.open_dialog, sizeof g_shell_layout.open_dialog, "%s", kWizardPopup);
    // Wraps text that does not go through wrapped_in at the popup's right edge. The steps only
    // mark the popup as closed and then return, so this push and the begin above are always
    // matched below, and their return values are not needed here.
    ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x);
    if (browsing)
        draw_builtin_rom_picker_contents(m, theme, 0);
    else if (m->toolchain_step && m->wizard_step == 0)
        toolchain_step(m, theme);
    else
        media_step(m, theme);
    ImGui::PopTextWrapPos();
    ImGui::EndPopup();
}
