/* What the runtime tells the launcher about the PlayStation game, and the
 * callbacks through which the launcher asks the runtime about the player's
 * files: is this BIOS usable, what is this disc, what is on this memory
 * card, and the conversion of a raw 2448-byte dump into a playable image.
 * The launcher calls the checks on its main thread and the conversion on
 * its setup job worker. */
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_CALLBACKS_H
#define KESTROVAN_LAUNCHER_LAUNCHER_CALLBACKS_H

#include "launcher/launcher_entry.h"

PSX_EXTERN_C_BEGIN

/* Fills the PlayStation members of a zeroed record. p1_pad_mode is the
 * game description's first-player setting (1 analog, 2 digital; 0 or less:
 * none given, which means analog). The texts and lists stay the caller's
 * and must outlive the launcher run. */
void ae_fill_psx_launcher_game_info(DudedoLauncherCGameInfo* info, const char* title, const char* region,
                                    int32_t players, int32_t offer_vulkan, int32_t mode_lock, int32_t device_lock,
                                    int32_t p1_pad_mode, const char* const* languages, int32_t language_count);
/* 0 only for a null record; the verdict is in the record. */
int32_t ae_bios_verify(const char* bios_path, DudedoLauncherCBiosVerify* out);
/* 1 when the check ran (verdict in the record), 0 for an empty path or a
 * null record. */
int32_t ae_disc_verify(const char* image_path, DudedoLauncherCDiscVerify* out);
/* 1 when inspected (a missing file reads as not formatted), 0 for an empty
 * path or a null record. */
int32_t ae_memcard_inspect(const char* card_path, DudedoLauncherCMemcard* out);
/* Runs tools/prepare_disc.py (from the project root or the executable's
 * folder, see prepare_disc_root) with python3 on the dump; on 1 out holds the playable image. Failures
 * answer 0 with the reason in message when one is given. */
int32_t ae_prepare_disc(const char* src, char* out, size_t out_size, char* message, size_t message_size);

/* The conversion's offer in the game information. */
extern const char kPrepareDiscLabel[];
extern const char kPrepareDiscHint[];

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <cstdint>
#include <filesystem>
#include <string>

/* The project root of the game being run (empty when the run has none). */
extern std::filesystem::path g_lnch_project_root;
/* The folder holding tools/prepare_disc.py: the project root when it holds
 * the script, else the executable's folder when that does; empty when
 * neither does. No other folder is searched. */
std::filesystem::path prepare_disc_root(const std::filesystem::path& project_root,
                                        const std::filesystem::path& exe_dir);

/* Set by start-up before the launcher opens, from the game description. */
extern std::string g_lnch_expected_serial;
extern uint32_t g_lnch_expected_crc;
extern bool g_lnch_has_crc;
/* Netplay is never offered by this offline build; the fill keeps it off. */
extern bool g_lnch_netplay_available;
/* The outcome of the last disc check. */
extern std::string g_session_disc_fp;
extern bool g_session_netplay_disc_ok;
#endif

#endif
