/*
 * Builds a DiscIdentity by resolving a path, fingerprinting the track table through ISOReader and
 * then reading the disc data. A CHD is read sector by sector through the reader, other images as a
 * plain file. Both routes look for the ISO9660 volume descriptor, scan the start of the image for
 * a boot serial, and compute a CRC-32 only on request. The steps fill one DiscIdentity in turn,
 * and the netplay check judges what the track table step stored there, so that step has to come
 * first. A later problem overwrites error.
 */
#include "disc/disc_identity.h"

#include "disc/cue_sheet.h"
#include "disc/disc_limits.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "machine/checksum.h"
#include "platform/fs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

DiscFileOpener s_opener = nullptr;

// Both bounds come to 16 MiB, since 8192 sectors of 2048 bytes are 16777216 bytes. In a file of
// raw 2352-byte sectors the same bytes reach only 7133 whole sectors.
constexpr uint64_t kScanBytes = 16u * 1024u * 1024u;
constexpr uint32_t kScanSectors = 8192;
constexpr std::size_t kCrcBlock = 1024u * 1024u;

// Only a regular file is disc data: a folder opens on Linux and reads as
// nothing, and a FIFO or a device would hold the caller forever.
std::FILE* open_data_file(const fs::path& p)
{
    return s_opener ? s_opener(p.c_str()) : platform_fopen_regular_file(p.c_str(), 0, nullptr);
}

// Type 1, the standard identifier and version 1 mark a primary volume descriptor; d must hold at
// least 7 bytes.
bool is_pvd(const uint8_t* d) { return d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1; }

// The volume identifier is a fixed 32-byte field at offset 40, padded at its end, so a blank one
// comes back empty.
std::string volume_id_of(const uint8_t* pvd)
{
    std::string id((const char*)pvd + 40, 32);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t'))
        id.pop_back();
    return id;
}

// Tries each "cdrom:" tag until one names a file that reduces to four letters and five digits. For
// "cdrom:\SLES_012.34;1" the path is "\SLES_012.34", the file name "SLES_012.34", the
// alphanumerics "SLES01234", and the result "SLES-01234". A name such as "PSX.EXE" is too short,
// so the search goes on.
std::string scan_boot_serial(const uint8_t* b, std::size_t n)
{
    if (n <= 6)
        return {};
    // Seven bytes must remain, the six of the tag and at least one of the path, which keeps b[k +
    // i] within the buffer.
    for (std::size_t k = 0; k + 7 <= n; ++k) {
        static const char kTag[] = "cdrom:";
        bool tag = true;
        for (int i = 0; i < 6 && tag; ++i)
            tag = ascii_lower((char)b[k + i]) == kTag[i];
        if (!tag)
            continue;
        std::size_t p = k + 6;
        while (p < n && (b[p] == '\\' || b[p] == '/'))
            ++p;
        std::string path;
        while (p < n) {
            const uint8_t c = b[p];
            // The semicolon ends the name before the ISO9660 version number, so the "1" of ";1"
            // never reaches the serial.
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';')
                break;
            path.push_back((char)c);
            ++p;
            // Stops after 33 characters, so a tag followed by binary data cannot collect an
            // endless path.
            if (path.size() > 32)
                break;
        }
        std::size_t slash = path.find_last_of("\\/");
        if (slash != std::string::npos)
            path = path.substr(slash + 1);
        std::string s;
        for (char c : path) {
            if (std::isalnum((unsigned char)c))
                s.push_back(ascii_upper(c));
        }
        // Characters past the ninth are ignored; only the first nine decide.
        if (s.size() >= 9) {
            bool ok = true;
            for (int i = 0; i < 4; ++i)
                ok = ok && std::isalpha((unsigned char)s[i]);
            for (int i = 4; i < 9; ++i)
                ok = ok && std::isdigit((unsigned char)s[i]);
            if (ok)
                return s.substr(0, 4) + "-" + s.substr(4, 5);
        }
    }
    return {};
}

// Only the first four characters count, in either letter case: "sles-01234" gives "PAL". A shorter
// serial or an unlisted prefix gives an empty region.
std::string region_from_serial(const std::string& serial)
{
    if (serial.size() < 4)
        return {};
    const std::string p = ascii_upper(serial.substr(0, 4));
    if (p == "SCUS" || p == "SLUS" || p == "LSP9")
        return "NTSC-U";
    if (p == "SCES" || p == "SLES" || p == "SCED" || p == "SLED")
        return "PAL";
    if (p == "SCPS" || p == "SLPS" || p == "SLPM" || p == "SCPM" || p == "ESPM")
        return "NTSC-J";
    return {};
}

bool contains(const std::vector<uint8_t>& hay, const std::string& needle)
{
    // std::search finds an empty needle anywhere, so without this test an empty serial would count
    // as present.
    if (needle.empty() || needle.size() > hay.size())
        return false;
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare
    // unequal to the same character.
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                          [](uint8_t a, char b) { return a == (uint8_t)b; });
    return it != hay.end();
}

// Looks for the serial as given and in the spelling of a boot file name: "SLES-01234" is also
// sought as "SLES_012.34". Only the expected text is upper-cased, so the image must hold it in
// capitals.
bool expected_serial_in(const std::vector<uint8_t>& area, const std::string& expected)
{
    const std::string u = ascii_upper(expected);
    std::string a = u;
    if (u.size() == 10 && u[4] == '-')
        a = u.substr(0, 4) + "_" + u.substr(5, 3) + "." + u.substr(8, 2);
    return contains(area, u) || contains(area, a);
}

std::string hex_lower(const uint8_t* d, std::size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(kHex[d[i] >> 4]);
        s.push_back(kHex[d[i] & 15]);
    }
    return s;
}

// A short read counts as failure, so on true all n bytes of out are filled.
bool read_at(std::FILE* f, uint64_t offset, uint8_t* out, std::size_t n)
{
    return fseeko(f, (off_t)offset, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// Boot serial, expected-serial search and region from the scan area; an
// unscanned area leaves the serial to the caller's expectation.
void take_scan(DiscIdentity& id, const std::vector<uint8_t>& area, bool scanned, const std::string& expected_serial,
               const char* unscanned_error)
{
    if (!scanned) {
        id.error = unscanned_error;
    } else {
        id.serial = scan_boot_serial(area.data(), area.size());
        if (id.serial_expected)
            id.serial_in_image = expected_serial_in(area, expected_serial);
    }
    // With no serial found in the image the region rests on the expected one, so a region alone
    // does not prove that the image named a serial.
    id.region = region_from_serial(id.serial.empty() ? expected_serial : id.serial);
}

// False when a file of the disc is too large to be a CD image: the image is
// then refused as it stands, before anything is read.
bool inspect_toc(DiscIdentity& id, const DiscPathResolution& res)
{
    PS1::ISOReader reader;
    const std::string mount = res.mount_path.string();
    if (!(res.mount_sheet ? reader.Open(mount, *res.mount_sheet) : reader.Open(mount))) {
        id.toc_opened = false;
        if (reader.RefusedForSize()) {
            id.error = "The disc image " + reader.Note() + ".";
            return false;
        }
        // A failed mount still returns true: the data file may open by itself, and its identity is
        // worth reporting without a track table.
        id.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        return true;
    }
    id.toc_opened = true;
    id.track_count = (int32_t)reader.TrackCount();
    if (id.track_count < 1)
        id.track_count = 1;
    id.leadout_lba = reader.GetSectorCount();
    // The fingerprint is the hash of this exact text, which netplay compares between dumps. Any
    // change to the wording, the field order or the line ends changes every fingerprint, so
    // required_disc_fp values would stop matching.
    std::string toc = "kestrovan-toc-v1\n";
    toc += "tracks=" + std::to_string(id.track_count) + "\n";
    toc += "leadout=" + std::to_string(id.leadout_lba) + "\n";
    for (int32_t n = 1; n <= id.track_count; ++n) {
        toc += "t=" + std::to_string(n) + ",a=" + (reader.TrackIsAudio(n) ? "1" : "0") +
               ",start=" + std::to_string(reader.TrackStartLBA(n)) +
               ",pregap=" + std::to_string(reader.TrackPregapLBA(n)) + "\n";
    }
    uint8_t digest[32];
    psx_sha256_compute(toc.data(), toc.size(), digest);
    id.toc_fingerprint = hex_lower(digest, sizeof(digest));
    return true;
}

// Reads through its own reader rather than the file's bytes, because sectors in a CHD are stored
// compressed.
void identify_chd(DiscIdentity& id, const fs::path& mount, const std::string& expected_serial,
                  uint32_t expected_crc, bool compute_crc)
{
    PS1::ISOReader reader;
    if (!reader.Open(mount.string())) {
        id.error = reader.Note().empty() ? std::string("Could not open or decode the CHD disc image.")
                                         : "Could not open or decode the CHD disc image: " + reader.Note() + ".";
        return;
    }
    id.readable = true;
    uint8_t pvd[2048];
    // ISO9660 puts the first volume descriptor in sector 16, after the system area.
    if (!reader.ReadSector(16, pvd) || !is_pvd(pvd)) {
        id.error = "No ISO9660 CD001 header was found in the CHD data track.";
        id.region = region_from_serial(expected_serial);
        return;
    }
    id.iso9660_header = true;
    id.volume_id = volume_id_of(pvd);
    const uint32_t total = reader.GetSectorCount();
    const uint32_t n = total < kScanSectors ? total : kScanSectors;
    std::vector<uint8_t> area((std::size_t)n * 2048, 0);
    bool scanned = true;
    // One unreadable sector ends the loop and gives up the whole scan, so a partly filled area is
    // never searched.
    for (uint32_t i = 0; i < n && scanned; ++i)
        scanned = reader.ReadSector(i, area.data() + (std::size_t)i * 2048);
    take_scan(id, area, scanned, expected_serial,
              "The CHD header is present, but its data track could not be scanned.");
    if (compute_crc) {
        // Over what each track stores: raw sectors for raw tracks, the cooked
        // payload for a track made from a 2048-byte image, so such a CHD has
        // the CRC-32 of the .iso it was made from.
        uint32_t crc = 0xFFFFFFFFu;
        uint8_t frame[2352];
        for (uint32_t lba = 0; lba < total; ++lba) {
            uint32_t size = 0;
            // size is what the reader stored for this sector, so only that part of frame enters
            // the CRC. A failure leaves no CRC rather than that of a prefix.
            if (!reader.ReadStoredSector(lba, frame, &size)) {
                id.crc_computed = false;
                id.error = "The CHD opened, but a raw sector could not be decoded.";
                return;
            }
            crc = crc32_update(crc, frame, size);
        }
        id.crc32 = ~crc;
        id.crc_computed = true;
        if (id.crc_expected)
            id.crc_matches = id.crc32 == expected_crc;
    }
}

// Whole-file CRC-32. A read error midway must not pass off the CRC of a
// prefix as the image's: the caller then reports no CRC at all.
bool crc32_of_file(std::FILE* f, uint64_t size, uint32_t* out)
{
    if (fseeko(f, 0, SEEK_SET) != 0)
        return false;
    std::vector<uint8_t> block(kCrcBlock);
    uint32_t crc = 0xFFFFFFFFu;
    uint64_t total = 0;
    for (;;) {
        const std::size_t got = std::fread(block.data(), 1, block.size(), f);
        crc = crc32_update(crc, block.data(), got);
        total += got;
        // A short block means either the end of the file or an error, which the test after the
        // loop tells apart.
        if (got < block.size())
            break;
    }
    // The total also catches a file whose length changed after size was taken.
    if (std::ferror(f) || total != size)
        return false;
    *out = ~crc;
    return true;
}

void identify_file(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected_serial,
                   uint32_t expected_crc, bool compute_crc, const NetplayDiscExpect* netplay)
{
    // Called at each exit of this function, after the track table fields are set, so a refused or
    // unreadable image still gets a netplay verdict.
    auto netplay_step = [&]() {
        if (netplay)
            apply_netplay_disc_expect(id, *netplay);
    };
    // An unusable cue sheet that found no replacement leaves the cue text
    // as the data path; it is not disc data, so report why instead.
    const bool cue_text = !res.mount_is_cue && path_has_extension_ci(res.data_path, ".cue");
    // Cleared so that a stale value is not taken for the reason of a failed open; it is saved
    // right after, before the seeks can change it.
    errno = 0;
    std::FILE* f = cue_text ? nullptr : open_data_file(res.data_path);
    const int open_error = errno;
    uint64_t size = 0;
    if (f && fseeko(f, 0, SEEK_END) == 0) {
        off_t end = ftello(f);
        size = end > 0 ? (uint64_t)end : 0;
    }
    // An empty file holds no disc, and one past the bound is no CD image:
    // both are refused like one that does not open, before any read.
    const bool empty = f && size == 0;
    const bool too_large = f && size > kDiscFileMaxBytes;
    if (empty || too_large) {
        std::fclose(f);
        f = nullptr;
    }
    // The order picks the most specific reason: size first, then the resolver's own note, then an
    // empty file, then the system's error.
    if (!f) {
        if (too_large)
            id.error = "The disc image " + res.data_path.string() + " " + disc_file_too_large(size) + ".";
        else if (!res.note.empty())
            id.error = res.note;
        else if (empty)
            id.error = "The disc image " + res.data_path.string() + " is empty (0 bytes).";
        else if (!cue_text && open_error != 0)
            id.error = "The disc image " + res.data_path.string() + " " + platform_file_refusal(open_error) + ".";
        else
            id.error = "Could not open the disc image or its CUE-referenced BIN file.";
        netplay_step();
        if (!netplay && !id.toc_opened)
            id.netplay_ok = false;
        return;
    }
    id.readable = true;

    uint8_t pvd[2048];
    bool found = false;
    // A raw Mode 2 sector has 24 bytes (sync, header, subheader) before its data, so sector 16 is
    // read at 37656. The size test asks for the whole descriptor, 39704 bytes.
    if (size >= 16ull * 2352 + 24 + 2048)
        found = read_at(f, 16ull * 2352 + 24, pvd, sizeof(pvd)) && is_pvd(pvd);
    // In an image of 2048-byte sectors the same descriptor lies at 32768.
    if (!found && size >= 16ull * 2048 + 2048)
        found = read_at(f, 16ull * 2048, pvd, sizeof(pvd)) && is_pvd(pvd);
    if (!found) {
        id.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        id.region = region_from_serial(expected_serial);
        std::fclose(f);
        netplay_step();
        return;
    }
    id.iso9660_header = true;
    id.volume_id = volume_id_of(pvd);

    const uint64_t n = size < kScanBytes ? size : kScanBytes;
    std::vector<uint8_t> area((std::size_t)n, 0);
    const bool scanned = read_at(f, 0, area.data(), area.size());
    take_scan(id, area, scanned, expected_serial, "The ISO header is present, but the image could not be scanned.");

    if (compute_crc) {
        uint32_t crc = 0;
        if (crc32_of_file(f, size, &crc)) {
            id.crc32 = crc;
            id.crc_computed = true;
            if (id.crc_expected)
                id.crc_matches = id.crc32 == expected_crc;
        } else {
            id.error = "The disc image could not be read to its end, so its CRC-32 is unknown.";
        }
    }
    std::fclose(f);
    netplay_step();
}

} // namespace

void set_disc_file_opener_for_tests(DiscFileOpener opener) { s_opener = opener; }

std::string disc_boot_serial_in(const uint8_t* bytes, std::size_t size) { return scan_boot_serial(bytes, size); }

std::string disc_region_of_serial(const std::string& serial) { return region_from_serial(serial); }

// Starts from acceptance and reports only the first mismatch. The track table test leads because
// the later comparisons mean nothing without one.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& e)
{
    id.netplay_ok = true;
    id.netplay_message.clear();
    auto refuse = [&](std::string text) {
        id.netplay_ok = false;
        // Keeps the message within 159 characters, what buf holds beside its terminator.
        if (text.size() > 159)
            text.resize(159);
        id.netplay_message = std::move(text);
    };
    char buf[160];
    if (!id.toc_opened) {
        refuse("Disc TOC could not be opened for netplay.");
    } else if (e.require_cue && (id.cue_fallback || !id.via_cue)) {
        refuse("Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
    } else if (e.required_tracks >= 1 && e.required_tracks != id.track_count) {
        std::snprintf(buf, sizeof(buf),
                      "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                      (int)id.track_count, (int)e.required_tracks);
        refuse(buf);
    } else if (e.has_required_leadout && e.required_leadout_lba != id.leadout_lba) {
        std::snprintf(buf, sizeof(buf), "Disc lead-out LBA %u != required %u.", (unsigned)id.leadout_lba,
                      (unsigned)e.required_leadout_lba);
        refuse(buf);
    } else if (!e.required_disc_fp.empty() && e.required_disc_fp != id.toc_fingerprint) {
        refuse("Disc TOC fingerprint does not match this build's required dump.");
    }
}

DiscIdentity identify_disc(const fs::path& path, const std::string& expected_serial, uint32_t expected_crc,
                           bool crc_expected, bool compute_crc, const NetplayDiscExpect* netplay)
{
    DiscIdentity id;
    id.serial_expected = !expected_serial.empty();
    id.crc_expected = crc_expected;
    id.netplay_ok = true;

    const DiscPathResolution res = resolve_disc_path(path);
    id.via_cue = res.mount_is_cue;
    id.cue_fallback = res.cue_fallback;
    id.cue_substituted = res.substituted_cue;

    const bool toc_sized = inspect_toc(id, res);

    // Lower-cased so that ".CHD" takes the CHD route too.
    const std::string ext = ascii_lower(res.mount_path.extension().string());
    if (ext == ".chd") {
        identify_chd(id, res.mount_path, expected_serial, expected_crc, compute_crc);
    } else if (!toc_sized) {
        // A track file too large to be a CD: its reason stands.
        if (netplay)
            apply_netplay_disc_expect(id, *netplay);
        else
            id.netplay_ok = false;
    } else {
        identify_file(id, res, expected_serial, expected_crc, compute_crc, netplay);
    }
    return id;
}

} // namespace KestrovanV4
