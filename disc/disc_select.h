// Choosing the disc image at start-up: the command line's, the one main
// holds, the one remembered in disc.cfg, or one the player picks; brought
// into launch form and checked against the serial the game expects.
#ifndef KESTROVAN_DISC_DISC_SELECT_H
#define KESTROVAN_DISC_DISC_SELECT_H

#include <filesystem>
#include <string>
#include <unordered_map>

#include "disc/disc_identity.h"

namespace KestrovanV4 {

struct GameConfig;

struct DiscImageCheck {
    bool readable = false;
    bool iso9660_header = false;
    bool serial_ok = false;
    std::string message;
};

// Per-disc tables from the game description, keyed by disc key (the image
// file's stem with ASCII letters upper-cased). Filled once at start-up.
extern std::unordered_map<std::string, std::string> g_disc_serials;
extern std::unordered_map<std::string, std::string> g_disc_netplay_fps;
extern NetplayDiscExpect g_netplay_disc_expect;

std::string disc_key_for_path(const std::filesystem::path& path);
// Clears and refills the three tables from a loaded game description.
void disc_tables_fill(const GameConfig& config);

// The disc image for the run in launch form; empty when none was chosen.
std::filesystem::path resolve_disc_for_runtime(const std::filesystem::path& disc_path, const char* disc_arg,
                                               const std::string& game_id, const char* argv0);

// The absolute form; a cue sheet stays the cue sheet.
std::filesystem::path normalize_disc_path_for_launch(const std::filesystem::path& path);

// Identifies the image against the serial expected for it; shows nothing.
DiscImageCheck validate_disc_image(const std::filesystem::path& path, const std::string& game_id);

// Why a disc path that is not there cannot be opened, in words that finish
// a sentence naming it: the platform's words for a missing file, a dangling
// link or a path through a file.
std::string disc_absence_refusal(const std::filesystem::path& path);

// Why a readable disc is not the one expected: the serial the game expects,
// and the one the disc boots when it names one of its own (another game's).
std::string disc_serial_mismatch(const std::string& found, const std::string& expected);
// Whether two spellings name one serial (SLUS-12345, slus_123.45); false
// for an empty a.
bool disc_serials_same(const std::string& a, const std::string& b);

// Says on standard error that the disc at path is refused and why, as
// "kestrovan: <what> <path> refused: <why>", once in a run for each path:
// start-up names the disc it hands the launcher, whose own check then meets
// the same disc again. disc_refusals_forget starts a new run.
void disc_say_refused(const char* what, const std::filesystem::path& path, const std::string& why);
void disc_refusals_forget();

// False only when the image cannot be read; warns about every failed check.
bool validate_disc_for_launch(const std::filesystem::path& path, const std::string& game_id);

std::string expected_serial_for_disc(const std::filesystem::path& path, const std::string& default_serial);
NetplayDiscExpect netplay_expect_for_disc(const std::filesystem::path& path);

} // namespace KestrovanV4

#endif
