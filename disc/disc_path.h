// Which file to mount for the disc file a player picked: a track file is
// mounted through the cue sheet that owns it, and an unusable cue sheet
// falls back to a track file or an image beside it.
#ifndef KESTROVAN_DISC_DISC_PATH_H
#define KESTROVAN_DISC_DISC_PATH_H

#include <filesystem>
#include <optional>
#include <string>

#include "disc/cue_sheet.h"

namespace KestrovanV4 {

struct DiscPathResolution {
    std::filesystem::path requested_path;  // absolute form of the given path
    std::filesystem::path mount_path;      // what the disc image reader opens
    std::filesystem::path data_path;       // the file holding the data track
    bool mount_is_cue = false;
    bool substituted_cue = false;  // the given image was replaced by its cue
    bool cue_fallback = false;     // the given cue was replaced by an image
    std::string note;              // for the user; empty when nothing to say
    // When mount_path is a cue sheet (mount_is_cue, or the given sheet left
    // as it was), that sheet as parsed for the resolution, so whoever opens
    // the disc after it need not parse it and list its folders again.
    std::optional<CueSheet> mount_sheet;
};

// The single-file image extensions, in order of preference.
extern const char* const kImageExtensions[4];

DiscPathResolution resolve_disc_path(const std::filesystem::path& path);

} // namespace KestrovanV4

#endif
