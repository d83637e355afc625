// The scripted launcher driver's script (LNG_SCRIPT): split into commands
// and every command carried out on a launcher model without a window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "launcher/launcher_ui.h"
#include "tests/fuzz/fuzz_env.h"

namespace {
std::vector<char> s_script;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An environment value ends at its first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string value = text.substr(0, text.find('\0'));
    kvfuzz::put_env(s_script, "LNG_SCRIPT", value);
    launcher_debug_init();
    const int32_t n = launcher_debug_command_count();
    if (n < 0 || n > 64 || (n > 0) != (launcher_debug_active() != 0))
        std::abort();

    static std::unique_ptr<LauncherModel> s_model(new LauncherModel);
    LauncherModel* m = s_model.get();
    launcher_model_clear(m);
    DudedoLauncherCGameInfo info;
    std::memset(&info, 0, sizeof info);
    info.system_id = "psx";
    info.console_name = "PLAYSTATION";
    DudedoLauncherCSettings settings;
    std::memset(&settings, 0, sizeof settings);
    launcher_model_init(m, &settings, &info, nullptr);
    for (int frame = 0; frame < 200 && m->exit_action == 0; frame++)
        launcher_debug_step(nullptr, m);
    if (m->selected_player < 0 || m->selected_player > 7 || m->view > 6)
        std::abort();
    return 0;
}
