// The module cache on disc: the scan and its indexes, the ABI preflight
// with its marker and remembered verdicts, the configuration-mismatch
// warning, the inventory, the path rules and the refused cache roots.
#include "overlay_fixture.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "captured_output.h"
#include "machine/checksum.h"
#include "machine/memory.h"

using namespace ovltest;

namespace {

// Plants module files and their manifests in the gcc and tcc tier folders, runs the loader's start
// or a rescan over them, and then reads the loader's own index arrays, messages and files on disc.
// Files go in before the scan, because a scan indexes what lies in the folders at that moment.
// Several tests scan a second time to see which entry numbers, verdicts and markers carry over.
// The path tests need no modules and call the path rules directly, one of them by setting the
// loader's global root by hand.
class OverlayCache : public OverlayLoaderTest {};

// Walks the hash chain for a physical address, where -1 ends the chain. Manifest entries hold
// guest addresses, so they are masked first: 0x8001A000 becomes 0x0001A000. Callers must pass the
// physical form, or nothing compares equal.
int32_t lazy_find(uint32_t phys)
{
    for (int32_t r = s_lazy_entry_head[overlay_hash16(phys)]; r >= 0; r = s_lazy_man[r].next_entry)
        if ((s_lazy_man[r].man.entry & 0x1FFFFFFFu) == phys)
            return r;
    return -1;
}

// Collects the record numbers in chain order, with repeats kept, so comparing the whole vector
// also catches a record linked twice to one page. The page is the physical address divided by
// 4096: 0x1AF00 lies in page 0x1A.
std::vector<int32_t> page_records(uint32_t page)
{
    std::vector<int32_t> out;
    for (int32_t l = s_lazy_page_head[page]; l >= 0; l = s_lazy_range_links[l].next)
        out.push_back(s_lazy_range_links[l].item);
    return out;
}

// Gives the modification time in nanoseconds, the form the index stores in write_time. The path
// must name an existing file.
uint64_t mtime_of(const std::string& path)
{
    struct stat st;
    stat(path.c_str(), &st);
    return (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
}

TEST_F(OverlayCache, ScanBuildsTheCacheAndLazyIndexes)
{
    // gcc: two functions, the second spanning pages 0x1a and 0x1b in two
    // ranges; tcc: one function. Plus files the scan must pass over.
    kvtest::ModuleSpec two;
    two.funcs = hex_names({0x8001A000u, 0x8001AF00u});
    // Sixteen words are the 0x40 bytes that the manifest's CRC covers, so this code must be in RAM
    // before guest_crc is called below.
    poke_code(0x8001A000u, 16);
    poke_code(0x8001AF00u, 0x100 / 4);
    // The first record carries the true CRC of its code, while 0x55 is a made-up value that makes
    // the second fail its match later. The second record's first range ends exactly at 0x1B000, so
    // it touches page 0x1A alone; its place in page 0x1B comes from the range at 0x1B800.
    const std::string m1 = kvtest::manifest_text(
        {{0x8001A000u, kvtest::guest_crc(0x8001A000u, 0x40), {{0x8001A000u, 0x40}}},
         {0x8001AF00u, 0x55u, {{0x8001AF00u, 0x100}, {0x8001B800u, 0x20}}}});
    const std::string a = place(gcc_, "0001a000_cafef00d.so", two, &m1);
    kvtest::ModuleSpec one;
    one.funcs = hex_names({0x80030000u});
    const std::string m2 = functions_manifest({0x80030000u});
    // With three fields in the name, the middle one is the CRC: the entry is expected to hold 1,
    // not 0xA.
    const std::string b = place(tcc_, "00030000_00000001_0000000a.so", one, &m2, "tcc");
    // Near misses for the name filter: an extra suffix, a CRC of seven digits, an unrelated file,
    // and a directory whose name would be valid for a module.
    kvtest::write_private_file(gcc_ + "/0001a000_cafef00d.ranges.bak", "x");
    kvtest::write_private_file(gcc_ + "/0001a000_cafef00.so", "x");
    kvtest::write_private_file(gcc_ + "/notes.txt", "x");
    kvtest::make_private_dirs(gcc_ + "/00020000_00000000.so");
    const std::vector<std::string> before = kvtest::list_dir(gcc_);

    ASSERT_EQ(init(), 0);
    ASSERT_EQ(s_cache_idx_count, 2);
    const OverlayCacheEntry& g = s_cache_idx[0];
    EXPECT_EQ(std::string(g.path), a);
    EXPECT_EQ(g.region, 0x0001A000u);
    EXPECT_EQ(g.crc, 0xCAFEF00Du);
    EXPECT_EQ(g.tier, 2);
    EXPECT_EQ(g.write_time, mtime_of(a));
    EXPECT_EQ(g.function_count, 2);
    EXPECT_EQ(g.indexed_count, 2);
    EXPECT_EQ(g.manifest_valid, 1);
    const OverlayCacheEntry& t = s_cache_idx[1];
    EXPECT_EQ(std::string(t.path), b);
    EXPECT_EQ(t.region, 0x00030000u);
    EXPECT_EQ(t.crc, 1u);
    EXPECT_EQ(t.tier, 1);
    EXPECT_EQ(s_lazy_man_n, 3);
    EXPECT_EQ(s_lazy_man_overflow, 0);

    // Entry hash chains, bundles, page lists and the exact-entry bitmap.
    const int32_t r1 = lazy_find(0x1A000u), r2 = lazy_find(0x1AF00u), r3 = lazy_find(0x30000u);
    ASSERT_GE(r1, 0);
    ASSERT_GE(r2, 0);
    ASSERT_GE(r3, 0);
    EXPECT_EQ(s_lazy_man[r2].cache_entry, 0);
    EXPECT_EQ(s_lazy_man[r3].cache_entry, 1);
    EXPECT_EQ(s_lazy_man[r2].state, OVL_LAZY_UNCHECKED);
    EXPECT_EQ(s_lazy_bundle_head[0], r2) << "newest first";
    EXPECT_EQ(s_lazy_man[r2].next_bundle, r1);
    // Page lists run oldest first, the opposite of the bundle chain above. The second function
    // appears here through its first range and under 0x1B through its second.
    EXPECT_EQ(page_records(0x1A), (std::vector<int32_t>{r1, r2}));
    EXPECT_EQ(page_records(0x1B), (std::vector<int32_t>{r2})) << "linked once per page";
    EXPECT_EQ(page_records(0x30), (std::vector<int32_t>{r3}));
    EXPECT_EQ(page_records(0x1C), std::vector<int32_t>{});
    EXPECT_TRUE(overlay_bitmap_test(s_exact_entry_bitmap, 0x1AF00u));
    EXPECT_TRUE(overlay_bitmap_test(s_exact_entry_bitmap, 0x30000u));
    EXPECT_FALSE(overlay_bitmap_test(s_exact_entry_bitmap, 0x1AF04u));
    // Page 0x1B is 27, so its watch flag is bit 27 of word 0.
    EXPECT_NE(overlay_watch_bitmap[0x1B >> 5] & (1u << (0x1B & 31)), 0u) << "range pages are watched";

    // Lazy records match live RAM through the CRC and then the page sums.
    EXPECT_EQ(lazy_man_matches(r1), 1);
    EXPECT_EQ(s_lazy_man[r1].state, OVL_LAZY_MATCH);
    EXPECT_EQ(lazy_man_matches(r2), 0) << "wrong CRC";
    const uint8_t* ram = memory_get_ram_ptr();
    // The running CRC state goes from one range into the next and is inverted once at the end,
    // giving the CRC of the 0x120 bytes as if they were contiguous.
    const uint32_t both = crc32_update(crc32_update(0xFFFFFFFFu, ram + 0x1AF00, 0x100), ram + 0x1B800, 0x20);
    EXPECT_EQ(s_last_crc, ~both) << "one CRC over the ranges in order";
    // This poke changes the code without moving the page's generation, so the earlier verdict
    // still stands.
    mips_poke_words(0x8001A000u, {mips::nop()});
    EXPECT_EQ(lazy_man_matches(r1), 1) << "unchanged page generations: no rehash";
    // A nop is the word 0, so this store writes the value the poke already left there. What it
    // changes is the page's generation, which forces a rehash, and that finds the altered code.
    psx_write_word(0x8001A000u, 0);
    EXPECT_EQ(lazy_man_matches(r1), 0) << "a guest store to the page is seen";

    // Both tier folders got their marker; nothing was removed or renamed.
    std::vector<std::string> after = kvtest::list_dir(gcc_);
    after.erase(std::find(after.begin(), after.end(), ".abi_00000015.ok"));
    EXPECT_EQ(after, before);
    EXPECT_TRUE(exists(tcc_ + "/.abi_00000015.ok"));

    // A rescan keeps entry numbers and adds nothing twice.
    scan_cache_dir();
    EXPECT_EQ(s_cache_idx_count, 2);
    EXPECT_EQ(std::string(s_cache_idx[0].path), a);
    EXPECT_EQ(s_lazy_man_n, 3);
}

TEST_F(OverlayCache, PreflightRejectsWithoutDeletingAndRemembersVerdicts)
{
    kvtest::ModuleSpec good, stale;
    good.funcs = hex_names({0x80010000u});
    stale.funcs = hex_names({0x80020000u});
    // The marker's name holds the tag in hexadecimal: 0x15 is 21, so a module answering 20 is
    // stale.
    stale.abi = 20;
    const std::string mg = functions_manifest({0x80010000u});
    const std::string ms = functions_manifest({0x80020000u});
    place(gcc_, "00010000_00000000.so", good, &mg);
    const std::string bad = place(gcc_, "00020000_00000000.so", stale, &ms);

    ASSERT_EQ(init(), 0);
    // One stale module is enough to withhold the folder's marker, even though the other module was
    // kept.
    EXPECT_FALSE(exists(gcc_ + "/.abi_00000015.ok"));
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "abi preflight: rejected 1 stale DLL(s), kept 1 in " + gcc_);
    ASSERT_EQ(s_cache_idx_count, 2);
    const int32_t k = overlay_cache_find(bad.c_str());
    ASSERT_EQ(k, 1);
    EXPECT_EQ(s_cache_idx[k].abi_rejected, 1);
    EXPECT_EQ(s_cache_idx[k].function_count, 0) << "a rejected module is not indexed";
    EXPECT_EQ(s_cache_idx[0].function_count, 1);
    EXPECT_TRUE(exists(bad));
    EXPECT_TRUE(exists(gcc_ + "/00020000_00000000.ranges"));
    EXPECT_EQ(s_preflight_maps, 2u);

    // Rescans map nothing again while the files stay as they were, and the
    // entries keep their numbers.
    scan_cache_dir();
    scan_cache_dir();
    EXPECT_EQ(s_preflight_maps, 2u);
    EXPECT_EQ(s_cache_idx_count, 2);
    EXPECT_EQ(overlay_cache_find(bad.c_str()), 1);

    // The file is rebuilt: its new verdict is taken, the marker written.
    kvtest::ModuleSpec fixed = stale;
    fixed.abi = 21;
    // No new manifest is given, so the one written with the stale build stays in place and
    // supplies the single function counted below.
    place(gcc_, "00020000_00000000.so", fixed, nullptr);
    // The access time is left alone and the modification time set to a fixed, distant value, so
    // the file is seen as changed even if the rebuild fell within the clock's resolution.
    struct timespec t[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
    utimensat(AT_FDCWD, bad.c_str(), t, 0);
    scan_cache_dir();
    // Two maps from the first scan plus one for the rebuilt file; the unchanged module keeps its
    // remembered verdict.
    EXPECT_EQ(s_preflight_maps, 3u);
    EXPECT_EQ(s_cache_idx[1].abi_rejected, 0);
    EXPECT_EQ(s_cache_idx[1].function_count, 1);
    EXPECT_TRUE(exists(gcc_ + "/.abi_00000015.ok"));
}

TEST_F(OverlayCache, PreflightMapsNoUncheckedFile)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x80010000u});
    const std::string m = functions_manifest({0x80010000u});
    // The real module lies outside the tier folders and is reached through a link, while the tcc
    // one below is a regular file that everyone may write to. Both would load if mapped, so the
    // constructor log shows whether either was.
    const std::string elsewhere = place(dir_, "real.so", spec, nullptr);
    ASSERT_EQ(symlink(elsewhere.c_str(), (gcc_ + "/00010000_00000000.so").c_str()), 0);
    kvtest::write_private_file(gcc_ + "/00010000_00000000.ranges", m);
    const std::string open = place(tcc_, "00010000_00000000.so", spec, &m, "tcc");
    chmod(open.c_str(), 0666);
    forget_ctor();

    ASSERT_EQ(init(), 0);
    EXPECT_FALSE(ctor_ran()) << "neither the link nor the shared file was mapped";
    EXPECT_EQ(s_preflight_maps, 0u);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "abi preflight: rejected 1 stale DLL(s), kept 0 in " + tcc_);
    EXPECT_FALSE(exists(gcc_ + "/.abi_00000015.ok"));
    // Rejected files still take an index entry, so the refusal is recorded rather than the file
    // being passed over.
    EXPECT_EQ(s_cache_idx[0].abi_rejected, 1);
    EXPECT_EQ(s_cache_idx[1].abi_rejected, 1);
    EXPECT_TRUE(exists(open));
    EXPECT_TRUE(exists(elsewhere));
}

TEST_F(OverlayCache, WarnsWhenModulesExistOnlyUnderAnotherConfiguration)
{
    const std::string other = kvtest::tier_folder(root_, kGame, "tcc", 0xDEADBEEFu);
    const std::string empty_other = kvtest::tier_folder(root_, kGame, "gcc", 0x00000001u);
    // An empty file will do, since its name alone makes it count as a module. The gcc folder holds
    // just a text file and so must not appear in the warning.
    kvtest::write_private_file(other + "/00010000_00000000_00000000.so", "");
    kvtest::write_private_file(empty_other + "/readme.txt", "");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(s_cache_idx_count, 0);
    const std::string base = root_ + "/" + kGame + "/tcc/linux-x64";
    const std::string full = "*** OVERLAY CACHE HASH MISMATCH: this build reads " + base +
                             "/cg10_a4319b6f_gc1234abcd_f0 but shards exist under " + base +
                             "/cg10_a4319b6f_gcdeadbeef_f0. The autocompile is writing to a DIFFERENT codegen/config "
                             "hash than this runtime reads -> ALL overlays run INTERPRETED (slow). Fix "
                             "overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's "
                             "framework.";
    EXPECT_EQ(std::string(overlay_loader_last_msg()), full.substr(0, 255)) << "the message buffer holds 255";
    EXPECT_TRUE(exists(other + "/00010000_00000000_00000000.so"));
}

TEST_F(OverlayCache, InventoryOnRequest)
{
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x80010000u, 0x80010100u});
    const std::string m = functions_manifest({0x80010000u, 0x80010100u});
    const std::string p = place(gcc_, "00010000_0000abcd.so", spec, &m);
    kvtest::write_private_file(gcc_ + "/00010000_0000abcd.resident", "kestrovan bios resident shard v1\n");
    setenv("PSX_OVERLAY_CACHE_INVENTORY", "0", 1);
    kvtest::CapturedStderr captured_err;
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(captured_err.text(), "");
    // The variable is read again at the rescan: "0" kept the listing silent, and another value
    // turns it on without a new start.
    setenv("PSX_OVERLAY_CACHE_INVENTORY", "yes", 1);
    kvtest::CapturedStderr captured_err2;
    scan_cache_dir();
    EXPECT_EQ(captured_err2.text(),
              "overlay cache scan: 1 shared library file(s) indexed [arch=linux-x64]\n"
              "  [0] 00010000_0000abcd.so (region=0x00010000, functions=2, BIOS-resident)\n");
}

TEST_F(OverlayCache, ResidentMarker)
{
    const std::string p = gcc_ + "/00010000_00000000.so";
    const std::string marker = gcc_ + "/00010000_00000000.resident";
    EXPECT_EQ(cache_path_is_bios_resident(p.c_str()), 0) << "no marker";
    // The marker text is 32 characters long. After 200 spaces it ends at byte 232, inside the 255
    // that are read; after 240 it would end at 272 and is cut short.
    kvtest::write_private_file(marker, std::string(200, ' ') + "kestrovan bios resident shard v1");
    EXPECT_EQ(cache_path_is_bios_resident(p.c_str()), 1);
    kvtest::write_private_file(marker, std::string(240, ' ') + "kestrovan bios resident shard v1");
    EXPECT_EQ(cache_path_is_bios_resident(p.c_str()), 0) << "only the first 255 bytes count";
    kvtest::write_private_file(marker, "kestrovan bios resident shard v2");
    EXPECT_EQ(cache_path_is_bios_resident(p.c_str()), 0);
    EXPECT_EQ(cache_path_is_bios_resident((gcc_ + "/00010000_00000000.dll").c_str()), 0);
}

TEST_F(OverlayCache, FullIndexStopsTheListing)
{
    // With the marker already there the folder counts as checked, so the empty files below reach
    // the index limit instead of being judged as modules.
    kvtest::write_private_file(gcc_ + "/.abi_00000015.ok", "");
    // The bound is inclusive, making 4097 files for 4096 slots, so exactly one is left over.
    for (uint32_t i = 0; i <= OVL_CACHE_IDX_CAP; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/%08x_00000000.so", 0x10000u + 4 * i);
        const int fd = open((gcc_ + name).c_str(), O_CREAT | O_WRONLY, 0644);
        close(fd);
    }
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(s_cache_idx_count, OVL_CACHE_IDX_CAP);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "*** CACHE INDEX FULL (4096): further DLLs in " + gcc_ +
                  " are being IGNORED — their regions will run interpreted. Raise CACHE_IDX_CAP.");
}

TEST(OverlayPaths, ComparedByteForByte)
{
    EXPECT_EQ(cache_path_equal("/x/cache/a.so", "/x/cache/a.so"), 1);
    EXPECT_EQ(cache_path_equal("/x/Cache/a.so", "/x/cache/a.so"), 0);
    EXPECT_EQ(cache_path_equal("/x\\cache/a.so", "/x/cache/a.so"), 0);
    EXPECT_EQ(path_component_eq("/r//gcc/linux-x64", "gcc"), 1);
    EXPECT_EQ(path_component_eq("/r/GCC/linux-x64", "gcc"), 0);
    EXPECT_EQ(path_component_eq("/r\\gcc\\linux-x64", "gcc"), 0);
    EXPECT_EQ(path_component_eq("/r/gccx/a", "gcc"), 0);
    EXPECT_EQ(overlay_tier_from_path("/r/tcc/a.so"), 1);
    // When both tier names occur in a path, gcc wins, although tcc is nearer the file.
    EXPECT_EQ(overlay_tier_from_path("/gcc/tcc/a.so"), 2);
    EXPECT_EQ(overlay_tier_from_path("/r/clang/a.so"), 0);

    // The stored root ends in a slash, which is what keeps /x/cache2 from passing as a path below
    // /x/cache.
    s_cache_root_canon = "/x/cache/";
    EXPECT_EQ(cache_path_has_root("/x/cache/g/a.so"), 1);
    EXPECT_EQ(cache_path_has_root("/x/Cache/g/a.so"), 0) << "another folder on Linux";
    EXPECT_EQ(cache_path_has_root("/x/cache2/a.so"), 0) << "a sibling sharing the prefix";
    EXPECT_EQ(cache_path_has_root("/x/cache"), 0);
    // The root is a global that outlives this test, so it must be emptied again. With no root set,
    // any absolute path passes and a relative one does not.
    s_cache_root_canon.clear();
    EXPECT_EQ(cache_path_has_root("/anything"), 1);
    EXPECT_EQ(cache_path_has_root("relative"), 0);

    std::string out;
    EXPECT_EQ(overlay_path_canonicalize("/tmp/../tmp", out), 1);
    EXPECT_EQ(out, "/tmp");
    EXPECT_EQ(overlay_path_canonicalize("", out), 0);
    EXPECT_EQ(overlay_path_canonicalize("/no/such/path", out), 0);
    const int fd = open("/tmp", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(overlay_path_canonicalize_handle(fd, out), 1);
    EXPECT_EQ(out, "/tmp");
    close(fd);
    EXPECT_EQ(overlay_path_canonicalize_handle(-1, out), 0);
}

// A root is used whole when the system takes every file path below it: a
// program kept 1,100 bytes deep finds its modules; a root whose files
// would not fit, or a game id too long, is refused, never cut.
TEST_F(OverlayCache, RootsTheSystemTakesAreUsedWholeOthersRefusedNotCut)
{
    const std::string deep = kvtest::long_folder_path(dir_, 1100) + "/cache";
    kvtest::ModuleSpec spec;
    spec.funcs = hex_names({0x80010000u});
    const std::string m = functions_manifest({0x80010000u});
    const std::string module = place(kvtest::tier_folder(deep, kGame, "gcc", kHash), "00010000_00000000.so", spec, &m);
    ASSERT_EQ(overlay_loader_init(deep.c_str(), kGame, kHash), 0);
    EXPECT_EQ(overlay_loader_active(), 1);
    ASSERT_EQ(s_cache_idx_count, 1);
    EXPECT_EQ(std::string(s_cache_idx[0].path), module);
    EXPECT_EQ(s_cache_idx[0].function_count, 1);

    // The longest root whose files' paths (a tier folder's marker written
    // under its temporary name: root + 99 bytes here) all fit, and one
    // byte more; neither is made.
    auto root_of = [&](size_t bytes) {
        std::string r = dir_;
        // Adds folders of at most 200 characters, below the system's limit for one name, and sizes
        // the last to land exactly on the target: at 3900 of 3996 bytes it adds a slash and 95
        // letters.
        while (r.size() < bytes)
            r += "/" + std::string(std::min<size_t>(200, bytes - r.size() - 1), 'r');
        return r;
    };
    // 3996 + 99 is 4095, the longest path taken; one byte more gives 4096.
    const std::string edge = root_of(3996), over = root_of(3997);
    ASSERT_EQ(edge.size(), 3996u);
    ASSERT_EQ(over.size(), 3997u);
    EXPECT_EQ(overlay_cache_root_refusal(edge.c_str(), kGame), nullptr);
    EXPECT_STREQ(overlay_cache_root_refusal(over.c_str(), kGame),
                 "the paths of the files below it would be longer than the system takes (4095 bytes)");
    EXPECT_EQ(overlay_loader_init(over.c_str(), kGame, kHash), -1);
    // The loader was active with the deep root, so a refused start must also switch off what ran
    // before.
    EXPECT_EQ(overlay_loader_active(), 0);
    const std::string said = overlay_loader_last_msg();
    EXPECT_EQ(said, ("overlay cache root refused (the paths of the files below it would be longer than the system "
                     "takes (4095 bytes)) -- overlays run interpreted: " +
                     over)
                        .substr(0, 255));
    // At 4200 bytes the root itself is over the limit, and that reason is given before the one
    // about the files below it.
    EXPECT_STREQ(overlay_cache_root_refusal(root_of(4200).c_str(), kGame), "its name is too long (at most 4095 bytes)");
    EXPECT_EQ(overlay_loader_init(root_.c_str(), std::string(64, 'g').c_str(), kHash), -1);
    EXPECT_EQ(std::string(overlay_loader_last_msg()),
              "overlay cache game id too long (64 characters, at most 63) -- overlays run interpreted");
    EXPECT_EQ(overlay_loader_init("", kGame, kHash), -1);
    EXPECT_EQ(s_cache_idx_count, 0);
    // The cut leaves the test folder, a slash and 200 letters: the topmost folder of the long
    // root. Its absence shows that asking about a root creates nothing.
    EXPECT_NE(access(edge.substr(0, dir_.size() + 201).c_str(), F_OK), 0);

    // A usable root is accepted again after the refusals, so they leave no lasting state behind.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(s_cache_idx_count, 0);
}

} // namespace
