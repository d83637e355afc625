// The catalogue of standard settings items, selected by feature bits, that
// any host can build its menu from; the host's own items follow them.
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "states/dudedo_runtime_ui.h"

namespace {

// Listed in value order: the entry's min is 0, so value 1 shows "Borderless".
const char* const kFullscreenChoices[] = {"Windowed", "Borderless", "Exclusive"};
const char* const kTextureFilterChoices[] = {"Nearest", "Linear"};
const char* const kFmvFilterChoices[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};

// The standard description opens with a menu description's fields.
static_assert(offsetof(DudedoRuntimeUiStandardDesc, layout_flags) == offsetof(DudedoRuntimeUiDesc, layout_flags));

// Named because this bit is tested twice in dudedo_runtime_ui_create_standard: once to allocate
// the label and value arrays, and again to attach them to the finished item.
constexpr uint64_t kViewModeBit = 0x4;

// One template row. Its fields are copied into a menu item when its bit is set in feature_bits;
// the bit must be unique among the rows, since the slot count is taken from the number of set
// bits.
struct CatalogueEntry {
    uint64_t bit;
    const char* key;
    const char* section;
    const char* label;
    DudedoRuntimeUiItemKind kind;
    int32_t min, max, step;  // max -1: the window-scale maximum, -2: the resolution-scale maximum
    // Null for toggles, ranges and actions, and also for the view mode, whose choices depend on
    // the description and are filled in later.
    const char* const* choices;
    size_t choice_count;
    const char* description;
};

constexpr int32_t kWindowScaleMax = -1, kResolutionScaleMax = -2;

// In the order the items are appended.
const CatalogueEntry kCatalogue[] = {
    {0x1, "display.fullscreen", "Display", "Fullscreen", DUDEDO_RUNTIME_UI_CHOICE, 0, 2, 1, kFullscreenChoices, 3,
     "Choose windowed or fullscreen output."},
    {0x2, "display.window_scale", "Display", "Window scale", DUDEDO_RUNTIME_UI_RANGE, 1, kWindowScaleMax, 1, nullptr,
     0, "Resize the window in native-size steps."},
    {kViewModeBit, "display.view_mode", "Display", "View mode", DUDEDO_RUNTIME_UI_CHOICE, 0, 2, 1, nullptr, 0,
     "Native, fixed widescreen, or live window aspect."},
    {0x8, "display.widescreen_hud", "Display", "Edge HUD", DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0,
     "Anchor status groups to widescreen edges."},
    {0x10, "graphics.integer_scale", "Graphics", "Integer scaling", DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0,
     "Snap output to whole native-pixel multiples."},
    {0x20, "graphics.linear_filter", "Graphics", "Linear filter", DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0,
     "Smooth the final game image."},
    {0x40, "graphics.texture_filter", "Graphics", "Texture filtering", DUDEDO_RUNTIME_UI_CHOICE, 0, 1, 1,
     kTextureFilterChoices, 2, "Choose nearest or linear sampling."},
    {0x10000, "graphics.fmv_filter", "Graphics", "FMV filtering", DUDEDO_RUNTIME_UI_CHOICE, 0, 3, 1,
     kFmvFilterChoices, 4, "Choose how full-motion video is scaled up."},
    {0x80, "graphics.resolution_scale", "Graphics", "Resolution scale", DUDEDO_RUNTIME_UI_RANGE, 1,
     kResolutionScaleMax, 1, nullptr, 0, "Set the internal rendering resolution."},
    {0x100, "graphics.color_correction", "Graphics", "Color correction", DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr,
     0, "Use display-aware handheld color correction."},
    {0x200, "graphics.lcd_ghosting", "Graphics", "LCD ghosting", DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0,
     "Simulate the original LCD response."},
    {0x400, "audio.enabled", "Audio", "Audio", DUDEDO_RUNTIME_UI_TOGGLE, 0, 1, 1, nullptr, 0,
     "Enable or mute game audio output."},
    {0x800, "audio.volume", "Audio", "Volume", DUDEDO_RUNTIME_UI_RANGE, 0, 100, 5, nullptr, 0,
     "Set the in-game mixer volume."},
    {0x1000, "system.resume", "System", "Resume game", DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0,
     "Close settings and return to the game."},
    {0x2000, "system.save_state", "System", "Save state", DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0,
     "Save the current state."},
    {0x4000, "system.load_state", "System", "Load state", DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0,
     "Load the current state slot."},
    {0x8000, "system.reset", "System", "Reset game", DUDEDO_RUNTIME_UI_ACTION, 0, 0, 0, nullptr, 0,
     "Reset the emulated machine."},
};

// Accepts null for each pointer, as free does, so it serves every failure path however far the
// allocations got.
void free_owned(DudedoRuntimeUiItem* items, const char** labels, int32_t* values)
{
    std::free(items);
    std::free(labels);
    std::free(values);
}

} // namespace

// Builds one item array, standard items first and the host's after them, and hands it to
// dudedo_runtime_ui_create. The result is an ordinary menu that also owns the array and the view
// mode tables, so dudedo_runtime_ui_destroy releases them.
extern "C" DudedoRuntimeUi* dudedo_runtime_ui_create_standard(const DudedoRuntimeUiStandardDesc* desc)
{
    if (!desc)
        return nullptr;
    // Every set bit reserves a slot, bits outside the catalogue too.
    const size_t slots = (size_t)std::popcount(desc->feature_bits) + desc->extra_count;
    if (slots == 0)
        return nullptr;
    // Zeroed memory matters: choice_values is set only for the view mode, and null elsewhere means
    // that a value is min plus its index.
    DudedoRuntimeUiItem* items = (DudedoRuntimeUiItem*)std::calloc(slots, sizeof *items);
    if (!items)
        return nullptr;
    const char** labels = nullptr;
    int32_t* values = nullptr;
    size_t view_count = 0;
    if (desc->feature_bits & kViewModeBit) {
        labels = (const char**)std::calloc(3, sizeof *labels);
        values = (int32_t*)std::calloc(3, sizeof *values);
        if (!labels || !values) {
            free_owned(items, labels, values);
            return nullptr;
        }
        // Native is offered whatever view_modes says. The other modes are packed behind it with
        // their own values: with view_modes 0x4 the labels are Native and Adaptive and the values
        // 0 and 2, so index 1 stands for value 2.
        labels[view_count] = desc->view_native_label ? desc->view_native_label : "Native";
        values[view_count++] = 0;
        if (desc->view_modes & 0x2u) {
            labels[view_count] = desc->view_fixed_label ? desc->view_fixed_label : "16:9 fixed";
            values[view_count++] = 1;
        }
        if (desc->view_modes & 0x4u) {
            labels[view_count] = desc->view_adaptive_label ? desc->view_adaptive_label : "Adaptive";
            values[view_count++] = 2;
        }
    }
    const int32_t window_max = desc->window_scale_max > 0 ? desc->window_scale_max : 8;
    const int32_t resolution_max = desc->resolution_scale_max > 0 ? desc->resolution_scale_max : 8;
    size_t n = 0;
    // The table's order decides the menu's order, not the size of the bit: 0x10000 comes right
    // after 0x40. Bits that match no row add nothing.
    for (const CatalogueEntry& e : kCatalogue) {
        if (!(desc->feature_bits & e.bit))
            continue;
        // Cannot run past the array, as each row matched here has a bit of its own that was
        // counted in slots.
        DudedoRuntimeUiItem& it = items[n++];
        it.key = e.key;
        it.section = e.section;
        it.label = e.label;
        it.description = e.description;
        it.kind = e.kind;
        it.min = e.min;
        it.max = e.max == kWindowScaleMax ? window_max : (e.max == kResolutionScaleMax ? resolution_max : e.max);
        it.step = e.step;
        it.choices = e.choices;
        it.choice_count = e.choice_count;
        // The row's min and max still say 0 to 2, but choice_count and choice_values take
        // precedence when the value is stepped, so a mode that is not offered is skipped.
        if (e.bit == kViewModeBit) {
            it.choices = labels;
            it.choice_values = values;
            it.choice_count = view_count;
        }
    }
    // A shallow copy: the host's array may go away afterwards, but the strings and choice tables
    // its items point to must outlive the menu.
    if (desc->extra_items)
        for (size_t i = 0; i < desc->extra_count; i++)
            items[n++] = desc->extra_items[i];
    DudedoRuntimeUiDesc header;
    // Copies just the leading fields that both descriptions share, then replaces the item list. A
    // local header is enough because dudedo_runtime_ui_create copies its fields.
    std::memcpy(&header, desc, sizeof header);
    header.items = items;
    header.item_count = n;
    // n can still be 0 here, when only bits outside the table were set or extra_items is null.
    DudedoRuntimeUi* ui = n ? dudedo_runtime_ui_create(&header) : nullptr;
    // A failed create does not free the items it was given, so they are released here.
    if (!ui) {
        free_owned(items, labels, values);
        return nullptr;
    }
    // Ownership passes to the menu only now that nothing can fail any more.
    ui->owned_items = items;
    ui->owned_view_labels = labels;
    ui->owned_view_values = values;
    return ui;
}
