// Linked into the host tests: the host's settings and the headless flag are
// the process's configuration, written by start-up (and here by the tests
// themselves); every test starts from the values start-up finds, after the
// boot resets.
#include <gtest/gtest.h>

#include "gpu/gpu_render.h"
#include "host/boot.h"
#include "host/module_settings.h"
#include "host/present_cadence.h"
#include "host/start_options.h"

namespace {

class HostStartState : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override
    {
        module_settings_reset();
        StartOptions opts;
        start_options_defaults(&opts);
        host_reset_for_boot();
        g_mod_native_vblank_rate = false; // a mod's choice, made before boot
        gr_set_backend(GR_BACKEND_SOFTWARE); // start-up's renderer, at scale 1
        gr_set_scale(1);
    }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HostStartState);
    return true;
}();

} // namespace
