/*
 * Keeps the state of the settings menu and turns input events into calls to the host's callbacks.
 * Creation groups a flat item list into sections by name, and lookups then scan that list again
 * for the n-th item of a section. Input first opens the menu, then moves over sections or, once
 * in_section is set, over the items of the section at section_index. While a file browser is
 * attached, it receives the events instead, except for the menu key. Values are not cached: each
 * change reads the current value, computes the next one and passes it back to the host.
 */
#include "states/dudedo_runtime_ui.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by all items without a section name, so they form one group, together with items that
// name "Settings" explicitly.
constexpr const char* kDefaultSection = "Settings";
constexpr int32_t kStatusFrames = 90;

const char* section_of(const DudedoRuntimeUiItem& item)
{
    return item.section && item.section[0] ? item.section : kDefaultSection;
}

// Pointers are copied, not what they point to: the strings, the item array and user must stay
// valid as long as the menu does.
void copy_desc(DudedoRuntimeUi* ui, const DudedoRuntimeUiDesc* d)
{
    ui->title = d->title;
    ui->subtitle = d->subtitle;
    ui->items = d->items;
    ui->item_count = d->item_count;
    ui->user = d->user;
    ui->get_value = d->get_value;
    ui->set_value = d->set_value;
    ui->run_action = d->run_action;
    ui->is_enabled = d->is_enabled;
    ui->save = d->save;
    ui->visibility_changed = d->visibility_changed;
    ui->get_text = d->get_text;
    ui->set_text = d->set_text;
    ui->system_id = d->system_id;
    ui->accept_label = d->accept_label;
    ui->back_label = d->back_label;
    ui->layout_flags = d->layout_flags;
}

void set_status(DudedoRuntimeUi* ui, const char* text)
{
    std::snprintf(ui->status_text, sizeof ui->status_text, "%s", text);
    ui->status_frames = kStatusFrames;
}

// The host is told last, when the browser is gone and the state already reads as closed.
// section_index is kept, so the next opening highlights the same section.
void close_menu(DudedoRuntimeUi* ui)
{
    dudedo_runtime_ui_browse_close(ui);
    ui->text_editing = 0;
    ui->open = 0;
    ui->in_section = 0;
    if (ui->visibility_changed)
        ui->visibility_changed(ui->user, 0);
}

// Moves an index by -1 / +1 over count entries with wrap-around.
size_t wrap_step(size_t index, size_t count, int dir)
{
    // Also handles an index at or past count, which is pulled back into range: with count 3, index
    // 7 goes to 2 upwards and to 0 downwards.
    if (count == 0)
        return 0;
    if (dir < 0)
        return index == 0 || index >= count ? count - 1 : index - 1;
    return index + 1 >= count ? 0 : index + 1;
}

// The remainder that keeps the sign of the divisor (n > 0): always 0..n-1.
int64_t floor_mod(int64_t a, int64_t n)
{
    // The % operator gives a remainder with the sign of a: -1 % 3 is -1, which becomes 2 here.
    const int64_t r = a % n;
    return r < 0 ? r + n : r;
}

} // namespace

extern "C" {

DudedoRuntimeUi* dudedo_runtime_ui_create(const DudedoRuntimeUiDesc* desc)
{
    if (!desc || !desc->items || desc->item_count == 0)
        return nullptr;
    DudedoRuntimeUi* ui = (DudedoRuntimeUi*)std::calloc(1, sizeof *ui);
    if (!ui)
        return nullptr;
    copy_desc(ui, desc);
    // Sized for the worst case, in which every item has a section of its own.
    ui->sections = (const char**)std::calloc(desc->item_count, sizeof(const char*));
    if (!ui->sections) {
        std::free(ui);
        return nullptr;
    }
    // Collects each distinct name once. The names are compared as text but stored by pointer into
    // the items, or to the default name.
    for (size_t i = 0; i < desc->item_count; i++) {
        const char* name = section_of(desc->items[i]);
        bool known = false;
        for (size_t k = 0; k < ui->section_count && !known; k++)
            known = std::strcmp(ui->sections[k], name) == 0;
        if (!known)
            ui->sections[ui->section_count++] = name;
    }
    return ui;
}

void dudedo_runtime_ui_destroy(DudedoRuntimeUi* ui)
{
    if (!ui)
        return;
    // The host hears of the closing while the menu's memory is still valid; freeing starts after
    // the callback returns.
    if (ui->open && ui->visibility_changed)
        ui->visibility_changed(ui->user, 0);
    dudedo_runtime_ui_browse_close(ui);
    std::free(ui->sections);
    // Null for a menu made by dudedo_runtime_ui_create directly; its items belong to the host and
    // are left alone.
    std::free(ui->owned_items);
    std::free(ui->owned_view_labels);
    std::free(ui->owned_view_values);
    std::free(ui);
}

int dudedo_runtime_ui_is_open(const DudedoRuntimeUi* ui) { return ui && ui->open ? 1 : 0; }

void dudedo_runtime_ui_open(DudedoRuntimeUi* ui)
{
    if (!ui)
        return;
    // Done even when the menu is already open, so this call goes back to the section list, while
    // the callback runs only on a real change from closed to open.
    dudedo_runtime_ui_leave_section(ui);
    if (ui->open)
        return;
    ui->open = 1;
    if (ui->visibility_changed)
        ui->visibility_changed(ui->user, 1);
}

void dudedo_runtime_ui_close(DudedoRuntimeUi* ui)
{
    if (!ui)
        return;
    ui->text_editing = 0;
    if (ui->open)
        close_menu(ui);
}

void dudedo_runtime_ui_enter_section(DudedoRuntimeUi* ui, size_t section)
{
    if (!ui || section >= ui->section_count)
        return;
    // The item highlight restarts at 0, since an index from another section could lie past the end
    // of this one.
    ui->section_index = section;
    ui->item_index = 0;
    ui->in_section = 1;
}

void dudedo_runtime_ui_leave_section(DudedoRuntimeUi* ui)
{
    if (!ui)
        return;
    ui->in_section = 0;
    ui->item_index = 0;
}

size_t dudedo_runtime_ui_section_item_count(const DudedoRuntimeUi* ui, size_t section)
{
    if (!ui || section >= ui->section_count)
        return 0;
    size_t n = 0;
    for (size_t i = 0; i < ui->item_count; i++)
        if (std::strcmp(section_of(ui->items[i]), ui->sections[section]) == 0)
            n++;
    return n;
}

// n counts only the section's own items, in list order. If items 0 and 2 of the list belong to the
// section, n = 1 skips item 1 and returns item 2.
const DudedoRuntimeUiItem* dudedo_runtime_ui_section_item(const DudedoRuntimeUi* ui, size_t section, size_t n)
{
    if (!ui || section >= ui->section_count)
        return nullptr;
    for (size_t i = 0; i < ui->item_count; i++) {
        if (std::strcmp(section_of(ui->items[i]), ui->sections[section]) != 0)
            continue;
        if (n == 0)
            return &ui->items[i];
        n--;
    }
    return nullptr;
}

int dudedo_runtime_ui_item_enabled(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item)
{
    // Without an is_enabled callback everything counts as enabled.
    return !ui || !ui->is_enabled || ui->is_enabled(ui->user, item) ? 1 : 0;
}

int dudedo_runtime_ui_current_value(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, int* out)
{
    return ui->get_value && out && ui->get_value(ui->user, item, out) ? 1 : 0;
}

void dudedo_runtime_ui_current_text(const DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, char* buffer,
                                    size_t size)
{
    if (!buffer || size == 0)
        return;
    buffer[0] = '\0';
    // When the callback reports failure, whatever it wrote is dropped. The last byte is then
    // forced to zero, so the result is terminated even if the callback filled the buffer.
    if (ui && ui->get_text && !ui->get_text(ui->user, item, buffer, size))
        buffer[0] = '\0';
    buffer[size - 1] = '\0';
}

int dudedo_runtime_ui_commit_text(DudedoRuntimeUi* ui, const DudedoRuntimeUiItem* item, const char* text)
{
    // The status line and the save follow only if the host accepts the text.
    if (!ui || !ui->set_text || !ui->set_text(ui->user, item, text))
        return 0;
    set_status(ui, "Saved");
    if (ui->save)
        ui->save(ui->user);
    return 1;
}

int dudedo_runtime_ui_wants_text_input(const DudedoRuntimeUi* ui) { return ui && ui->open && ui->text_editing ? 1 : 0; }

// Applies one step to the highlighted item. accept is set for the accept key and clear for left
// and right, and repeat marks a held key. It does not look at in_section; the input handler checks
// that first.
void dudedo_runtime_ui_adjust_current(DudedoRuntimeUi* ui, int delta, int accept, int repeat)
{
    if (!ui || ui->section_index >= ui->section_count)
        return;
    const DudedoRuntimeUiItem* item = dudedo_runtime_ui_section_item(ui, ui->section_index, ui->item_index);
    if (!item)
        return;
    if (ui->is_enabled && !ui->is_enabled(ui->user, item))
        return;
    if (item->kind == DUDEDO_RUNTIME_UI_ACTION) {
        // Only a fresh accept runs an action; left and right do nothing. The menu is written to
        // after the callback, so run_action must not destroy it.
        if (accept && !repeat && ui->run_action && ui->run_action(ui->user, item))
            set_status(ui, "Done");
        return;
    }
    if (item->kind == DUDEDO_RUNTIME_UI_TEXT) {
        if (!accept || repeat)
            return;
        // Editing starts from the host's current text, or from an empty buffer when there is none.
        // Setting text_editing makes dudedo_runtime_ui_wants_text_input report 1 while the menu is
        // open.
        ui->text_buffer[0] = '\0';
        if (ui->get_text) {
            if (!ui->get_text(ui->user, item, ui->text_buffer, sizeof ui->text_buffer))
                ui->text_buffer[0] = '\0';
            ui->text_buffer[sizeof ui->text_buffer - 1] = '\0';
        }
        ui->text_editing = 1;
        return;
    }
    if (!ui->set_value || !ui->get_value)
        return;
    int v = 0;
    if (!ui->get_value(ui->user, item, &v))
        return;
    int next = v;
    if (item->kind == DUDEDO_RUNTIME_UI_TOGGLE) {
        // Ignoring repeats keeps a held key from flipping the toggle back and forth. The direction
        // plays no part.
        if (repeat)
            return;
        next = v == 0 ? 1 : 0;
    } else if (item->kind == DUDEDO_RUNTIME_UI_CHOICE) {
        // Without choice_count, min and max are both valid choices: 0 to 2 gives 3. The
        // subtraction is done in 64 bits, so extreme limits cannot overflow.
        const int64_t n = item->choice_count ? (int64_t)item->choice_count : (int64_t)item->max - item->min + 1;
        if (n < 1)
            return;
        const int d = delta < 0 ? -1 : 1;
        if (item->choice_values) {
            // A value missing from the table counts as index 0, so a step right gives the second
            // choice.
            int64_t i = 0;
            for (int64_t k = 0; k < n; k++) {
                if (item->choice_values[k] == v) {
                    i = k;
                    break;
                }
            }
            // Adding n keeps the index from going negative: at index 0 of 3, a step left gives (0
            // - 1 + 3) % 3 = 2.
            next = item->choice_values[(i + d + n) % n];
        } else {
            // A value below min must still land on a choice: the remainder
            // is taken towards minus infinity, never below zero.
            next = (int)(item->min + floor_mod((int64_t)v - item->min + n + d, n));
        }
    } else {
        int64_t s = item->step < 1 ? 1 : item->step;
        if (delta < 0)
            s = -s;
        // Computed in 64 bits and then clamped, so a range stops at its ends instead of wrapping:
        // 98 with step 5 and maximum 100 gives 100.
        int64_t r = (int64_t)v + s;
        r = r < item->min ? item->min : (r > item->max ? item->max : r);
        next = (int)r;
    }
    // At the end of a range next equals v, so the host is neither called nor asked to save.
    if (next != v && ui->set_value(ui->user, item, next)) {
        set_status(ui, "Saved");
        if (ui->save)
            ui->save(ui->user);
    }
}

int dudedo_runtime_ui_handle_input(DudedoRuntimeUi* ui, uint32_t event, int pressed, int repeat)
{
    if (!ui)
        return 0;
    if (!ui->open) {
        // While closed, only a fresh press of the menu key is consumed; everything else is left to
        // the caller.
        if (event != RUNTIME_UI_MENU || !pressed || repeat)
            return 0;
        ui->item_index = 0;
        ui->open = 1;
        ui->in_section = 0;
        if (ui->visibility_changed)
            ui->visibility_changed(ui->user, 1);
        return 1;
    }
    // An open menu swallows releases and unknown codes too, so they are not reported as free for
    // other use.
    if (!pressed || event > RUNTIME_UI_ACCEPT)
        return 1;
    // The menu key is let through so that it closes the whole menu, browser included, while back
    // closes just the browser.
    if (ui->browser && event != RUNTIME_UI_MENU) {
        dudedo_runtime_ui_browse_input(ui, event, repeat);
        return 1;
    }
    switch (event) {
    case RUNTIME_UI_MENU:
        if (!repeat)
            close_menu(ui);
        break;
    case RUNTIME_UI_BACK:
        if (repeat)
            break;
        if (ui->in_section)
            dudedo_runtime_ui_leave_section(ui);
        else
            close_menu(ui);
        break;
    case RUNTIME_UI_UP:
    case RUNTIME_UI_DOWN: {
        const int dir = event == RUNTIME_UI_UP ? -1 : 1;
        if (ui->in_section)
            ui->item_index = wrap_step(ui->item_index, dudedo_runtime_ui_section_item_count(ui, ui->section_index), dir);
        else
            ui->section_index = wrap_step(ui->section_index, ui->section_count, dir);
        break;
    }
    case RUNTIME_UI_ACCEPT:
        if (ui->in_section)
            dudedo_runtime_ui_adjust_current(ui, +1, 1, repeat);
        else if (!repeat && ui->section_index < ui->section_count)
            dudedo_runtime_ui_enter_section(ui, ui->section_index);
        break;
    case RUNTIME_UI_LEFT:
    case RUNTIME_UI_RIGHT:
        if (ui->in_section)
            dudedo_runtime_ui_adjust_current(ui, event == RUNTIME_UI_LEFT ? -1 : +1, 0, repeat);
        break;
    default:
        break;
    }
    return 1;
}

} // extern "C"
