// Shared set-up of the native overlay loader tests: a machine with guest
// RAM, a cache root in a private temporary folder with both tier folders,
// and helpers that place real modules (gcc or tcc) with their manifests.
#ifndef KESTROVAN_TESTS_OVERLAYS_OVERLAY_FIXTURE_H
#define KESTROVAN_TESTS_OVERLAYS_OVERLAY_FIXTURE_H

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine/dirty_ram.h"
#include "mips_harness.h"
#include "overlays/dirty_ram_xprobe.h"
#include "overlay_module_builder.h"
#include "overlays/overlay_loader_internal.h"
#include "test_files.h"

namespace ovltest {

constexpr uint32_t kHash = 0x1234ABCDu;
constexpr const char* kGame = "SLUS_000.01";

class OverlayLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
        // The crossing probe's depth: a test whose guest call ended in a
        // long jump leaves it raised until the next frame would reset it.
        dirty_ram_xprobe_reset();
        dir_ = kvtest::make_temp_dir("ovl");
        ASSERT_FALSE(dir_.empty());
        chmod(dir_.c_str(), 0755);
        std::string msg;
        kvtest::make_private_dirs(dir_ + "/bios");
        ASSERT_TRUE(mips_harness_init(&cpu_, dir_ + "/bios", msg)) << msg;
        root_ = dir_ + "/cache";
        gcc_ = kvtest::tier_folder(root_, kGame, "gcc", kHash);
        tcc_ = kvtest::tier_folder(root_, kGame, "tcc", kHash);
        log_ = dir_ + "/ctor.log";
        setenv("KV_MODULE_CTOR_LOG", log_.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("KV_MODULE_CTOR_LOG");
        unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
        overlay_loader_tables_reset();
        kvtest::remove_tree(dir_);
    }

    int32_t init() { return overlay_loader_init(root_.c_str(), kGame, kHash); }

    // Builds the module into folder/name (".so" name) and writes its
    // manifest beside it unless manifest is null.
    std::string place(const std::string& folder, const std::string& name, const kvtest::ModuleSpec& spec,
                      const std::string* manifest, const char* compiler = "gcc")
    {
        const std::string path = folder + "/" + name;
        std::string msg;
        EXPECT_TRUE(kvtest::build_module(compiler, spec, path, msg)) << msg;
        if (manifest)
            kvtest::write_private_file(path.substr(0, path.size() - 3) + ".ranges", *manifest);
        return path;
    }

    // Guest code of n words at address: v0 += i for each word, then jr ra.
    static void poke_code(uint32_t address, uint32_t words, uint32_t salt = 0)
    {
        std::vector<uint32_t> code;
        for (uint32_t i = 0; i + 2 < words; ++i)
            code.push_back(mips::addiu(mips::v0, mips::v0, (int32_t)(i + salt)));
        code.push_back(mips::jr(mips::ra));
        code.push_back(mips::nop());
        mips_poke_words(address, code);
    }

    // One function per entry, each covering len bytes of code at its entry
    // (poked into RAM), with the CRC of those bytes.
    static std::string functions_manifest(const std::vector<uint32_t>& entries, uint32_t len = 0x40,
                                          const std::string& extra = "")
    {
        std::vector<kvtest::ManifestFunc> funcs;
        for (uint32_t e : entries) {
            poke_code(e, len / 4, e & 0xFFu);
            funcs.push_back({e, kvtest::guest_crc(e, len), {{e, len}}});
        }
        return kvtest::manifest_text(funcs, extra);
    }

    static std::vector<std::string> hex_names(const std::vector<uint32_t>& entries)
    {
        std::vector<std::string> out;
        for (uint32_t e : entries) {
            char b[16];
            std::snprintf(b, sizeof b, "%08X", e);
            out.push_back(b);
        }
        return out;
    }

    bool ctor_ran() const { return access(log_.c_str(), F_OK) == 0; }
    void forget_ctor() const { std::remove(log_.c_str()); }

    static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

    std::string dir_, root_, gcc_, tcc_, log_;
    CPUState cpu_;
};

} // namespace ovltest

#endif
