// The module interface and loading: the callback table, the loader's cycle
// charge, modules calling back, every refusal with its message, candidate
// order by tier, the region loader's choice, capacities, duplicate pairs,
// BIOS-resident modules and range entry.
#include "overlay_fixture.h"

#include <fcntl.h>

#include <cstring>

#include "disc_builder.h"

#include "machine/checksum.h"
#include "machine/gte.h"
#include "machine/memory.h"
#include "machine/pgxp.h"
#include "machine/psx_bios_backend.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "case_names.h"

using namespace ovltest;

namespace {

class OverlayModules : public OverlayLoaderTest {
protected:
    // The candidate chain of a physical entry, head first.
    static std::vector<int32_t> chain(uint32_t phys)
    {
        std::vector<int32_t> out;
        const int32_t slot = overlay_idx_find(phys);
        for (int32_t k = slot >= 0 ? s_idx[slot].first : -1; k >= 0; k = s_cand[k].next)
            out.push_back(k);
        return out;
    }
    static bool loaded(const std::string& p) { return overlay_path_is_loaded(p.c_str()) != 0; }
    static void set_mtime(const std::string& p, int64_t sec)
    {
        struct timespec t[2] = {{0, UTIME_OMIT}, {sec, 0}};
        utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
};

class OverlayModulesByCompiler : public OverlayModules, public ::testing::WithParamInterface<const char*> {};

TEST(OverlayCallbacks, TableSlots)
{
    const OverlayCallbacks* t = overlay_loader_callbacks();
    const std::string dir = kvtest::make_temp_dir("ovl_table");
    ASSERT_EQ(overlay_loader_init(dir.c_str(), "G", 1), 0);
    kvtest::remove_tree(dir);
    const void* const* slot = (const void* const*)t;
    for (int i = 0; i < OVERLAY_CALLBACK_SLOTS; ++i) {
        if (i == 7 || i == 43)
            EXPECT_EQ(slot[i], nullptr) << i;
        else
            EXPECT_NE(slot[i], nullptr) << i;
    }
    EXPECT_EQ((void*)t->advance_cycles, (void*)overlay_advance_cycles);
    EXPECT_EQ((void*)t->native_bad_entry, (void*)psx_native_bad_entry);
    EXPECT_EQ((void*)t->dispatch_call_probed, (void*)overlay_dispatch_call_probed);
    EXPECT_EQ((void*)t->gte_execute, (void*)gte_execute);
    EXPECT_EQ(t->call_bail, &g_psx_call_bail);
    EXPECT_EQ(t->bail_resolved, &g_psx_bail_resolved);
    EXPECT_EQ((void*)t->pgxp_hooks->load, (void*)psx_pgxp_load);
    EXPECT_EQ((void*)t->pgxp_hooks->store, (void*)psx_pgxp_store);
    EXPECT_EQ((void*)t->pgxp_hooks->alu, (void*)psx_pgxp_alu);
    EXPECT_EQ((void*)t->pgxp_hooks->muldiv, (void*)psx_pgxp_muldiv);
    EXPECT_EQ((void*)t->pgxp_hooks->cop2, (void*)psx_pgxp_cop2);
    EXPECT_STREQ(overlay_loader_arch_abi(), "linux-x64");
}

TEST(OverlayCallbacks, CycleChargeFoldsAndCommitsTheBatch)
{
    psx_cycles_reset_for_boot();
    psx_next_service_cycle = ~0ull;
    psx_cycle_count = 1000;
    overlay_advance_cycles(0);
    EXPECT_EQ(psx_cycle_count, 1000u) << "nothing to charge";
    g_psx_cyc_batch = 5;
    g_psx_cyc_batch_limit = 60;
    overlay_advance_cycles(0);
    EXPECT_EQ(psx_cycle_count, 1005u) << "a zero charge commits the batch";
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    g_psx_cyc_batch = 0xFFFFFFF0u;
    overlay_advance_cycles(0x20);
    EXPECT_EQ(psx_cycle_count, 1005u + 0x100000010ull) << "a sum past 32 bits is charged in two steps";
    psx_cycles_reset_for_boot();
}

TEST_P(OverlayModulesByCompiler, ModuleReceivesTheTableAndCallsBack)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u, 0x8001A100u});
    const std::string m = functions_manifest({0x8001A000u, 0x8001A100u});
    const std::string p = place(gcc_, "0001a000_00000000.so", spec, &m, GetParam());
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 2);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "loaded " + p + " -> 2 candidates (0 no-manifest)");
    EXPECT_TRUE(loaded(p));
    EXPECT_EQ(s_ndlls, 1);
    EXPECT_EQ(s_valid_count, 2) << "the bytes are in RAM";
    ASSERT_NE(s_dll_lib[0], nullptr);
    auto table = (const OverlayCallbacks* (*)(void))platform_library_symbol(s_dll_lib[0], "kv_module_table");
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table(), overlay_loader_callbacks()) << "overlay_init got the one filled table";

    const std::vector<int32_t> c = chain(0x1A000u);
    ASSERT_EQ(c.size(), 1u);
    OverlayCandidate& k = s_cand[c[0]];
    EXPECT_EQ(k.entry, 0x1A000u);
    EXPECT_EQ(k.tier, 2);
    EXPECT_EQ(k.state, OVL_VALID);
    EXPECT_EQ(k.range_start[0], 0x1A000u) << "ranges are kept physical";
    EXPECT_TRUE(overlay_bitmap_test(s_exact_entry_bitmap, 0x1A000u));

    psx_next_service_cycle = ~0ull;
    g_psx_cyc_batch = 0;
    const uint64_t before = psx_cycle_count;
    cpu_.gpr[2] = 1;
    cpu_.gpr[4] = 0;
    cpu_.pc = 0;
    k.fn(&cpu_);
    EXPECT_EQ(cpu_.gpr[2], 1u + 0x8001A000u);
    EXPECT_EQ(cpu_.gpr[4], psx_mult_latency_s(1)) << "slot 24 answered";
    EXPECT_EQ(psx_cycle_count, before) << "charges wait for the flush";
    s_dll_flush[k.module]();
    EXPECT_EQ(psx_cycle_count, before + 3) << "flushed through slot 3";

    cpu_.pc = 0x8001A004u;
    k.fn(&cpu_);
    uint32_t owner = 0, pc = 0;
    uint64_t count = 0;
    overlay_loader_bad_entry_stats(&owner, &pc, &count);
    EXPECT_EQ(g_native_bad_entry, 1);
    EXPECT_EQ(owner, 0x8001A000u);
    EXPECT_EQ(pc, 0x8001A004u);
    EXPECT_EQ(count, 1u);
    g_native_bad_entry = 0;
}

struct Refusal {
    const char* what;
    kvtest::ModuleSpec spec;
    std::vector<uint32_t> manifest_entries;
    std::string manifest_extra;
    std::string message; // "%P" = module path, "%M" = manifest path
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

std::vector<Refusal> refusals()
{
    const std::vector<uint32_t> two = {0x8001A000u, 0x8001A100u};
    auto spec = [](std::vector<std::string> f) {
        kvtest::ModuleSpec s;
        s.funcs = std::move(f);
        return s;
    };
    std::vector<Refusal> r;
    Refusal abi{"interface tag 20", spec({"8001A000", "8001A100"}), two, "",
                "ABI/flavor mismatch in %P: dll=0x14 runtime=0x15 — rejecting without pathname deletion"};
    abi.spec.abi = 20;
    r.push_back(abi);
    r.push_back({"missing func_", spec({"8001A000", "8001A100"}), {0x8001A000u, 0x8001A100u, 0x8001A200u}, "",
                 "manifest/export mismatch in %P: missing func_8001A200 -- rejecting whole DLL"});
    r.push_back({"lower-case export", spec({"8001a000", "8001A100"}), two, "",
                 "manifest/export mismatch in %P: missing func_8001A000 -- rejecting whole DLL"});
    const std::string pair_msg =
        "DLL/manifest pair mismatch in %P -- rejecting without deleting (publication may be in progress)";
    r.push_back({"P line without export", spec({"8001A000", "8001A100"}), two, "P 77\n", pair_msg});
    Refusal export_only{"export without P line", spec({"8001A000", "8001A100"}), two, "", pair_msg};
    export_only.spec.pair = true;
    export_only.spec.pair_id = 0x77;
    r.push_back(export_only);
    Refusal differs{"pair ids differ in the top bit", spec({"8001A000", "8001A100"}), two, "P 77\n", pair_msg};
    differs.spec.pair = true;
    differs.spec.pair_id = 0x8000000000000077ull;
    r.push_back(differs);
    Refusal no_init{"no overlay_init", spec({"8001A000", "8001A100"}), two, "", "no overlay_init in %P"};
    no_init.spec.init = false;
    r.push_back(no_init);
    Refusal no_flush{"no flush export", spec({"8001A000", "8001A100"}), two, "",
                     "no ABI-v11 cycle flush export in %P"};
    no_flush.spec.flush = false;
    r.push_back(no_flush);
    r.push_back({"no manifest", spec({"8001A000"}), {}, "", "no/empty manifest %M — DLL left to interpreter"});
    return r;
}

class ModuleRefusal : public OverlayModules,
                      public ::testing::WithParamInterface<std::tuple<std::string, Refusal>> {};

TEST_P(ModuleRefusal, RefusedWithItsMessageAndKept)
{
    const std::string& compiler = std::get<0>(GetParam());
    const Refusal& c = std::get<1>(GetParam());
    std::string manifest;
    if (!c.manifest_entries.empty())
        manifest = functions_manifest(c.manifest_entries, 0x40, c.manifest_extra);
    const std::string p = place(gcc_, "0001a000_00000000.so", c.spec, c.manifest_entries.empty() ? nullptr : &manifest,
                                compiler.c_str());
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 0) << c.what;
    std::string want = c.message;
    if (size_t at = want.find("%P"); at != std::string::npos)
        want.replace(at, 2, p);
    if (size_t at = want.find("%M"); at != std::string::npos)
        want.replace(at, 2, gcc_ + "/0001a000_00000000.ranges");
    EXPECT_EQ(std::string(overlay_loader_last_msg()), want) << c.what;
    EXPECT_EQ(s_cand_n, 0);
    EXPECT_EQ(s_ndlls, 0);
    EXPECT_EQ(s_nloaded_paths, 0);
    EXPECT_EQ(s_dll_flush[0], nullptr);
    EXPECT_TRUE(exists(p));
    if (!c.manifest_entries.empty()) {
        EXPECT_TRUE(exists(gcc_ + "/0001a000_00000000.ranges"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleRefusal,
                         ::testing::Combine(::testing::Values(std::string("gcc"), std::string("tcc")),
                                            ::testing::ValuesIn(refusals())),
                         kvtest::CaseName());

TEST_F(OverlayModules, AMissingAbiExportReportsZero)
{
    // A shared object that is no module at all.
    const std::string p = gcc_ + "/0001a000_00000000.so";
    const std::string src = dir_ + "/plain.c";
    kvtest::write_private_file(src, "int kv_plain(void) { return 1; }\n");
    ASSERT_EQ(kvtest::run_program({"tcc", "-shared", "-o", p, src}), 0);
    chmod(p.c_str(), 0644);
    const std::string m = functions_manifest({0x8001A000u});
    kvtest::write_private_file(gcc_ + "/0001a000_00000000.ranges", m);
    kvtest::write_private_file(gcc_ + "/.abi_00000015.ok", "");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "ABI/flavor mismatch in " + p + ": dll=0x0 runtime=0x15 — rejecting without pathname deletion");
}

TEST_F(OverlayModules, AnExportOnlyItsDependencyDefinesIsNotTheModules)
{
    // The dependency defines the flush export the module itself lacks.
    const std::string dep = dir_ + "/libkvdep.so";
    kvtest::write_private_file(dir_ + "/dep.c", "void overlay_flush_cycles(void) {}\n");
    ASSERT_EQ(kvtest::run_program({"gcc", "-shared", "-fPIC", "-o", dep, dir_ + "/dep.c"}), 0);
    const std::string source_root = std::string(KV_TEST_DATA_DIR) + "/../..";
    const std::string p = gcc_ + "/0001a000_00000000.so";
    ASSERT_EQ(kvtest::run_program({"gcc", "-std=c11", "-O1", "-shared", "-fPIC", "-fvisibility=hidden",
                                   "-I" + source_root, "-DKV_FUNCS=KV_DEFINE(8001A000)", "-DKV_NO_FLUSH", "-o", p,
                                   source_root + "/tests/overlays/modules/test_module.c", "-Wl,--no-as-needed", dep}),
              0);
    chmod(p.c_str(), 0644);
    char why[256] = "";
    PlatformLibrary* lib = platform_library_open_checked(p.c_str(), why, sizeof why);
    ASSERT_NE(lib, nullptr) << why;
    EXPECT_NE(platform_library_symbol(lib, "overlay_flush_cycles"), nullptr) << "the linker finds the dependency's";
    EXPECT_EQ(platform_library_own_symbol(lib, "overlay_flush_cycles"), nullptr);
    EXPECT_NE(platform_library_own_symbol(lib, "overlay_init"), nullptr);
    platform_library_close(lib);

    kvtest::write_private_file(gcc_ + "/0001a000_00000000.ranges", functions_manifest({0x8001A000u}));
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "no ABI-v11 cycle flush export in " + p);
    EXPECT_EQ(s_ndlls, 0);
}

TEST_F(OverlayModules, ExtraExportCountsAsNoManifestAndStaleCodeStillLoads)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u, 0x8001A100u, 0x0001A200u});
    const std::string m = functions_manifest({0x8001A000u, 0x8001A100u});
    const std::string p = place(gcc_, "0001a000_00000000.so", spec, &m);
    mips_poke_words(0x8001A000u, {mips::nop(), mips::nop()}); // the overlay is not (yet) what was compiled
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 2);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "loaded " + p + " -> 2 candidates (1 no-manifest)");
    EXPECT_EQ(s_no_manifest, 1u);
    EXPECT_EQ(s_cand[chain(0x1A000u)[0]].state, OVL_STALE);
    EXPECT_EQ(s_cand[chain(0x1A100u)[0]].state, OVL_VALID);
    EXPECT_EQ(s_valid_count, 1);
}

TEST_F(OverlayModules, FileChecksRefuseBeforeMapping)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u});
    const std::string m = functions_manifest({0x8001A000u});
    const std::string real = place(dir_, "real.so", spec, nullptr);
    const std::string p = gcc_ + "/0001a000_00000000.so";
    kvtest::write_private_file(gcc_ + "/0001a000_00000000.ranges", m);
    kvtest::write_private_file(gcc_ + "/.abi_00000015.ok", "");
    ASSERT_EQ(symlink(real.c_str(), p.c_str()), 0);
    dirty_ram_bitmap[0] = 0;
    ASSERT_EQ(init(), 0);
    forget_ctor();
    EXPECT_EQ(try_load_region(0x1A000u), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "LoadLibrary(" + p + ") failed: a symbolic link");
    EXPECT_FALSE(ctor_ran());
    EXPECT_EQ(s_cache_idx[0].load_failed, 1) << "its region stays interpreted";
    EXPECT_TRUE(exists(p));
    EXPECT_EQ(try_load_region(0x1A000u), 0) << "never tried again";
}

TEST_F(OverlayModules, GccHeadsTheChainWhateverTheLoadOrder)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u});
    const std::string m = functions_manifest({0x8001A000u});
    const std::string g1 = place(gcc_, "0001a000_00000001.so", spec, &m);
    const std::string g2 = place(gcc_, "0001a000_00000002.so", spec, &m);
    const std::string t1 = place(tcc_, "0001a000_00000001.so", spec, &m, "tcc");
    const std::string t2 = place(tcc_, "0001a000_00000002.so", spec, &m, "tcc");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(load_one_dll(t1.c_str(), nullptr), 1);
    EXPECT_EQ(load_one_dll(g1.c_str(), nullptr), 1);
    std::vector<int32_t> c = chain(0x1A000u);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(s_cand[c[0]].tier, 2) << "gcc loaded second still heads";
    EXPECT_EQ(load_one_dll(t2.c_str(), nullptr), 1);
    c = chain(0x1A000u);
    EXPECT_EQ(c, (std::vector<int32_t>{1, 2, 0})) << "the newer tcc candidate goes before the older one";
    EXPECT_EQ(load_one_dll(g2.c_str(), nullptr), 1);
    c = chain(0x1A000u);
    EXPECT_EQ(c, (std::vector<int32_t>{3, 1, 2, 0})) << "the later gcc module heads";
    EXPECT_EQ(s_ndlls, 4);
}

TEST_F(OverlayModules, RegionLoaderPicksByTierWriteTimeAndPath)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u});
    const std::string m = functions_manifest({0x8001A000u});
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap); // the region starts at the pc's page

    // tcc newer than gcc: gcc still wins.
    const std::string t = place(tcc_, "0001a000_0000000f.so", spec, &m, "tcc");
    const std::string g_old = place(gcc_, "0001a000_00000001.so", spec, &m);
    const std::string g_new = place(gcc_, "0001a000_00000002.so", spec, &m);
    const std::string g_same_a = place(gcc_, "0001a000_00000003.so", spec, &m);
    const std::string g_same_b = place(gcc_, "0001a000_00000004.so", spec, &m);
    set_mtime(t, 1900000000);
    set_mtime(g_old, 1500000000);
    set_mtime(g_new, 1600000000);
    set_mtime(g_same_a, 1700000000);
    set_mtime(g_same_b, 1700000000);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(s_cache_idx_count, 5);

    // Each load takes the best module not loaded yet.
    const std::vector<std::string> order = {g_same_b, g_same_a, g_new, g_old, t};
    for (const std::string& want : order) {
        ASSERT_EQ(try_load_region(0x1A000u), 1);
        EXPECT_EQ(std::string(s_loaded_paths[s_nloaded_paths - 1]), want);
    }
    EXPECT_EQ(try_load_region(0x1A000u), 0) << "nothing left";
    EXPECT_EQ(s_nchecked, 1);
    EXPECT_EQ(s_checked[0], 0x1A000u);
    EXPECT_EQ(s_last_file_found, 1);
}

TEST_F(OverlayModules, RegionLoaderTakesOnlyModulesThatMatchLiveRam)
{
    // The module's region (0x19000) is not the pc's (0x1a000): it can only
    // be taken as a whole module whose every function matches RAM.
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u, 0x8001A100u});
    const std::string m = functions_manifest({0x8001A000u, 0x8001A100u});
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    const std::string p = place(gcc_, "00019000_00000000.so", spec, &m);
    ASSERT_EQ(init(), 0);
    const uint32_t word = psx_read_word(0x8001A100u);
    psx_write_word(0x8001A100u, word + 1);
    EXPECT_EQ(try_load_region(0x1A000u), 0);
    EXPECT_FALSE(loaded(p));
    EXPECT_EQ(s_cache_idx[0].load_failed, 0) << "nothing was chosen, nothing failed";
    psx_write_word(0x8001A100u, word);
    EXPECT_EQ(try_load_region(0x1A000u), 1);
    EXPECT_TRUE(loaded(p));
    EXPECT_EQ(s_checked[s_nchecked - 1], 0x1A000u);
}

TEST_F(OverlayModules, CandidateShortfallSuppressesAndIsNotRetried)
{
    std::vector<uint32_t> nine;
    for (uint32_t i = 0; i < 9; ++i)
        nine.push_back(0x8001A000u + 0x40u * i);
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names(nine);
    const std::string m = functions_manifest(nine);
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    const std::string p = place(gcc_, "0001a000_00000000.so", spec, &m);
    ASSERT_EQ(init(), 0);
    overlay_loader_test_fill(32760, 0);
    EXPECT_EQ(try_load_region(0x1A000u), 0);
    const std::string msg = "*** CANDIDATE TABLE SHORTFALL (32768): suppressing " + p +
                            " (9 manifest candidates, 8 slots remain); native coverage is falling back to the "
                            "interpreter";
    EXPECT_EQ(std::string(overlay_loader_last_msg()), msg.substr(0, 255));
    EXPECT_EQ(s_cache_idx[0].suppressed, 1);
    EXPECT_EQ(s_cand_overflow, 9u);
    forget_ctor();
    loader_log("-");
    EXPECT_EQ(try_load_region(0x1A000u), 0);
    EXPECT_EQ(load_one_dll(p.c_str(), nullptr), 0);
    EXPECT_FALSE(ctor_ran()) << "a suppressed module is never mapped again";
    EXPECT_EQ(s_cand_overflow, 9u);
}

TEST_F(OverlayModules, LoadedPathTableFull)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u});
    const std::string m = functions_manifest({0x8001A000u});
    std::memset(dirty_ram_bitmap, 0, sizeof dirty_ram_bitmap);
    const std::string p = place(gcc_, "0001a000_00000000.so", spec, &m);
    ASSERT_EQ(init(), 0);
    overlay_loader_test_fill(0, 4096);
    EXPECT_EQ(try_load_region(0x1A000u), 0);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "*** LOADED-DLL TABLE FULL (4096): refusing " + p +
                  " -- its region stays interpreted. Raise MAX_LOADED_DLLS.");
    EXPECT_EQ(s_cache_idx[0].load_failed, 1);
}

TEST_F(OverlayModules, DuplicatePairLoadsOnce)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u});
    spec.pair = true;
    spec.pair_id = 0xABCDEF0123456789ull;
    const std::string m =
        functions_manifest({0x8001A000u}, 0x40, "# kestrovan overlay provenance hosted-v1\nP abcdef0123456789\n");
    const std::string a = place(gcc_, "0001a000_00000001.so", spec, &m);
    const std::string b = place(gcc_, "0001a000_00000002.so", spec, &m);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(load_one_dll(a.c_str(), nullptr), 1);
    EXPECT_EQ(s_loaded_pair_n, 1);
    EXPECT_EQ(load_one_dll(b.c_str(), nullptr), -1);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "validated duplicate overlay pair in " + b + " -- reusing canonical candidate bundle");
    EXPECT_EQ(s_pair_aliases, 1u);
    EXPECT_EQ(s_cand_n, 1);
    EXPECT_EQ(s_ndlls, 1);
    EXPECT_TRUE(loaded(b)) << "recorded, so it is not tried again";
}

TEST_F(OverlayModules, BiosResidentModulesLoadAtStart)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x80001000u, 0x80001100u});
    const std::string m = functions_manifest({0x80001000u, 0x80001100u});
    const std::string p = place(tcc_, "00001000_00000000.so", spec, &m, "tcc");
    kvtest::write_private_file(tcc_ + "/00001000_00000000.resident", "kestrovan bios resident shard v1\n");
    kvtest::ModuleSpec other;
    other.funcs = hex_names({0x80030000u});
    const std::string mo = functions_manifest({0x80030000u});
    const std::string q = place(tcc_, "00030000_00000000.so", other, &mo, "tcc");
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(loaded(p));
    EXPECT_FALSE(loaded(q));
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "preloaded 1 exact-guarded BIOS resident shard(s), 2 candidates");
    EXPECT_EQ(s_cand_n, 2);
    load_bios_resident_shards();
    EXPECT_EQ(s_cand_n, 2) << "a loaded module is not loaded again";
}

TEST_F(OverlayModules, RangeEntryOnlyWhereTheEntryIsTheLowestStart)
{
    // Function A: entry at its lowest range start. Function B: its entry
    // lies above a second, lower range.
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u, 0x8001A140u});
    poke_code(0x8001A000u, 16);
    poke_code(0x8001A100u, 32);
    const auto crc2 = [](uint32_t a, uint32_t la, uint32_t b, uint32_t lb) {
        const uint8_t* ram = memory_get_ram_ptr();
        return ~crc32_update(crc32_update(0xFFFFFFFFu, ram + (a & 0x1FFFFF), la), ram + (b & 0x1FFFFF), lb);
    };
    const std::string m = kvtest::manifest_text(
        {{0x8001A000u, kvtest::guest_crc(0x8001A000u, 0x40), {{0x8001A000u, 0x40}}},
         {0x8001A140u, crc2(0x8001A140u, 0x40, 0x8001A100u, 0x40), {{0x8001A140u, 0x40}, {0x8001A100u, 0x40}}}});
    const std::string p = place(gcc_, "0001a000_00000000.so", spec, &m);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load_one_dll(p.c_str(), nullptr), 2);
    const int32_t a = chain(0x1A000u)[0], b = chain(0x1A140u)[0];
    EXPECT_EQ(overlay_find_by_range(0x8001A010u), a);
    EXPECT_EQ(range_candidate_matches(b, 0x1A150u), 0);
    EXPECT_EQ(overlay_find_by_range(0x1A150u), -1);
    EXPECT_EQ(overlay_find_by_range(0x1A110u), -1);
    EXPECT_EQ(overlay_find_by_range(0x1A040u), -1) << "past A's range";
    const uint64_t fast = s_gen_fastpath;
    EXPECT_EQ(overlay_find_by_range(0x1A010u), a) << "from the lookup cache";
    EXPECT_GT(s_gen_fastpath, fast);
    psx_write_word(0x8001A010u, 0);
    EXPECT_EQ(overlay_find_by_range(0x1A010u), -1) << "rehashed after the write";
    EXPECT_EQ(s_cand[a].state, OVL_STALE);
}

TEST_F(OverlayModules, CpsModeEntersAFunctionInsideItsRange)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u});
    const std::string m = functions_manifest({0x8001A000u});
    const std::string p = place(gcc_, "0001a000_00000000.so", spec, &m);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(load_one_dll(p.c_str(), nullptr), 1);
    const auto probe = [](int32_t* outcome, int32_t* candidate, uint32_t* found, uint64_t* count) {
        overlay_loader_cps_probe_get(nullptr, count, found, candidate, nullptr, nullptr, outcome, nullptr);
    };
    int32_t outcome = 0, candidate = 0;
    uint32_t found = 0;
    uint64_t count = 0;
    // CPS mode: the range index finds the function and it runs natively,
    // entered at the pc asked for.
    overlay_loader_cps_probe_set(0x8001A010u);
    cpu_.pc = 0;
    g_psx_cps_mode = 1;
    const uint64_t bad = s_bad_entry_count;
    overlay_loader_dispatch(&cpu_, 0x8001A010u);
    g_psx_cps_mode = 0;
    probe(&outcome, &candidate, &found, &count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(outcome, 2) << "ran natively";
    EXPECT_EQ(found, 0x1A000u) << "its entry, as a physical address";
    EXPECT_EQ(candidate, chain(0x1A000u)[0]);
    EXPECT_EQ(s_bad_entry_count, bad + 1) << "the module saw the inner pc (a test module has code at entries only)";
    EXPECT_EQ(s_bad_entry_pc, 0x8001A010u);
    overlay_loader_cps_probe_set(0);
}

TEST_F(OverlayModules, CachedCrcQuery)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x8001A000u});
    const std::string m = functions_manifest({0x8001A000u});
    place(gcc_, "0001a000_0badc0de.so", spec, &m);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x1A000u, 0x0BADC0DEu), 1);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x1A000u, 0x0BADC0DFu), 0);
    psx_write_word(0x8001A000u, 0);
    EXPECT_EQ(overlay_loader_has_cached_crc(0x1A000u, 0x0BADC0DEu), 0);
}

TEST_F(OverlayModules, ProbedCallRunsTheTargetAsGeneratedCode)
{
    // What module code does to call a guest function outside the module:
    // the call runs through the active code backend (here the harness's),
    // in the generated-code phase, and the caller's phase comes back.
    mips_poke_words(0x80040000u, {mips::addiu(mips::v0, mips::zero, 7), mips::jr(mips::ra), mips::nop()});
    const uint64_t calls = g_mips_harness_calls;
    g_exec_phase = 2;
    cpu_.gpr[2] = 0;
    cpu_.gpr[31] = 0x80048000u;
    overlay_dispatch_call_probed(&cpu_, 0x80040000u, 0x80048000u);
    EXPECT_EQ(cpu_.gpr[2], 7u);
    EXPECT_EQ(cpu_.pc, 0u) << "returned to the caller";
    EXPECT_EQ(g_mips_harness_calls, calls + 1);
    EXPECT_EQ(g_exec_phase, 2);
    g_exec_phase = 0;
}

INSTANTIATE_TEST_SUITE_P(Compilers, OverlayModulesByCompiler, ::testing::Values("gcc", "tcc"), kvtest::CaseName());

} // namespace
