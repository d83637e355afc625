/*
 * Tests the CRC-32 and SHA-256 routines against published answers, against a slow bitwise CRC and
 * against themselves on split input. checksum_set_portable_only switches between the portable and
 * the accelerated path, and the setting holds until the next call, so tests that compare paths set
 * it before each computation or pass. The random data comes from fixed seeds, so a failure repeats
 * with the same bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machine/checksum.h"

namespace {

// Bit-at-a-time reflected CRC: the definition the table-driven and
// carry-less multiply paths must both reproduce.
uint32_t reference_crc_update(uint32_t crc, const uint8_t* p, size_t len)
{
    // Like crc32_update, this neither inverts the register at the start nor at the end; callers
    // that want the usual CRC-32 start from 0xFFFFFFFF and invert the result.
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

std::string hex(const uint8_t* d, size_t n)
{
    std::string s;
    // Two hex digits and the terminating zero that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string sha_hex(const void* data, size_t len)
{
    uint8_t digest[32];
    psx_sha256_compute(data, len, digest);
    return hex(digest, 32);
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = (uint8_t)rng();
    return v;
}

const uint8_t* bytes(const char* s)
{
    return reinterpret_cast<const uint8_t*>(s);
}

} // namespace

TEST(Crc32, KnownAnswers)
{
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"123456789", 0xCBF43926u},
        {"a", 0xE8B7BE43u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (int portable = 0; portable <= 1; ++portable) {
        checksum_set_portable_only(portable);
        for (const Case& c : cases)
            EXPECT_EQ(crc32_compute(bytes(c.text), std::strlen(c.text)), c.crc) << c.text;
    }
}

TEST(Crc32, UpdateHasNoInversion)
{
    // The register is advanced as given: starting from 0 over zero bytes
    // stays 0, and the caller owns the final inversion.
    const uint8_t zeros[16] = {};
    EXPECT_EQ(crc32_update(0, zeros, sizeof zeros), 0u);
    EXPECT_EQ(crc32_update(0x12345678u, zeros, 0), 0x12345678u);
    // The finished CRC of this text is 0xCBF43926, so the raw register must hold its inverse,
    // 0x340BC6D9.
    EXPECT_EQ(crc32_update(0xFFFFFFFFu, bytes("123456789"), 9), 0xCBF43926u ^ 0xFFFFFFFFu);
}

TEST(Crc32, SplitUpdatesEqualOneCall)
{
    std::vector<uint8_t> data = random_bytes(4099, 1);
    const uint32_t whole = crc32_update(0xFFFFFFFFu, data.data(), data.size());
    // The splits fall on both sides of 8 and 128 bytes, where a bulk loop may hand over to a tail,
    // and include an empty first or second part. The total of 4099 is 3 more than a multiple of
    // 128, so the undivided call has a tail as well.
    for (size_t split : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(127), size_t(128), size_t(129),
                         size_t(2049), size_t(4098), data.size()}) {
        uint32_t c = crc32_update(0xFFFFFFFFu, data.data(), split);
        c = crc32_update(c, data.data() + split, data.size() - split);
        EXPECT_EQ(c, whole) << "split at " << split;
    }
}

TEST(Crc32, EveryPathMatchesBitwiseDefinitionAtRandomLengthsAndAlignments)
{
    std::vector<uint8_t> data = random_bytes(70000, 2);
    std::mt19937 rng(3);
    for (int portable = 0; portable <= 1; ++portable) {
        checksum_set_portable_only(portable);
        for (int i = 0; i < 400; ++i) {
            // Offsets go up to 15 and lengths stop 16 short of the buffer size, so the furthest
            // read ends at 15 + 69983 = 69998, inside the 70000 bytes. The first 300 rounds use
            // lengths below 600, where the tail handling matters most.
            size_t offset = rng() % 16;
            size_t len = (i < 300) ? rng() % 600 : rng() % (data.size() - 16);
            uint32_t init = rng();
            ASSERT_EQ(crc32_update(init, data.data() + offset, len),
                      reference_crc_update(init, data.data() + offset, len))
                << "portable=" << portable << " offset=" << offset << " len=" << len;
        }
    }
}

TEST(Crc32, FirstUseFromManyThreadsSeesCompleteTables)
{
    std::vector<uint8_t> data = random_bytes(1000, 4);
    // Worked out with the bitwise reference, so this test does not call the code under test before
    // its threads do.
    const uint32_t expected = ~reference_crc_update(0xFFFFFFFFu, data.data(), data.size());
    // Sized before the threads start; each thread writes only its own slot, so no lock is needed.
    // Odd threads skip the first byte, which gives them another alignment and another expected
    // value.
    std::vector<uint32_t> got(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { got[t] = crc32_compute(data.data() + (t & 1), data.size() - (t & 1)); });
    for (auto& th : threads)
        th.join();
    const uint32_t expected_odd = ~reference_crc_update(0xFFFFFFFFu, data.data() + 1, data.size() - 1);
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(got[t], (t & 1) ? expected_odd : expected) << "thread " << t;
}

TEST(Sha256, FipsExamples)
{
    const std::string million_a(1000000, 'a');
    struct Case {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
         "tnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {million_a, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (int portable = 0; portable <= 1; ++portable) {
        checksum_set_portable_only(portable);
        for (const Case& c : cases)
            EXPECT_EQ(sha_hex(c.msg.data(), c.msg.size()), c.digest)
                << "portable=" << portable << " length " << c.msg.size();
    }
}

TEST(Sha256, PiecewiseFeedingEqualsOneCall)
{
    std::vector<uint8_t> data = random_bytes(1000, 5);
    const std::string whole = sha_hex(data.data(), data.size());
    // SHA-256 works on blocks of 64 bytes, so these sizes feed it below, at and just above a
    // block. The last piece is usually shorter: with 63, fifteen pieces cover 945 bytes and 55
    // remain.
    for (size_t piece : {1, 63, 64, 65}) {
        PsxSha256Ctx ctx;
        psx_sha256_init(&ctx);
        for (size_t off = 0; off < data.size(); off += piece)
            psx_sha256_update(&ctx, data.data() + off, std::min(piece, data.size() - off));
        // Read before the final call, while the context still counts just the bytes that were fed
        // in.
        EXPECT_EQ(ctx.total, data.size());
        uint8_t digest[32];
        psx_sha256_final(&ctx, digest);
        EXPECT_EQ(hex(digest, 32), whole) << "pieces of " << piece;
    }
}

TEST(Sha256, PaddingBoundaries)
{
    // 55 bytes still take the length in the same block, 56 need one more;
    // both paths must agree at every length around the block edges.
    std::vector<uint8_t> data = random_bytes(300, 6);
    // The padding is one marker byte and an 8-byte length: 55 + 1 + 8 fills a block of 64 exactly,
    // while 56 gives 65 and spills into a second. The loop covers 0 to 300, so several block edges
    // are crossed.
    for (size_t len = 0; len <= data.size(); ++len) {
        checksum_set_portable_only(1);
        std::string portable = sha_hex(data.data(), len);
        checksum_set_portable_only(0);
        ASSERT_EQ(sha_hex(data.data(), len), portable) << "length " << len;
    }
    // Agreement alone would not show an error that both paths share, so the two lengths at the
    // edge are also held against fixed digests.
    const std::string a55(55, 'a'), a56(56, 'a');
    EXPECT_EQ(sha_hex(a55.data(), a55.size()),
              "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
    EXPECT_EQ(sha_hex(a56.data(), a56.size()),
              "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
}

TEST(Sha256, AcceleratedMatchesPortableAtRandomLengthsAndAlignments)
{
    std::vector<uint8_t> data = random_bytes(20000, 7);
    std::mt19937 rng(8);
    for (int i = 0; i < 200; ++i) {
        // The same bound as in the CRC test: at most 15 + 19983 = 19998 of the 20000 bytes are
        // touched.
        size_t offset = rng() % 16;
        size_t len = rng() % (data.size() - 16);
        checksum_set_portable_only(1);
        std::string portable = sha_hex(data.data() + offset, len);
        checksum_set_portable_only(0);
        ASSERT_EQ(sha_hex(data.data() + offset, len), portable) << "offset=" << offset << " len=" << len;
    }
}
