/*
 * Reports success without looking at the path; the memset comes first so that fields not set
 * afterwards read as zero.
 */
#include "fake_disc_check.h"

#include <cstdio>
#include <cstring>

namespace kvtest {

int32_t disc_check_verified(const char*, DudedoLauncherCDiscVerify* out)
{
    std::memset(out, 0, sizeof *out);
    out->verdict = 1;
    std::snprintf(out->serial, sizeof out->serial, "SLUS-01234");
    std::snprintf(out->region, sizeof out->region, "NTSC-U");
    out->iso_header = 1;
    out->serial_ok = out->region_ok = 1;
    return 1;
}

} // namespace kvtest
