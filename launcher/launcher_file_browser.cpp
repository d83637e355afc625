// File requests of the launcher pages and the built-in file browser. Every
// page asks for a file through request_file_picker: the desktop dialog
// answers first; without one (no zenity or kdialog, headless) the browser
// lists folders inside the launcher window. Either way the path reaches
// the model by the request's kind.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"
#include "launcher/launcher_file_listing.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_ui.h"
#include "platform/fs.h"

// Turns a page's request for a file, a folder or a save name into one checked path and hands it
// over. Requests go to the desktop dialog when one is available, and otherwise fill the single
// shared g_rom_picker, which the drawing code and the builtin_picker_* calls then read and change.
// Drawing refreshes the cached folder listing through current_listing, and
// builtin_picker_use_selected validates the answer, passes it to deliver and closes the browser.
// Opening resets the whole state, so a callback or a mode must be set after the open call. The
// slot here is used up by deliver: -1 means that no disc slot is waiting.
int32_t g_disc_slot_target = -1;

namespace {

namespace fs = std::filesystem;

// One object serves every request. Opening assigns a fresh one, so the defaults here are what a
// request starts from. The two mode flags decide where the answer is read: name together with
// folder when saving, folder alone in folder mode, selected_file when neither is set.
struct BuiltinPickerState {
    bool open = false;
    bool embedded = false;
    bool focus_file_field = false;
    BuiltinPickerKind kind = BUILTIN_PICKER_GAME;
    char title[96] = "Select game file";
    // Held whole as typed or pasted: a path the system cannot open is
    // refused with its reason when used, never taken cut.
    std::string folder;
    // A full path, not a name relative to folder: a row is highlighted when its own path equals
    // this text.
    std::string selected_file;
    char error[256] = "";
    std::vector<std::string> patterns;
    std::string filter_description;
    BuiltinPickerDeliverFn deliver_fn = nullptr;
    int32_t deliver_arg = 0;
    bool save_mode = false;
    bool folder_mode = false;
    // Set when the save target already exists and the player has yet to agree. While it is set the
    // drawing code offers Replace in place of Save.
    bool confirm_replace = false;
    char name[256] = "";
    // The folder's listing, read when the folder is entered and again only
    // when the folder named, the mode or the folder itself changes (an entry
    // added, removed or renamed moves the folder's times), never on every
    // frame: a folder of 100,000 files takes longer to read and sort than a
    // frame lasts.
    bool listed = false;
    // The result of the last read is kept as well, so a folder that could not be read is not tried
    // again on every frame.
    bool listed_ok = false;
    bool listed_folder_mode = false;
    std::string listed_folder;
    struct stat listed_stat = {};
    bool listed_stat_ok = false;
    // This vector and the next two run in step: index i in each is the same row, so they must be
    // rebuilt together.
    std::vector<FileListingEntry> entries;
    std::vector<std::string> labels;
    // Each row's identity, the hash of its full path, made once per listing
    // rather than hashed from the path on every frame.
    std::vector<uint32_t> row_ids;
};

BuiltinPickerState g_rom_picker;

using PickerEntry = FileListingEntry;

ImVec4 v4(const LauncherColor& c) { return ImVec4(c.r, c.g, c.b, c.a); }
const char* tr(const char* s) { return launcher_i18n_text(s); }

// Null text empties the field, and text longer than size - 1 bytes is cut and still terminated.
// The text must not lie inside the field itself, since snprintf does not allow its source and
// target to overlap.
void set_text(char* field, size_t size, const char* text)
{
    std::snprintf(field, size, "%s", text ? text : "");
}

// The folder and file fields take a path whole or not at all: one the
// system cannot open leaves the field as it was and says why.
bool refuse_path(const char* text)
{
    // A null reason means the path can be used. Otherwise the reason goes into the error line, and
    // text already there is overwritten.
    const char* why = platform_path_refusal(text);
    if (why)
        std::snprintf(g_rom_picker.error, sizeof g_rom_picker.error, "That path cannot be used: %s.", why);
    return why != nullptr;
}

bool set_path_field(std::string& field, const char* text)
{
    if (refuse_path(text))
        return false;
    // The text may be the field's own.
    field = std::string(text ? text : "");
    return true;
}

// An edit field over a path of any length: ImGui asks for more room as
// the player types or pastes.
bool input_path(const char* id, std::string& text, ImGuiInputTextFlags flags = 0)
{
    // The lambda captures nothing, so it converts to the plain function pointer ImGui wants; the
    // string travels through the user data instead. Resizing may move the storage, which is why
    // Buf has to be pointed at the new data before returning.
    const ImGuiInputTextCallback grow = [](ImGuiInputTextCallbackData* data) {
        if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
            std::string* held = static_cast<std::string*>(data->UserData);
            held->resize(static_cast<size_t>(data->BufTextLen));
            data->Buf = held->data();
        }
        return 0;
    };
    // The buffer size counts the terminator, hence capacity + 1: a string with capacity 15 offers
    // ImGui 16 bytes. Without the resize flag the callback would not run and the string's length
    // would not follow the edited text.
    return ImGui::InputText(id, text.data(), text.capacity() + 1, flags | ImGuiInputTextFlags_CallbackResize, grow,
                            &text);
}

// Used when the caller gives no title. Kinds without a case of their own, such as the disc kind,
// take the game wording; kind_refusal below does the same.
const char* kind_title(BuiltinPickerKind kind)
{
    switch (kind) {
    case BUILTIN_PICKER_BIOS: return "Select BIOS file";
    case BUILTIN_PICKER_TOOLCHAIN: return "Select toolchain zip";
    case BUILTIN_PICKER_OTHER: return "Select file";
    default: return "Select game file";
    }
}

const char* kind_refusal(BuiltinPickerKind kind)
{
    switch (kind) {
    case BUILTIN_PICKER_BIOS: return "Select an existing BIOS image (.bin / .rom).";
    case BUILTIN_PICKER_TOOLCHAIN: return "Select an existing toolchain .zip archive.";
    case BUILTIN_PICKER_OTHER: return "Select an existing file of the types shown.";
    default: return "Select an existing file matching this game's file types.";
    }
}

bool is_regular_file(const char* path)
{
    // stat follows links, so a link to a regular file passes. Null and empty paths are turned down
    // before the call, which lets callers pass a getenv result straight in.
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char* path)
{
    struct stat st;
    return path && *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string file_name_of(const std::string& path) { return file_listing_name(path); }
std::string parent_of(const std::string& path) { return file_listing_parent(path); }

std::string current_folder()
{
    // With an error code passed in, a failure such as a deleted working folder gives an empty
    // string rather than an exception.
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string() : cwd.string();
}

// Hands a chosen path to the model by the request's kind. A path that does
// not fit the model's field is refused whole rather than cut into a path
// naming some other file. Returns false when refused.
bool deliver(LauncherModel* m, BuiltinPickerKind kind, const char* path)
{
    // A disc request uses up its slot on every way out of this function, here, on a refusal and
    // after delivery, so a later path cannot land in an old slot.
    if (kind == BUILTIN_PICKER_DISC && !m)
        g_disc_slot_target = -1;
    // With no model there is nothing to fill, and this counts as success so that the browser may
    // close.
    if (!m)
        return true;
    if (platform_path_refusal(path)) {
        if (kind == BUILTIN_PICKER_DISC)
            g_disc_slot_target = -1;
        return false;
    }
    switch (kind) {
    case BUILTIN_PICKER_GAME: launcher_model_set_rom(m, path); break;
    case BUILTIN_PICKER_BIOS: launcher_model_request_bios_path(m, path); break;
    case BUILTIN_PICKER_TOOLCHAIN:
        lm_take_path(m->toolchain_zip_path, sizeof m->toolchain_zip_path, path, "toolchain zip");
        break;
    case BUILTIN_PICKER_DISC:
        if (g_disc_slot_target >= 0)
            launcher_model_set_disc_path(m, g_disc_slot_target, path);
        g_disc_slot_target = -1;
        break;
    case BUILTIN_PICKER_OTHER:
        // The callback and its argument come from the shared state, not from the parameters, so
        // they must be stored before a path of this kind is delivered.
        if (g_rom_picker.deliver_fn)
            g_rom_picker.deliver_fn(m, path, g_rom_picker.deliver_arg);
        break;
    }
    return true;
}

bool same_folder_state(const struct stat& a, const struct stat& b)
{
    // Device and inode tell whether it is the same folder, the times whether it changed. Seconds
    // alone are too coarse: changes at 10.2 s and 10.7 s both have tv_sec 10 and differ only in
    // tv_nsec, 200000000 against 700000000.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The browser's listing of its folder in the browser's order, read again
// only when something it depends on changed; false when the folder cannot
// be opened. The folder's times are taken before the read, so a change
// made while it reads shows on the next call.
bool current_listing()
{
    BuiltinPickerState& s = g_rom_picker;
    struct stat now = {};
    const bool now_ok = stat(s.folder.c_str(), &now) == 0;
    // The patterns are not compared because they change only on opening, which also clears listed.
    // A folder whose stat fails is kept as such; once stat succeeds, now_ok differs from the
    // stored flag and the folder is read again.
    if (s.listed && s.listed_folder == s.folder && s.listed_folder_mode == s.folder_mode &&
        s.listed_stat_ok == now_ok && (!now_ok || same_folder_state(s.listed_stat, now)))
        return s.listed_ok;
    s.listed = true;
    s.listed_folder = s.folder;
    s.listed_folder_mode = s.folder_mode;
    s.listed_stat = now;
    s.listed_stat_ok = now_ok;
    // Everything the check above compares is stored by now, whether or not this read succeeds, so
    // a failure is remembered until one of those values changes.
    s.listed_ok = file_listing_read(s.folder.c_str(), s.patterns, s.folder_mode, s.entries);
    s.labels.clear();
    s.labels.reserve(s.entries.size());
    s.row_ids.clear();
    s.row_ids.reserve(s.entries.size());
    for (const PickerEntry& e : s.entries) {
        const std::string name = file_listing_name(e.path);
        s.labels.push_back(e.is_folder ? "[Folder] " + name : name);
        s.row_ids.push_back(ImHashStr(e.path.data(), e.path.size()));
        // Once for each listing, not on every frame.
        launcher_font_note_text(name.c_str());
    }
    return s.listed_ok;
}

void close_popup_if(bool in_popup)
{
    if (in_popup)
        ImGui::CloseCurrentPopup();
}

} // namespace

int32_t builtin_picker_matches(const char* path)
{
    return file_listing_matches(g_rom_picker.patterns, path) ? 1 : 0;
}

void open_builtin_file_picker(LauncherModel* m, BuiltinPickerKind kind, const char* title,
                              const char* const* patterns, int32_t pattern_count, const char* description,
                              int32_t embedded)
{
    // Drops everything from the request before: its callback, modes, error, patterns and listing.
    // Callers that need a callback or a mode therefore set it after this function returns.
    g_rom_picker = BuiltinPickerState();
    BuiltinPickerState& s = g_rom_picker;
    s.open = true;
    s.kind = kind;
    s.embedded = embedded != 0;
    set_text(s.title, sizeof s.title, title && *title ? title : kind_title(kind));
    // A null array is accepted whatever the count says, and null entries inside it are skipped.
    for (int32_t i = 0; patterns && i < pattern_count; i++)
        if (patterns[i])
            s.patterns.emplace_back(patterns[i]);
    if (description)
        s.filter_description = description;
    // A mod package may ask for its files in words of its own.
    launcher_font_note_text(s.title);
    launcher_font_note_text(s.filter_description.c_str());

    // The starting point is the file already chosen for this kind, if it still exists. For a game
    // the DUDEDO_DISC_HINT file comes next. After that come the folder holding
    // DUDEDO_APPIMAGE_PATH, then HOME, then the working folder.
    std::string candidate;
    if (kind == BUILTIN_PICKER_BIOS && m && is_regular_file(m->settings.bios_path))
        candidate = m->settings.bios_path;
    else if (kind == BUILTIN_PICKER_TOOLCHAIN && m && is_regular_file(m->toolchain_zip_path))
        candidate = m->toolchain_zip_path;
    else if (kind == BUILTIN_PICKER_GAME && m && is_regular_file(m->rom_path))
        candidate = m->rom_path;
    else if (kind == BUILTIN_PICKER_GAME && is_regular_file(std::getenv("DUDEDO_DISC_HINT")))
        candidate = std::getenv("DUDEDO_DISC_HINT");
    if (candidate.empty()) {
        const char* appimage = std::getenv("DUDEDO_APPIMAGE_PATH");
        const char* home = std::getenv("HOME");
        const std::string app_parent = appimage ? parent_of(appimage) : std::string();
        if (appimage && !app_parent.empty() && is_directory(app_parent.c_str()))
            candidate = app_parent;
        else if (home && *home)
            candidate = home;
        else
            candidate = current_folder();
    }
    // A file as starting point gives both fields: /home/u/games/a.bin is selected and its folder
    // /home/u/games is listed. A folder as starting point leaves the selection empty.
    if (is_regular_file(candidate.c_str())) {
        set_path_field(s.selected_file, candidate.c_str());
        candidate = parent_of(candidate);
    }
    // The candidate may still fail, for instance when HOME names a folder that is gone. The
    // working folder then takes its place.
    if (candidate.empty() || !is_directory(candidate.c_str()) ||
        !set_path_field(s.folder, candidate.c_str()))
        set_path_field(s.folder, current_folder().c_str());
    // Asks the next drawn frame to put the keyboard in the file or name field; drawing clears it
    // again.
    s.focus_file_field = true;
}

void request_file_picker(LauncherModel* m, BuiltinPickerKind kind, const char* title, const char* const* patterns,
                         int32_t pattern_count, const char* description, int32_t embedded)
{
    // Starts as "no answer", the value that leads to the built-in browser. 1 means a path was
    // chosen and 0 that the player cancelled, which ends the request without opening a second
    // picker.
    int32_t rc = -1;
    if (launcher_native_file_picker_available())
        rc = launcher_try_pick_file(title && *title ? title : kind_title(kind), patterns, pattern_count, description,
                                    g_pick_buf, sizeof g_pick_buf);
    if (rc == 1) {
        g_rom_picker.kind = kind;
        // The browser is not open on this route and cannot show a reason, so a refusal goes to
        // stderr and the request ends.
        if (!deliver(m, kind, g_pick_buf))
            std::fprintf(stderr, "kestrovan: the chosen path %s refused: %s\n", g_pick_buf,
                         platform_path_refusal(g_pick_buf));
        return;
    }
    if (rc == 0)
        return;
    open_builtin_file_picker(m, kind, title, patterns, pattern_count, description, embedded);
}

namespace {

// The parameter deliver hides the function of that name above, so the calls in here go straight to
// the caller's callback and not through the switch on the kind.
void request_file_to(LauncherModel* m, const char* title, const char* const* patterns, int32_t pattern_count,
                     const char* description, int32_t save, BuiltinPickerDeliverFn deliver, int32_t arg,
                     int32_t embedded)
{
    // Without a callback a path would have nowhere to go, so no dialog is shown at all.
    if (!deliver)
        return;
    const char* shown = title && *title ? title : kind_title(BUILTIN_PICKER_OTHER);
    if (launcher_native_file_picker_available()) {
        // The desktop dialog answers (a path, or a cancel) unless it fails
        // to run; a save dialog asks before replacing by itself.
        const int32_t rc = save ? launcher_pick_save_file(shown, patterns, pattern_count, description, g_pick_buf,
                                                          sizeof g_pick_buf)
                                : launcher_try_pick_file(shown, patterns, pattern_count, description, g_pick_buf,
                                                         sizeof g_pick_buf);
        if (rc == 1) {
            deliver(m, g_pick_buf, arg);
            return;
        }
        // A save request ends here on any result but a path. An open request ends only on a
        // cancel, and a dialog that failed goes on to the browser.
        if (rc == 0 || save)
            return;
    }
    open_builtin_file_picker(m, BUILTIN_PICKER_OTHER, shown, patterns, pattern_count, description, embedded);
    // These follow the open call because it replaces the whole state; set earlier they would be
    // lost.
    g_rom_picker.deliver_fn = deliver;
    g_rom_picker.deliver_arg = arg;
    g_rom_picker.save_mode = save != 0;
    if (g_rom_picker.save_mode) {
        g_rom_picker.selected_file.clear();
        g_rom_picker.focus_file_field = true;
    }
}

} // namespace

void request_file_for(LauncherModel* m, const char* title, const char* const* patterns, int32_t pattern_count,
                      const char* description, int32_t save, BuiltinPickerDeliverFn deliver, int32_t arg)
{
    request_file_to(m, title, patterns, pattern_count, description, save, deliver, arg, 0);
}

void request_embedded_file_for(LauncherModel* m, const char* title, const char* const* patterns,
                               int32_t pattern_count, const char* description, BuiltinPickerDeliverFn deliver,
                               int32_t arg)
{
    request_file_to(m, title, patterns, pattern_count, description, 0, deliver, arg, 1);
}

void request_folder_for(LauncherModel* m, const char* title, const char* current, BuiltinPickerDeliverFn deliver,
                        int32_t arg)
{
    // As with files, a request without a callback does nothing.
    if (!deliver)
        return;
    const char* shown = title && *title ? title : "Select folder";
    if (launcher_native_file_picker_available()) {
        const int32_t rc = launcher_pick_folder(shown, g_pick_buf, sizeof g_pick_buf);
        if (rc == 1) {
            deliver(m, g_pick_buf, arg);
            return;
        }
        if (rc == 0)
            return;
    }
    // Folder mode is not known to the open call, so it goes through the file kind without patterns
    // and the fields are adjusted afterwards. The listing is first read later, by which time
    // folder_mode is set.
    open_builtin_file_picker(m, BUILTIN_PICKER_OTHER, shown, nullptr, 0, nullptr, 0);
    BuiltinPickerState& s = g_rom_picker;
    s.deliver_fn = deliver;
    s.deliver_arg = arg;
    s.folder_mode = true;
    s.selected_file.clear();
    // No text field is drawn below the list in folder mode, so a focus request would fall on
    // whatever item comes next.
    s.focus_file_field = false;
    // A null, empty or missing current folder leaves the starting folder that opening picked.
    if (is_directory(current))
        set_path_field(s.folder, current);
}

BuiltinPickerView builtin_picker_view(void)
{
    // Reads the state as it stands. It does not refresh the listing, and it leaves the focus
    // request for the drawing code to use up.
    const BuiltinPickerState& s = g_rom_picker;
    BuiltinPickerView v;
    v.open = s.open;
    v.embedded = s.embedded;
    v.focus_file_field = s.focus_file_field;
    v.kind = s.kind;
    v.title = s.title;
    v.folder = s.folder.c_str();
    v.selected_file = s.selected_file.c_str();
    v.error = s.error;
    v.save_mode = s.save_mode;
    v.folder_mode = s.folder_mode;
    v.confirm_replace = s.confirm_replace;
    v.name = s.name;
    return v;
}

int32_t builtin_picker_list_text(char* out, size_t out_size)
{
    // Refreshes the listing first, so the text matches what the next drawn frame would show unless
    // the folder changes in between.
    const bool ok = current_listing();
    std::string text;
    for (const PickerEntry& e : g_rom_picker.entries) {
        if (e.is_folder)
            text += "[Folder] ";
        text += file_name_of(e.path);
        text += '\n';
    }
    // The text is cut to fit out, but the result still counts all entries. A folder roms and a
    // file a.bin give "[Folder] roms", "a.bin", each with a line end, and the result 2. Passing no
    // buffer just asks for the count, with -1 for a folder that cannot be opened.
    if (out && out_size)
        set_text(out, out_size, text.c_str());
    return ok ? static_cast<int32_t>(g_rom_picker.entries.size()) : -1;
}

void builtin_picker_set_folder(const char* folder)
{
    // A refused path leaves the old folder in place. One the system accepts is stored even when no
    // such folder exists, so the player can correct the typed text beside the error.
    if (!set_path_field(g_rom_picker.folder, folder))
        return;
    if (is_directory(g_rom_picker.folder.c_str()))
        g_rom_picker.error[0] = '\0';
    else
        set_text(g_rom_picker.error, sizeof g_rom_picker.error, "That folder does not exist or cannot be opened.");
}

void builtin_picker_set_selected(const char* path)
{
    // Cleared before the path is tried, because a refusal writes its own reason here and that one
    // must stay.
    g_rom_picker.error[0] = '\0';
    (void)set_path_field(g_rom_picker.selected_file, path);
}

// Stores the text unchecked, as typing in the field does. The check comes in
// builtin_picker_use_selected.
void builtin_picker_type_selected(const char* text) { g_rom_picker.selected_file = text ? text : ""; }

void builtin_picker_up(void)
{
    // With no parent the folder stays as it is, yet the selection and error are still cleared. If
    // the parent path is refused, everything stays and the reason is shown.
    const std::string parent = parent_of(g_rom_picker.folder);
    if (!parent.empty() && !set_path_field(g_rom_picker.folder, parent.c_str()))
        return;
    g_rom_picker.selected_file.clear();
    g_rom_picker.error[0] = '\0';
}

void builtin_picker_home(void)
{
    const char* home = std::getenv("HOME");
    // Without HOME nothing changes, not even the selection.
    if (!home || !set_path_field(g_rom_picker.folder, home))
        return;
    g_rom_picker.selected_file.clear();
    g_rom_picker.error[0] = '\0';
}

namespace {

// The path a file to write gets: the folder and the name, with the first
// pattern's extension added when the name matches none.
std::string save_target()
{
    const BuiltinPickerState& s = g_rom_picker;
    std::string path = s.folder;
    // The root folder already ends in a slash, so "/" and "a" make "/a" rather than "//a".
    if (path.empty() || path.back() != '/')
        path += '/';
    path += s.name;
    // Folder /home/u, name save and first pattern *.srm give /home/u/save.srm: substr(1) drops the
    // star and keeps the dot. A name that matches a later pattern is left alone, and a first
    // pattern that does not start with "*." or has nothing after it adds nothing.
    if (!builtin_picker_matches(path.c_str()) && !s.patterns.empty() && s.patterns[0].size() > 2 &&
        s.patterns[0].compare(0, 2, "*.") == 0)
        path += s.patterns[0].substr(1);
    return path;
}

int32_t deliver_save(LauncherModel* m, bool replace)
{
    BuiltinPickerState& s = g_rom_picker;
    // The name has to be a single entry of the folder shown. A slash, "." or ".." would make the
    // path point somewhere other than the folder the player sees.
    if (!s.name[0] || std::strchr(s.name, '/') || !std::strcmp(s.name, ".") || !std::strcmp(s.name, "..")) {
        set_text(s.error, sizeof s.error, "Type a name for the new file.");
        return 0;
    }
    if (!is_directory(s.folder.c_str())) {
        set_text(s.error, sizeof s.error, "That folder does not exist or cannot be opened.");
        return 0;
    }
    const std::string path = save_target();
    // Tested on the finished path, extension included, and before the question below, so replacing
    // is not offered for a folder.
    if (is_directory(path.c_str())) {
        set_text(s.error, sizeof s.error, "That name belongs to a folder.");
        return 0;
    }
    struct stat st;
    // lstat does not follow links, so even a link whose target is gone counts as existing and
    // brings up the question. Returning 0 keeps the browser open to ask it.
    if (!replace && lstat(path.c_str(), &st) == 0) {
        s.confirm_replace = true;
        return 0;
    }
    s.confirm_replace = false;
    // Hands over the path only; no file is written here. After a refusal the browser stays open
    // with the reason, and the question has already been withdrawn.
    if (!deliver(m, s.kind, path.c_str())) {
        set_text(s.error, sizeof s.error, "That path is too long; move the file to a shorter path.");
        return 0;
    }
    s.open = false;
    return 1;
}

} // namespace

void builtin_picker_set_name(const char* name)
{
    set_text(g_rom_picker.name, sizeof g_rom_picker.name, name);
    // Consent to replace belongs to the name it was asked about, so a new name withdraws the
    // question.
    g_rom_picker.confirm_replace = false;
    g_rom_picker.error[0] = '\0';
}

int32_t builtin_picker_replace(LauncherModel* m)
{
    // Works only as the answer to a pending question, so a caller cannot skip the check for an
    // existing file by calling this first.
    if (!g_rom_picker.open || !g_rom_picker.save_mode || !g_rom_picker.confirm_replace)
        return 0;
    return deliver_save(m, true);
}

int32_t builtin_picker_use_selected(LauncherModel* m)
{
    // Returns 1 once the path is delivered and the browser closed. On 0 it stays open, with either
    // an error to show or the replace question pending.
    BuiltinPickerState& s = g_rom_picker;
    if (s.save_mode)
        return deliver_save(m, false);
    if (s.folder_mode) {
        if (refuse_path(s.folder.c_str()))
            return 0;
        if (!is_directory(s.folder.c_str())) {
            set_text(s.error, sizeof s.error, "That folder does not exist or cannot be opened.");
            return 0;
        }
        if (!deliver(m, s.kind, s.folder.c_str())) {
            set_text(s.error, sizeof s.error, "That path is too long; move the folder to a shorter path.");
            return 0;
        }
        s.open = false;
        return 1;
    }
    // Comes before the file test so that the player reads the actual reason; a path the system
    // cannot open would otherwise fail below with the general wording for the kind.
    if (refuse_path(s.selected_file.c_str()))
        return 0;
    // The field can hold any typed text, so being listed is not assumed: the path must name an
    // existing regular file and match the patterns.
    if (!is_regular_file(s.selected_file.c_str()) || !builtin_picker_matches(s.selected_file.c_str())) {
        set_text(s.error, sizeof s.error, kind_refusal(s.kind));
        return 0;
    }
    if (!deliver(m, s.kind, s.selected_file.c_str())) {
        set_text(s.error, sizeof s.error, "That path is too long; move the file to a shorter path.");
        return 0;
    }
    s.open = false;
    return 1;
}

// Only lowers the flag and does not call the callback. The modal itself is closed by the Cancel
// button's own code or by the next draw_builtin_picker_modal.
void builtin_picker_cancel(void) { g_rom_picker.open = false; }

void draw_builtin_rom_picker_contents(LauncherModel* m, const LauncherTheme* theme, int32_t in_popup)
{
    // in_popup tells whether a popup surrounds these widgets. It must be 0 when drawn inside a
    // page, where CloseCurrentPopup would have no popup of this browser to close.
    BuiltinPickerState& s = g_rom_picker;
    if (!theme)
        return;
    ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->accent));
    ImGui::TextUnformatted(s.title);
    ImGui::PopStyleColor();
    ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->text_dim));
    ImGui::TextUnformatted(tr("Built-in browser (no desktop file-picker service required)"));
    if (!s.filter_description.empty())
        ImGui::Text(tr("Showing: %s"), s.filter_description.c_str());
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(1, 6));

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(tr("Folder"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(500);
    // Enter runs the full check. The text handed over is the field's own storage, a case
    // set_path_field allows for by copying before it assigns.
    if (input_path("##builtin_picker_directory", s.folder, ImGuiInputTextFlags_EnterReturnsTrue))
        builtin_picker_set_folder(s.folder.c_str());
    if (ImGui::Button(tr("Up"), ImVec2(82, 30)))
        builtin_picker_up();
    ImGui::SameLine();
    if (ImGui::Button(tr("Home"), ImVec2(82, 30)))
        builtin_picker_home();

    // An error already present is likely more exact than this one, so it is kept.
    if (!current_listing() && !s.error[0])
        set_text(s.error, sizeof s.error, "Unable to open this folder.");
    if (ImGui::BeginChild("##builtin_picker_entries", ImVec2(0, 300), true)) {
        // Only the rows in view are laid out: a folder of 100,000 files
        // costs a frame what a short one does.
        std::string clicked_folder, clicked_file;
        ImGuiListClipper clipper;
        clipper.Begin(static_cast<int>(s.entries.size()));
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) {
                const PickerEntry& e = s.entries[(size_t)i];
                // Folder rows are not highlighted, since a click on one enters it instead of
                // selecting it.
                const bool selected = !e.is_folder && e.path == s.selected_file;
                // Rows are told apart by their full paths, so equal names
                // never collide.
                ImGui::PushID((int)s.row_ids[(size_t)i]);
                if (ImGui::Selectable(s.labels[(size_t)i].c_str(), selected,
                                      ImGuiSelectableFlags_AllowDoubleClick)) {
                    if (e.is_folder)
                        clicked_folder = e.path;
                    else
                        clicked_file = e.path;
                }
                ImGui::PopID();
            }
        }
        clipper.End();
        // Clicks are acted on after the loop, so the rows of one frame are all drawn against the
        // same selection. Entering a folder changes only s.folder; its listing is read when
        // current_listing next runs. When saving, a click on a file borrows its name.
        if (!clicked_folder.empty()) {
            s.error[0] = '\0';
            if (set_path_field(s.folder, clicked_folder.c_str()))
                s.selected_file.clear();
        } else if (!clicked_file.empty() && s.save_mode) {
            builtin_picker_set_name(file_name_of(clicked_file).c_str());
        } else if (!clicked_file.empty()) {
            builtin_picker_set_selected(clicked_file.c_str());
        }
    }
    // ImGui wants EndChild after every BeginChild, even one that returned false, so this stays
    // outside the if.
    ImGui::EndChild();

    if (!s.folder_mode) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(tr(s.save_mode ? "Name" : "File"));
        ImGui::SameLine();
    }
    if (s.focus_file_field) {
        // Acts on the next widget, so it must come right before the field. The flag is cleared at
        // once, or the field would take the keyboard back on every frame.
        ImGui::SetKeyboardFocusHere();
        s.focus_file_field = false;
    }
    ImGui::SetNextItemWidth(-1);
    if (s.folder_mode) {
        // The folder field above is the answer.
    } else if (s.save_mode) {
        // ImGui writes into s.name directly, bypassing builtin_picker_set_name, so the question
        // and the error are dropped here as well.
        if (ImGui::InputText("##builtin_picker_name", s.name, sizeof s.name)) {
            s.confirm_replace = false;
            s.error[0] = '\0';
        }
    } else {
        input_path("##builtin_picker_selected", s.selected_file);
    }
    if (s.error[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->warn));
        ImGui::TextWrapped("%s", s.error);
        ImGui::PopStyleColor();
    }
    ImGui::Dummy(ImVec2(1, 6));
    if (s.save_mode && s.confirm_replace) {
        ImGui::PushStyleColor(ImGuiCol_Text, v4(theme->warn));
        // Built from save_target, so the question shows the name with any added extension: typing
        // save with *.srm asks about save.srm.
        const std::string question = file_name_of(save_target()) + tr(" already exists. Replace it?");
        ImGui::TextWrapped("%s", question.c_str());
        ImGui::PopStyleColor();
        // The popup closes only if the path was delivered; a failure leaves it open with the
        // error.
        if (ImGui::Button(tr("Replace"), ImVec2(180, 34)) && builtin_picker_replace(m))
            close_popup_if(in_popup);
    } else if (ImGui::Button(tr(s.save_mode ? "Save" : s.folder_mode ? "Use this folder" : "Use selected file"),
                             ImVec2(180, 34)) &&
               builtin_picker_use_selected(m)) {
        close_popup_if(in_popup);
    }
    ImGui::SameLine();
    if (ImGui::Button(tr("Cancel"), ImVec2(110, 34))) {
        builtin_picker_cancel();
        close_popup_if(in_popup);
    }
}

void draw_builtin_picker_modal(LauncherModel* m, const LauncherTheme* theme)
{
    // ImGui knows a popup by its name, so each must match one in the closing list below. The part
    // after ## belongs to the identity but is not displayed. The disc kind shares the game popup.
    const char* name = g_rom_picker.kind == BUILTIN_PICKER_BIOS        ? "Select BIOS file##builtin"
                       : g_rom_picker.kind == BUILTIN_PICKER_TOOLCHAIN ? "Select toolchain zip##builtin"
                       : g_rom_picker.kind == BUILTIN_PICKER_OTHER     ? "Select file##builtin"
                                                                       : "Select game file##builtin";
    // An embedded browser is drawn by its page through draw_builtin_rom_picker_contents, so no
    // modal may appear for it.
    const bool show = g_rom_picker.open && !g_rom_picker.embedded;
    if (!show) {
        // The flag can drop outside the popup, for example through builtin_picker_cancel, while
        // ImGui still holds the popup open. All four names are tried because the kind may have
        // changed since, and CloseCurrentPopup works only between begin and end.
        for (const char* n : {"Select BIOS file##builtin", "Select toolchain zip##builtin", "Select game file##builtin",
                              "Select file##builtin"})
            if (ImGui::IsPopupOpen(n) && ImGui::BeginPopupModal(n, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
                ImGui::CloseCurrentPopup();
                ImGui::EndPopup();
            }
        return;
    }
    // Opening is asked for only once, not again on each frame while the popup is up.
    if (!ImGui::IsPopupOpen(name))
        ImGui::OpenPopup(name);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The 0.5 pivot puts the window's middle on the viewport's middle: a 1280 by 720 viewport at
    // (100, 50) gives (740, 410). It is set on every frame because the automatic height changes
    // with the contents.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    // Equal minimum and maximum widths fix the window at 720 and leave the height to the contents.
    ImGui::SetNextWindowSizeConstraints(ImVec2(720, 0), ImVec2(720, 100000));
    // EndPopup may be called only when this returned true, hence the early return.
    if (!ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove))
        return;
    std::snprintf(g_shell_layout.open_dialog, sizeof g_shell_layout.open_dialog, "%s", name);
    draw_builtin_rom_picker_contents(m, theme, 1);
    ImGui::EndPopup();
}
