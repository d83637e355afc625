// Helpers shared by the configuration tests: a scratch project folder with a
// game.toml, and hand-made PS-X EXE images.
#ifndef KESTROVAN_TESTS_CONFIG_CONFIG_TEST_SUPPORT_H
#define KESTROVAN_TESTS_CONFIG_CONFIG_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/game_config.h"
#include "test_files.h"

namespace kvcfg {

namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The text of what f throws, or "(no error)".
template <typename F>
std::string error_text_of(F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

inline void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v)
{
    b[off] = uint8_t(v);
    b[off + 1] = uint8_t(v >> 8);
    b[off + 2] = uint8_t(v >> 16);
    b[off + 3] = uint8_t(v >> 24);
}

// A PS-X EXE whose header declares payload_size and whose file carries
// file_payload bytes after the header (all zero).
inline std::vector<uint8_t> make_exe(uint32_t load, uint32_t pc, uint32_t payload_size, size_t file_payload)
{
    std::vector<uint8_t> b(2048 + file_payload, 0);
    std::memcpy(b.data(), "PS-X EXE", 8);
    put32(b, 0x10, pc);
    put32(b, 0x18, load);
    put32(b, 0x1C, payload_size);
    return b;
}

inline std::vector<uint8_t> make_exe(uint32_t load, uint32_t pc, uint32_t payload_size)
{
    return make_exe(load, pc, payload_size, payload_size);
}

// A fresh project folder (pinned as the project root by a .git marker)
// holding game.toml; removed at the end of the test.
class ProjectDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(kvtest::make_temp_dir("cfg"));
        fs::create_directory(dir_ / ".git");
    }
    void TearDown() override { kvtest::remove_tree(dir_.string()); }

    fs::path toml_path() const { return dir_ / "game.toml"; }

    KestrovanV4::GameConfig load(const std::string& text)
    {
        write_text(toml_path(), text);
        return KestrovanV4::load_game_config(toml_path());
    }

    // The load's error text, or "<no error>".
    std::string load_error(const std::string& text)
    {
        try {
            load(text);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }

    fs::path dir_;
};

// [game] with all four layout keys and [recompiler] with seeds: the least a
// file needs, so tests can append the tables they are about.
inline const char* kMinimalGame = R"([game]
name = "Test"
exe = "main.exe"
load_address = "80010000"
entry_pc = "80010000"
text_size = "1000"
stack_base = "801FFF00"
)";
inline const char* kMinimalRecompiler = R"([recompiler]
seeds = "seeds.json"
)";

inline std::string minimal_with(const std::string& tail)
{
    return std::string(kMinimalGame) + kMinimalRecompiler + tail;
}

} // namespace kvcfg

#endif
