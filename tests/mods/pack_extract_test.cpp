// Unpacking a toolchain pack: names that reach through the pack's own links
// land where the links lead and never above the folder, entries that share
// bytes or promise too much are refused before anything is written, and a
// gibibyte entry unpacks in a small, fixed amount of memory.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "fresh_process.h"
#include "mods/mod_packages.h"
#include "platform/sanitizer.h"
#include "test_files.h"
#include "zip_builder.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;
using kvtest::ZipEntry;

namespace {

ZipEntry file_entry(const std::string& name, const std::string& data)
{
    ZipEntry e;
    e.name = name;
    e.data = data;
    e.made_by = 0x031E;
    e.external = 0100644u << 16;
    return e;
}

ZipEntry link_entry(const std::string& name, const std::string& target)
{
    ZipEntry e;
    e.name = name;
    e.data = target;
    e.method = 0;
    e.made_by = 0x031E;
    e.external = 0120777u << 16;
    return e;
}

std::vector<std::string> tree(const fs::path& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(it->path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

class PackExtract : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = kvtest::make_temp_dir("pack");
        // The folder sits two levels down so that a climb of one or two
        // levels still lands inside the test's own folder, where it shows.
        folder = base / "cache" / "staging";
        fs::create_directories(folder);
    }
    void TearDown() override { kvtest::remove_tree(base.string()); }

    bool extract(const std::string& bytes, std::string& error)
    {
        kvtest::write_bytes((base / "in.zip").string(), bytes);
        return extract_zip_archive(base / "in.zip", folder, &error);
    }

    fs::path base;
    fs::path folder;
};

TEST_F(PackExtract, NamesThroughInnerLinksLandWhereTheLinksLead)
{
    std::string error;
    ASSERT_TRUE(extract(kvtest::build_zip({file_entry("lib/real.a", "archive"), link_entry("lib64", "lib"),
                                           file_entry("lib64/through.a", "through"), link_entry("bin/ld.lld", "lld"),
                                           file_entry("bin/lld", "linker"), link_entry("self", "."),
                                           file_entry("self/self/top.txt", "top")})
                            .bytes,
                        error))
        << error;
    EXPECT_EQ(kvtest::read_file((folder / "lib/through.a").string()), "through");
    EXPECT_EQ(kvtest::read_file((folder / "bin/ld.lld").string()), "linker");
    EXPECT_EQ(kvtest::read_file((folder / "top.txt").string()), "top");
    EXPECT_TRUE(fs::is_symlink(folder / "lib64"));
    EXPECT_EQ(tree(base), (std::vector<std::string>{"cache", "cache/staging", "cache/staging/bin",
                                                    "cache/staging/bin/ld.lld", "cache/staging/bin/lld",
                                                    "cache/staging/lib", "cache/staging/lib/real.a",
                                                    "cache/staging/lib/through.a", "cache/staging/lib64",
                                                    "cache/staging/self", "cache/staging/top.txt", "in.zip"}));
}

struct PackRefusal {
    const char* name;
    std::function<std::string()> make;
    std::string message;
};

void PrintTo(const PackRefusal& c, std::ostream* os)
{
    *os << c.name;
}

class PackRefusals : public PackExtract, public ::testing::WithParamInterface<PackRefusal> {};

// Refused with the message, and nothing appeared outside the folder.
TEST_P(PackRefusals, WriteNothingOutsideTheFolder)
{
    std::string error;
    EXPECT_FALSE(extract(GetParam().make(), error));
    EXPECT_EQ(error, GetParam().message);
    for (const std::string& path : tree(base)) {
        EXPECT_TRUE(path == "in.zip" || path == "cache" || path.rfind("cache/staging", 0) == 0) << path;
    }
}

// The entries are held once, however often the table's rows are copied:
// the program builds its table at every start, each test in it too.
std::function<std::string()> pack(std::vector<ZipEntry> entries)
{
    auto held = std::make_shared<const std::vector<ZipEntry>>(std::move(entries));
    return [held] { return kvtest::build_zip(*held).bytes; };
}

std::function<std::string()> patched(std::vector<ZipEntry> entries, std::function<void(kvtest::ZipImage&)> patch)
{
    auto held = std::make_shared<const std::vector<ZipEntry>>(std::move(entries));
    return [held, patch] {
        kvtest::ZipImage img = kvtest::build_zip(*held);
        patch(img);
        return img.bytes;
    };
}

// n stored entries of a few bytes that each claim size bytes.
std::function<std::string()> claiming(int n, uint32_t size)
{
    std::vector<ZipEntry> entries;
    for (int i = 0; i < n; i++) {
        ZipEntry e = file_entry("big" + std::to_string(i) + ".bin", "x");
        e.method = 0;
        e.uncompressed_size = size;
        e.compressed_size = size;
        entries.push_back(e);
    }
    return pack(entries);
}

// n parts of `part` joined by '/'.
std::string repeated(const std::string& part, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += (i ? "/" : "") + part;
    return out;
}

// Links each reached through the one before and each leading `parts`
// folders further down, then a file below the last: every name is short,
// but the last lies links × parts folders deep.
std::vector<ZipEntry> chained_deep_links(int links, int parts)
{
    std::vector<ZipEntry> entries;
    std::string at;
    for (int i = 1; i <= links; i++) {
        at += (i > 1 ? "/l" : "l") + std::to_string(i);
        entries.push_back(link_entry(at, repeated(std::string(1, char('a' + i % 26)), parts)));
    }
    entries.push_back(file_entry(at + "/f", "deep"));
    return entries;
}

// A deflated entry claiming `size` bytes from junk that could never give
// them, so that the claim is only ever checked, never unpacked.
ZipEntry claimed(const std::string& name, uint32_t size)
{
    ZipEntry e = file_entry(name, "");
    e.raw = std::string(size / 1000, 'j');
    e.uncompressed_size = size;
    return e;
}

const std::string kTooDeep = " (more than 128 folders or 4095 bytes once links are followed): ";

INSTANTIATE_TEST_SUITE_P(
    Table, PackRefusals,
    ::testing::Values(
        // d is the folder itself, so d/e is made as e in the folder, one
        // level below which ".." climbs out: e/x/f would create x above.
        PackRefusal{"ClimbThroughTwoLinks",
                    pack({link_entry("d", "."), link_entry("d/e", ".."), file_entry("e/x/f", "escaped")}),
                    "unsafe ZIP link: d/e -> .."},
        PackRefusal{"FolderThroughAClimbingLink",
                    pack({link_entry("a/b/up", "../.."), file_entry("a/b/up/../x/f", "escaped")}),
                    "unsafe ZIP path: a/b/up/../x/f"},
        PackRefusal{"FileThroughAClimbingLink",
                    pack({link_entry("a/up", "."), link_entry("a/up/up2", "../.."), file_entry("a/up2/f", "x")}),
                    "unsafe ZIP link: a/up/up2 -> ../.."},
        // Inside when it is unpacked, outside once q, unpacked later, is a
        // link that leads to the top.
        PackRefusal{"LaterLinkLeadsAnEarlierOneOut",
                    pack({link_entry("a/b/c/l1", "q/../../../.."), link_entry("a/b/c/q", "../../..")}),
                    "unsafe ZIP link: a/b/c/l1 -> q/../../../.. points outside the archive"},
        PackRefusal{"LinkLoop", pack({link_entry("l1", "l2"), link_entry("l2", "l1"), file_entry("l1/f", "x")}),
                    "unsafe ZIP path: l1/f"},
        PackRefusal{"SharedLocalEntry",
                    patched({file_entry("one.bin", std::string(4096, 'a')), file_entry("two.bin", "b")},
                            [](kvtest::ZipImage& i) {
                                kvtest::put32(i.bytes, i.central_offsets[1] + 42, uint32_t(i.local_offsets[0]));
                            }),
                    "ZIP entries overlap: one.bin and two.bin"},
        PackRefusal{"OverTheSizeLimit", claiming(3, 0xF0000000u),
                    "expanded archive exceeds the size limit of 8 GiB"},
        // Where names lead once links are followed is bounded, in folders
        // and in bytes, and so is the work of following them.
        PackRefusal{"DeepName", pack({file_entry(repeated("a", 200) + "/f", "x")}),
                    "ZIP path leads too deep" + kTooDeep + repeated("a", 200) + "/f"},
        PackRefusal{"OneLinkLeadsTooDeep", pack({link_entry("l", repeated("a", 200)), file_entry("l/f", "x")}),
                    "ZIP link leads too deep" + kTooDeep + "l -> " + repeated("a", 200)},
        PackRefusal{"ChainedLinksLeadTooDeep", pack(chained_deep_links(2, 100)),
                    "ZIP link leads too deep" + kTooDeep + "l1/l2 -> " + repeated("c", 100)},
        PackRefusal{"ChainedLinksLeadTooFar",
                    pack({link_entry("l1", repeated(std::string(250, 'n'), 10)),
                          link_entry("l1/l2", repeated(std::string(250, 'm'), 10))}),
                    "ZIP link leads too deep" + kTooDeep + "l1/l2 -> " + repeated(std::string(250, 'm'), 10)},
        PackRefusal{"NameThroughManyLinks",
                    pack({link_entry("s", repeated(".", 900)), file_entry("s/s/f", "x")}),
                    "ZIP path leads too deep" + kTooDeep + "s/s/f"},
        // One name twice, however it is spelt or reached.
        PackRefusal{"DuplicateThroughDot", pack({file_entry("a", "one"), file_entry("./a", "two")}),
                    "duplicate ZIP entry: ./a"},
        PackRefusal{"DuplicateThroughALink",
                    pack({link_entry("d", "."), file_entry("x", "one"), file_entry("d/x", "two")}),
                    "duplicate ZIP entry: d/x"},
        PackRefusal{"DuplicateLink", pack({link_entry("l", "x"), link_entry("./l", "y")}),
                    "duplicate ZIP entry: ./l"},
        // Each folder costs 4 KiB of the 8 GiB: the one this pack makes is
        // one too many.
        PackRefusal{"FoldersCountAgainstTheSize",
                    [] {
                        return kvtest::build_zip({file_entry("sub/f", ""), claimed("big1", 0xFFFFFFFFu),
                                                  claimed("big2", 0xFFFFFFFFu)})
                            .bytes;
                    },
                    "expanded archive exceeds the size limit of 8 GiB"}),
    [](const ::testing::TestParamInfo<PackRefusal>& info) { return std::string(info.param.name); });

// The process's own high-water mark of resident memory. Not getrusage's:
// a program started by exec inherits that from the process that started
// it, here the test program after every test before this one.
uint64_t peak_resident_kib()
{
    const std::string status = kvtest::read_file("/proc/self/status");
    const size_t at = status.find("VmHWM:");
    return at == std::string::npos ? UINT64_MAX : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// The process's address space in use, in bytes.
uint64_t mapped_bytes()
{
    const std::string statm = kvtest::read_file("/proc/self/statm");
    return std::strtoull(statm.c_str(), nullptr, 10) * uint64_t(sysconf(_SC_PAGESIZE));
}

// Each top-level folder that a link leaves on its way is named with that
// link: the installer moves one such folder on its own, and there the link
// would lead elsewhere. Links inside their own folder, and a folder whose
// links only pass through the pack's root from the top, are not.
TEST_F(PackExtract, LinksThatLeaveTheirTopFolderAreNamed)
{
    std::string error;
    kvtest::write_bytes((base / "in.zip").string(),
                        kvtest::build_zip({file_entry("pack/bin/tool", "t"), link_entry("pack/bin/ld", "tool"),
                                           link_entry("pack/lib/bin", "../bin"), file_entry("other/x", "x"),
                                           link_entry("pack/bin/up", "../../other/x"), link_entry("alias", "pack"),
                                           file_entry("clean/a", "a"), link_entry("clean/b", "a")})
                            .bytes);
    std::map<std::string, std::string> leaving{{"stale", "entry"}};
    ASSERT_TRUE(extract_zip_archive(base / "in.zip", folder, &error, &leaving)) << error;
    EXPECT_EQ(leaving, (std::map<std::string, std::string>{{"alias", "alias -> pack"},
                                                           {"pack", "pack/bin/up -> ../../other/x"}}));
    EXPECT_EQ(kvtest::read_file((folder / "pack/bin/up").string()), "x");
}

// A pack made of short names and links that each lead 2000 folders further
// (about 80 KB) once drove memory past a gibibyte; refused at once now, in a
// process whose address space would not even hold that.
TEST(PackExtractMemory, DeepLinkPackIsRefusedInLittleMemory)
{
    KV_IN_FRESH_PROCESS({
        const fs::path base = kvtest::make_temp_dir("pack-deep");
        kvtest::write_bytes((base / "deep.zip").string(), kvtest::build_zip(chained_deep_links(20, 2000)).bytes);
        fs::create_directories(base / "out");
#if KV_ADDRESS_SANITIZER
        const uint64_t before = peak_resident_kib();
#else
        // 512 MiB more than the test program already maps.
        const uint64_t before = 0;
        const rlim_t room = rlim_t(mapped_bytes() + (uint64_t(512) << 20));
        const struct rlimit limit = {room, room};
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
        std::string error;
        const bool ok = extract_zip_archive(base / "deep.zip", base / "out", &error);
        const uint64_t peak = peak_resident_kib() - before;
        kvtest::remove_tree(base.string());
        EXPECT_FALSE(ok);
        EXPECT_EQ(error.rfind("ZIP link leads too deep" + kTooDeep + "l1 -> ", 0), 0u) << error;
        EXPECT_LT(peak, uint64_t(64) << 10) << "peak resident KiB";
    });
}

// The pack file cut short between two reads of an entry (another program
// replacing it, a full disk): the unpacking fails with a message, never a
// fault. The unpacker is held mid-entry by writing into a FIFO that stands
// where the entry goes and is read only once the pack has been cut.
TEST(PackExtractTruncated, APackCutShortWhileItIsReadFailsWithAMessage)
{
    KV_IN_FRESH_PROCESS({
        const fs::path base = kvtest::make_temp_dir("pack-cut");
        ZipEntry big = file_entry("big.bin", std::string(8u << 20, 'b'));
        big.method = 0;
        kvtest::write_bytes((base / "cut.zip").string(),
                            kvtest::build_zip({file_entry("first.txt", "first"), big}).bytes);
        fs::create_directories(base / "out");
        ASSERT_EQ(mkfifo((base / "out/big.bin").c_str(), 0600), 0);
        std::thread reader([&] {
            // Opens once the unpacker has opened the other end; the pipe then
            // fills and holds it until the pack has been cut.
            const int fd = open((base / "out/big.bin").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(truncate((base / "cut.zip").c_str(), 4096), 0);
            char buf[65536];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
        });
        std::string error;
        const bool ok = extract_zip_archive(base / "cut.zip", base / "out", &error);
        reader.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "cannot read " + (base / "cut.zip").string());
        kvtest::remove_tree(base.string());
    });
}

// A pack holding one entry of `bytes` bytes of repeated text, deflated by
// zlib in pieces so that neither the text nor the stream is ever whole in
// memory.
void write_big_pack(const fs::path& path, const std::string& name, uint64_t bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string local(30, '\0');
    kvtest::put32(local, 0, 0x04034b50);
    kvtest::put16(local, 4, 20);
    kvtest::put16(local, 8, 8);
    kvtest::put16(local, 26, uint16_t(name.size()));
    local += name;
    ASSERT_EQ(std::fwrite(local.data(), 1, local.size(), f), local.size());

    std::string line;
    for (int i = 0; line.size() < 4096; i++)
        line += "toolchain line " + std::to_string(i) + "\n";
    line.resize(4096);
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> in(1u << 20), out(1u << 16);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = uint8_t(line[i % line.size()]);
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t compressed = 0;
    for (uint64_t left = bytes;;) {
        const uint64_t n = left < in.size() ? left : in.size();
        crc = crc32(crc, in.data(), uInt(n));
        left -= n;
        z.next_in = in.data();
        z.avail_in = uInt(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            rc = deflate(&z, flush);
            const size_t made = out.size() - z.avail_out;
            ASSERT_EQ(std::fwrite(out.data(), 1, made, f), made);
            compressed += made;
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (left == 0)
            break;
    }
    deflateEnd(&z);

    std::string head(46, '\0');
    kvtest::put32(head, 0, 0x02014b50);
    kvtest::put16(head, 6, 20);
    kvtest::put16(head, 10, 8);
    kvtest::put32(head, 16, uint32_t(crc));
    kvtest::put32(head, 20, uint32_t(compressed));
    kvtest::put32(head, 24, uint32_t(bytes));
    kvtest::put16(head, 28, uint16_t(name.size()));
    head += name;
    std::string end(22, '\0');
    kvtest::put32(end, 0, 0x06054b50);
    kvtest::put16(end, 8, 1);
    kvtest::put16(end, 10, 1);
    kvtest::put32(end, 12, uint32_t(head.size()));
    kvtest::put32(end, 16, uint32_t(local.size() + compressed));
    const std::string tail = head + end;
    ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
    ASSERT_EQ(std::fclose(f), 0);
}

// Peak memory is the process's own high-water mark, so it is taken in a
// fresh process that does nothing else. The sanitizer build's runtime holds
// tens of MiB of its own from the start: there the bound is on how far
// unpacking raises the mark.
TEST(PackExtractMemory, AGibibyteEntryUnpacksInUnder64MiB)
{
    KV_IN_FRESH_PROCESS({
        const fs::path base = kvtest::make_temp_dir("pack-memory");
        const uint64_t bytes = uint64_t(1) << 30;
        write_big_pack(base / "big.zip", "share/big.bin", bytes);
        fs::create_directories(base / "out");
#if KV_ADDRESS_SANITIZER
        const uint64_t before = peak_resident_kib();
#else
        const uint64_t before = 0;
#endif
        std::string error;
        const bool ok = extract_zip_archive(base / "big.zip", base / "out", &error);
        const uint64_t peak = peak_resident_kib() - before;
        std::error_code ec;
        const uint64_t written = fs::file_size(base / "out/share/big.bin", ec);
        kvtest::remove_tree(base.string());
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(written, bytes);
        EXPECT_LT(peak, uint64_t(64) << 10) << "peak resident KiB";
    });
}

}  // namespace
