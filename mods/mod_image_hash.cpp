/*
 * Computes SHA-256 fingerprints of whole files and of byte ranges of a disc image. The public
 * functions choose between two routes by file extension: a CHD is decoded sector by sector through
 * the ISO reader, while other files are read directly through a descriptor. The range helpers add
 * bytes to a hash context owned by their caller, which turns it into text only after the whole
 * range succeeded. Failures travel up as false, with a message when the caller passed an error
 * string.
 */
#include "mods/mod_image_hash.h"
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <memory>
#include <vector>

#include "disc/cue_sheet.h"
#include "disc/disc_limits.h"
#include "disc/disc_path.h"
#include "disc/iso_reader.h"
#include "machine/checksum.h"
#include "platform/ascii.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

constexpr uint64_t kRaw = 2352;
constexpr uint64_t kUser = 2048;
constexpr size_t kChunk = 1u << 20;

// Returns false in every case, so a caller can report and leave in one statement; a null error
// just drops the message.
bool fail(std::string* error, std::string message)
{
    if (error)
        *error = std::move(message);
    return false;
}

// Finishes the hash, so the context must be initialised again before it takes more data.
std::string digest_text(PsxSha256Ctx& ctx)
{
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    return hex_bytes(digest, sizeof digest);
}

// A file descriptor closed when the scope ends.
struct Fd {
    // Members are initialised in declaration order: declared after fd, this zero would overwrite
    // the size the open had just stored.
    uint64_t size = 0;  // before fd: the open fills it in
    int fd = -1;
    // Never waits on a FIFO or device: only a regular file opens.
    explicit Fd(const fs::path& p) : fd(platform_open_regular_file(p.c_str(), 0, &size)) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads exactly n bytes at pos; false on a short or failed read.
bool read_at(int fd, uint64_t pos, uint8_t* out, size_t n)
{
    // pread may return fewer bytes than asked, so the loop advances all three values until n is
    // used up. An interrupted call is repeated; end of file before n bytes counts as failure.
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        pos += static_cast<uint64_t>(got);
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool is_chd(const fs::path& p) { return path_has_extension_ci(p, ".chd"); }

bool sha256_chd(const fs::path& mount, std::string& fingerprint, std::string* error)
{
    PS1::ISOReader reader;
    if (!reader.Open(mount.string())) {
        if (reader.RefusedForSize())
            return fail(error, "cannot fingerprint image: " + reader.Note());
        return fail(error, "cannot decode image fingerprint: " + mount.string());
    }
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    uint8_t sector[kRaw];
    const uint32_t count = reader.GetSectorCount();
    for (uint32_t lba = 0; lba < count; ++lba) {
        // Hashes the full 2352 decoded bytes of each sector in LBA order, so the result depends on
        // the disc's contents and not on how the CHD is compressed.
        if (!reader.ReadRawSector(lba, sector))
            return fail(error, "cannot finish decoding image fingerprint: " + mount.string());
        psx_sha256_update(&ctx, sector, kRaw);
    }
    fingerprint = digest_text(ctx);
    return true;
}

bool sha256_stream(const fs::path& data, std::string& fingerprint, std::string* error)
{
    Fd f(data);
    if (f.fd < 0)
        return fail(error, "cannot fingerprint image: " + data.string());
    // Nothing that large is a disc, an executable or a patch: refused
    // before a byte of it is read.
    if (f.size > kDiscFileMaxBytes)
        return fail(error, "cannot fingerprint image: " + data.string() + " " + disc_file_too_large(f.size));
    posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    for (;;) {
        // Reads until end of file instead of counting down f.size, which serves only for the limit
        // check above.
        const ssize_t got = ::read(f.fd, buf.get(), kChunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(error, "cannot finish fingerprinting image: " + data.string());
        if (got == 0)
            break;
        psx_sha256_update(&ctx, buf.get(), static_cast<uint64_t>(got));
    }
    fingerprint = digest_text(ctx);
    return true;
}

// The first character at or after i that is neither a blank nor a tab.
size_t skip_blanks(const std::string& line, size_t i)
{
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    return i;
}

// The file name of a FILE line, or false when the line names none.
bool cue_file_name(const std::string& line, std::string& name)
{
    // The keyword matches in any letter case after leading blanks. A quoted name may contain
    // blanks, so FILE "My Game.bin" BINARY gives My Game.bin; an unquoted one ends at the first
    // blank or tab. A missing closing quote means no name.
    const size_t start = skip_blanks(line, 0);
    if (!ascii_istarts_with(std::string_view(line).substr(start), "FILE"))
        return false;
    const size_t at = skip_blanks(line, start + 4);
    if (at >= line.size())
        return false;
    if (line[at] == '"') {
        const size_t close = line.find('"', at + 1);
        if (close == std::string::npos)
            return false;
        name = line.substr(at + 1, close - at - 1);
        return true;
    }
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t')
        ++end;
    name = line.substr(at, end - at);
    return true;
}

// Testing pos first keeps size - pos from wrapping, and no sum is formed that could overflow. With
// size 2352, pos 2300 and n 100, only 52 bytes remain, so the range is past the end.
bool range_past_end(uint64_t pos, uint64_t n, uint64_t size) { return pos > size || n > size - pos; }

bool sha256_chd_range(const fs::path& image, ModPatchTarget target, uint64_t offset, uint64_t length,
                      PsxSha256Ctx& ctx, std::string* error)
{
    PS1::ISOReader reader;
    if (!reader.Open(image.string()))
        return fail(error, "cannot open stock CHD range: " + image.string());
    const bool raw = target == ModPatchTarget::disc_raw;
    const uint64_t size = raw ? kRaw : kUser;
    uint8_t sector[kRaw];
    while (length > 0) {
        // Each turn covers the part of the range in one sector. User offset 5000 with length 3000
        // takes 1144 bytes from byte 904 of LBA 2, then 1856 from the start of LBA 3.
        const uint64_t lba = offset / size;
        // Compared as 64 bits before the casts below narrow it, so a huge offset cannot wrap round
        // to a valid sector.
        if (lba >= reader.GetSectorCount())
            return fail(error, "overlay expected range exceeds stock CHD");
        const bool ok = raw ? reader.ReadRawSector(uint32_t(lba), sector) : reader.ReadSector(uint32_t(lba), sector);
        if (!ok)
            return fail(error, "cannot decode stock CHD overlay range");
        const uint64_t in = offset % size;
        const uint64_t n = std::min(length, size - in);
        psx_sha256_update(&ctx, sector + in, n);
        offset += n;
        length -= n;
    }
    return true;
}

bool sha256_file_range(const fs::path& image, ModPatchTarget target, uint64_t offset, uint64_t length,
                       PsxSha256Ctx& ctx, std::string* error)
{
    const fs::path data = raw_image_path(image, error);
    if (data.empty())
        return false;
    Fd f(data);
    if (f.fd < 0)
        return fail(error, "cannot open stock image range: " + data.string());
    struct stat st;
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(error, "cannot size stock image: " + data.string());
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // An empty range still needs an image that opens, but reads nothing from it.
    if (length == 0)
        return true;
    // The layout is inferred from the size alone: a non-empty multiple of 2352 counts as raw
    // sectors.
    const bool raw_file = file_size != 0 && file_size % kRaw == 0;
    uint8_t chunk[kUser];
    while (length > 0) {
        uint64_t pos, n;
        if (raw_file && target == ModPatchTarget::disc_user) {
            const uint64_t in = offset % kUser;
            // Maps a user-data offset into the raw file, skipping the 24 bytes ahead of each
            // sector's user data: offset 5000 is byte 904 of sector 2, so pos is 904 + 4704 + 24 =
            // 5632.
            pos = in + (offset / kUser) * kRaw + 24;
            // Stops at the end of the user area, because the next bytes in the file are not user
            // data.
            n = std::min(length, kUser - in);
        } else {
            // Here the offset already is a file position, so n is bounded only by the chunk
            // buffer.
            pos = offset;
            n = std::min<uint64_t>(length, kUser);
        }
        if (range_past_end(pos, n, file_size))
            return fail(error, "overlay expected range exceeds stock image");
        if (!read_at(f.fd, pos, chunk, size_t(n)))
            return fail(error, "cannot read stock image overlay range");
        psx_sha256_update(&ctx, chunk, n);
        offset += n;
        length -= n;
    }
    return true;
}

} // namespace

bool sha256_file(const fs::path& path, std::string& fingerprint, std::string* error)
{
    // Cleared first, so a failure never leaves an earlier fingerprint in place.
    fingerprint.clear();
    if (path.empty())
        return true;
    const DiscPathResolution where = resolve_disc_path(path);
    if (is_chd(where.mount_path))
        return sha256_chd(where.mount_path, fingerprint, error);
    return sha256_stream(where.data_path, fingerprint, error);
}

fs::path raw_image_path(const fs::path& path, std::string* error)
{
    if (!path_has_extension_ci(path, ".cue"))
        return path;
    uint64_t bytes = 0;
    uint8_t* data = platform_read_file_bounded(path.c_str(), kCueSheetMaxBytes, &bytes, nullptr);
    if (!data) {
        fail(error, "cannot open disc CUE: " + path.string());
        return {};
    }
    // The string takes its own copy, so the buffer can be freed before the lines are parsed.
    std::istringstream in(std::string((const char*)data, (size_t)bytes));
    std::free(data);
    std::string line;
    while (std::getline(in, line)) {
        std::string name;
        // Only the first FILE line with a readable name counts. Normalising is purely textual, so
        // whether the file exists shows only when a caller opens it.
        if (cue_file_name(line, name))
            return (path.parent_path() / name).lexically_normal();
    }
    fail(error, "disc CUE has no source file: " + path.string());
    return {};
}

bool sha256_disc_range(const fs::path& image, ModPatchTarget target, uint64_t offset, uint64_t length,
                       std::string& fingerprint, std::string* error)
{
    // A range whose end does not fit 64 bits lies past every image.
    if (length > UINT64_MAX - offset)
        return fail(error, is_chd(image) ? "overlay expected range exceeds stock CHD"
                                         : "overlay expected range exceeds stock image");
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    // Both helpers advance offset by the bytes hashed; the check above ensures that this sum
    // cannot wrap. After a failure the partly fed context is dropped.
    const bool ok = is_chd(image) ? sha256_chd_range(image, target, offset, length, ctx, error)
                                  : sha256_file_range(image, target, offset, length, ctx, error);
    if (!ok)
        return false;
    fingerprint = digest_text(ctx);
    return true;
}

} // namespace KestrovanV4
