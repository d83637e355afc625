// The BIOS and disc the player last chose, remembered in one-line sidecar
// files beside the executable (bios.cfg, disc.cfg), and the runtime's
// open-file prompt with its headless refusal.
#ifndef KESTROVAN_DISC_RUNTIME_PATHS_CFG_H
#define KESTROVAN_DISC_RUNTIME_PATHS_CFG_H

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_dialog.h"
#include "platform/judgment.h"

namespace KestrovanV4 {

// The executable's folder joined with name.
std::filesystem::path sidecar_cfg_path(const char* argv0, const char* name);

// Replaces the file (atomically) with the path's text and a line feed (an
// empty path as a bare line feed). False when the file cannot be written
// (said as note_sidecar_failure says it), when this run could not read it
// (at this write or before: see read_cached_path_judged; said once on
// standard error, and the file is left as it is), or when the path holds a
// line break, which is refused with one line on standard error.
bool write_cached_path(const char* argv0, const char* name, const std::filesystem::path& path);

// Replaces the sidecar file at path (atomically) with text and a line
// feed, or removes it when text is null or empty (a file that is not there
// is no failure). True when done; a failure is said by
// note_sidecar_failure. A file this run could not read is neither written
// over nor removed, as write_cached_path says.
bool store_sidecar_text(const char* path, const char* text);

// Says on standard error that the file at path (a sidecar such as rom.cfg,
// disc.cfg or bios.cfg, the game-option values, a password save) could not
// be written or removed, and why (err: the errno), once for each path in
// the process: the choices are stored on every change and around every
// setup job, and the same line each time would bury everything else.
void note_sidecar_failure(const char* path, int err, bool removing);

// A one-path file as read. The look is sound when the file was read (path:
// its first line without trailing CR/LF characters, empty when that line
// is) or when nothing stands at its name (path empty; a link to a file
// that is not in its folder stands for none, and a write makes the file
// through it); it could not be judged, for the cause it names, when
// something stands there that could not be read: a file that may not be
// read or is larger than 64 KiB, a link into a folder that is not there (a
// drive not mounted), a loop of links, a folder, a pipe or device, an I/O
// error. The
// first such look of the run says so (a warning box, and standard error),
// and the file then stays unread for the whole run: later reads answer the
// same, and the writers here leave it as it is. Whether the named path
// exists is not checked.
struct CachedPathRead {
    std::filesystem::path path;
    Judgment look;
};
CachedPathRead read_cached_path_judged(const char* argv0, const char* name);

// The path read_cached_path_judged finds; empty when nothing is remembered
// or the file could not be read.
std::filesystem::path read_cached_path(const char* argv0, const char* name);

// A new run: the files earlier runs of this process could not read are
// looked at again.
void sidecar_reads_forget();

// Asks the player for an existing file. False when headless (after printing
// how to give the file on the command line), cancelled, or no dialog could
// be shown; out is then left unchanged.
bool pick_runtime_file(const char* title, const PlatformFileFilter* filters, int32_t filter_count,
                       std::filesystem::path& out, const char* cli_option);

// The game's name in the BIOS and disc prompts; "Kestrovan" until start-up
// sets the name of the loaded game description.
const std::string& picker_game_name();
void set_picker_game_name(const std::string& name);

} // namespace KestrovanV4

#endif
