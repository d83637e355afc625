/* The launcher window: its platform record, theme, textures, the frame loop,
 * the shell with its pages, footer, widgets and dialogs, the panel registry,
 * the scripted driver and its PNG capture. Everything runs on the main
 * thread inside one launcher run; nothing here needs Dear ImGui's headers
 * to be called. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_UI_H
#define KESTROVAN_LAUNCHER_LAUNCHER_UI_H

#include <stddef.h>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform.h"

PSX_EXTERN_C_BEGIN

typedef struct SDL_Window SDL_Window;

/* ---- Platform window ---------------------------------------------------- */

typedef struct LauncherPlatform {
    SDL_Window* window;
    void* gl_context;
    int window_width, window_height;
    int pixel_width, pixel_height;
    float display_scale;
    uint8_t quit_requested;
} LauncherPlatform;

void launcher_platform_set_quit_sdl(int quit_sdl);
int launcher_platform_open(LauncherPlatform* p, const char* title, int width, int height);
void launcher_platform_set_icon(LauncherPlatform* p, const char* path);
void launcher_platform_refresh_metrics(LauncherPlatform* p);
void launcher_platform_present(LauncherPlatform* p);
void launcher_platform_close(LauncherPlatform* p);
/* The size the window is opened at for a requested size: fitted to the
 * usable area (LNG_FORCE_USABLE_BOUNDS, else the primary display's) less a
 * margin, never below 820 x 600 while the area holds that. */
void launcher_platform_fit_size(int req_w, int req_h, int* out_w, int* out_h);

/* ---- Theme -------------------------------------------------------------- */

typedef struct LauncherColor {
    float r, g, b, a;
} LauncherColor;

typedef struct LauncherTheme {
    LauncherColor bg, bg_alt, surface, surface_raised, control, control_hover, border, accent, accent_dim,
        text_on_accent, caption, text, text_dim, ok, warn, nav_cursor, scanline;
    float space_xs, space_sm, space_md, space_lg;
    float radius_sm, radius_lg;
    float row_height, font_size;
    float spare_metric_0, spare_metric_1;
    float focus_ring_width;
    int32_t scanlines;
} LauncherTheme;

/* The palette for a console's system id (null: the default palette). */
LauncherTheme launcher_theme_for_system(const char* system_id);
/* The palette's name for a system id: "psx", "gba", "gbc", "gb", "genesis",
 * "n64", "nes", "nds" or "default". */
const char* launcher_theme_family(const char* system_id);

/* ---- Platform services -------------------------------------------------- */

typedef struct LauncherTexture {
    unsigned int id;
    int width;
    int height;
} LauncherTexture;

unsigned char* launcher_image_load_rgba(const char* path, int* out_w, int* out_h);
void launcher_image_free(unsigned char* pixels);
/* The colour key applied in place: pixels within tolerance of the top-left
 * pixel's RGB get alpha 0 (a negative tolerance counts as 0). */
void launcher_image_apply_colorkey(unsigned char* rgba, int w, int h, int tolerance);
LauncherTexture launcher_texture_load(const char* path);
LauncherTexture launcher_texture_load_colorkey(const char* path, int tolerance);
void launcher_texture_free(LauncherTexture* t);

int32_t launcher_input_poll(LauncherPadInfo* pads, int32_t capacity, int32_t gyro);
uint32_t launcher_input_gamepad_button_mask(uint32_t instance_id);
int32_t launcher_input_gamepad_at_rest(uint32_t instance_id);
void launcher_input_shutdown(void);
/* Number of pads the table holds open (for checks of hot-plugging). */
int32_t launcher_input_open_count(void);

int32_t launcher_native_file_picker_available(void);
int32_t launcher_pick_rom(char* out, size_t size);
/* 1 picked, 0 cancelled, -1 when no dialog can be shown. */
int32_t launcher_pick_folder(const char* title, char* out, size_t size);
int32_t launcher_try_pick_file(const char* title, const char* const* patterns, int32_t pattern_count,
                               const char* description, char* out, size_t size);
int32_t launcher_pick_save_file(const char* title, const char* const* patterns, int32_t pattern_count,
                                const char* description, char* out, size_t size);
/* The pattern rule of the open pickers, the same as the built-in browser's
 * (file_name_matches_patterns): 1 when a pattern accepts the file name of
 * path. */
int32_t launcher_file_matches_patterns(const char* path, const char* const* patterns, int32_t pattern_count);

/* ---- Frame loop --------------------------------------------------------- */

int32_t launcher_backend_run(LauncherPlatform* p, LauncherModel* m, const LauncherTheme* theme);
/* The asset path for a relative one (beside the executable); absolute
 * paths are returned as they are. The text lives until the next call. */
const char* asset(const char* rel);

/* One event through the frame loop's routing (captures first, then ImGui). */
union SDL_Event;
void launcher_route_event(LauncherPlatform* p, LauncherModel* m, const union SDL_Event* e);

extern const LauncherTheme* g_th;
extern LauncherPadInfo g_pads[8];
extern int32_t g_pad_count;
extern LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_memcard;
extern LauncherTexture g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none;
extern LauncherTexture g_cart[5];

/* How many frames the last run of the frame loop drew and presented. */
int32_t launcher_frames_drawn(void);
/* Tests watch and steer the frame loop: the hook runs on its thread once
 * per frame, after the frame is laid out and before it is drawn (null:
 * none). */
void launcher_set_frame_hook_for_tests(void (*hook)(LauncherPlatform* p, LauncherModel* m));
/* How many times the fonts and the style were built in this process. */
int32_t launcher_font_build_count(void);
/* How long the last build of fonts and style took. */
uint64_t launcher_last_font_build_ns(void);
/* 1 when the last font build drew the code point (checked for the marks the
 * pages use: U+00B2, U+00B7, U+2014, U+2026, U+2192, U+2713, and the
 * Japanese U+3042 and U+65E5). */
int32_t launcher_font_has_glyph(uint32_t code_point);
/* The first code point of a UTF-8 text (control characters aside) that the
 * last font build has no glyph for, so ImGui would draw its fallback mark
 * in its place; 0 when the build draws the whole text. */
uint32_t launcher_font_missing_code_point(const char* text);
/* A text the pages draw that the launcher did not write itself (a name or
 * path the player, the game or a mod package chose, a reason naming files):
 * the characters of it that any face holds are in the atlas from the next
 * frame on, for the rest of the launcher's run. Main thread. */
void launcher_font_note_text(const char* text);
/* The same for text up to end (null: up to its terminator). */
void launcher_font_note_text_range(const char* text, const char* end);
/* The text face of the last font build as ImGui names it ("Lato-Regular.ttf,
 * 16px"), or "ImGui default" when no face file could be read. */
const char* launcher_font_face(void);
/* Every font of the last build in the order they were added, text face
 * first, as ImGui names them, separated by "; ". */
const char* launcher_font_sources(void);

/* ---- Shell -------------------------------------------------------------- */

extern uint8_t g_game_fill_h;
extern uint8_t g_save_fill_h;
extern char g_pick_buf[LAUNCHER_PATH_BYTES];
/* The mods page's tab: 0 features, 1 installed packages. */
extern uint8_t g_mods_tab;

void draw_ui(LauncherModel* m, const LauncherTheme* theme, float window_width);
void draw_dashboard(LauncherModel* m, const LauncherTheme* theme, float window_width);
void draw_settings(LauncherModel* m, const LauncherTheme* theme);
void draw_rom_patch(LauncherModel* m, const LauncherTheme* theme);
void draw_footer(LauncherModel* m, const LauncherTheme* theme);
void draw_shell_dialogs(LauncherModel* m, const LauncherTheme* theme);

/* What the last drawn frame laid out, for checks of the shell's geometry:
 * the screen rectangles of the named child windows (width 0 when not drawn
 * in that frame) and of PLAY. */
typedef struct LauncherRect {
    float x, y, w, h;
} LauncherRect;
typedef struct LauncherShellLayout {
    LauncherRect dash_l, dash_r, dash_ctrl, play;
    LauncherRect panel[12]; /* by registry row; width 0 when not drawn */
    uint8_t play_enabled;
    char open_dialog[64]; /* title of the last shell dialog shown, "" when none */
    char play_note[4672]; /* the text shown beside PLAY, "" when none */
    LauncherRect play_note_box;  /* where it is drawn */
    float play_note_height;      /* the height its wrapped lines take */
} LauncherShellLayout;
extern LauncherShellLayout g_shell_layout;

/* ---- Widgets ------------------------------------------------------------ */

void state_mark(int ok, const LauncherTheme* theme);
void eyebrow_tracked(const char* text);
void stepper(const char* id, int32_t value, int32_t* delta);
/* Measures text in pixels; the shell uses ImGui's font, tests may pass
 * their own. */
typedef float (*LauncherTextWidthFn)(const char* text);
void elide_left(const char* text, float max_width, char* out, size_t out_size);
void elide_left_with(LauncherTextWidthFn width_of, const char* text, float max_width, char* out, size_t out_size);
void image_fit_centered(LauncherTexture tex, float box_w, float box_h, float avail_w);

/* ---- Panel registry ----------------------------------------------------- */

typedef int32_t (*LauncherPanelAvailFn)(const LauncherModel* m);
typedef void (*LauncherPanelDrawFn)(LauncherModel* m, const LauncherTheme* theme);

typedef struct LauncherPanel {
    const char* id;
    int32_t view;
    int32_t zone;
    LauncherPanelAvailFn available;
    LauncherPanelDrawFn draw;
} LauncherPanel;

const LauncherPanel* launcher_panels_all(void);
const LauncherPanel* launcher_panel_find(const char* id);
int32_t launcher_panel_available(const LauncherPanel* panel, const LauncherModel* m);
const char* launcher_backend_name(void);
const LauncherPanel* find_composed(const char* const* list, const char* id, const LauncherModel* m);

int32_t avail_identity(const LauncherModel* m);
int32_t avail_save(const LauncherModel* m);
int32_t avail_tpak(const LauncherModel* m);
int32_t avail_input(const LauncherModel* m);
int32_t avail_system(const LauncherModel* m);
int32_t avail_solar(const LauncherModel* m);

/* ---- File requests and the built-in browser ------------------------- */

/* What a requested file is for, and so where its path goes. */
typedef enum BuiltinPickerKind {
    BUILTIN_PICKER_GAME = 0,
    BUILTIN_PICKER_BIOS = 1,
    BUILTIN_PICKER_TOOLCHAIN = 2,
    BUILTIN_PICKER_DISC = 3,
    /* Any other request: the path goes to the request's own function. */
    BUILTIN_PICKER_OTHER = 4
} BuiltinPickerKind;

/* Where the path of a BUILTIN_PICKER_OTHER request goes, with the request's
 * argument (a card slot, a cartridge slot, ...). */
typedef void (*BuiltinPickerDeliverFn)(LauncherModel* m, const char* path, int32_t arg);

/* Asks for an existing file (save 0) or a file to write (save 1) for
 * deliver: the desktop dialog first; without one the built-in browser,
 * which for a file to write asks for its name and before replacing a file. */
void request_file_for(LauncherModel* m, const char* title, const char* const* patterns, int32_t pattern_count,
                      const char* description, int32_t save, BuiltinPickerDeliverFn deliver, int32_t arg);
/* As request_file_for an existing file, with the built-in browser drawn
 * inside the asking window (the setup wizard) instead of a window of its own. */
void request_embedded_file_for(LauncherModel* m, const char* title, const char* const* patterns,
                               int32_t pattern_count, const char* description, BuiltinPickerDeliverFn deliver,
                               int32_t arg);

/* Asks for an existing folder for deliver: the desktop dialog first; without
 * one the built-in browser in its folder mode, which lists folders only and
 * hands over the folder it shows. It starts in current when that is a folder. */
void request_folder_for(LauncherModel* m, const char* title, const char* current, BuiltinPickerDeliverFn deliver,
                        int32_t arg);

/* The disc index a kind-3 request is for; -1 after each delivery. */
extern int32_t g_disc_slot_target;

/* Asks for a file: the desktop dialog first, the built-in browser when
 * there is none or it fails. The path goes to the model by kind. */
void request_file_picker(LauncherModel* m, BuiltinPickerKind kind, const char* title, const char* const* patterns,
                         int32_t pattern_count, const char* description, int32_t embedded);
void open_builtin_file_picker(LauncherModel* m, BuiltinPickerKind kind, const char* title,
                              const char* const* patterns, int32_t pattern_count, const char* description,
                              int32_t embedded);
void draw_builtin_rom_picker_contents(LauncherModel* m, const LauncherTheme* theme, int32_t in_popup);
/* The browser's own modal window, drawn by the frame while it is open and
 * not embedded in the setup wizard. */
void draw_builtin_picker_modal(LauncherModel* m, const LauncherTheme* theme);
int32_t builtin_picker_matches(const char* path);

/* A read-only view of the browser for the pages and checks. */
typedef struct BuiltinPickerView {
    uint8_t open, embedded, focus_file_field;
    /* A file to write: its name, and whether "Save" waits for the answer
     * to the question whether to replace the file of that name. */
    uint8_t save_mode, confirm_replace;
    /* Folders only: "Use this folder" hands over the folder shown. */
    uint8_t folder_mode;
    const char* name;
    BuiltinPickerKind kind;
    const char* title;
    const char* folder;
    const char* selected_file;
    const char* error;
} BuiltinPickerView;
BuiltinPickerView builtin_picker_view(void);
/* The folder's listing as the browser shows it: folders first, then the
 * matching files, each group by lower-cased name; one entry per line,
 * folders prefixed "[Folder] ". Returns the entry count, -1 when the folder
 * cannot be opened. */
int32_t builtin_picker_list_text(char* out, size_t out_size);
/* The browser's edits and buttons, as the drawn widgets call them. */
void builtin_picker_set_folder(const char* folder);
void builtin_picker_set_selected(const char* path);
/* The File field's text as typed or pasted into it, held as it is: a path
 * the system cannot open is refused when used. */
void builtin_picker_type_selected(const char* text);
void builtin_picker_up(void);
void builtin_picker_home(void);
/* "Use selected file" ("Use this folder" in folder mode): 1 when accepted
 * (the browser closes), 0 when refused with the kind's message in the error
 * field. */
int32_t builtin_picker_use_selected(LauncherModel* m);
void builtin_picker_cancel(void);
/* A file to write: the name field; "Replace" answers the question. */
void builtin_picker_set_name(const char* name);
int32_t builtin_picker_replace(LauncherModel* m);

/* ---- Disc verdict ------------------------------------------------------ */

/* The verdict line for the model's last disc check: text (before
 * translation), icon and colour. */
typedef struct LauncherVerdictLine {
    const char* text;
    const LauncherTexture* icon;
    LauncherColor colour;
} LauncherVerdictLine;
LauncherVerdictLine launcher_verdict_line(const LauncherModel* m, const LauncherTheme* theme);
/* The verdict line, the disc choice of a multi-disc game and the checklist,
 * at the cursor, for a column of the given width. */
void draw_verdict_block(LauncherModel* m, const LauncherTheme* theme, float width);

/* The game panel's art height for the available content height: what is
 * left after the rows below the art, kept within 248..368. */
float game_panel_art_height(const LauncherModel* m, float avail_h);

/* The used-block mask (bits 0..14) of a card slot, or -1 while the card
 * has not been read (never inspected, or the inspection failed). */
int32_t launcher_memcard_used_mask(const LauncherModel* m, int32_t slot);
/* One memory card of the saves page; fill: the card fills its column. */
void draw_memcard_slot(LauncherModel* m, const LauncherTheme* theme, int32_t slot, int32_t fill);
/* The password and battery-save rows of a cartridge game. */
void draw_save_row(LauncherModel* m, const LauncherTheme* theme);

/* The launcher panels (drawn by their own module). */
void panel_game_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_controller_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_identity_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_save_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_tpak_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_video_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_audio_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_input_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_system_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_solar_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_hotkeys_draw(LauncherModel* m, const LauncherTheme* theme);
void panel_controller_config_draw(LauncherModel* m, const LauncherTheme* theme);
void draw_mod_packages(LauncherModel* m, const LauncherTheme* theme);
void draw_mod_features(LauncherModel* m, const LauncherTheme* theme);
void draw_setup_wizard_modal(LauncherModel* m, const LauncherTheme* theme);
/* Drawn by the wizard in place of itself while a setup job runs. */
void draw_setup_progress_modal(LauncherModel* m, const LauncherTheme* theme);
const char* settings_pad_button_label(int32_t button);
void settings_pad_label(int32_t value, char* buf, size_t size);

/* ---- Settings and controller pages ------------------------------------ */

void draw_display_controls(LauncherModel* m, const LauncherTheme* theme);
/* label_column above 0: the widgets start that far from the row's left
 * edge; 0: after the label and the label gap. */
void draw_shader_row(LauncherModel* m, const LauncherTheme* theme, float label_column);
/* Rescans assets/shaders (below the working folder) for .glsl and .glslp
 * presets; the list is sorted by label. */
void refresh_shader_presets(void);
/* The last scan's presets, read-only (null past the end). */
int32_t shader_preset_count(void);
const char* shader_preset_label(int32_t i);
const char* shader_preset_path(int32_t i);
void draw_audio_controls(LauncherModel* m, const LauncherTheme* theme);
void draw_system_controls(LauncherModel* m, const LauncherTheme* theme);
/* The hotkeys the page lists: the profile's set (0x7FF without one) and the
 * solar keys where the game has the sensor. */
uint32_t launcher_hotkey_mask(const LauncherModel* m);
void draw_player_panel(LauncherModel* m, const LauncherTheme* theme, int32_t player, float width);
/* The source combo's entries for a player (inside an open combo). */
void draw_source_selectables(LauncherModel* m, int32_t player);
void draw_controller_config_view(LauncherModel* m, const LauncherTheme* theme);
/* Player 1's motion meter: the clamped output (+-1536); the matched open
 * pad (or null) and its sensor rate go to the outputs when given. */
float launcher_gyro_output(const LauncherModel* m, const LauncherPadInfo** pad, float* rate);
void draw_tpak_tile(LauncherModel* m, const LauncherTheme* theme, int32_t slot);
/* The Transfer Pak dialog, once per frame; a tile opens it through
 * g_tpak_open_req. */
void draw_tpak_modal(LauncherModel* m, const LauncherTheme* theme);
extern int32_t g_tpak_open_req;
extern int32_t g_tpak_modal_slot;

/* ---- Scripted driver ---------------------------------------------------- */

void launcher_debug_init(void);
int32_t launcher_debug_active(void);
/* The GUI time one frame of a scripted run advances (a 60 Hz frame), so its
 * waits and the GUI's fades both count frames; 0 without a script (the GUI
 * follows the clock). */
float launcher_debug_frame_seconds(void);
void launcher_debug_step(LauncherPlatform* p, LauncherModel* m);
/* A left click at (x, y) of the launcher's window, as the player's mouse
 * gives it: a move there, then the button down and up. */
void launcher_push_click(LauncherPlatform* p, float x, float y);
int32_t launcher_capture_png(const char* path, int width, int height);
/* Commands read from the script, and the index of the next one. */
int32_t launcher_debug_command_count(void);
int32_t launcher_debug_next_index(void);

/* ---- Entry services ----------------------------------------------------- */

const char* launcher_i18n_language(void);
const char* launcher_i18n_text(const char* text);

PSX_EXTERN_C_END

#endif
