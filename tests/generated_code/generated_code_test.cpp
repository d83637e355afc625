// The interface generated code links against: a registry defined as
// constant data by a C translation unit of its own is the program's
// registry and boots; the runtime's libraries define none, so game
// executables built the documented way (kestrovan_add_game) from objects or
// static libraries, by gcc or tcc, boot their generated code; the product
// exports the out-of-line cycle charges; native modules built by gcc
// without inlining and by tcc call them, load and run.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "captured_output.h"
#include "disc_builder.h"
#include "generated_registry.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "tests/host/startup_fixture.h"
#include "test_files.h"

namespace {

using kvstart::contains;
using kvstart::Folder;
using kvstart::run_main;

std::string quoted(const std::string& s) { return kvtest::shell_quoted(s); }
using kvtest::run_shell;

TEST(GeneratedRegistry, TheGeneratedRegistryIsTheProgramsRegistry)
{
    ASSERT_EQ(psx_bios_registry_size(), 2u);
    EXPECT_EQ(psx_bios_registry_entry(0), nullptr);
    const PsxBiosBackend* b = psx_bios_registry_entry(1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, psx_bios_registry[1]);
    EXPECT_STREQ(b->image->image_id, "generated-openbios");
    EXPECT_EQ(psx_bios_bundled(), b);
    EXPECT_EQ(psx_bios_find("generated-openbios"), b);
    EXPECT_EQ(psx_bios_has_selectable(), 0);
    EXPECT_EQ(psx_bios_registry_entry(2), nullptr);
}

TEST(GeneratedRegistry, BundledImageBootsAtTheResetVector)
{
    Folder f("generated_boot");
    std::vector<uint8_t> image(GEN_BIOS_SIZE, 0);
    std::memcpy(image.data(), GEN_BIOS_TAG, std::strlen(GEN_BIOS_TAG));
    std::filesystem::create_directories(f.path("bios"));
    kvtest::write_bytes(f.path("bios/openbios.bin"), image);
    g_gen_dispatches = 0;
    g_gen_first_pc = 0;

    kvtest::CapturedStdout captured_out;
    const int rc = run_main(f.exe(), {"--headless"});
    const std::string out = captured_out.text();

    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(psx_bios_active, psx_bios_registry_entry(1));
    EXPECT_STREQ(psx_bios_image.image_id, "generated-openbios");
    EXPECT_GE(g_gen_dispatches, 1u);
    EXPECT_EQ(g_gen_first_pc, 0xBFC00000u);
    EXPECT_TRUE(contains(out, "kestrovan runtime: executing from PC=0xBFC00000")) << out;
}

// The product has no generated code: the empty default links, the setup
// host message ends the run, and the cycle charges are exported for native
// modules.
TEST(ProductExecutable, ExportsTheCycleChargesAndStopsAtSetupWithoutGeneratedCode)
{
    std::string out;
    ASSERT_EQ(run_shell("nm -D --defined-only " + quoted(KV_PRODUCT_EXE), out), 0) << out;
    for (const char* name : {"psx_advance_cycles", "psx_cyc_step"})
        EXPECT_TRUE(contains(out, std::string(" T ") + name + "\n")) << name;

    const std::string dir = kvtest::make_temp_dir("product");
    std::filesystem::copy_file(KV_PRODUCT_EXE, dir + "/kestrovan");
    const int rc = run_shell("cd " + quoted(dir) + " && ./kestrovan --headless", out);
    kvtest::remove_tree(dir);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_TRUE(contains(out, "Setup host")) << out;
    EXPECT_TRUE(contains(out, "kestrovan: the setup host starts no game until Generate & rebuild has built it; "
                              "exiting.")) << out;
}

// Splits a list of paths separated by ':'.
std::vector<std::string> split_paths(const std::string& list)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t end = list.find(':', start);
        out.push_back(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// Only generated code defines the registry: the runtime's libraries use it
// and hold no default that could stand in for a registry left out.
TEST(GeneratedRegistry, RuntimeLibrariesOnlyUseTheRegistry)
{
    bool used = false;
    for (const std::string& archive : split_paths(KV_RUNTIME_ARCHIVES)) {
        std::string out;
        ASSERT_EQ(run_shell("nm -A " + quoted(archive), out), 0) << out;
        for (const std::string name : {" psx_bios_registry\n", " psx_bios_registry_count\n"}) {
            for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 1)) {
                const size_t line = out.rfind('\n', at) + 1;
                EXPECT_EQ(out[at - 1], 'U') << out.substr(line, at + name.size() - line);
                used = used || out[at - 1] == 'U';
            }
        }
    }
    EXPECT_TRUE(used) << "the runtime reads the registry";
}

std::string game_name(const std::string& exe)
{
    const std::string base = exe.substr(exe.rfind('/') + 1);
    return base.rfind("kv_game_", 0) == 0 ? base.substr(8) : base;
}

class GameExecutable : public testing::TestWithParam<std::string> {};

// A game built from generated code as objects or as a static library (by
// gcc or tcc, named before or after the runtime) boots the generated
// backend, never the empty registry of the setup host.
TEST_P(GameExecutable, BootsItsGeneratedCode)
{
    const std::string dir = kvtest::make_temp_dir("game_exe");
    std::filesystem::copy_file(GetParam(), dir + "/game");
    std::vector<uint8_t> image(GEN_BIOS_SIZE, 0);
    std::memcpy(image.data(), GEN_BIOS_TAG, std::strlen(GEN_BIOS_TAG));
    std::filesystem::create_directories(dir + "/bios");
    kvtest::write_bytes(dir + "/bios/openbios.bin", image);
    std::string out;
    const int rc = run_shell("cd " + quoted(dir) + " && timeout 60 ./game --headless", out);
    kvtest::remove_tree(dir);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_TRUE(contains(out, "kestrovan runtime: executing from PC=0xBFC00000")) << out;
    EXPECT_FALSE(contains(out, "Setup host")) << out;
}

INSTANTIATE_TEST_SUITE_P(Builds, GameExecutable, testing::ValuesIn(split_paths(KV_GAME_EXES)),
                         [](const testing::TestParamInfo<std::string>& i) { return game_name(i.param); });

// A game's own project (tests/generated_code/outer_project, built beside
// the runtime's build) whose generated code defines no registry does not
// link, and the error names the registry: nothing the runtime or the game's
// main() holds stands in for it.
TEST(OuterProject, GameWhoseCodeDefinesNoRegistryFailsToLinkNamingIt)
{
    std::string out;
    const int rc = run_shell(quoted(KV_CMAKE) + " --build " + quoted(KV_OUTER_GAME_DIR) +
                                 " --target outer_game_without_registry",
                             out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_TRUE(contains(out, "undefined reference to `psx_bios_registry")) << out;
    EXPECT_FALSE(std::filesystem::exists(std::string(KV_OUTER_GAME_DIR) + "/outer_game_without_registry"));
}

// Generated code built as a shared library is refused when the game's
// project is configured, with a message that says what to do instead of a
// relocation error at link time.
TEST(OuterProject, SharedLibraryOfGeneratedCodeIsRefusedAtConfigure)
{
    const std::string dir = kvtest::make_temp_dir("outer_shared");
    std::string out;
    const int rc = run_shell(quoted(KV_CMAKE) + " -S " + quoted(KV_OUTER_GAME_SOURCE) + " -B " + quoted(dir) +
                                 " -G " + quoted(KV_CMAKE_GENERATOR) + " -DOUTER_GAME_SHARED_CODE=ON",
                             out);
    kvtest::remove_tree(dir);
    EXPECT_NE(rc, 0) << out;
    // CMake folds long messages over several indented lines.
    std::string words;
    for (const char c : out)
        if (!std::isspace((unsigned char)c) || (!words.empty() && words.back() != ' '))
            words += std::isspace((unsigned char)c) ? ' ' : c;
    EXPECT_TRUE(contains(words, "generated code library outer_game_code is a shared library")) << out;
    EXPECT_TRUE(contains(words, "add_library(outer_game_code STATIC")) << out;
}

const char* const kModuleSource = R"(#include "machine/psx_cycles.h"
uint32_t module_step(CPUState* cpu, uint32_t use_mask) { return psx_cyc_step(cpu, use_mask); }
void module_advance(uint32_t n) { psx_advance_cycles(n); }
)";

// A context with a load credit to spend, credits on registers 3 and 7 and
// a load into r12 pending.
CPUState step_context()
{
    CPUState cpu;
    std::memset(&cpu, 0, sizeof cpu);
    cpu.credit_reg = 5;
    cpu.load_credit[5] = 2;
    cpu.load_credit[3] = 9;
    cpu.load_credit[7] = 9;
    cpu.load_credit[20] = 6;
    cpu.pending_load_reg = 12;
    cpu.pending_load_latency = 4;
    cpu.prev_load_reg = PSX_NO_REG;
    return cpu;
}

struct Compiler {
    const char* name;
    const char* command;                // the source and -o follow
    std::vector<std::string> imports;   // runtime symbols the module must import
};
void PrintTo(const Compiler& c, std::ostream* os) { *os << c.name; }

class NativeModule : public testing::TestWithParam<Compiler> {};

TEST_P(NativeModule, CallsTheCycleChargesLoadsAndRuns)
{
    const Compiler& c = GetParam();
    const std::string dir = kvtest::make_temp_dir("cycles_module");
    const std::string src = dir + "/module.c";
    const std::string so = dir + "/module.so";
    kvtest::write_text(src, kModuleSource);
    std::string out;
    const int rc = run_shell(std::string(c.command) + " -I" + quoted(KV_SOURCE_DIR) + " -o " + quoted(so) + " " +
                                 quoted(src),
                             out);
    ASSERT_EQ(rc, 0) << c.name << " failed:\n" << out;
    // The dynamic symbol table is what the loader binds (a tcc module has
    // no other symbol table).
    std::string undefined;
    ASSERT_EQ(run_shell("nm -D --undefined-only " + quoted(so), undefined), 0) << undefined;
    EXPECT_FALSE(contains(undefined, "__builtin")) << undefined;
    for (const std::string& name : c.imports)
        EXPECT_TRUE(contains(undefined, " " + name + "\n")) << name << " in\n" << undefined;

    void* handle = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    kvtest::remove_tree(dir);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto step = reinterpret_cast<uint32_t (*)(CPUState*, uint32_t)>(dlsym(handle, "module_step"));
    auto advance = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle, "module_advance"));
    ASSERT_NE(step, nullptr);
    ASSERT_NE(advance, nullptr);

    psx_cycles_reset_for_boot();
    const uint32_t mask = (1u << 3) | (1u << 7) | 1u;
    CPUState expected = step_context();
    const uint32_t expected_ret = psx_cyc_step(&expected, mask);
    CPUState got = step_context();
    EXPECT_EQ(step(&got, mask), expected_ret);
    EXPECT_EQ(expected_ret, 12u);
    EXPECT_EQ(got.load_credit[5], 1);
    EXPECT_EQ(got.load_credit[3], 0);
    EXPECT_EQ(got.load_credit[7], 0);
    EXPECT_EQ(got.load_credit[20], 6);
    EXPECT_EQ(got.load_credit[12], 4);
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0);

    // Inside the device service a charge only moves the clock.
    psx_in_device_service = 1;
    const uint64_t before = psx_cycle_count;
    advance(1000);
    EXPECT_EQ(psx_cycle_count, before + 1000);
    psx_in_device_service = 0;
    psx_cycles_reset_for_boot();
    dlclose(handle);
}

INSTANTIATE_TEST_SUITE_P(Compilers, NativeModule,
                         testing::Values(Compiler{"gcc_O0", "gcc -std=c11 -O0 -shared -fPIC",
                                                  {"psx_cyc_step", "psx_advance_cycles"}},
                                         // tcc compiles the charges in place: the clock and
                                         // the slow paths come from the runtime.
                                         Compiler{"tcc", "tcc -shared",
                                                  {"psx_cycle_count", "psx_advance_cycles_slow"}}),
                         [](const testing::TestParamInfo<Compiler>& i) { return std::string(i.param.name); });

} // namespace
