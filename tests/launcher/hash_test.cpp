// The launcher's own CRC-32, SHA-256 and SHA-1 against known answers, at
// the lengths where the padding changes shape, and the CRC table's first
// fill under two threads.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "launcher/ostrelui_hash.h"
#include "case_names.h"

namespace {

std::string hex(const uint8_t* d, size_t n)
{
    static const char k[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += k[d[i] >> 4];
        s += k[d[i] & 15];
    }
    return s;
}

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)((i * 7 + 3) & 0xFF);
    return v;
}

TEST(LauncherHash, Crc32CheckValueAndEmptyInput)
{
    const char* digits = "123456789";
    EXPECT_EQ(ostrelui_crc32_compute((const uint8_t*)digits, 9), 0xCBF43926u);
    EXPECT_EQ(ostrelui_crc32_compute((const uint8_t*)digits, 0), 0u);
    const std::vector<uint8_t> data = pattern(4099);
    EXPECT_EQ(ostrelui_crc32_compute(data.data(), data.size()), (uint32_t)crc32(0, data.data(), (uInt)data.size()));
}

// The first fill happens in a fresh process, so the two threads really are
// the first to ask.
TEST(LauncherHash, Crc32TableFilledOnceUnderTwoFirstThreads)
{
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char* digits = "123456789";
        std::atomic<int> go{0};
        uint32_t got[2] = {0, 0};
        std::thread t[2];
        for (int i = 0; i < 2; ++i)
            t[i] = std::thread([&, i] {
                while (!go.load())
                    ;
                got[i] = ostrelui_crc32_compute((const uint8_t*)digits, 9);
            });
        go.store(1);
        t[0].join();
        t[1].join();
        _exit(got[0] == 0xCBF43926u && got[1] == 0xCBF43926u ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct DigestCase {
    size_t length;
    const char* sha256;
    const char* sha1;
};

void PrintTo(const DigestCase& c, std::ostream* os) { kvtest::print_fields(c, os); }

class LauncherDigest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(LauncherDigest, MatchesKnownAnswer)
{
    const DigestCase& c = GetParam();
    const std::vector<uint8_t> data = pattern(c.length);
    uint8_t d256[32];
    uint8_t d1[20];
    ostrelui_sha256_compute(data.data(), data.size(), d256);
    ostrelui_sha1_compute(data.data(), data.size(), d1);
    EXPECT_EQ(hex(d256, 32), c.sha256);
    EXPECT_EQ(hex(d1, 20), c.sha1);
    char text[42];
    std::memset(text, 'Z', sizeof text);
    ostrelui_sha1_hex(d1, text);
    EXPECT_EQ(std::string(text), c.sha1);
    EXPECT_EQ(text[41], 'Z'); // exactly 41 characters written
}

// 55 bytes pad into one block, 56 into two, 64 is a whole block and then a
// block of padding alone.
INSTANTIATE_TEST_SUITE_P(
    Lengths, LauncherDigest,
    ::testing::Values(
        DigestCase{0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        DigestCase{55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b",
                   "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        DigestCase{56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27",
                   "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        DigestCase{64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241",
                   "bede92be29c3874e1b54ddc77988d606fc857a8e"}), kvtest::CaseName());

} // namespace
