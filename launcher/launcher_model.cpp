/*
 * Builds the launcher's model from what the host passes in, and holds the console profile tables
 * that the model points at. launcher_model_init resets the model, copies the game info and the
 * settings, picks a profile by console name, and then forces stored values into the ranges this
 * game and console offer. The order matters: the profile must be chosen before the pad mode,
 * screen kind and binding steps that read it, and the ROM must be set before the setup wizard
 * decides whether to open. Later calls change the view or restore the default settings, and
 * launcher_model_commit copies the edited settings back out. The path helpers near the top refuse
 * unusable paths and print the reason to stderr.
 */
#include "launcher/launcher_model.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "launcher/launcher_model_internal.h"
#include "platform/ascii.h"
#include "platform/fs.h"
#include "platform/utf8.h"

/* ---------------------------------------------------------------------
 * Console profiles
 * --------------------------------------------------------------------- */

static const LauncherPadButton kPsxPadButtons[24] = {
    {"Up", 0},           {"Down", 1},          {"Left", 2},           {"Right", 3},          {"Triangle", 4},
    {"Circle", 5},       {"Cross", 6},         {"Square", 7},         {"L1", 8},             {"L2", 9},
    {"R1", 10},          {"R2", 11},           {"L3", 12},            {"R3", 13},            {"Start", 14},
    {"Select", 15},      {"L-Stick Up", 16},   {"L-Stick Down", 17},  {"L-Stick Left", 18},  {"L-Stick Right", 19},
    {"R-Stick Up", 20},  {"R-Stick Down", 21}, {"R-Stick Left", 22},  {"R-Stick Right", 23}};

// The DS, Master System and Virtual Boy profiles below use this table too, so a change to a name
// or an index here changes all four.
static const LauncherPadButton kSnesPadButtons[12] = {{"Up", 0}, {"Down", 1}, {"Left", 2},  {"Right", 3},
                                                      {"A", 4},  {"B", 5},    {"X", 6},     {"Y", 7},
                                                      {"L", 8},  {"R", 9},    {"Start", 10}, {"Select", 11}};

static const LauncherPadButton kN64PadButtons[18] = {
    {"A", 0},         {"B", 1},           {"Z", 2},           {"Start", 3},        {"D-Up", 4},
    {"D-Down", 5},    {"D-Left", 6},      {"D-Right", 7},     {"L", 8},            {"R", 9},
    {"C-Up", 10},     {"C-Down", 11},     {"C-Left", 12},     {"C-Right", 13},     {"Stick Up", 14},
    {"Stick Down", 15}, {"Stick Left", 16}, {"Stick Right", 17}};

// The order carries meaning: the first eight entries end at Start and form the smaller pad, and X,
// Y, Z and Mode follow as the extra buttons of the larger one.
static const LauncherPadButton kGenesisPadButtons[12] = {{"Up", 0}, {"Down", 1}, {"Left", 2},   {"Right", 3},
                                                         {"A", 4},  {"B", 5},    {"C", 6},      {"Start", 7},
                                                         {"X", 8},  {"Y", 9},    {"Z", 10},     {"Mode", 11}};

// Shared with the Game Boy and Game Boy Color profiles, which have the same eight buttons.
static const LauncherPadButton kNesPadButtons[8] = {{"Up", 0}, {"Down", 1}, {"Left", 2},  {"Right", 3},
                                                    {"A", 4},  {"B", 5},    {"Start", 6}, {"Select", 7}};

static const LauncherPadButton kGbaPadButtons[10] = {{"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3},
                                                     {"A", 4},  {"B", 5},    {"L", 6},    {"R", 7},
                                                     {"Start", 8}, {"Select", 9}};

// The last number of each entry is a length within kGenesisPadButtons: 8 stops after Start, 12
// takes the whole table. The first entry's id is also what normalise_pad_modes falls back to.
static const LauncherPadModeEntry kGenesisPadModes[2] = {{0, "3-Button", 8}, {1, "6-Button", 12}};

static const char* const kPsxPatterns[3] = {"*.cue", "*.bin", "*.car"};
static const char* const kSnesPatterns[4] = {"*.sfc", "*.smc", "*.fig", "*.swc"};
static const char* const kN64Patterns[3] = {"*.z64", "*.n64", "*.v64"};
static const char* const kGenesisPatterns[4] = {"*.bin", "*.md", "*.gen", "*.smd"};
static const char* const kNesPatterns[1] = {"*.nes"};
static const char* const kGbaPatterns[1] = {"*.gba"};
static const char* const kGbcPatterns[2] = {"*.gbc", "*.gb"};
// The same two patterns as the Game Boy Color list, with the system's own extension first.
static const char* const kGbPatterns[2] = {"*.gb", "*.gbc"};
static const char* const kNdsPatterns[2] = {"*.nds", "*.srl"};

// A stored screen_kind is an index into this list, so reordering the names would change what saved
// settings select. With seven names, normalise_offered keeps the index in 0..6.
static const char* const kGbScreenKinds[7] = {"Raw", "LCD Grid", "DMG Green", "Pocket", "Light", "Backlit", "CRT"};
static const char* const kGbaScreenKinds[5] = {"Raw", "LCD Grid", "Backlit", "Color Correct", "CRT"};
static const char* const kNesRendererLabels[2] = {"Software", "OpenGL (Shaders)"};

// Expands to two initialisers, the array and its element count, so one macro fills two
// neighbouring profile fields. The argument must be a real array: with a pointer, sizeof would
// give the pointer's size and a wrong count.
#define PROFILE_BUTTONS(t) t, (int32_t)(sizeof t / sizeof t[0])
#define PROFILE_LIST(t) t, (int32_t)(sizeof t / sizeof t[0])

// The pages of the PlayStation profile, by panel id of the shell's registry.
static const char* const kPsxDashboardPanels[] = {"game", "controller", "save", nullptr};
// Panel lists carry no count in the profile, so the closing nullptr marks their end and must stay
// last.
static const char* const kPsxSettingsPanels[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
static const char* const kPsxControllerPanels[] = {"controller_config", nullptr};

// Profiles are filled by position, so each value must stand in the order of the struct's fields. A
// field added to the middle of the struct needs a value at the same place in all of these tables.
const LauncherSystemProfile kSystemProfilePsx = {
    "psx", "PLAYSTATION", "psx", "Disc", PROFILE_BUTTONS(kPsxPadButtons), "pad.tga", "pad_analog.tga",
    "pad_digital.tga", 8, 2, 2, 0, nullptr, 0, 0, 1, nullptr, 0xC391u, kPsxDashboardPanels, kPsxSettingsPanels,
    kPsxControllerPanels, nullptr, 0,
    PROFILE_LIST(kPsxPatterns), "PlayStation disc (.cue/.bin/.car)", nullptr, 0, "brand_psx.tga", nullptr};
const LauncherSystemProfile kSystemProfileSnes = {
    "snes", "SUPER NINTENDO", nullptr, "ROM", PROFILE_BUTTONS(kSnesPadButtons), "pad.tga", nullptr, nullptr, 2, 1, 1,
    0, nullptr, 0, 0, 0, nullptr, 0x7FFu, nullptr, nullptr, nullptr, nullptr, 0, PROFILE_LIST(kSnesPatterns),
    "SNES ROM (.sfc .smc .fig .swc)", nullptr, 0, nullptr, nullptr};
const LauncherSystemProfile kSystemProfileN64 = {
    "n64", "NINTENDO 64", "n64", "ROM", PROFILE_BUTTONS(kN64PadButtons), "pad_n64.tga", nullptr, nullptr, 4, 1, 2,
    0, nullptr, 0, 0, 0, nullptr, 0u, nullptr, nullptr, nullptr, nullptr, 0, PROFILE_LIST(kN64Patterns),
    "N64 ROM (.z64 .n64 .v64)", nullptr, 0, "", "wordmark_n64.tga"};
const LauncherSystemProfile kSystemProfileGenesis = {
    "genesis", "SEGA GENESIS", "genesis", "ROM", PROFILE_BUTTONS(kGenesisPadButtons), "pad_genesis.tga", nullptr,
    nullptr, 2, 1, 1, 0, kGenesisPadModes, 2, 1, 0, nullptr, 0u, nullptr, nullptr, nullptr, nullptr, 0,
    PROFILE_LIST(kGenesisPatterns), "Sega Genesis ROM (.bin/.md/.gen/.smd)", nullptr, 0, "brand_genesis.tga",
    nullptr};
const LauncherSystemProfile kSystemProfileNes = {
    "nes", "NINTENDO ENTERTAINMENT SYSTEM", "nes", "ROM", PROFILE_BUTTONS(kNesPadButtons), "pad_nes.tga", nullptr,
    nullptr, 2, 1, 1, 0, nullptr, 0, 0, 0, nullptr, 0u, nullptr, nullptr, nullptr, nullptr, 0,
    PROFILE_LIST(kNesPatterns), "NES ROM (.nes)", kNesRendererLabels, 0, "brand_nes.tga", nullptr};
const LauncherSystemProfile kSystemProfileGba = {
    "gba", "GAME BOY ADVANCE", "gba", "ROM", PROFILE_BUTTONS(kGbaPadButtons), "pad_gba.tga", nullptr, nullptr, 1, 1,
    1, 0, nullptr, 0, 0, 0, nullptr, 0x3F5u, nullptr, nullptr, nullptr, PROFILE_LIST(kGbaScreenKinds),
    PROFILE_LIST(kGbaPatterns), "Game Boy Advance ROM (.gba)", nullptr, 0, nullptr, nullptr};
const LauncherSystemProfile kSystemProfileGbc = {
    "gbc", "GAME BOY COLOR", "gbc", "ROM", PROFILE_BUTTONS(kNesPadButtons), "pad_gbc.tga", nullptr, nullptr, 1, 1, 1,
    0, nullptr, 0, 0, 0, nullptr, 0u, nullptr, nullptr, nullptr, PROFILE_LIST(kGbScreenKinds),
    PROFILE_LIST(kGbcPatterns), "Game Boy Color ROM (.gbc/.gb)", nullptr, 0, "brand_gbc.tga", nullptr};
const LauncherSystemProfile kSystemProfileGb = {
    "gb", "GAME BOY", "gb", "ROM", PROFILE_BUTTONS(kNesPadButtons), "pad_gb.tga", nullptr, nullptr, 1, 1, 1, 0,
    nullptr, 0, 0, 0, nullptr, 0u, nullptr, nullptr, nullptr, PROFILE_LIST(kGbScreenKinds),
    PROFILE_LIST(kGbPatterns), "Game Boy ROM (.gb/.gbc)", nullptr, 0, "brand_gb.tga", nullptr};
const LauncherSystemProfile kSystemProfileNds = {
    "nds", "NINTENDO DS", "nds", "ROM", PROFILE_BUTTONS(kSnesPadButtons), "pad_nds.tga", nullptr, nullptr, 1, 1, 1,
    0, nullptr, 0, 0, 0, nullptr, 0u, nullptr, nullptr, nullptr, nullptr, 0, PROFILE_LIST(kNdsPatterns),
    "Nintendo DS ROM (.nds .srl)", nullptr, 0, "brand_nds.tga", nullptr};
// This profile and the next have no file patterns and no pattern description, so code that reads
// those fields has to cope with a null list and a count of 0.
const LauncherSystemProfile kSystemProfile_smsgg = {
    "smsgg", "MASTER SYSTEM", nullptr, "ROM", PROFILE_BUTTONS(kSnesPadButtons), "pad.tga", nullptr, nullptr, 2, 1, 1,
    0, nullptr, 0, 0, 0, nullptr, 0x7FFu, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
    nullptr, nullptr};
const LauncherSystemProfile kSystemProfile_vb = {
    "vb", "VIRTUAL BOY", nullptr, "ROM", PROFILE_BUTTONS(kSnesPadButtons), "pad.tga", nullptr, nullptr, 2, 1, 1, 0,
    nullptr, 0, 0, 0, nullptr, 0x7FFu, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, 0,
    nullptr, nullptr};

// Holds each of the 24 ids of kPsxPadButtons once, in the order for binding: directions, left
// stick, Cross, Circle, Square, Triangle, right stick, L1, L2, R1, R2, Start, Select, L3, R3. An
// id left out or doubled would skip one button and ask for another twice.
const int32_t kPsxGamepadBindOrder[24] = {0,  1,  2,  3,  16, 17, 18, 19, 6,  5,  7,  4,
                                          20, 21, 22, 23, 8,  9,  10, 11, 14, 15, 12, 13};

// Indexed by button position in the profile's table, not by button name. Index 4 is "X", which
// goes to A on the SNES table and to Triangle on the PlayStation one.
const char* const kP1Defaults[12] = {"Up", "Down", "Left", "Right", "X", "Z", "S", "A", "D", "C", "Enter", "RShift"};

// Indexed by view id, so the order must follow the LAUNCHER_VIEW values. A new view without a name
// here would leave a null entry that launcher_view_name then returns.
static const char* const kViewNames[LAUNCHER_VIEW_COUNT] = {"Dashboard", "Settings",     "Controller", "Netplay",
                                                            "Mods",      "Assist Tools", "Credits"};

/* ---------------------------------------------------------------------
 * Shared helpers
 * --------------------------------------------------------------------- */

static const char* said_refusal(const char* what, const char* path, const char* why)
{
    // A null reason means the path was accepted, and nothing is printed.
    if (why)
        std::fprintf(stderr, "kestrovan: %s %s refused: %s\n", what, path, why);
    // The reason is handed back unchanged, so callers can log and test in one expression.
    return why;
}

// For callers that need just yes or no; the reason itself goes to stderr.
bool lm_path_refused(const char* what, const char* path)
{
    return said_refusal(what, path, platform_path_refusal(path)) != nullptr;
}

// Applies the platform's check for saved paths and returns the reason, or null when the path is
// accepted, so that the caller can show it.
const char* lm_saved_path_refusal(const char* what, const char* path)
{
    return said_refusal(what, path, platform_saved_path_refusal(path));
}

// Stores a path whole or not at all: on refusal the field keeps its old content and the result is
// false. A path cut to fit could name a different file, so one that is too long is refused and not
// shortened. The source must not overlap the field, because the copy is a memcpy.
bool lm_take_path(char* field, size_t size, const char* path, const char* what)
{
    // A null path is treated as an empty one and goes through the same checks.
    const char* text = path ? path : "";
    const size_t len = std::strlen(text);
    const char* why = platform_path_refusal(text);
    char words[96];
    // The terminator needs a byte of its own, so a field of 64 bytes takes at most 63. The length
    // is looked at only when the platform has not already refused the path.
    if (!why && len >= size) {
        std::snprintf(words, sizeof words, "its name is too long for this setting (at most %zu bytes)", size - 1);
        // The reason now points into a local buffer, which is valid until this call returns; that
        // is why the function answers with a bool.
        why = words;
    }
    if (said_refusal(what, text, why))
        return false;
    // The extra byte copies the terminator.
    std::memcpy(field, text, len + 1);
    return true;
}

void lm_copy_text(char* dst, size_t size, const char* src)
{
    // With no buffer, or no room even for a terminator, there is nothing to write.
    if (!dst || size == 0)
        return;
    // A name cut for its field keeps whole characters.
    platform_utf8_copy(dst, size, src);
}

/* ---------------------------------------------------------------------
 * Init
 * --------------------------------------------------------------------- */

struct ProfileName {
    const char* name;
    const LauncherSystemProfile* profile;
    // The most players this console can have; choose_profile lowers the model's max_players to it.
    int32_t limit;
};

// Names are compared without regard to ASCII case and the first match wins. Two profiles have a
// second name, "genesis" and "nintendo". A console missing from this table cannot be chosen by
// name.
static const ProfileName kProfileNames[] = {
    {"PLAYSTATION", &kSystemProfilePsx, 8},
    {"SUPER NINTENDO", &kSystemProfileSnes, 2},
    {"NINTENDO 64", &kSystemProfileN64, 4},
    {"SEGA GENESIS", &kSystemProfileGenesis, 2},
    {"genesis", &kSystemProfileGenesis, 2},
    {"GAME BOY ADVANCE", &kSystemProfileGba, 1},
    {"NINTENDO ENTERTAINMENT SYSTEM", &kSystemProfileNes, 2},
    {"nintendo", &kSystemProfileNes, 2},
    {"GAME BOY COLOR", &kSystemProfileGbc, 1},
    {"GAME BOY", &kSystemProfileGb, 1},
    {"NINTENDO DS", &kSystemProfileNds, 1},
    {"MASTER SYSTEM", &kSystemProfile_smsgg, 2},
    {"VIRTUAL BOY", &kSystemProfile_vb, 2},
};

// Expects a freshly cleared model, because the setup hooks and the disc list are written under a
// condition and otherwise keep their cleared values. The disc list, label arrays and callback
// tables are stored as pointers to the host's data, so that data must outlive the model.
static void copy_game_info(LauncherModel* m, const DudedoLauncherCGameInfo* gi)
{
    m->title = lm_has_text(gi->title) ? gi->title : "Unknown Game";
    m->region = gi->region ? gi->region : "";
    m->console_name = gi->console_name;
    m->widescreen_offered = gi->widescreen_offered != 0;
    m->msu1_offered = gi->msu1_offered != 0;
    m->msu1_patch_path = gi->msu1_patch_path;
    m->msu1_patch_prompt = gi->msu1_patch_prompt;
    m->save_ram_path = gi->save_ram_path;
    m->solar_offered = gi->solar_offered != 0;
    m->integer_scale_offered = gi->integer_scale_offered != 0;
    m->hdpack_offered = gi->hdpack_offered != 0;
    m->password_text_path = gi->password_text_path;
    m->password_save_path = gi->password_save_path;
    m->password_file_size = gi->password_file_size;
    m->password_offset = gi->password_offset;
    m->password_text_label = gi->password_text_label;
    m->password_save_label = gi->password_save_label;
    m->zapper_offered = gi->zapper_offered != 0;
    m->disc_verify = gi->disc_verify;
    m->memcard_inspect = gi->memcard_inspect;
    m->bios_verify = gi->bios_verify;
    // An empty refusal is stored as null, so later code can test the pointer alone.
    m->bios_refusal = lm_has_text(gi->bios_refusal) ? gi->bios_refusal : nullptr;
    m->prepare_disc = gi->prepare_disc;
    m->boxart_path = gi->boxart_path;
    // This count bounds the loop in tpak_init that indexes the per-port arrays.
    m->tpak_ports = lm_clamp(gi->tpak_ports, 0, 4);
    m->tpak_inspect = gi->tpak_inspect;
    m->renderer_labels = gi->renderer_labels;
    m->renderer_count = gi->renderer_count;
    m->mouse_offered = gi->mouse_offered != 0;
    m->gyro_offered = gi->gyro_offered != 0;
    m->sharp_fractional_offered = gi->sharp_fractional_offered != 0;
    m->affine_filter_offered = gi->affine_filter_offered != 0;
    m->shader_presets_offered = gi->shader_presets_offered != 0;
    // Both the offer and the callback table are needed before netplay counts as available.
    m->netplay_available = gi->netplay_offered != 0 && gi->netplay != nullptr;
    m->setup_host = gi->setup_host != 0;
    // Kept even when netplay is not offered; netplay_init may still ask it for a player name and a
    // lobby address.
    m->netplay = gi->netplay;
    m->mod_provider = gi->mod_provider;
    // What the mods could not take before the launcher opened (a package
    // this build refuses) is where the mod pages' status line starts.
    if (m->mod_provider && m->mod_provider->error) {
        const char* why = m->mod_provider->error(m->mod_provider->user);
        m->mod_error = why ? why : "";
    }
    m->rom_patch_offered = gi->rom_patch_offered != 0;
    m->patch_cache_dir = gi->patch_cache_dir;
    m->expected_patched_sha1 = gi->expected_patched_sha1;
    m->rom_patch_hint = gi->rom_patch_hint;
    m->aspect_labels = gi->aspect_labels;
    m->aspect_count = gi->aspect_count;
    m->adaptive_view_offered = gi->adaptive_view_offered != 0;
    m->display_layouts = gi->display_layouts;
    m->display_layout_count = gi->display_layout_count;
    m->host_shortcuts_offered = gi->host_shortcuts_offered;
    m->host_shortcut_labels = gi->host_shortcut_labels;
    m->host_shortcut_count = lm_clamp(gi->host_shortcut_count, 0, 8);
    // A minimum below 1 counts as not given and becomes 2, while an explicit 1 is kept.
    m->fast_forward_min = gi->fast_forward_min < 1 ? 2 : gi->fast_forward_min;
    // Keeps max >= min. With a minimum of 0 and a maximum of 1 from the host, the range becomes
    // 2..2.
    m->fast_forward_max = gi->fast_forward_max > m->fast_forward_min ? gi->fast_forward_max : m->fast_forward_min;
    // 0 means the host gave no number and becomes 2; other values are held to 1..8, so 12 gives 8
    // and -1 gives 1. choose_profile may lower the result further.
    m->max_players = gi->max_players == 0 ? 2 : lm_clamp(gi->max_players, 1, 8);
    m->rom_crc32 = gi->rom_crc32;
    m->has_rom_crc32 = gi->has_rom_crc32 != 0;
    m->rom_sha256 = gi->rom_sha256;
    // The count is forced to 0 when the list is null, so a loop over the count cannot touch a null
    // list.
    m->rom_sha256_count = gi->rom_sha256 ? gi->rom_sha256_count : 0;
    m->rom_sha1_list = gi->rom_sha1;
    m->rom_sha1_count = gi->rom_sha1 ? gi->rom_sha1_count : 0;
    m->pad_modes = gi->pad_modes != 0;
    m->pad_modes_selectable = gi->pad_modes_selectable != 0;
    m->default_pad_mode = lm_clamp(gi->default_pad_mode, 0, 2);
    m->aspect_mask = gi->aspect_mask;
    m->window_size_offered = gi->window_size_offered != 0;
    m->renderer_offered = gi->renderer_offered != 0;
    m->supersampling_offered = gi->supersampling_offered != 0;
    m->antialiasing_offered = gi->antialiasing_offered != 0;
    m->texture_filter_offered = gi->texture_filter_offered != 0;
    m->fmv_filter_offered = gi->fmv_filter_offered != 0;
    m->screen_model_offered = gi->screen_model_offered != 0;
    m->frame_interpolation_offered = gi->frame_interpolation_offered != 0;
    m->audio_options_offered = gi->audio_options_offered != 0;
    m->skip_fmv_offered = gi->skip_fmv_offered != 0;
    m->perspective_offered = gi->perspective_offered != 0;
    m->rewind_offered = gi->rewind_offered != 0;
    m->vsync_offered = gi->vsync_offered != 0;
    m->bios_selectable = gi->bios_selectable != 0;
    m->deadzone_steps = gi->deadzone_steps != 0;
    m->device_locked = gi->device_locked != 0;
    m->identity_offered = gi->identity_offered != 0;
    m->assist_tools_offered = gi->assist_tools_offered != 0;
    m->binding_page_option = gi->binding_page_option;
    m->identity_hint = gi->identity_hint;
    m->assist_tools_text = gi->assist_tools_text;
    m->credits_text = gi->credits_text;
    m->icon_path = gi->icon_path;
    m->media_word = gi->media_word ? gi->media_word : "ROM";
    m->languages = gi->languages;
    // A missing list or a negative count both end as 0, which also makes init leave language_index
    // alone.
    m->language_count = gi->languages ? (gi->language_count > 0 ? gi->language_count : 0) : 0;
    m->audio_devices = gi->audio_devices;
    m->audio_device_count = gi->audio_devices ? gi->audio_device_count : 0;
    m->setup_required = gi->setup_required != 0;
    m->prepare_label = gi->prepare_label;
    m->prepare_hint = gi->prepare_hint;
    // These hooks and labels are taken from setup hosts alone; for other hosts they stay as
    // launcher_model_clear left them, even if the game info fills them.
    if (m->setup_host) {
        m->prepare_disc_progress = gi->prepare_disc_progress;
        m->rebuild_game = gi->rebuild_game;
        m->pgo_optimize = gi->pgo_optimize;
        m->fmv_timing_optimize = gi->fmv_timing_optimize;
        m->ensure_toolchain = gi->ensure_toolchain;
        m->toolchain_is_ready = gi->toolchain_is_ready;
        m->toolchain_update_available = gi->toolchain_update_available;
        m->toolchain_repair_note = gi->toolchain_repair_note;
        m->persist_setup = gi->persist_setup;
        m->persist_setup_discs = gi->persist_setup_discs;
        m->persist_user = gi->persist_user;
        m->has_generate = gi->has_generate != 0;
        m->generate_title = gi->generate_title;
        m->generate_busy_label = gi->generate_busy_label;
        m->generate_done_label = gi->generate_done_label;
        m->rebuild_busy_label = gi->rebuild_busy_label;
        m->rebuild_done_label = gi->rebuild_done_label;
        m->pgo_busy_label = gi->pgo_busy_label;
        m->pgo_done_label = gi->pgo_done_label;
        m->fmv_timing_busy_label = gi->fmv_timing_busy_label;
        m->fmv_timing_done_label = gi->fmv_timing_done_label;
        m->build_after_generate = gi->build_after_generate != 0;
        m->restart_after_build = gi->restart_after_build != 0;
        m->generate_required = gi->generate_required != 0;
        m->toolchain_step = gi->toolchain_step != 0;
    }
    if (gi->discs) {
        // Takes at most eight discs and stops at the first one without a path, so the accepted
        // discs have no gaps. With four entries whose third path is empty, disc_count is 2 and the
        // fourth is dropped as well.
        const int32_t limit = lm_clamp(gi->disc_count, 0, 8);
        int32_t n = 0;
        while (n < limit && lm_has_text(gi->discs[n].path))
            ++n;
        // The pointer is null exactly when the count is 0.
        m->discs = n > 0 ? gi->discs : nullptr;
        m->disc_count = n;
    }
}

// Finds the profile in three steps: a name from kProfileNames, else the PlayStation if the host
// offers one of its features, else the SNES. The last is also the answer when there is no game
// info, so m->profile is never null afterwards.
static void choose_profile(LauncherModel* m, const DudedoLauncherCGameInfo* gi)
{
    int32_t limit = 2;
    const LauncherSystemProfile* p = &kSystemProfileSnes;
    if (gi) {
        bool named = false;
        if (lm_has_text(gi->console_name)) {
            for (const ProfileName& e : kProfileNames)
                if (ascii_iequal(gi->console_name, e.name)) {
                    p = e.profile;
                    limit = e.limit;
                    // Stops the guess by features below from overriding a console that was named.
                    named = true;
                    break;
                }
        }
        /* An unnamed console that offers what only the PlayStation build
         * offers is taken for one. */
        if (!named && (gi->pad_modes || gi->window_size_offered || gi->renderer_offered ||
                       gi->supersampling_offered || gi->bios_selectable)) {
            p = &kSystemProfilePsx;
            limit = 8;
        }
    }
    m->profile = p;
    // The limit can lower the count but not raise it: 8 players on a GAME BOY become 1, while 1
    // player on a PLAYSTATION stays 1.
    if (m->max_players > limit)
        m->max_players = limit;
}

static bool pad_mode_in_table(const LauncherSystemProfile* p, int32_t mode)
{
    for (int32_t i = 0; i < p->pad_mode_count; ++i)
        if (p->pad_modes[i].id == mode)
            return true;
    return false;
}

// Gives each player a pad mode that is valid here. If the player may choose, a stored mode is kept
// when the profile's table has it, and otherwise becomes the table's first. If not, the host's
// default replaces whatever was stored. Without a table, an input source of 1 leads to mode 2 in
// both cases.
static void normalise_pad_modes(LauncherModel* m)
{
    DudedoLauncherCSettings& s = m->settings;
    const LauncherSystemProfile* p = m->profile;
    const bool table = p && p->pad_mode_count > 0;
    for (int32_t i = 0; i < LAUNCHER_PLAYERS; ++i) {
        if (m->pad_modes_selectable) {
            if (table) {
                if (!pad_mode_in_table(p, s.pad_mode[i]))
                    s.pad_mode[i] = p->pad_modes[0].id;
            } else {
                // The source check comes second, so a stored 0 becomes 1 first and then 2 if the
                // source is 1.
                if (s.pad_mode[i] == 0)
                    s.pad_mode[i] = 1;
                if (s.source[i] == 1)
                    s.pad_mode[i] = 2;
            }
        } else {
            s.pad_mode[i] = m->default_pad_mode;
            if (!table && s.source[i] == 1)
                s.pad_mode[i] = 2;
        }
    }
}

static bool one_of(int32_t v, const int32_t* set, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        if (set[i] == v)
            return true;
    return false;
}

// Replaces values that are not in the lists with a fixed default, not with the nearest entry: an
// interval of 10 becomes 15, and a depth of 190 becomes 50. It takes the settings alone because
// launcher_model_restore_defaults needs it as well.
static void normalise_rewind(DudedoLauncherCSettings& s)
{
    static const int32_t kDepths[] = {50, 100, 150, 200};
    static const int32_t kIntervals[] = {1, 4, 8, 12, 15, 30};
    if (!one_of(s.rewind_depth, kDepths, 4))
        s.rewind_depth = 50;
    if (!one_of(s.rewind_interval, kIntervals, 6))
        s.rewind_interval = 15;
}

// Labels take priority over the mask. With neither, aspect_index is left as it was stored.
static void normalise_aspect(LauncherModel* m)
{
    DudedoLauncherCSettings& s = m->settings;
    if (m->aspect_labels && m->aspect_count > 0) {
        s.aspect_index = lm_clamp(s.aspect_index, 0, m->aspect_count - 1);
    } else if (m->aspect_mask != 0) {
        if (s.aspect_index < 1) {
            s.aspect_index = 0;
        } else {
            // Anything above 2 is read as 2 before the offer is checked. An index that is not
            // offered steps down: 2 goes to 1 if that is offered, else to 0, and 1 goes to 0. So a
            // stored 5 with just 1 offered ends as 1.
            int32_t idx = s.aspect_index > 2 ? 2 : s.aspect_index;
            if (!launcher_model_aspect_offered(m, idx))
                idx = idx == 1 ? 0 : (launcher_model_aspect_offered(m, 1) ? 1 : 0);
            s.aspect_index = idx;
        }
    }
}

// Corrects a setting only when its feature is offered; the others keep their stored value and are
// handed back unchanged by launcher_model_commit.
static void normalise_offered(LauncherModel* m)
{
    DudedoLauncherCSettings& s = m->settings;
    static const int32_t kWidths[] = {960, 1280, 1600, 1920};
    static const int32_t kFps[] = {0, 90, 120, 144, 165, 240};
    /* 0 is no width at all: the game window opens maximised. */
    if (m->window_size_offered && s.window_width != 0 && !one_of(s.window_width, kWidths, 4))
        s.window_width = 960;
    if (m->supersampling_offered)
        s.supersampling = lm_clamp(s.supersampling, 1, 4);
    if (m->screen_model_offered) {
        // A profile with its own screen kinds sets the range, such as 0..4 for the five Game Boy
        // Advance names. Without names, four kinds are assumed.
        const int32_t n = m->profile && m->profile->screen_kind_names ? m->profile->screen_kind_count : 4;
        s.screen_kind = lm_clamp(s.screen_kind, 0, n - 1);
    }
    if (m->texture_filter_offered)
        s.texture_filtering = s.texture_filtering != 0;
    // Values outside 1..4 go to 4, not to the nearer end, so 0 becomes 4 too.
    if (m->fmv_filter_offered && (s.fmv_filter < 1 || s.fmv_filter > 4))
        s.fmv_filter = 4;
    if (m->renderer_offered) {
        if (m->renderer_labels && m->renderer_count > 0) {
            // A valid stored index is kept. Otherwise the first label containing "OpenGL" is
            // picked, or index 0 if none does. With the labels "Software" and "OpenGL (Shaders)",
            // a stored 5 becomes 1. Null labels are skipped, since strstr must not be given one.
            if (s.renderer < 0 || s.renderer >= m->renderer_count) {
                int32_t pick = 0;
                for (int32_t i = 0; i < m->renderer_count; ++i)
                    if (m->renderer_labels[i] && std::strstr(m->renderer_labels[i], "OpenGL")) {
                        pick = i;
                        break;
                    }
                s.renderer = pick;
            }
        } else {
            s.renderer = s.renderer != 0;
        }
    }
    // A rate that is not in the list becomes 0; 60, for example, is not one of them.
    if (m->frame_interpolation_offered && !one_of(s.frame_interpolation_fps, kFps, 6))
        s.frame_interpolation_fps = 0;
    if (m->vsync_offered && (s.vsync < 1 || s.vsync > 3))
        s.vsync = 1;
}

// Sets the starting values for the netplay page. It must run after the settings have been copied
// in, because it clears part of them and reads the player name from them.
static void netplay_init(LauncherModel* m, const DudedoLauncherCGameInfo* gi)
{
    DudedoLauncherCSettings& s = m->settings;
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    // Whatever netplay block the settings arrived with is dropped, so each start begins with an
    // empty one.
    std::memset(&s.netplay, 0, sizeof s.netplay);
    // A stored name wins; the callback is asked only when there is none.
    if (s.player_name[0] == '\0' && np && np->player_name)
        lm_copy_text(s.player_name, 64, np->player_name(np->user));
    lm_copy_text(m->lobby_player_name, sizeof m->lobby_player_name, s.player_name);
    if (np && np->lobby_url)
        lm_copy_text(m->lobby_url, sizeof m->lobby_url, np->lobby_url(np->user));
    // Without a name the title is left as it was after the reset, which avoids a title reading "'s
    // Lobby".
    if (s.player_name[0] != '\0')
        std::snprintf(m->lobby_title, sizeof m->lobby_title, "%s's Lobby", s.player_name);
    lm_copy_text(m->host_port, sizeof m->host_port, "7777");
    lm_copy_text(m->detected_ip, sizeof m->detected_ip, "Detecting...");
    lm_copy_text(m->peer_ip, sizeof m->peer_ip, "127.0.0.1");
    lm_copy_text(m->peer_port, sizeof m->peer_port, "7777");
    // Starting values for delay, prediction and rollback; netplay_auto_connect may replace the
    // delay and the rollback switch with those of a lobby already joined.
    m->input_delay = 2;
    m->input_prediction = 6;
    m->rollback_enabled = 1;
    // A lobby has room for at least two, even when the game itself gives one player.
    m->host_max_players = lm_clamp(m->max_players, 2, 8);
    // No lobby row is selected, since 0 would be the first row.
    m->lobby_selected = -1;
    (void)gi;
}

// Opens the launcher on the Netplay page when the host asks for it and the callbacks report a
// lobby already joined. It has to run after init sets the Dashboard view and after netplay_init,
// because it overrides values from both.
static void netplay_auto_connect(LauncherModel* m, const DudedoLauncherCGameInfo* gi)
{
    const DudedoLauncherCNetplayCallbacks* np = m->netplay;
    if (!gi || !gi->open_lobby || !m->netplay_available || !np)
        return;
    if (!np->in_lobby || np->in_lobby(np->user) == 0)
        return;
    m->auto_connect = 1;
    m->view = LAUNCHER_VIEW_NETPLAY;
    if (lm_has_text(gi->lobby_text)) {
        lm_copy_text(m->join_lobby_text, sizeof m->join_lobby_text, gi->lobby_text);
        m->join_lobby_present = 1;
    }
    if (np->rollback_enabled)
        m->rollback_enabled = np->rollback_enabled(np->user) != 0;
    if (np->input_delay) {
        const int32_t d = np->input_delay(np->user);
        // A lobby's delay below 2 is raised to 2, the value netplay_init starts from.
        m->input_delay = d < 2 ? 2 : d;
    }
}

static void tpak_init(LauncherModel* m)
{
    for (int32_t port = 0; port < m->tpak_ports; ++port) {
        std::memset(&m->tpak_info[port], 0, sizeof m->tpak_info[port]);
        // Stays 0 when there is no inspect callback or no ROM is set for the port, so valid is 1
        // only after the callback accepted the ROM.
        m->tpak_valid[port] = 0;
        const DudedoLauncherCSettings& s = m->settings;
        if (m->tpak_inspect && s.tpak_rom[port][0] != '\0')
            m->tpak_valid[port] =
                m->tpak_inspect(s.tpak_rom[port], s.tpak_save[port][0] ? s.tpak_save[port] : nullptr,
                                &m->tpak_info[port]) != 0;
    }
}

// Fills the shown names for the first player's bindings. The button count is capped to the size of
// the name arrays, and 12 is used if there is no profile.
static void default_binding_names(LauncherModel* m)
{
    const int32_t n = m->profile ? lm_clamp(m->profile->pad_button_count, 0, LAUNCHER_BUTTONS) : 12;
    for (int32_t b = 0; b < n; ++b) {
        // kP1Defaults has 12 entries, so the check on b guards the read. On the 24-button
        // PlayStation table, L3 and everything after it start as "(unbound)".
        lm_copy_text(m->key_names[0][b], 32, b < 12 ? kP1Defaults[b] : "(unbound)");
        lm_copy_text(m->key_alt_names[0][b], 32, "(unbound)");
        lm_copy_text(m->pad_names[0][b], 32, "(unbound)");
    }
    for (int32_t h = 0; h < 16; ++h)
        m->hotkey_names[h][0] = '\0';
}

/* Setup state at start: the build-tools step opens first when there is one;
 * the wizard opens when something the game needs is missing. */
static void setup_init(LauncherModel* m, const DudedoLauncherCGameInfo* gi)
{
    m->job_progress = -1.0f;
    // Step 0 is the build-tools step; without it the wizard starts at 1.
    m->wizard_step = m->toolchain_step ? 0 : 1;
    // Without the step, the tool hooks are cleared so that no later code calls them.
    if (!m->toolchain_step) {
        m->ensure_toolchain = nullptr;
        m->toolchain_is_ready = nullptr;
        m->toolchain_update_available = nullptr;
        m->toolchain_repair_note = nullptr;
    }
    // No tools step counts as ready, while a step without a readiness callback counts as not
    // ready. The check must come before the note is fetched, as the note tells what the check
    // found.
    m->toolchain_ready = !m->toolchain_step || (m->toolchain_is_ready && m->toolchain_is_ready() != 0);
    /* What the readiness check removed, or why it could not judge the
     * tools, is shown on the build-tools step. */
    const char* note = m->toolchain_repair_note ? m->toolchain_repair_note() : nullptr;
    if (!m->toolchain_ready && note)
        lm_copy_text(m->toolchain_note, sizeof m->toolchain_note, note);
    // Runs before the BIOS flags are read in the wizard decision below.
    launcher_model_refresh_bios_status(m);
    if (m->setup_host) {
        // A ROM that is set but whose size text is "--" counts as no ROM. This relies on
        // launcher_model_set_rom having run already.
        const bool no_rom = !m->rom_set || std::strcmp(m->rom_size_text, "--") == 0;
        // A BIOS that needs a rebuild is not counted as missing, so it does not open the wizard by
        // itself.
        const bool bios_missing = m->bios_selectable && !m->bios_ok && !m->bios_needs_rebuild;
        if (no_rom || bios_missing || (gi && gi->setup_required))
            m->wizard_open = 1;
    }
}

void launcher_model_clear(LauncherModel* m)
{
    if (!m)
        return;
    // Destroys the model and constructs a new one in the same storage, so pointers to it stay
    // usable and members with destructors release what they hold. The model must already be a
    // constructed object; raw memory will not do.
    m->~LauncherModel();
    ::new (static_cast<void*>(m)) LauncherModel();
}

void launcher_model_init(LauncherModel* m, const DudedoLauncherCSettings* settings,
                         const DudedoLauncherCGameInfo* gi, const char* rom_path)
{
    if (!m)
        return;
    // Wipes the model before the arguments are read, so settings and gi must not point into the
    // model itself.
    launcher_model_clear(m);
    if (gi) {
        copy_game_info(m, gi);
    } else {
        m->title = "Unknown Game";
        m->region = "";
        m->media_word = "ROM";
        m->max_players = 2;
        m->fast_forward_min = m->fast_forward_max = 2;
    }
    DudedoLauncherCSettings& s = m->settings;
    if (settings)
        std::memcpy(&s, settings, sizeof s);
    // disc_number counts from 1 and disc_selected from 0. A stored disc 3 of a two-disc game gives
    // 1, the last disc, and -1 means there are no discs.
    m->disc_selected = m->disc_count > 0 ? lm_clamp(s.disc_number - 1, 0, m->disc_count - 1) : -1;
    normalise_rewind(s);
    // A patch can be enabled only when patching is offered and a patch path is set. If it is not
    // offered, the path is dropped too.
    if (!m->rom_patch_offered) {
        s.rom_patch_enabled = 0;
        s.rom_patch_path[0] = '\0';
    } else if (s.rom_patch_path[0] == '\0') {
        s.rom_patch_enabled = 0;
    } else {
        s.rom_patch_enabled = s.rom_patch_enabled != 0;
    }
    // These three describe an earlier patch result and are not carried over from the stored
    // settings.
    s.patch_source_path[0] = '\0';
    s.patched_sha1[0] = '\0';
    s.patched_crc32[0] = '\0';
    if (s.fast_forward_speed < 1 || s.fast_forward_speed < m->fast_forward_min)
        s.fast_forward_speed = m->fast_forward_min;
    else if (s.fast_forward_speed > m->fast_forward_max)
        s.fast_forward_speed = m->fast_forward_max;
    // The two filters exclude each other and linear wins: if both are stored as on,
    // sharp_fractional ends as 0.
    if (m->sharp_fractional_offered) {
        s.linear_filter = s.linear_filter != 0;
        s.sharp_fractional = s.linear_filter ? 0 : s.sharp_fractional != 0;
    }
    netplay_init(m, gi);
    // The defaults are copied, so the host's block need not stay alive for them. Without them, the
    // restore calls below do nothing.
    if (gi && gi->defaults) {
        std::memcpy(&m->defaults, gi->defaults, sizeof m->defaults);
        m->can_restore_defaults = 1;
    }
    s.adaptive_view = m->adaptive_view_offered ? s.adaptive_view != 0 : 0;
    /* A slot that names no card file was left unfilled by the caller, as
     * settings with no word on the cards: the card is on. A slot that names
     * its card, or whose card the host refused (its words stand where the
     * card would), keeps the player's switch, off included. */
    for (int32_t c = 0; c < 2; ++c) {
        const char* refused = gi && gi->memcard_refusals ? gi->memcard_refusals[c] : nullptr;
        if (lm_has_text(refused))
            lm_copy_text(m->memcards[c].failure, sizeof m->memcards[c].failure, refused);
        else if (s.memcard_enabled[c] == 0 && s.memcard_path[c][0] == '\0')
            s.memcard_enabled[c] = 1;
    }
    choose_profile(m, gi);
    if (m->pad_modes)
        normalise_pad_modes(m);
    tpak_init(m);
    normalise_aspect(m);
    // An index past the end becomes the last layout; a negative one, or a game without layouts,
    // gives 0.
    if (m->display_layouts && m->display_layout_count > 0 && s.display_layout >= 0) {
        if (s.display_layout > m->display_layout_count - 1)
            s.display_layout = m->display_layout_count - 1;
    } else {
        s.display_layout = 0;
    }
    normalise_offered(m);
    if (m->language_count > 0)
        s.language_index = lm_clamp(s.language_index, 0, m->language_count - 1);
    if (m->deadzone_steps) {
        // Rounds down to a multiple of 5 and then clamps to 0..50: 13 gives 10 and 57 gives 55,
        // then 50. The doubled remainder keeps it from being negative, so -3 goes to -5 and then
        // to 0. Both players get the first player's value.
        const int32_t d = lm_clamp(s.deadzone[0] - ((s.deadzone[0] % 5) + 5) % 5, 0, 50);
        s.deadzone[0] = s.deadzone[1] = d;
    }
    if (m->mouse_offered) {
        // A sensitivity of 0 or less marks mouse settings that were never filled in, and the whole
        // set gets its defaults, including the first player's source. Otherwise the player's
        // choices stay and the sensitivity alone is clamped to 0.01..0.5.
        if (s.mouse_sensitivity <= 0.0f) {
            s.source[0] = 1;
            s.mouse_enabled = 1;
            s.mouse_sensitivity = 0.06f;
            s.mouse_invert_x = 0;
            s.mouse_invert_y = 1;
            s.mouse_bind[0] = 0;
            s.mouse_bind[1] = 2;
            s.mouse_bind[2] = -1;
        } else {
            s.mouse_sensitivity = s.mouse_sensitivity < 0.01f ? 0.01f : (s.mouse_sensitivity > 0.5f ? 0.5f
                                                                                                    : s.mouse_sensitivity);
        }
    }
    if (m->gyro_offered) {
        // Here too, 0 or less means not set and gives 1.0. Other values are held to 0.25..4.0, so
        // 0.1 becomes 0.25.
        if (s.gyro_sensitivity <= 0.0f)
            s.gyro_sensitivity = 1.0f;
        else
            s.gyro_sensitivity = s.gyro_sensitivity < 0.25f ? 0.25f : (s.gyro_sensitivity > 4.0f ? 4.0f
                                                                                                 : s.gyro_sensitivity);
    }
    // 0 means not set and becomes 8; other values are held to 1..16, so 20 gives 16.
    if (m->profile && m->profile->ws_cells_offered)
        s.ws_cells = s.ws_cells == 0 ? 8 : lm_clamp(s.ws_cells, 1, 16);
    launcher_model_set_rom(m, rom_path);
    launcher_model_password_reload(m);
    for (int32_t c = 0; c < 2; ++c) {
        m->memcards[c].inspected = 0;
        m->memcards[c].formatted = 0;
        // Cards are looked at again only when the host can inspect them and the slot names a file;
        // otherwise both flags stay 0.
        if (m->memcard_inspect && s.memcard_path[c][0] != '\0') {
            // The setter stores into the very field it reads.
            const std::string path = s.memcard_path[c];
            launcher_model_set_memcard_path(m, c, path.c_str());
        }
    }
    // Set before netplay_auto_connect, which may switch to the Netplay page; the other way round
    // its choice would be lost.
    m->view = LAUNCHER_VIEW_DASHBOARD;
    m->exit_action = LAUNCHER_EXIT_RUNNING;
    m->selected_player = 0;
    m->restore_confirm_open = 0;
    m->skip_confirm_open = 0;
    setup_init(m, gi);
    netplay_auto_connect(m, gi);
    default_binding_names(m);
}

// The way back from launcher_model_init: copies the whole settings block to the caller and returns
// dst for chaining. With a null model, dst is left untouched.
DudedoLauncherCSettings* launcher_model_commit(const LauncherModel* m, DudedoLauncherCSettings* dst)
{
    if (m && dst)
        std::memcpy(dst, &m->settings, sizeof *dst);
    return dst;
}

/* ---------------------------------------------------------------------
 * Views and defaults
 * --------------------------------------------------------------------- */

void launcher_model_set_view(LauncherModel* m, uint32_t view)
{
    // An id that is out of range is ignored and the current view stays. The id is unsigned, so a
    // negative number passed in turns into a large one and is refused as well.
    if (!m || view >= LAUNCHER_VIEW_COUNT)
        return;
    // Leaving the Netplay page ends the automatic connection; choosing Netplay again while on it
    // does not.
    if (m->view == LAUNCHER_VIEW_NETPLAY && view != LAUNCHER_VIEW_NETPLAY)
        m->auto_connect = 0;
    m->view = view;
}

void launcher_model_open_config(LauncherModel* m, int32_t player)
{
    if (!m)
        return;
    m->view = LAUNCHER_VIEW_CONTROLLER;
    // A player outside the range is moved to the nearest valid one, since the value is used as an
    // index.
    m->selected_player = lm_clamp(player, 0, LAUNCHER_PLAYERS - 1);
}

const char* launcher_view_name(int32_t view)
{
    // Unknown ids give "?", so the caller can print the result without checking the range first.
    return view >= 0 && view < LAUNCHER_VIEW_COUNT ? kViewNames[view] : "?";
}

int32_t launcher_model_can_restore_defaults(const LauncherModel* m) { return m && m->can_restore_defaults; }

// First of two steps: this just opens the confirmation, and the settings change in
// launcher_model_restore_defaults.
void launcher_model_request_restore_defaults(LauncherModel* m)
{
    if (m && m->can_restore_defaults)
        m->restore_confirm_open = 1;
}

void launcher_model_restore_defaults(LauncherModel* m)
{
    if (!m || !m->can_restore_defaults)
        return;
    // Replaces the whole settings block, player name and card paths included. The stored defaults
    // are kept, so this can be done again.
    std::memcpy(&m->settings, &m->defaults, sizeof m->settings);
    // The defaults were copied as the host gave them, so the rewind values need the same
    // correction here as at start.
    normalise_rewind(m->settings);
    m->restore_confirm_open = 0;
}

// Closes the confirmation and leaves the settings as they are.
void launcher_model_cancel_restore_defaults(LauncherModel* m)
{
    if (m)
        m->restore_confirm_open = 0;
}
