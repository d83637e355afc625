// Arbitrary bytes as the two parts of a disc image a player hands in: a cue
// sheet over fixed track files (FILE, TRACK and INDEX lines; sector sizes;
// INDEX positions; more files or tracks than a disc holds), and the ISO
// 9660 area of a data track (the volume descriptor from LBA 16 on,
// directories, files, the boot serial). Opening, listing, reading and
// identifying may only report, never crash; an image that opens has a
// track table that fits it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disc/disc_identity.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;

namespace {

using kvfuzz::write_file;

// Track files the cue sheets may name: raw sectors, a cut raw file, and a
// 2048-byte file.
const fs::path& scratch()
{
    static bool s_made = false;
    const fs::path& dir = kvfuzz::scratch_dir("kv_fuzz_disc");
    if (!s_made) {
        s_made = true;
        std::vector<uint8_t> raw(2352 * 40);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = (uint8_t)(i * 31 + i / 2352);
        write_file(dir / "data.bin", raw.data(), raw.size());
        write_file(dir / "cut.bin", raw.data(), 2352 * 10 + 700);
        write_file(dir / "user.iso", raw.data(), 2048 * 30);
    }
    return dir;
}

// Every sector of an open image reads or fails cleanly, and every track of
// its table lies inside it; no image has more tracks than a disc.
void check_open_image(PS1::ISOReader& r)
{
    if (r.TrackCount() > 99)
        std::abort();
    const uint32_t count = r.GetSectorCount();
    for (size_t n = 1; n <= r.TrackCount() && n < 100; ++n) {
        const uint32_t start = r.TrackStartLBA((int32_t)n);
        if (r.TrackPregapLBA((int32_t)n) > start)
            std::abort();
        if (start != 0 && start >= count)
            std::abort();
    }
    uint8_t raw[2352];
    uint32_t size = 0;
    const uint32_t probe[] = {0, 1, 16, count / 2, count - 1, count, count + 1};
    for (uint32_t lba : probe) {
        r.ReadSector(lba, raw);
        r.ReadRawSector(lba, raw);
        if (r.ReadStoredSector(lba, raw, &size) && size > sizeof raw)
            std::abort();
    }
}

void check_cue(const fs::path& dir, const uint8_t* data, size_t size)
{
    const fs::path cue = dir / "g.cue";
    write_file(cue, data, size);
    PS1::ISOReader r;
    if (r.Open(cue.string()))
        check_open_image(r);
    (void)KestrovanV4::resolve_disc_path(cue);
}

// Entries of one listing: a record takes at least 34 bytes of a directory
// the reader accepted.
void check_listing(const std::vector<PS1::ISOFileEntry>& list)
{
    if (list.size() > PS1::ISOReader::kDirectoryMaxBytes / 34)
        std::abort();
}

// The input is the data track from LBA 16 on (2048-byte sectors), so the
// fuzzer shapes the volume descriptor and the directories. For the reader
// the image then runs on past the largest directory it accepts (a hole,
// read as zeros), so a directory's length meets that bound before the
// image's; the identity, which scans the whole image, sees it before.
void check_iso9660(const fs::path& dir, const uint8_t* data, size_t size)
{
    std::vector<uint8_t> image(16 * 2048, 0);
    image.insert(image.end(), data, data + size);
    image.resize((image.size() + 2047) / 2048 * 2048 + 2048, 0);
    const fs::path iso = dir / "t.iso";
    write_file(iso, image.data(), image.size());
    (void)KestrovanV4::identify_disc(iso, "SLUS-12345", 0, false, false, nullptr);
    const uint64_t span = image.size() + PS1::ISOReader::kDirectoryMaxBytes + 64 * 2048;
    if (truncate(iso.c_str(), (off_t)span) != 0)
        std::abort();
    PS1::ISOReader r;
    if (!r.Open(iso.string()))
        return;
    check_open_image(r);
    const std::vector<PS1::ISOFileEntry> root = r.ListFiles("");
    check_listing(root);
    for (const PS1::ISOFileEntry& e : root) {
        if (e.directory)
            check_listing(r.ListFiles(e.name));
    }
    PS1::ISOFileEntry e;
    (void)r.FindFile("DATA/FILE.BIN", e);
    std::vector<uint8_t> buf(4096);
    if (r.ReadFile("SYSTEM.CNF", buf.data(), buf.size()) > buf.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const fs::path& dir = scratch();
    check_cue(dir, data, size);
    check_iso9660(dir, data, size);
    return 0;
}
