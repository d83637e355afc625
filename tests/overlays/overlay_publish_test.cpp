// Modules entering a running loader: publication (prepare on any thread,
// commit on the main one), the image-warm thread, the compiler tier and the
// code provider.
#include "overlay_fixture.h"

#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "overlays/autocompile.h"
#include "overlays/overlay_loader.h"
#include "case_names.h"
#include "child_wait.h"

using namespace ovltest;

namespace {

constexpr uint32_t kEntry = 0x80100000u;

class Publication : public OverlayLoaderTest {
public:
    // A module of one function at kEntry (its code poked into RAM) in
    // folder, named name.
    std::string module_in(const std::string& folder, const std::string& name)
    {
        kvtest::make_private_dirs(folder);
        kvtest::ModuleSpec spec;
        spec.funcs = hex_names({kEntry});
        const std::string m = functions_manifest({kEntry});
        return place(folder, name, spec, &m);
    }
};

TEST_F(Publication, ModuleUnderTheCacheRootIsRegisteredOnce)
{
    ASSERT_EQ(init(), 0);
    const std::string path = module_in(gcc_, "00100000_00000000.so"); // built after the scan
    OverlayPublication* pub = overlay_loader_prepare_published(path.c_str());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(pub), 1);
    EXPECT_EQ(s_ndlls, 1);
    cpu_.pc = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, kEntry), 1) << "the published module runs";

    pub = overlay_loader_prepare_published(path.c_str());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(pub), 0) << "already loaded";
    EXPECT_EQ(s_ndlls, 1);
    overlay_loader_discard_prepared(overlay_loader_prepare_published(path.c_str()));
    overlay_loader_discard_prepared(nullptr);
    EXPECT_EQ(overlay_loader_commit_published(nullptr), 0);
}

struct Refusal {
    const char* name;
    // Places the module somewhere and returns the path handed to prepare.
    std::string (*where)(Publication* t, const std::string& dir, const std::string& gcc);
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << kvtest::case_name_text(c.name); }

class PublicationRefusals : public Publication, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PublicationRefusals, NothingIsMapped)
{
    ASSERT_EQ(init(), 0);
    const std::string path = GetParam().where(this, dir_, gcc_);
    forget_ctor();
    EXPECT_EQ(overlay_loader_prepare_published(path.c_str()), nullptr) << path;
    EXPECT_FALSE(ctor_ran()) << "refused before mapping";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PublicationRefusals,
    ::testing::Values(
        Refusal{"link_leaving_the_root",
                [](Publication* t, const std::string& dir, const std::string& gcc) {
                    const std::string real = t->module_in(dir + "/elsewhere", "00100000_00000000.so");
                    const std::string link = gcc + "/00100000_00000000.so";
                    EXPECT_EQ(symlink(real.c_str(), link.c_str()), 0);
                    return link;
                }},
        Refusal{"folder_link_leaving_the_root",
                [](Publication* t, const std::string& dir, const std::string& gcc) {
                    t->module_in(dir + "/elsewhere", "00100000_00000000.so");
                    EXPECT_EQ(symlink((dir + "/elsewhere").c_str(), (gcc + "/sub").c_str()), 0);
                    return gcc + "/sub/00100000_00000000.so";
                }},
        Refusal{"sibling_sharing_the_prefix",
                [](Publication* t, const std::string& dir, const std::string& gcc) {
                    // The root is dir/cache: dir/cache2 starts with its text.
                    const std::string sibling = dir + "/cache2" + gcc.substr(dir.size() + 6);
                    return t->module_in(sibling, "00100000_00000000.so");
                }},
        Refusal{"name_not_a_module",
                [](Publication* t, const std::string&, const std::string& gcc) {
                    return t->module_in(gcc, "module.so");
                }},
        Refusal{"missing_file",
                [](Publication*, const std::string&, const std::string& gcc) {
                    return gcc + "/00100000_00000001.so";
                }},
        Refusal{"empty", [](Publication*, const std::string&, const std::string&) { return std::string(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Publication, WindowsNameFileItselfIsRefused)
{
    // The name alone decides, whatever the file holds.
    ASSERT_EQ(init(), 0);
    const std::string built = module_in(gcc_, "0001a000_deadbeef.so");
    const std::string dll = gcc_ + "/0001a000_deadbeef.DLL";
    ASSERT_EQ(rename(built.c_str(), dll.c_str()), 0);
    forget_ctor();
    EXPECT_EQ(overlay_loader_prepare_published(dll.c_str()), nullptr);
    EXPECT_FALSE(ctor_ran());
}

TEST_F(Publication, InactiveLoaderPreparesNothing)
{
    const std::string path = module_in(gcc_, "00100000_00000000.so");
    EXPECT_EQ(overlay_loader_init("", kGame, kHash), -1);
    EXPECT_EQ(overlay_loader_active(), 0);
    EXPECT_EQ(overlay_loader_prepare_published(path.c_str()), nullptr);
}

TEST_F(Publication, FrozenLoaderRefusesCommitsUntilItThaws)
{
    ASSERT_EQ(init(), 0);
    const std::string path = module_in(gcc_, "00100000_00000000.so");
    OverlayPublication* pub = overlay_loader_prepare_published(path.c_str());
    ASSERT_NE(pub, nullptr);
    overlay_loader_set_load_freeze(1);
    EXPECT_EQ(overlay_loader_commit_published(pub), 0);
    EXPECT_EQ(s_ndlls, 0);
    overlay_loader_rescan();
    EXPECT_EQ(s_cache_idx_count, 0) << "no rescan while frozen";

    overlay_loader_set_load_freeze(0);
    overlay_loader_rescan();
    EXPECT_EQ(s_cache_idx_count, 1);
    pub = overlay_loader_prepare_published(path.c_str());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(overlay_loader_commit_published(pub), 1) << "committed again after the rescan";
    EXPECT_EQ(s_ndlls, 1);
}

// Whether this process still maps the file or holds a descriptor on it.
bool process_holds(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(path) != std::string::npos)
            return true;
    DIR* fds = opendir("/proc/self/fd");
    bool held = false;
    while (dirent* e = fds ? readdir(fds) : nullptr) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, (size_t)n) == path)
            held = true;
    }
    if (fds)
        closedir(fds);
    return held;
}

TEST_F(Publication, ModuleWaitingForItsCommitIsReleasedAtShutdown)
{
    ASSERT_EQ(init(), 0);
    struct Stop {
        Stop() { autocompile_reset(); }
        ~Stop() { autocompile_reset(); }
    } stop;
    const std::string built = module_in(gcc_, "00100000_00000000.so");
    char* real = realpath(built.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string path = real;
    std::free(real);
    // The compiler publishes the module and keeps running; no frame polls,
    // so the prepared module waits for the main thread's commit.
    const std::string script = "echo 'PSX_SHARD_PUBLISHED " + path + "'\n" + kvtest::kHold + "\n";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    autocompile_configure_argv(argv, nullptr);
    ASSERT_EQ(autocompile_request(), 1);
    char status[4096] = "";
    // Only a safety bound: the wait is for the module itself.
    const auto until = std::chrono::steady_clock::now() + kvtest::kChildSafety;
    while (std::chrono::steady_clock::now() < until) {
        autocompile_status_json(status, sizeof status);
        if (std::strstr(status, "\"publish_ready\":1,"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(std::strstr(status, "\"publish_ready\":1,"), nullptr) << status;
    ASSERT_TRUE(process_holds(path)) << "prepared: mapped and its descriptor open";

    autocompile_shutdown();
    EXPECT_FALSE(process_holds(path)) << "the prepared module was not released";
    EXPECT_EQ(s_ndlls, 0) << "never committed";
    autocompile_status_json(status, sizeof status);
    EXPECT_NE(std::strstr(status, "\"publish_ready\":0,"), nullptr) << status;
}

// ---- image warm ----

class ImageWarm : public OverlayLoaderTest {
protected:
    void SetUp() override
    {
        OverlayLoaderTest::SetUp();
        unsetenv("PSX_OVERLAY_IMAGE_WARM");
        saved_delay_ = s_image_warm_delay_ms;
        s_image_warm_delay_ms = 0;
    }
    void TearDown() override
    {
        s_image_warm_after_map = nullptr;
        s_image_warm_delay_ms = saved_delay_;
        unsetenv("PSX_OVERLAY_IMAGE_WARM");
        OverlayLoaderTest::TearDown();
    }

    // Boot-area modules: one that maps, one that cannot be mapped, one the
    // main thread cancels while it is being mapped; the ABI check of the
    // folder was done before, so the damaged one is indexed.
    void place_boot_modules()
    {
        kvtest::write_private_file(gcc_ + "/.abi_" + hex(OVERLAY_ABI_TAG) + ".ok", "");
        good_ = boot_module("00010000_00000001.so", 0x80010000u);
        cancelled_ = boot_module("00010000_00000002.so", 0x80010100u);
        damaged_ = boot_module("00010000_00000003.so", 0x80010200u);
        kvtest::write_private_file(damaged_, "not a shared object");
        chmod(damaged_.c_str(), 0755);
    }

    std::string boot_module(const char* name, uint32_t entry)
    {
        kvtest::ModuleSpec spec;
        spec.funcs = hex_names({entry});
        const std::string m = functions_manifest({entry});
        return place(gcc_, name, spec, &m);
    }

    static std::string hex(uint32_t v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%08x", v);
        return b;
    }

    static bool drained()
    {
        for (int i = 0; i < 3000 && overlay_image_warm_pending() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return overlay_image_warm_pending() == 0;
    }

    static int32_t slot_state(const std::string& path) { return s_image_warm[overlay_cache_find(path.c_str())].state; }

    uint64_t saved_delay_ = 0;
    std::string good_, cancelled_, damaged_;
};

TEST_F(ImageWarm, EverySlotEndsIdleMappedOrFailed)
{
    place_boot_modules();
    static std::string cancel;
    cancel = cancelled_;
    // The main thread cancels this one after the thread mapped it and
    // before the thread publishes the mapping.
    s_image_warm_after_map = [](int32_t entry) {
        if (entry == overlay_cache_find(cancel.c_str()))
            overlay_image_warm_cancel(entry);
    };
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(drained());
    EXPECT_EQ(slot_state(good_), OVL_WARM_MAPPED);
    EXPECT_NE(s_image_warm[overlay_cache_find(good_.c_str())].handle.load(), nullptr);
    EXPECT_EQ(slot_state(cancelled_), OVL_WARM_IDLE) << "the thread released its own mapping";
    EXPECT_EQ(s_image_warm[overlay_cache_find(cancelled_.c_str())].handle.load(), nullptr);
    EXPECT_EQ(slot_state(damaged_), OVL_WARM_FAILED);
    EXPECT_EQ(overlay_image_warm_loaded(), 1);
    EXPECT_EQ(s_ndlls, 0) << "warming registers nothing";

    // The main thread's load takes the warm reference back.
    cpu_.pc = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, 0x80010000u), 1);
    EXPECT_EQ(slot_state(good_), OVL_WARM_IDLE);
    EXPECT_EQ(s_image_warm[overlay_cache_find(good_.c_str())].handle.load(), nullptr);
    cpu_.pc = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, 0x80010100u), 1) << "a cancelled warm still loads on demand";
}

TEST_F(ImageWarm, WaitsForItsStartTime)
{
    place_boot_modules();
    s_image_warm_delay_ms = 600000;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(overlay_image_warm_pending(), 3) << "the damaged module is queued too";
    EXPECT_EQ(slot_state(good_), OVL_WARM_QUEUED);
    EXPECT_EQ(overlay_image_warm_loaded(), 0);
    // Loading it now cancels the queued warm; the thread, stopped by the
    // next start-up, leaves the slot idle.
    cpu_.pc = 0;
    EXPECT_EQ(overlay_loader_dispatch(&cpu_, 0x80010000u), 1);
    EXPECT_EQ(slot_state(good_), OVL_WARM_CANCELLED);
    overlay_loader_tables_reset();
    EXPECT_EQ(overlay_image_warm_pending(), 0);
}

TEST_F(ImageWarm, SwitchedOffStartsNoThread)
{
    place_boot_modules();
    setenv("PSX_OVERLAY_IMAGE_WARM", "no", 1);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(overlay_image_warm_pending(), 0);
    EXPECT_EQ(slot_state(good_), OVL_WARM_IDLE);
    EXPECT_EQ(slot_state(damaged_), OVL_WARM_IDLE);
}

// ---- compiler tier ----

struct TierCase {
    const char* configured;
    const char* env;
    int32_t gcc_available;
    uint32_t tier;
};

void PrintTo(const TierCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class BackendResolve : public ::testing::TestWithParam<TierCase> {
protected:
    void TearDown() override { unsetenv("PSX_OVERLAY_BACKEND"); }
};

TEST_P(BackendResolve, FollowsConfigurationEnvironmentAndToolchain)
{
    const TierCase& c = GetParam();
    if (c.env)
        setenv("PSX_OVERLAY_BACKEND", c.env, 1);
    else
        unsetenv("PSX_OVERLAY_BACKEND");
    EXPECT_EQ(overlay_backend_resolve(c.configured, c.gcc_available), c.tier);
    EXPECT_EQ(overlay_backend_active(), c.tier);
}

INSTANTIATE_TEST_SUITE_P(Table, BackendResolve,
                         ::testing::Values(TierCase{"gcc", nullptr, 0, 1}, TierCase{"tcc", nullptr, 1, 3},
                                           TierCase{"auto-no-gcc", nullptr, 1, 3}, TierCase{"", nullptr, 1, 1},
                                           TierCase{nullptr, nullptr, 0, 3}, TierCase{"clang", nullptr, 1, 1},
                                           TierCase{"tcc", "", 1, 3}, TierCase{"tcc", "gcc", 0, 1},
                                           TierCase{"gcc", "tcc", 1, 3}, TierCase{"gcc", "auto-no-gcc", 1, 3},
                                           TierCase{"tcc", "auto", 1, 1}, TierCase{"tcc", "auto", 0, 3},
                                           TierCase{"gcc", "word", 0, 1}, TierCase{"auto-no-gcc", "word", 1, 3},
                                           TierCase{"clang", "word", 0, 3}, TierCase{"", "word", 1, 1}), kvtest::CaseName());

TEST(BackendName, NamesEveryTier)
{
    EXPECT_STREQ(overlay_backend_name(1), "gcc");
    EXPECT_STREQ(overlay_backend_name(3), "tcc");
    EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
    EXPECT_STREQ(overlay_backend_name(0), "auto");
    EXPECT_STREQ(overlay_backend_name(2), "auto");
    EXPECT_STREQ(overlay_backend_name(-1), "auto");
}

TEST(CodeProvider, OneTableOfTheAutocompileOperations)
{
    const OverlayCodeProvider* p = code_provider_active();
    ASSERT_NE(p, nullptr) << "active before any choice";
    unsetenv("PSX_OVERLAY_BACKEND");
    code_provider_init("tcc", 1);
    EXPECT_EQ(overlay_backend_active(), 3);
    EXPECT_EQ(code_provider_active(), p);
    EXPECT_STREQ(p->name, "gcc");
    EXPECT_EQ(p->configured, &autocompile_configured);
    EXPECT_EQ(p->request, &autocompile_request);
    EXPECT_EQ(p->busy, &autocompile_busy);
    EXPECT_EQ(p->poll_main, &autocompile_poll_main);
}

} // namespace
