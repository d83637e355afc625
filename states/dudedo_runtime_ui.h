/* The in-game settings menu: a small data-driven model. The host describes
 * a flat list of items (toggles, ranges, choices, actions, text fields),
 * each tagged with a section, and callbacks that read, write, enable and
 * act on them; the model groups the items into sections, keeps the
 * navigation state, turns input events into value changes through the
 * callbacks, and renders itself into any ARGB8888 buffer with its own 5x7
 * font. It knows nothing of the emulator. Also the catalogue of standard
 * items (dudedo_runtime_ui_create_standard), and a file browser that can
 * take the place of the sections for an action that needs a file. Main
 * thread only. */
#ifndef KESTROVAN_STATES_DUDEDO_RUNTIME_UI_H
#define KESTROVAN_STATES_DUDEDO_RUNTIME_UI_H

#include <stddef.h>

#include "machine/psx_abi.h"

PSX_EXTERN_C_BEGIN

/* DudedoRuntimeUiItemKind */
typedef uint32_t DudedoRuntimeUiItemKind;
enum {
    DUDEDO_RUNTIME_UI_TOGGLE = 0,
    DUDEDO_RUNTIME_UI_RANGE = 1,
    DUDEDO_RUNTIME_UI_CHOICE = 2,
    DUDEDO_RUNTIME_UI_ACTION = 3,
    DUDEDO_RUNTIME_UI_TEXT = 4
};

/* DudedoRuntimeUiEvent: the event codes of dudedo_runtime_ui_handle_input. */
enum {
    RUNTIME_UI_MENU = 0,
    RUNTIME_UI_BACK = 1,
    RUNTIME_UI_UP = 2,
    RUNTIME_UI_DOWN = 3,
    RUNTIME_UI_LEFT = 4,
    RUNTIME_UI_RIGHT = 5,
    RUNTIME_UI_ACCEPT = 6
};

typedef struct DudedoRuntimeUiItem {
    const char* key;         /* what the callbacks dispatch on */
    const char* section;     /* null or empty: "Settings" */
    const char* label;
    const char* description; /* footer help while highlighted */
    DudedoRuntimeUiItemKind kind;
    int32_t min;
    int32_t max;             /* choice count when choice_count is 0 */
    int32_t step;            /* below 1 counts as 1 */
    const char* const* choices;
    size_t choice_count;
    const int32_t* choice_values; /* null: min + index */
} DudedoRuntimeUiItem;

/* Every callback may be null; the feature it serves is then inert. */
typedef int (*DudedoRuntimeUiGetValue)(void* user, const DudedoRuntimeUiItem* item, int* value);
typedef int (*DudedoRuntimeUiSetValue)(void* user, const DudedoRuntimeUiItem* item, int value);
typedef int (*DudedoRuntimeUiRunAction)(void* user, const DudedoRuntimeUiItem* item);
typedef int (*DudedoRuntimeUiIsEnabled)(void* user, const DudedoRuntimeUiItem* item);
typedef void (*DudedoRuntimeUiSave)(void* user);
typedef void (*DudedoRuntimeUiVisibilityChanged)(void* user, int open);
typedef int (*DudedoRuntimeUiGetText)(void* user, const DudedoRuntimeUiItem* item, char* buffer, size_t size);
typedef int (*DudedoRuntimeUiSetText)(void* user, const DudedoRuntimeUiItem* item, const char* text);
/* The file chosen in the menu's file browser; the browser is closed. */
typedef void (*DudedoRuntimeUiFileChosen)(void* user, const char* path);

struct DudedoRuntimeUiBrowser;

#define DUDEDO_RUNTIME_UI_DESC_FIELDS                                                                    \
    const char* title;                                                                                   \
    const char* subtitle;                                                                                \
    const DudedoRuntimeUiItem* items; /* kept by pointer: must outlive the menu */                       \
    size_t item_count;                                                                                   \
    void* user;                                                                                          \
    DudedoRuntimeUiGetValue get_value;                                                                   \
    DudedoRuntimeUiSetValue set_value;                                                                   \
    DudedoRuntimeUiRunAction run_action;                                                                 \
    DudedoRuntimeUiIsEnabled is_enabled;                                                                 \
    DudedoRuntimeUiSave save;                                                                            \
    DudedoRuntimeUiVisibilityChanged visibility_changed;                                                 \
    DudedoRuntimeUiGetText get_text;                                                                     \
    DudedoRuntimeUiSetText set_text;                                                                     \
    const char* system_id; /* picks the colour theme by prefix */                                        \
    const char* accept_label;                                                                            \
    const char* back_label;                                                                              \
    uint32_t layout_flags; /* bit 0: large layout (ImGui renderer only) */

typedef struct DudedoRuntimeUiDesc {
    DUDEDO_RUNTIME_UI_DESC_FIELDS
} DudedoRuntimeUiDesc;

/* One menu instance; owned by the caller of create. */
typedef struct DudedoRuntimeUi {
    DUDEDO_RUNTIME_UI_DESC_FIELDS
    const char** sections; /* distinct names in order of first appearance */
    size_t section_count;
    size_t section_index;
    size_t item_index;     /* within the highlighted section */
    uint32_t open;
    uint32_t in_section;
    int32_t status_frames; /* renders left that show status_text */
    char status_text[52];
    DudedoRuntimeUiItem* owned_items;
    const char** owned_view_labels;
    int32_t* owned_view_values;
    uint32_t text_editing;
    char text_buffer[128];
    struct DudedoRuntimeUiBrowser* browser; /* null unless a file is asked for */
} DudedoRuntimeUi;

/* The argument of dudedo_runtime_ui_create_standard: the header of a
 * menu description (its items are ignored), the standard items to build
 * and the host's own items appended after them. */
typedef struct DudedoRuntimeUiStandardDesc {
    DUDEDO_RUNTIME_UI_DESC_FIELDS
    uint64_t feature_bits;
    uint32_t view_modes; /* bit 1: fixed widescreen, bit 2: adaptive */
    const char* view_native_label;
    const char* view_fixed_label;
    const char* view_adaptive_label;
    int32_t window_scale_max;     /* 8 when 0 or negative */
    int32_t resolution_scale_max; /* 8 when 0 or negative */
    const DudedoRuntimeUiItem* extra_items;
    size_t extra_count;
} DudedoRuntimeUiStandardDesc;

/* Null for a null description, no items, or an allocation failure. */
DudedoRuntimeUi* dudedo_runtime_ui_create(const DudedoRuntimeUiDesc* desc);
/* Null for a null description, nothing selected, or an allocation failure. */
DudedoRuntimeUi* dudedo_runtime_ui_create_standard(const DudedoRuntimeUiStandardDesc* desc);
void dudedo_runtime_ui_destroy(DudedoRuntimeUi* ui);
int dudedo_runtime_ui_is_open(const DudedoRuntimeUi* ui);
void dudedo_runtime_ui_open(DudedoRuntimeUi* ui);
void dudedo_runtime_ui_close(DudedoRuntimeUi* ui);
/* 1 when the event was consumed. */
int dudedo_runtime_ui_handle_input(DudedoRuntimeUi* ui, uint32_t event, int pressed, int repeat);
void dudedo_runtime_ui_enter_section(DudedoRuntimeUi* ui, size_t section);
void dudedo_runtime_ui_leave_section(DudedoRuntimeUi* ui);
void dudedo_runtime_ui_adjust_current(DudedoRuntimeUi* ui, int delta, int accept, int repeat);
size_t dudedo_runtime_ui_section_item_count(const DudedoRuntimeUi* ui, size_t section);
const DudedoRuntimeUiItem* dudedo_runtime_ui_section_item(const DudedoRuntimeUi* ui, size_t section, size_t n);
int dudedo_runtime_ui_item_enabled(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item);
int dudedo_runtime_ui_current_value(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, int* out);
void dudedo_runtime_ui_current_text(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, char* buffer,
                                    size_t size);
int dudedo_runtime_ui_commit_text(DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, const char* text);
int dudedo_runtime_ui_wants_text_input(const DudedoRuntimeUi* ui);
/* The file browser: while shown, the menu's input moves over its rows
 * (up and down; accept opens a folder or chooses a file; left goes to the
 * parent folder, right opens a folder; back closes it) and both renderers
 * draw it in place of the sections. It lists the folders and the files
 * matching the patterns ("*.cue": by ending, case ignored; none: every
 * file), first the row of the parent folder unless at the root. Opening
 * replaces any browser shown; 0 when the menu is closed or for a null
 * callback. */
int dudedo_runtime_ui_browse(DudedoRuntimeUi* ui, const char* title, const char* const* patterns,
                             size_t pattern_count, const char* folder, DudedoRuntimeUiFileChosen chosen);
int dudedo_runtime_ui_browsing(const DudedoRuntimeUi* ui);
void dudedo_runtime_ui_browse_close(DudedoRuntimeUi* ui);
/* The browser's title, folder and error ("" when none); "" when not
 * browsing. */
const char* dudedo_runtime_ui_browse_title(const DudedoRuntimeUi* ui);
const char* dudedo_runtime_ui_browse_folder(const DudedoRuntimeUi* ui);
const char* dudedo_runtime_ui_browse_error(const DudedoRuntimeUi* ui);
size_t dudedo_runtime_ui_browse_row_count(const DudedoRuntimeUi* ui);
/* The row's text ("[Up] ..", "[Folder] name" or the file's name); null
 * past the end. */
const char* dudedo_runtime_ui_browse_row(const DudedoRuntimeUi* ui, size_t n);
size_t dudedo_runtime_ui_browse_highlight(const DudedoRuntimeUi* ui);
void dudedo_runtime_ui_browse_set_highlight(DudedoRuntimeUi* ui, size_t n);
/* Opens the row's folder or chooses its file. */
void dudedo_runtime_ui_browse_choose(DudedoRuntimeUi* ui, size_t n);
void dudedo_runtime_ui_browse_up(DudedoRuntimeUi* ui);
/* One input event (RUNTIME_UI_*) for the shown browser. */
void dudedo_runtime_ui_browse_input(DudedoRuntimeUi* ui, uint32_t event, int repeat);
/* Draws the open menu over what the buffer holds (stride in bytes). */
void dudedo_runtime_ui_render_argb8888(DudedoRuntimeUi* ui, uint32_t* pixels, int width, int height, int stride);
/* Draws the open menu into the current Dear ImGui frame (between NewFrame
 * and Render), mouse- and touch-friendly: clickable rows, "-" and "+" on
 * ranges, inline text fields and a "Resume" button. Nothing without a
 * context, with a display size that is not positive, or for a null or
 * closed menu. layout_flags bit 0 picks the large layout. */
void dudedo_runtime_ui_render_imgui(DudedoRuntimeUi* ui);

PSX_EXTERN_C_END

#endif
