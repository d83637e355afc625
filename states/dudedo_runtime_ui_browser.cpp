// The settings menu's own file browser, for a game whose desktop has no
// file dialog. The folder is listed when it is entered, not on every
// render, so the rows stay put under the highlight while the game is
// paused.
#include <string>
#include <vector>

#include "launcher/launcher_file_listing.h"
#include "states/dudedo_runtime_ui.h"

// State of one open browser. It exists only while ui->browser points to it, and
// dudedo_runtime_ui_browse_close deletes it.
struct DudedoRuntimeUiBrowser {
    std::string title;
    std::string folder;
    std::string error;
    // Own copies, reused for every folder entered, so the caller's array is needed only during the
    // opening call.
    std::vector<std::string> patterns;
    DudedoRuntimeUiFileChosen chosen = nullptr;
    // The parent folder's row first (unless at the root), then the listing.
    std::vector<FileListingEntry> rows;
    // Display text parallel to rows: both are always rebuilt together, and the same index must
    // mean the same entry in each.
    std::vector<std::string> labels;
    size_t highlight = 0;
};

namespace {

// Coming back up, the highlight stays on the folder just left.
void enter_folder(DudedoRuntimeUiBrowser* b, const std::string& folder)
{
    // Saved before it is overwritten, and empty on the first listing. Going up from /games/psx to
    // /games puts the highlight on the psx row; going down, the folder left is the parent, which
    // matches row 0.
    const std::string left = b->folder;
    b->folder = folder;
    b->highlight = 0;
    b->error.clear();
    std::vector<FileListingEntry> listed;
    // A failure does not stop the rebuild, so the row leading to the parent is still added and the
    // user can get back out.
    if (!file_listing_read(folder.c_str(), b->patterns, false, listed))
        b->error = "Unable to open this folder.";
    b->rows.clear();
    b->labels.clear();
    // Reads folder after the rows were cleared, so the argument must not refer to a string inside
    // them.
    const std::string parent = file_listing_parent(folder);
    // An empty parent, or one equal to the folder itself, marks the root, which gets no such row.
    if (!parent.empty() && parent != folder) {
        b->rows.push_back({parent, true});
        b->labels.push_back("[Up] ..");
    }
    for (FileListingEntry& e : listed) {
        // The name must be taken before the entry is moved into rows, as the move may empty its
        // path.
        const std::string name = file_listing_name(e.path);
        b->labels.push_back(e.is_folder ? "[Folder] " + name : name);
        b->rows.push_back(std::move(e));
    }
    for (size_t i = 0; i < b->rows.size() && !left.empty(); i++)
        if (b->rows[i].is_folder && b->rows[i].path == left)
            b->highlight = i;
}

} // namespace

extern "C" {

int dudedo_runtime_ui_browse(DudedoRuntimeUi* ui, const char* title, const char* const* patterns,
                             size_t pattern_count, const char* folder, DudedoRuntimeUiFileChosen chosen)
{
    if (!ui || !ui->open || !chosen)
        return 0;
    dudedo_runtime_ui_browse_close(ui);
    DudedoRuntimeUiBrowser* b = new DudedoRuntimeUiBrowser;
    b->title = title ? title : "";
    for (size_t i = 0; patterns && i < pattern_count; i++)
        if (patterns[i])
            b->patterns.emplace_back(patterns[i]);
    b->chosen = chosen;
    // A null or empty folder starts at "/". The first listing is complete before the browser is
    // attached to the menu.
    enter_folder(b, folder && *folder ? folder : "/");
    ui->browser = b;
    return 1;
}

int dudedo_runtime_ui_browsing(const DudedoRuntimeUi* ui) { return ui && ui->browser ? 1 : 0; }

void dudedo_runtime_ui_browse_close(DudedoRuntimeUi* ui)
{
    if (!ui || !ui->browser)
        return;
    delete ui->browser;
    // Cleared because this pointer also tells the menu whether a browser is shown.
    ui->browser = nullptr;
}

const char* dudedo_runtime_ui_browse_title(const DudedoRuntimeUi* ui)
{
    return ui && ui->browser ? ui->browser->title.c_str() : "";
}

const char* dudedo_runtime_ui_browse_folder(const DudedoRuntimeUi* ui)
{
    // The pointer refers to the browser's own string: it must not be kept across a folder change
    // or a close.
    return ui && ui->browser ? ui->browser->folder.c_str() : "";
}

const char* dudedo_runtime_ui_browse_error(const DudedoRuntimeUi* ui)
{
    return ui && ui->browser ? ui->browser->error.c_str() : "";
}

size_t dudedo_runtime_ui_browse_row_count(const DudedoRuntimeUi* ui)
{
    return ui && ui->browser ? ui->browser->rows.size() : 0;
}

const char* dudedo_runtime_ui_browse_row(const DudedoRuntimeUi* ui, size_t n)
{
    if (!ui || !ui->browser || n >= ui->browser->labels.size())
        return nullptr;
    // Valid only until another folder is entered or the browser closes, since the labels are
    // rebuilt then.
    return ui->browser->labels[n].c_str();
}

size_t dudedo_runtime_ui_browse_highlight(const DudedoRuntimeUi* ui)
{
    return ui && ui->browser ? ui->browser->highlight : 0;
}

void dudedo_runtime_ui_browse_set_highlight(DudedoRuntimeUi* ui, size_t n)
{
    if (ui && ui->browser && n < ui->browser->rows.size())
        ui->browser->highlight = n;
}

// A folder row, the parent's included, is entered and the browser stays open. A file row closes
// the browser first and then reports the path, so the callback may open a new browser.
void dudedo_runtime_ui_browse_choose(DudedoRuntimeUi* ui, size_t n)
{
    if (!ui || !ui->browser || n >= ui->browser->rows.size())
        return;
    DudedoRuntimeUiBrowser* b = ui->browser;
    // Copied: entering a folder rebuilds the rows, and the callback may
    // close the menu and with it the browser.
    const FileListingEntry row = b->rows[n];
    if (row.is_folder) {
        enter_folder(b, row.path);
        return;
    }
    // Read out first, because closing deletes the object that b points to.
    const DudedoRuntimeUiFileChosen chosen = b->chosen;
    dudedo_runtime_ui_browse_close(ui);
    chosen(ui->user, row.path.c_str());
}

// Expects a shown browser; the menu's input handler checks this before calling. Accept and back
// may delete b, so nothing may use it after those calls.
void dudedo_runtime_ui_browse_input(DudedoRuntimeUi* ui, uint32_t event, int repeat)
{
    DudedoRuntimeUiBrowser* b = ui->browser;
    const size_t n = b->rows.size();
    switch (event) {
    case RUNTIME_UI_UP:
        // Wraps at both ends and leaves an empty list alone: with 4 rows, up from row 0 goes to
        // row 3.
        if (n)
            b->highlight = b->highlight == 0 || b->highlight >= n ? n - 1 : b->highlight - 1;
        break;
    case RUNTIME_UI_DOWN:
        if (n)
            b->highlight = b->highlight + 1 >= n ? 0 : b->highlight + 1;
        break;
    case RUNTIME_UI_LEFT:
        if (!repeat)
            dudedo_runtime_ui_browse_up(ui);
        break;
    case RUNTIME_UI_RIGHT:
        // Right never chooses a file; on the "[Up] .." row it goes to the parent, as that row is a
        // folder too.
        if (!repeat && b->highlight < n && b->rows[b->highlight].is_folder)
            dudedo_runtime_ui_browse_choose(ui, b->highlight);
        break;
    case RUNTIME_UI_ACCEPT:
        if (!repeat)
            dudedo_runtime_ui_browse_choose(ui, b->highlight);
        break;
    case RUNTIME_UI_BACK:
        if (!repeat)
            dudedo_runtime_ui_browse_close(ui);
        break;
    default:
        break;
    }
}

void dudedo_runtime_ui_browse_up(DudedoRuntimeUi* ui)
{
    if (!ui || !ui->browser)
        return;
    // Does nothing at the root, by the same test that decides whether a parent row is listed.
    const std::string parent = file_listing_parent(ui->browser->folder);
    if (!parent.empty() && parent != ui->browser->folder)
        enter_folder(ui->browser, parent);
}

} // extern "C"
