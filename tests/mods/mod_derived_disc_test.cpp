// Derived discs built by the real xdelta3 from deltas it made itself, the
// cache with its check record, decoders that fail in each way, and paths
// that a shell would split or run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "disc_builder.h"
#include "mods/mod_runtime_start.h"
#include "plan_fixture.h"
#include "case_names.h"

namespace {

using namespace modtest;

Bytes derived_image()
{
    Bytes b = kvtest::raw_pattern_image(20);
    for (size_t i = 5000; i < 5100; ++i)
        b[i] ^= 0x5A;
    b.resize(b.size() + 2352, 0x11);
    return b;
}

std::string sha_of(const Bytes& b) { return fingerprint_text(std::string(b.begin(), b.end())); }

void write_script(const fs::path& p, const std::string& body)
{
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

bool run_xdelta_encode(const fs::path& source, const fs::path& target, const fs::path& delta)
{
    const std::string s = source.string(), t = target.string(), d = delta.string();
    const char* argv[] = {"/usr/bin/xdelta3", "-e", "-f", "-s", s.c_str(), t.c_str(), d.c_str(), nullptr};
    int32_t code = -1;
    return platform_process_run(argv, &code) == 0 && code == 0;
}

class ModDerivedDiscs : public ModsFolder {
protected:
    void SetUp() override
    {
        ModsFolder::SetUp();
        setup(root / "mods");
    }
    void TearDown() override
    {
        unsetenv("KESTROVAN_XDELTA3");
        unsetenv("KV_ARG_LOG");
        ModsFolder::TearDown();
    }
    // A stock disc, the image derived from it and the delta between them,
    // under the folder given (the mods root is its "mods").
    void setup(const fs::path& mods_root, const std::string& disc_name = "stock.bin")
    {
        state.manager.root = mods_root;
        fs::create_directories(mods_root);
        state.disc_path = mods_root.parent_path() / disc_name;
        kvtest::write_bytes(state.disc_path.string(), kvtest::raw_pattern_image(20));
        target = derived_image();
        const fs::path target_path = root / "target.bin";
        kvtest::write_bytes(target_path.string(), target);
        delta = mods_root.parent_path() / "disc.vcdiff";
        ASSERT_TRUE(run_xdelta_encode(state.disc_path, target_path, delta));
        plan = ModResolution();
        plan.fingerprint = std::string(64, 'f');
        ModResolution::DerivedDisc d;
        d.kind = "vcdiff";
        d.patch = delta;
        d.patch_sha256 = sha256sum_of(delta);
        d.output_size = target.size();
        d.output_sha256 = sha_of(target);
        d.package = "old";
        plan.derived_discs.push_back(d);
        cache = mods_root / "cache" / (plan.fingerprint + ".bin");
    }
    bool build(std::string& out_text, std::string* error = nullptr)
    {
        testing::internal::CaptureStdout();
        const bool ok = materialize_derived_disc(state, plan, built, error);
        out_text = testing::internal::GetCapturedStdout();
        return ok;
    }
    std::vector<std::string> cache_files() { return kvtest::list_dir((state.manager.root / "cache").string()); }

    RuntimeMods state;
    ModResolution plan;
    Bytes target;
    fs::path delta;
    fs::path cache;
    fs::path built;
};

TEST_F(ModDerivedDiscs, BuiltCheckedCachedAndReused)
{
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string out, error;
    ASSERT_TRUE(build(out, &error)) << error;
    EXPECT_EQ(built, cache);
    EXPECT_EQ(out, "kestrovan: building derived disc for old...\nkestrovan: cached derived disc " + cache.string() +
                       "\n");
    EXPECT_EQ(sha256sum_of(cache), sha_of(target));
    EXPECT_EQ(cache_files(), (std::vector<std::string>{plan.fingerprint + ".bin", plan.fingerprint + ".bin.verified"}));

    // Cached: no decoder runs (this one would fail) and nothing is printed,
    // also when the image was touched but still holds the right bytes.
    write_script(root / "failing", "exit 2\n");
    setenv("KESTROVAN_XDELTA3", (root / "failing").c_str(), 1);
    ASSERT_TRUE(build(out, &error)) << error;
    EXPECT_EQ(out, "");
    fs::last_write_time(cache, fs::last_write_time(cache) - std::chrono::hours(1));
    ASSERT_TRUE(build(out, &error)) << error;
    EXPECT_EQ(out, "");

    // Damaged at the same size, or cut short: built again.
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    Bytes damaged = target;
    damaged[100] ^= 1;
    for (const Bytes& bad : {damaged, Bytes(target.begin(), target.end() - 1)}) {
        kvtest::write_bytes(cache.string(), bad);
        ASSERT_TRUE(build(out, &error)) << error;
        EXPECT_NE(out, "");
        EXPECT_EQ(sha256sum_of(cache), sha_of(target));
    }

    plan.derived_discs.clear();
    built = "stale";
    ASSERT_TRUE(build(out, &error));
    EXPECT_TRUE(built.empty());
    EXPECT_EQ(out, "");
}

struct DecoderCase {
    const char* name;
    std::string script;  // body of the fake decoder; $7 is the output
    std::string error;
};

void PrintTo(const DecoderCase& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class ModDerivedDiscDecoders : public ModDerivedDiscs, public ::testing::WithParamInterface<DecoderCase> {};

TEST_P(ModDerivedDiscDecoders, FailWithTheirMessageAndLeaveNoTemporaryFile)
{
    write_script(root / "decoder", GetParam().script);
    setenv("KESTROVAN_XDELTA3", (root / "decoder").c_str(), 1);
    std::string out, error;
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_TRUE(cache_files().empty()) << ::testing::PrintToString(cache_files());
}

INSTANTIATE_TEST_SUITE_P(
    Fakes, ModDerivedDiscDecoders,
    ::testing::Values(
        DecoderCase{"exit_2", "echo partial > \"$7\"\nexit 2\n", "trusted xdelta3 decoder failed with exit code 2"},
        DecoderCase{"one_byte_short", "/usr/bin/xdelta3 \"$@\" || exit 9\ntruncate -s -1 \"$7\"\n",
                    "old: derived disc has the wrong output size"},
        DecoderCase{"wrong_bytes", "/usr/bin/xdelta3 \"$@\" || exit 9\nprintf X | dd of=\"$7\" bs=1 seek=7 conv=notrunc 2>/dev/null\n",
                    "old: derived disc checksum failed"},
        DecoderCase{"no_output", "exit 0\n", "old: derived disc has the wrong output size"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModDerivedDiscs, DecoderAndPatchProblems)
{
    std::string out, error;
    setenv("KESTROVAN_XDELTA3", (root / "absent-xdelta3").c_str(), 1);
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " +
                         (root / "absent-xdelta3").string());

    write_text(root / "not-executable", "#!/bin/sh\nexit 0\n");
    setenv("KESTROVAN_XDELTA3", (root / "not-executable").c_str(), 1);
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "cannot start trusted xdelta3 decoder (error 13)");
    EXPECT_TRUE(cache_files().empty());

    plan.derived_discs[0].patch_sha256 = std::string(64, '0');
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "old: derived-disc patch checksum failed");
}

// The decoder needs the stock disc as plain bytes: a compressed image is
// refused with the reason, before anything is decoded or cached.
TEST_F(ModDerivedDiscs, ACompressedSourceIsRefusedWithItsReason)
{
    setup(root / "chd" / "mods", "Stock.CHD");
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string out, error;
    EXPECT_FALSE(build(out, &error));
    EXPECT_EQ(error, "old: derived discs need a .cue/.bin or .iso source");
    EXPECT_FALSE(fs::exists(cache));
}

// Every path reaches the decoder as one argument, quoted or not, and no
// shell ever sees them. An empty KESTROVAN_XDELTA3 picks the decoder beside
// the executable, that is beside the mods folder.
TEST_F(ModDerivedDiscs, PathsReachTheDecoderAsOneArgumentEach)
{
    const fs::path odd = root / "a b \"q\" $(touch pwned) `touch pwned2`\\";
    setup(odd / "mods", "stock disc\\");
    plan.derived_discs[0].patch = delta;
    write_script(odd / "xdelta3", "printf '%s\\n' \"$@\" > \"$KV_ARG_LOG\"\nexec /usr/bin/xdelta3 \"$@\"\n");
    setenv("KESTROVAN_XDELTA3", "", 1);
    setenv("KV_ARG_LOG", (root / "args.txt").c_str(), 1);
    std::string out, error;
    ASSERT_TRUE(build(out, &error)) << error << out;
    // The output goes to a new file of the cache's own at an unpredictable
    // name, renamed into place.
    const std::string args = kvtest::read_file((root / "args.txt").string());
    const std::string fixed = "-f\n-n\n-d\n-s\n" + state.disc_path.string() + "\n" + delta.string() + "\n";
    ASSERT_EQ(args.substr(0, fixed.size()), fixed);
    const std::string temp = args.substr(fixed.size(), args.size() - fixed.size() - 1);
    const std::string stem = (odd / "mods" / "cache" / plan.fingerprint).string() + ".";
    EXPECT_EQ(temp.rfind(stem, 0), 0u) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp") << temp;
    EXPECT_GT(temp.size(), stem.size() + 4) << temp;
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(sha256sum_of(cache), sha_of(target));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(root / "pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
}

// The whole path through a commit: the plan's derived disc becomes the disc
// to boot.
TEST_F(ModDerivedDiscs, ACommitMountsTheDerivedDisc)
{
    setenv("KESTROVAN_XDELTA3", "/usr/bin/xdelta3", 1);
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(state.manager.root, "g", 0, "", &error)) << error;
    const ModPackage p = legacy_package("old", delta, plan.derived_discs[0].patch_sha256, target.size(), sha_of(target));
    add(mod_runtime_state().manager, p);
    mod_runtime_state().manager.selections["old"].enabled = true;
    testing::internal::CaptureStdout();
    const bool ok = mod_runtime_commit(state.disc_path, &error);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(mod_runtime_effective_disc_path(),
              state.manager.root / "cache" / (mod_runtime_fingerprint() + ".bin"));
    EXPECT_EQ(sha256sum_of(mod_runtime_effective_disc_path()), sha_of(target));
}

} // namespace
