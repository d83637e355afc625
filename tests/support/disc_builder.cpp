/*
 * Makes disc images and cue sheets for tests, and writes them to disk. raw_data_sector is the base
 * of the data images: the pattern, XA and ISO conversions each hand it user data and a sector
 * number and join or adjust what comes back. ISO 9660 content comes either from a minimal
 * hand-made volume descriptor or from genisoimage, run as a child process. The results are plain
 * byte vectors or strings, which the write functions store unchanged.
 */
#include "disc_builder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <fstream>

#include "test_files.h"

extern char** environ;

namespace kvtest {

namespace {

// Holds for 0 to 99 only: 59 becomes 0x59.
uint8_t bcd(uint32_t v) { return (uint8_t)(((v / 10) << 4) | (v % 10)); }

const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

} // namespace

// Reads kUserSector bytes from user. Any mode but 1 gets the mode 2 layout, with the subheader
// written twice before the data; submode is ignored for mode 1. The bytes after the user data,
// where checksum and parity belong, stay zero.
Bytes raw_data_sector(uint32_t lba, int mode, const uint8_t* user, uint8_t submode)
{
    Bytes s(kRawSector, 0);
    std::memcpy(s.data(), kSync, sizeof(kSync));
    // Sector addresses start two seconds (150 sectors) into the disc, so lba 16 is sector 166 and
    // its header reads 00:02:16.
    const uint32_t a = lba + 150;
    s[12] = bcd(a / 75 / 60);
    s[13] = bcd(a / 75 % 60);
    s[14] = bcd(a % 75);
    s[15] = (uint8_t)mode;
    if (mode == 1) {
        std::memcpy(s.data() + 16, user, kUserSector);
    } else {
        const uint8_t sub[4] = {0x00, 0x00, submode, 0x00};
        std::memcpy(s.data() + 16, sub, 4);
        std::memcpy(s.data() + 20, sub, 4);
        std::memcpy(s.data() + 24, user, kUserSector);
    }
    return s;
}

Bytes pattern_user_data(uint32_t lba, uint8_t salt)
{
    Bytes d(kUserSector);
    for (uint32_t i = 0; i < kUserSector; ++i)
        d[i] = (uint8_t)(lba * 7u + i * 13u + salt);
    // The formula above repeats every 256 sectors, so the number is stamped in as well: sectors 0
    // and 256 differ only in d[1]. The stamp holds the low 24 bits of lba.
    d[0] = (uint8_t)lba;
    d[1] = (uint8_t)(lba >> 8);
    d[2] = (uint8_t)(lba >> 16);
    d[3] = salt;
    return d;
}

Bytes raw_pattern_image(uint32_t count, uint8_t salt)
{
    Bytes img;
    img.reserve((size_t)count * kRawSector);
    for (uint32_t lba = 0; lba < count; ++lba) {
        Bytes s = raw_data_sector(lba, 2, pattern_user_data(lba, salt).data());
        img.insert(img.end(), s.begin(), s.end());
    }
    return img;
}

Bytes xa_audio_sector(uint32_t lba, uint8_t file, uint8_t channel, uint8_t coding, const uint8_t param[8],
                      uint8_t data_byte)
{
    Bytes user(kUserSector, 0);
    Bytes s = raw_data_sector(lba, 2, user.data(), 0x64);
    // Both subheader copies are replaced, since raw_data_sector can set only the submode.
    const uint8_t sub[4] = {file, channel, 0x64, coding};
    std::memcpy(s.data() + 16, sub, 4);
    std::memcpy(s.data() + 20, sub, 4);
    // Each 128-byte group opens with 16 parameter bytes in which both halves of param appear
    // twice, in the order 0-3, 0-3, 4-7, 4-7. The other 112 bytes are sound data, all set to
    // data_byte.
    for (int g = 0; g < 18; ++g) {
        uint8_t* grp = s.data() + 24 + g * 128;
        for (int i = 0; i < 4; ++i)
            grp[i] = param[i];
        for (int i = 0; i < 8; ++i)
            grp[4 + i] = param[i];
        for (int i = 0; i < 4; ++i)
            grp[12 + i] = param[4 + i];
        std::memset(grp + 16, data_byte, 112);
    }
    return s;
}

Bytes audio_sector(uint32_t index, uint8_t salt)
{
    Bytes s(kRawSector);
    for (uint32_t i = 0; i < kRawSector; ++i)
        s[i] = (uint8_t)(index * 3u + i + salt);
    return s;
}

// A trailing piece shorter than a user sector is dropped.
Bytes iso_to_mode2_form1(const Bytes& iso)
{
    Bytes out;
    const uint32_t count = (uint32_t)(iso.size() / kUserSector);
    out.reserve((size_t)count * kRawSector);
    for (uint32_t lba = 0; lba < count; ++lba) {
        Bytes s = raw_data_sector(lba, 2, iso.data() + (size_t)lba * kUserSector);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

namespace {

// Writes v in both byte orders, little-endian first: 0x01020304 becomes 04 03 02 01 01 02 03 04.
void put733(uint8_t* b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[i] = (uint8_t)(v >> (8 * i));
        b[7 - i] = (uint8_t)(v >> (8 * i));
    }
}

} // namespace

// Records have even length: a 1-byte id gives 34 bytes, a 2-byte id 35, padded to 36. The length
// must fit in one byte, so id may have at most 221 characters. Fields not set here, such as the
// date, stay zero.
Bytes iso_dir_record(const std::string& id, uint32_t lba, uint32_t length, bool directory)
{
    size_t n = 33 + id.size();
    n += n & 1;
    Bytes r(n, 0);
    r[0] = (uint8_t)n;
    put733(r.data() + 2, lba);
    put733(r.data() + 10, length);
    r[25] = directory ? 2 : 0;
    r[32] = (uint8_t)id.size();
    std::memcpy(r.data() + 33, id.data(), id.size());
    return r;
}

Bytes user_data_image_with_pvd(uint32_t count, const std::string& volume, uint32_t root_lba, uint32_t root_length)
{
    // The descriptor sits in sector 16: a shorter image has nowhere to put it.
    if (count < 17)
        throw std::invalid_argument("user_data_image_with_pvd: an image with a volume descriptor needs 17 sectors");
    Bytes img((size_t)count * kUserSector, 0);
    uint8_t* pvd = img.data() + 16 * kUserSector;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    std::memset(pvd + 40, ' ', 32);
    // A shorter name keeps the spaces filled in above; a longer one is cut at 32 bytes.
    std::memcpy(pvd + 40, volume.data(), volume.size() < 32 ? volume.size() : 32);
    // The root's id is a single zero byte, which makes its record exactly the 34 bytes copied
    // below.
    Bytes root = iso_dir_record(std::string(1, '\0'), root_lba, root_length, true);
    std::memcpy(pvd + 156, root.data(), 34);
    return img;
}

// Waits for the program and returns its exit code, or -1 if it could not be started or was ended
// by a signal. args must not be empty, as argv[0] names the program, looked up through PATH.
// Standard output is discarded; standard error stays visible.
int run_program(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The image is written beside src_dir, so the path must not end in a slash, or the output would
// land inside the folder being packed. An empty result means genisoimage failed.
Bytes build_iso(const std::string& src_dir, const std::string& volume_id)
{
    const std::string out = src_dir + ".iso";
    if (run_program({"genisoimage", "-quiet", "-V", volume_id, "-o", out, src_dir}) != 0)
        return {};
    std::string s = read_file(out);
    std::remove(out.c_str());
    return Bytes(s.begin(), s.end());
}

void write_bytes(const std::string& path, const Bytes& data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), (std::streamsize)data.size());
}

void write_sparse_disc(const std::string& path, uint64_t size)
{
    // Only these 32 sectors are really written; truncate extends the file to size, and the added
    // part reads as zeros.
    write_bytes(path, iso_to_mode2_form1(user_data_image_with_pvd(32, "HUGE")));
    if (truncate(path.c_str(), (off_t)size) != 0)
        throw std::runtime_error("cannot grow " + path);
}

void write_text(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

void make_dirs(const std::string& path) { std::filesystem::create_directories(path); }

// 75 frames make a second and 4500 a minute: 4650 gives 01:02:00.
std::string msf(int frames)
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", frames / 4500, frames / 75 % 60, frames % 75);
    return buf;
}

std::string cue_text(const std::vector<CueFileSpec>& files, const char* nl)
{
    std::string t;
    for (const CueFileSpec& f : files) {
        t += "FILE " + (f.quoted ? "\"" + f.name + "\"" : f.name) + " " + f.type + nl;
        for (const CueTrackSpec& tr : f.tracks) {
            char num[16];
            std::snprintf(num, sizeof(num), "%02d", tr.number);
            t += std::string("  TRACK ") + num + " " + tr.type + nl;
            // A negative pregap or index00 leaves its line out, while 0 still writes 00:00:00.
            if (tr.pregap >= 0)
                t += "    PREGAP " + msf(tr.pregap) + nl;
            if (tr.index00 >= 0)
                t += "    INDEX 00 " + msf(tr.index00) + nl;
            t += "    INDEX 01 " + msf(tr.index01) + nl;
        }
    }
    return t;
}

} // namespace kvtest
