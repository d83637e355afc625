// The mod pages of the launcher (installed packages, features) and the
// pieces they share with the netplay lobby's mod picker: the search
// predicate, the author line with its links, the mod failure message and
// the option widgets. Everything reads the model's mod provider and changes
// mods only through its mutators. UI thread only.
#ifndef KESTROVAN_LAUNCHER_LAUNCHER_MOD_PAGES_H
#define KESTROVAN_LAUNCHER_LAUNCHER_MOD_PAGES_H

#include <stdint.h>

#include "launcher/launcher_ui.h"

// Whether a package matches the search query: an empty query matches all;
// else the ASCII-lowered query occurs in the lowered "name id author
// description".
bool mod_text_matches(const char* query, const DudedoLauncherCModPackage* package);

// "by: " and the author, where each link name found in the text (in text
// order, the earlier link on a tie) becomes a link to its URL. Links whose
// name or URL is empty take no part; URLs that are not plain http(s) are
// drawn as text and never opened.
void draw_linkified_mod_author(const char* author, const DudedoLauncherCModAuthorLink* links, int32_t count,
                               const LauncherTheme* theme);

// Option widgets: one row each, true with the new value in out (128 bytes)
// in the frame the user committed it.
bool draw_mod_text_option(const DudedoLauncherCModOption* option, char* out);
bool draw_mod_integer_option(const DudedoLauncherCModOption* option, char* out);

// Fetches choice index of the option the row is drawn for: 1 filled, 0 none.
typedef int32_t (*ModChoiceFetchFn)(void* ctx, int32_t index, DudedoLauncherCModChoice* out);
// The option row by type (boolean, choice, text, else integer), with the
// description as hover text. A disabled row is greyed, cannot change, and
// still shows its description on hover.
bool draw_mod_option_row(const DudedoLauncherCModOption* option, ModChoiceFetchFn fetch, void* ctx,
                         bool disabled, char* out);

// The committed value of an integer option: clamped to min..max, then
// snapped down onto the step grid anchored at min (step <= 0 counts as 1).
// Exact over the whole signed 64-bit range.
int64_t mod_integer_commit_value(int64_t value, int64_t min, int64_t max, int64_t step);
// The value an integer option's text shows: the base-10 number clamped to
// min..max; min for text that is not exactly one number in range.
int64_t mod_integer_shown_value(const char* text, int64_t min, int64_t max);

// The mod status line: a text, or the failure message (the provider's
// error text, else "The mod operation failed."), whole.
void mod_status_set(LauncherModel* m, const char* text);
void mod_status_failure(LauncherModel* m);
// Once per frame: takes the result of an install that runs beside the
// frames (the status line then says how it ended, and the pages take
// changes again).
void mod_pages_poll_install(LauncherModel* m);

// One row of the features list.
struct ModFeatureListItem {
    uint32_t provider_index;
    DudedoLauncherCModFeature feature;
};
// Group, then name, then package id, then feature id, each byte-wise; no
// group sorts first.
bool mod_feature_less(const ModFeatureListItem& a, const ModFeatureListItem& b);
// Switches every feature (hidden ones too) to the target state, all or
// nothing: after a failed switch the ones switched before are switched back
// in reverse order and the provider's error goes to the status line.
void set_all_mod_features(LauncherModel* m, bool enable);
// One option row of a feature, its choices and its change through the
// feature slots of the provider.
void draw_mod_feature_option(LauncherModel* m, const DudedoLauncherCModFeature* feature,
                             const DudedoLauncherCModOption* option);

// The pages' bodies (the launcher's draw_mod_packages / draw_mod_features).
void mod_pages_draw_packages(LauncherModel* m, const LauncherTheme* theme);
void mod_pages_draw_features(LauncherModel* m, const LauncherTheme* theme);

// Forgets the integer edits in progress and the text box being edited.
void launcher_mod_pages_reset(void);

#endif
