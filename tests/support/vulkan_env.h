// Vulkan for tests and benchmarks: Mesa's lavapipe driver pinned through
// the loader's driver list, and (for tests) the Khronos validation layer
// enabled through the loader's VK_INSTANCE_LAYERS, its reports written to
// a log file that tests read. A missing driver or layer fails the run.
// Call before SDL loads the Vulkan loader; the X server comes from
// xvfb_server.h.
#ifndef KESTROVAN_TESTS_SUPPORT_VULKAN_ENV_H
#define KESTROVAN_TESTS_SUPPORT_VULKAN_ENV_H

#include <string>

namespace kvtest {

// Sets the environment once per process; "" or why it cannot.
std::string vulkan_env_prepare(bool validation);

// The validation layer's errors and warnings reported since the last
// call (empty when none).
std::string vulkan_validation_reports();

} // namespace kvtest

#endif
