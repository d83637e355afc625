// The product PNG writer: stored deflate blocks, checksums, write errors.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/png_write.h"
#include "test_files.h"

namespace {

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// Splits a PNG into chunks, checking every CRC against zlib's.
std::vector<Chunk> parse_png(const std::vector<uint8_t>& f)
{
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<Chunk> out;
    if (f.size() < 8 || memcmp(f.data(), sig, 8) != 0) {
        ADD_FAILURE() << "no PNG signature in " << f.size() << " bytes";
        return out;
    }
    size_t o = 8;
    while (o + 12 <= f.size()) {
        const uint32_t len = be32(&f[o]);
        if (len > f.size() - o - 12) {
            ADD_FAILURE() << "chunk of " << len << " bytes at " << o << " runs past the end";
            return out;
        }
        Chunk c;
        c.type.assign((const char*)&f[o + 4], 4);
        c.data.assign(f.begin() + (long)o + 8, f.begin() + (long)o + 8 + len);
        const uint32_t crc = (uint32_t)crc32(0, &f[o + 4], 4 + len);
        EXPECT_EQ(crc, be32(&f[o + 8 + len])) << c.type;
        out.push_back(c);
        o += 12 + len;
    }
    EXPECT_EQ(o, f.size());
    return out;
}

std::vector<uint8_t> write_to_memory(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h)
{
    // A file in memory: nothing lands in a shared temporary folder.
    const int fd = memfd_create("png", MFD_CLOEXEC);
    FILE* f = fd >= 0 ? fdopen(fd, "w+b") : nullptr;
    if (f == nullptr) {
        ADD_FAILURE() << "no file in memory";
        if (fd >= 0)
            close(fd);
        return {};
    }
    EXPECT_EQ(png_write_rgb(f, rgb.data(), w, h), 1);
    std::vector<uint8_t> bytes((size_t)ftell(f));
    rewind(f);
    EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    return bytes;
}

// Counts the stored blocks of the zlib stream and returns their sizes.
std::vector<uint32_t> stored_blocks(const std::vector<uint8_t>& z)
{
    std::vector<uint32_t> sizes;
    size_t o = 2;
    for (;;) {
        if (o + 5 > z.size()) {
            ADD_FAILURE() << "stored block header past the end at " << o;
            break;
        }
        const uint8_t final_block = z[o];
        const uint32_t n = z[o + 1] | (uint32_t)z[o + 2] << 8;
        const uint32_t nn = z[o + 3] | (uint32_t)z[o + 4] << 8;
        EXPECT_EQ(n ^ 0xFFFFu, nn);
        sizes.push_back(n);
        o += 5 + n;
        if (final_block)
            break;
    }
    EXPECT_EQ(o + 4, z.size());
    return sizes;
}

} // namespace

TEST(PresentPng, OnePixelIsOneStoredBlockThatInflates)
{
    const std::vector<uint8_t> rgb = {0x12, 0x34, 0x56};
    const auto chunks = parse_png(write_to_memory(rgb, 1, 1));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    ASSERT_EQ(chunks[0].data.size(), 13u);
    EXPECT_EQ(be32(&chunks[0].data[0]), 1u);
    EXPECT_EQ(be32(&chunks[0].data[4]), 1u);
    EXPECT_EQ(chunks[0].data[8], 8);
    EXPECT_EQ(chunks[0].data[9], 2);
    EXPECT_EQ(chunks[1].type, "IDAT");
    EXPECT_EQ(chunks[2].type, "IEND");
    EXPECT_EQ(stored_blocks(chunks[1].data), std::vector<uint32_t>{4});
    uint8_t raw[8];
    uLongf n = sizeof raw;
    ASSERT_EQ(uncompress(raw, &n, chunks[1].data.data(), chunks[1].data.size()), Z_OK);  // checks Adler-32
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 0x12);
    EXPECT_EQ(raw[3], 0x56);
}

TEST(PresentPng, BlocksSplitAt65535Bytes)
{
    // Raw size = height x (1 + 3 x width).
    const struct Case {
        uint32_t w, h;
        std::vector<uint32_t> blocks;
    } cases[] = {
        {2, 2, {14}},
        {1456, 15, {65535}},         // exactly 65535 raw bytes: one block
        {21845, 1, {65535, 1}},      // 65536
        {21845, 3, {65535, 65535, 65535, 3}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> rgb((size_t)c.w * c.h * 3);
        for (size_t i = 0; i < rgb.size(); i++)
            rgb[i] = (uint8_t)(i * 7);
        const auto chunks = parse_png(write_to_memory(rgb, c.w, c.h));
        ASSERT_EQ(chunks.size(), 3u);
        EXPECT_EQ(stored_blocks(chunks[1].data), c.blocks) << c.w << "x" << c.h;
        std::vector<uint8_t> raw((size_t)(1 + 3 * c.w) * c.h);
        uLongf n = raw.size();
        ASSERT_EQ(uncompress(raw.data(), &n, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
        ASSERT_EQ(n, raw.size());
        if (c.h > 1) {
            EXPECT_EQ(raw[1 + 3 * c.w + 1], rgb[3 * c.w]) << "row 1 starts after its filter byte";
        }
    }
}

TEST(PresentPng, FullDiskAndUnwritablePathsFail)
{
    std::vector<uint8_t> rgb((size_t)64 * 64 * 3, 0x40);
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(png_write_rgb(full, rgb.data(), 64, 64), 0);
    fclose(full);
    EXPECT_EQ(png_write_rgb_path("/dev/full", rgb.data(), 64, 64), 0);
    // A folder that is not there, in the test's own folder: a root-level
    // name would be written into wherever it happens to exist (the suite
    // runs as root).
    const std::string dir = kvtest::make_temp_dir("present_png");
    EXPECT_EQ(png_write_rgb_path((dir + "/no-such-folder/x.png").c_str(), rgb.data(), 64, 64), 0);
    EXPECT_EQ(kvtest::list_dir(dir), std::vector<std::string>{});
    kvtest::remove_tree(dir);
    EXPECT_EQ(png_write_rgb(nullptr, rgb.data(), 64, 64), 0);
    EXPECT_EQ(png_write_rgb_path(nullptr, rgb.data(), 1, 1), 0);
}

TEST(PresentPng, PathWriterProducesTheSameBytes)
{
    const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string dir = kvtest::make_temp_dir("present_png");
    const std::string path = dir + "/shot.png";
    ASSERT_EQ(png_write_rgb_path(path.c_str(), rgb.data(), 2, 2), 1);
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(4096);
    bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
    fclose(f);
    kvtest::remove_tree(dir);
    EXPECT_EQ(bytes, write_to_memory(rgb, 2, 2));
}
