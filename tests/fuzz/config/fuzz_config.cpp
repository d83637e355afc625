// Arbitrary bytes into every reader of configuration files: game.toml with
// its [controller] editor, settings.toml with a save and reload,
// game_options.toml, BIOS profiles, and the PS-X EXE parser that game.toml
// falls back to. Each may only report, never crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/bios_profile.h"
#include "config/config_shared.h"
#include "config/game_config.h"
#include "config/game_options.h"
#include "config/user_settings.h"
#include "disc/ps1_exe_parser.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;

namespace {

using kvfuzz::write_file;

std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A project folder with a valid executable, so documents that leave the
// load layout out reach the header fallback.
const fs::path& scratch()
{
    static bool s_made = false;
    const fs::path& dir = kvfuzz::scratch_dir("kv_fuzz_config");
    if (!s_made) {
        s_made = true;
        fs::create_directory(dir / ".git");
        std::vector<uint8_t> exe(2048 + 0x800, 0);
        std::memcpy(exe.data(), "PS-X EXE", 8);
        const uint32_t words[][2] = {{0x10, 0x80010000}, {0x18, 0x80010000}, {0x1C, 0x800}, {0x38, 0x801FFF00}};
        for (const auto& w : words)
            std::memcpy(exe.data() + w[0], &w[1], 4);
        write_file(dir / "main.exe", exe.data(), exe.size());
    }
    return dir;
}

void check_exe_parser(const uint8_t* data, size_t size)
{
    std::string message;
    std::vector<uint8_t> bytes(data, data + size);
    if (auto program = Kestrovan::PS1ExeParser::parse_buffer(bytes, message)) {
        // Whatever parsed must stay self-consistent under the analysis bound.
        uint32_t text_size = 0;
        if (size >= 4)
            std::memcpy(&text_size, data + size - 4, 4);
        Kestrovan::apply_static_analysis_bound(*program, text_size, message);
        if (program->payload.size() != program->header.payload_size)
            std::abort();
    }
}

void check_game_toml(const fs::path& dir, const uint8_t* data, size_t size)
{
    const fs::path toml = dir / "game.toml";
    write_file(toml, data, size);
    try {
        const KestrovanV4::GameConfig cfg = KestrovanV4::load_game_config(toml);
        if (!cfg.exe_path.is_absolute() || !cfg.seeds.is_absolute())
            std::abort();
    } catch (const std::exception&) {
        // Reporting is the expected outcome for most inputs.
    }

    // The editor either replaces the file with text that parses, or leaves
    // the old bytes exactly as they were.
    const fs::path edit = dir / "edit.toml";
    write_file(edit, data, size);
    const std::string before(reinterpret_cast<const char*>(data), size);
    if (KestrovanV4::upsert_game_toml_controller_bool(edit, "multitap_analog", size % 2 == 0)) {
        if (!KestrovanV4::toml_text_parses(read_file(edit)))
            std::abort();
    } else if (read_file(edit) != before) {
        std::abort();
    }
}

KestrovanV4::UserSettings save_and_reload(const fs::path& file, const KestrovanV4::UserSettings& s)
{
    if (!KestrovanV4::save_user_settings(file, s))
        std::abort();
    KestrovanV4::UserSettings back = KestrovanV4::load_user_settings(file);
    if (back.parse_error || back.read_error)
        std::abort();
    return back;
}

// Whatever settings.toml held, the file the writer makes from it reads back.
// The first save may normalise (the deadzone line carries player 1's value
// to every player without one; text that is not UTF-8 is left out), but
// from then on a save and a load change nothing.
void check_settings(const fs::path& dir, const uint8_t* data, size_t size)
{
    const fs::path in = dir / "settings.toml";
    write_file(in, data, size);
    const KestrovanV4::UserSettings s = KestrovanV4::load_user_settings(in);
    if (s.parse_error || s.read_error)
        return;
    const fs::path out = dir / "saved.toml";
    const KestrovanV4::UserSettings once = save_and_reload(out, s);
    const std::string text = KestrovanV4::user_settings_text(once);
    if (text == KestrovanV4::user_settings_text(s))
        return;
    if (KestrovanV4::user_settings_text(save_and_reload(out, once)) != text)
        std::abort();
}

template <typename Load>
void check_throwing_reader(const fs::path& file, const uint8_t* data, size_t size, Load load)
{
    write_file(file, data, size);
    try {
        (void)load(file);
    } catch (const std::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path& dir = scratch();
    check_exe_parser(data, size);
    check_game_toml(dir, data, size);
    check_settings(dir, data, size);
    check_throwing_reader(dir / "game_options.toml", data, size,
                          [](const fs::path& p) { return KestrovanV4::load_game_options(p); });
    check_throwing_reader(dir / "profile.toml", data, size,
                          [](const fs::path& p) { return KestrovanV4::load_bios_config(p); });
    return 0;
}
