// A disc check that finds every image a verified NTSC-U disc, for drawing
// the launcher's verified state without a real image.
#ifndef KESTROVAN_TESTS_SUPPORT_FAKE_DISC_CHECK_H
#define KESTROVAN_TESTS_SUPPORT_FAKE_DISC_CHECK_H

#include <stdint.h>

#include "launcher/launcher_entry.h"

namespace kvtest {

// Verdict 1 (verified), serial "SLUS-01234", region "NTSC-U", ISO header
// found, serial and region the game's; returns 1.
int32_t disc_check_verified(const char* image_path, DudedoLauncherCDiscVerify* out);

} // namespace kvtest

#endif
