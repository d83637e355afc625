#include "vulkan_env.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_files.h"

namespace kvtest {

namespace {

const char* const kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
const char* const kValidationLayer = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";

std::string s_log;
size_t s_log_seen = 0;
int s_log_count = 0;

// The settings and the log go with the process that made the folder
// (make_temp_dir removes it at that process's exit, never at the exit of a
// forked child).
struct LayerDir {
    std::string path;
} s_layer_dir;
int s_prepared = -1; // -1 not yet, 0 without validation, 1 with

bool is_file(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The layer reads its settings at every instance creation and empties the
// log file it names, so each preparation names a log file of its own: what
// one instance wrote is never overwritten by the next one's, however alike
// their reports are.
bool name_new_log()
{
    s_log = s_layer_dir.path + "/validation-" + std::to_string(++s_log_count) + ".log";
    s_log_seen = 0;
    std::ofstream settings(s_layer_dir.path + "/vk_layer_settings.txt");
    settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.log_filename = " << s_log << "\n"
             << "khronos_validation.report_flags = error,warn\n";
    return (bool)settings;
}

// Each test of a whole test binary gets back the environment it started
// with, so every call sets the variables again; the checks and the layer's
// folder are done once.
void point_environment()
{
    setenv("VK_DRIVER_FILES", kLavapipeIcd, 1);
    setenv("VK_ICD_FILENAMES", kLavapipeIcd, 1);
    if (s_prepared == 1) {
        setenv("VK_LAYER_SETTINGS_PATH", s_layer_dir.path.c_str(), 1);
        setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    }
}

} // namespace

std::string vulkan_env_prepare(bool validation)
{
    if (s_prepared >= 0) {
        if (validation && s_prepared == 0)
            return "Vulkan was prepared without the validation layer";
        if (s_prepared == 1 && !name_new_log())
            return "cannot write the validation layer's settings in " + s_layer_dir.path;
        point_environment();
        return "";
    }
    if (!is_file(kLavapipeIcd))
        return std::string("lavapipe's driver file is missing (is mesa-vulkan-drivers installed?): ") + kLavapipeIcd;
    if (validation) {
        if (!is_file(kValidationLayer))
            return std::string("the validation layer is missing (is vulkan-validationlayers installed?): ") +
                   kValidationLayer;
        s_layer_dir.path = make_temp_dir("vklayer");
        if (!name_new_log())
            return "cannot write the validation layer's settings in " + s_layer_dir.path;
    }
    s_prepared = validation ? 1 : 0;
    point_environment();
    return "";
}

std::string vulkan_validation_reports()
{
    if (s_log.empty())
        return "";
    std::ifstream in(s_log);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    if (all.size() < s_log_seen)
        s_log_seen = 0; // a second instance of the same test started the file again
    if (all.size() <= s_log_seen)
        return "";
    const std::string fresh = all.substr(s_log_seen);
    s_log_seen = all.size();
    return fresh;
}

} // namespace kvtest
