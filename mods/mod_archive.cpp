// The mod archive installer: a ZIP archive (stored and deflated entries, no
// encryption, no ZIP64) read whole, checked, unpacked into a staging folder
// under the mods folder and moved to packages/<id>/<version> once its
// manifest has been read. Every offset and size read from the archive is
// computed in 64 bits and checked against the file before it is used.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>
#include <utility>

#include "machine/checksum.h"
#include "mods/mod_inflate.h"
#include "mods/mod_packages.h"
#include "platform/memory.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

namespace {

constexpr uint64_t kEndRecordBytes = 22;
constexpr uint64_t kLongestComment = 65535;
constexpr uint64_t kCentralHeaderBytes = 46;
constexpr uint64_t kLocalHeaderBytes = 30;
constexpr uint64_t kMaxEntries = 4096;
constexpr uint64_t kMaxExpanded = 0x10000000;
// The most a DEFLATE stream can expand: a length of 258 for every two bits
// (one-bit length and distance codes).
constexpr uint64_t kMaxInflateRatio = 1032;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;

struct ArchiveEntry {
    std::string name;  // backslashes replaced by '/'
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool directory = false;
    bool executable = false;  // a Unix archiver's mode with an execute bit
    bool link = false;        // a Unix archiver's symbolic link; the data is its target
};

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool has_control_bytes(const std::string& s)
{
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

// The name as a message can carry it: control bytes, and every byte above
// ASCII when the name is not UTF-8, as \xNN.
std::string shown_name(const std::string& name)
{
    const bool utf8 = platform_utf8_valid(name.data(), name.size(), nullptr);
    std::string out;
    for (const char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", unsigned(c));
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

// Reads the end record and the central directory into entries. An empty
// message with a false result means the archive has no entries.
bool read_directory(const uint8_t* z, uint64_t size, uint64_t expand_limit, std::vector<ArchiveEntry>& entries,
                    std::string& error)
{
    if (size < kEndRecordBytes) {
        error = "not a ZIP archive";
        return false;
    }
    const uint64_t lowest = size > kEndRecordBytes + kLongestComment ? size - kEndRecordBytes - kLongestComment : 0;
    uint64_t end = size - kEndRecordBytes;
    for (;; end--) {
        if (le32(z + end) == kEndSignature)
            break;
        if (end == lowest) {
            error = "ZIP end record is missing";
            return false;
        }
    }
    const uint64_t count = le16(z + end + 10);
    const uint64_t dir_size = le32(z + end + 12);
    const uint64_t dir_offset = le32(z + end + 16);
    if (count > kMaxEntries || dir_offset + dir_size > size) {
        error = "ZIP central directory is invalid";
        return false;
    }
    if (count == 0) {
        error = "archive root does not contain manifest.toml";
        return false;
    }
    uint64_t at = dir_offset;
    uint64_t expanded = 0;
    entries.clear();
    entries.reserve(count);
    for (uint64_t i = 0; i < count; i++) {
        if (at > size || size - at < kCentralHeaderBytes || le32(z + at) != kCentralSignature) {
            error = "ZIP entry record is invalid";
            return false;
        }
        const uint8_t* h = z + at;
        if (le16(h + 8) & 1) {
            error = "encrypted ZIP entries are not supported";
            return false;
        }
        ArchiveEntry e;
        e.method = le16(h + 10);
        if (e.method != 0 && e.method != 8) {
            error = "ZIP compression method is not supported";
            return false;
        }
        const uint64_t name_len = le16(h + 28);
        const uint64_t record = kCentralHeaderBytes + name_len + le16(h + 30) + le16(h + 32);
        if (record > size - at) {
            error = "ZIP entry name is truncated";
            return false;
        }
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        e.local_header_offset = le32(h + 42);
        const uint32_t mode = le32(h + 38) >> 16;
        e.executable = h[5] == 3 && (mode & 0111) != 0;
        e.link = h[5] == 3 && (mode & 0170000) == 0120000;
        e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderBytes), name_len);
        for (char& c : e.name) {
            if (c == '\\')
                c = '/';
        }
        e.directory = !e.name.empty() && e.name.back() == '/';
        const std::string checked = e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
        // A NUL would cut the path short where the system sees it, control
        // bytes hide in listings, and other bytes than UTF-8 have no agreed
        // meaning as a name.
        if (!safe_archive_name(checked) || has_control_bytes(e.name) ||
            !platform_utf8_valid(e.name.data(), e.name.size(), nullptr)) {
            error = "unsafe ZIP path: " + shown_name(e.name);
            return false;
        }
        expanded += e.uncompressed_size;
        if (expanded > expand_limit) {
            error = "expanded archive exceeds the size limit";
            return false;
        }
        entries.push_back(std::move(e));
        at += record;
    }
    return true;
}

// A version is one folder name below the package's folder, so no longer
// than a file-name component may be.
constexpr size_t kMaxFolderName = 255;

bool safe_version_folder(const std::string& version)
{
    if (version.empty() || version.size() > kMaxFolderName || version == "." || version == ".." ||
        has_control_bytes(version))
        return false;
    return version.find('/') == std::string::npos && version.find('\\') == std::string::npos;
}

// Deletes the staging folder unless the install moved it into place.
struct StagingGuard {
    fs::path path;
    bool armed = false;
    ~StagingGuard()
    {
        if (armed) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

class EntryWriter {
public:
    // unix_modes: the archiver's execute bits and symbolic links are kept
    // (a link only when it points inside the folder).
    EntryWriter(const uint8_t* zip, uint64_t size, const fs::path& staging, const fs::path& staging_real,
                bool unix_modes = false)
        : zip_(zip), size_(size), staging_(staging), staging_real_(staging_real), unix_modes_(unix_modes)
    {
    }

    bool write(const ArchiveEntry& e, std::string& error)
    {
        const fs::path target = staging_ / fs::path(e.name).lexically_normal();
        std::error_code ec;
        if (e.directory) {
            fs::create_directories(target, ec);
            if (ec) {
                error = "cannot create archive directory: " + ec.message();
                return false;
            }
            return inside(target, e, error);
        }
        const uint64_t header = e.local_header_offset;
        if (header > size_ || size_ - header < kLocalHeaderBytes || le32(zip_ + header) != kLocalSignature) {
            error = "ZIP local entry is invalid";
            return false;
        }
        const uint8_t* h = zip_ + header;
        const uint64_t data = header + kLocalHeaderBytes + le16(h + 26) + le16(h + 28);
        if (data > size_ || size_ - data < e.compressed_size) {
            error = "ZIP entry payload is invalid";
            return false;
        }
        const uint8_t* content = zip_ + data;
        if (e.method == 0) {
            if (e.compressed_size != e.uncompressed_size) {
                error = "stored ZIP entry has inconsistent size";
                return false;
            }
        } else {
            // A size no stream of this length can reach fails like the
            // inflate would, without holding memory for it first.
            if (e.uncompressed_size > (uint64_t(e.compressed_size) + 1) * kMaxInflateRatio) {
                error = "cannot inflate ZIP entry: " + e.name;
                return false;
            }
            if (capacity_ < e.uncompressed_size) {
                buffer_.reset(new uint8_t[e.uncompressed_size]);
                capacity_ = e.uncompressed_size;
            }
            size_t produced = 0;
            if (!inflate_raw(content, e.compressed_size, buffer_.get(), e.uncompressed_size, &produced) ||
                produced != e.uncompressed_size) {
                error = "cannot inflate ZIP entry: " + e.name;
                return false;
            }
            content = buffer_.get();
        }
        if (crc32_compute(content, e.uncompressed_size) != e.crc32) {
            error = "ZIP entry checksum failed: " + e.name;
            return false;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            error = "cannot create archive parent directory: " + ec.message();
            return false;
        }
        if (!inside(target.parent_path(), e, error))
            return false;
        if (fs::is_symlink(fs::symlink_status(target, ec))) {
            error = "unsafe ZIP path: " + e.name;
            return false;
        }
        if (unix_modes_ && e.link)
            return write_link(e, target, content, error);
        // Written piece by piece: an entry of any size passes through a
        // small buffer of the stream, never a second copy of its own.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        constexpr uint64_t kPiece = 1u << 20;
        for (uint64_t at = 0; out.is_open() && out && at < e.uncompressed_size; at += kPiece) {
            const uint64_t n = e.uncompressed_size - at < kPiece ? e.uncompressed_size - at : kPiece;
            out.write(reinterpret_cast<const char*>(content + at), std::streamsize(n));
        }
        out.close();
        if (!out) {
            error = "cannot extract archive entry: " + e.name;
            return false;
        }
        if (unix_modes_ && e.executable) {
            fs::permissions(target, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
        }
        return true;
    }

    // Every link, now that all entries exist, must resolve inside the
    // folder (links through links included); one that does not is removed
    // and refused.
    bool check_links(std::string& error) const
    {
        for (const auto& [path, name] : links_) {
            std::error_code ec;
            const fs::path real = fs::weakly_canonical(path, ec);
            if (ec || path_depth_below(real, staging_real_) < 0) {
                fs::remove(path, ec);
                error = "unsafe ZIP link: " + name + " points outside the archive";
                return false;
            }
        }
        return true;
    }

private:
    // The folder, links resolved, must still be the staging folder or lie
    // below it: nothing the archive holds may be written elsewhere.
    bool inside(const fs::path& folder, const ArchiveEntry& e, std::string& error) const
    {
        std::error_code ec;
        const fs::path real = fs::canonical(folder, ec);
        if (ec || path_depth_below(real, staging_real_) < 0) {
            error = "unsafe ZIP path: " + e.name;
            return false;
        }
        return true;
    }

    // A relative target that, read from the link's own folder, stays in
    // the archive's folder.
    bool write_link(const ArchiveEntry& e, const fs::path& target, const uint8_t* content, std::string& error)
    {
        const std::string to(reinterpret_cast<const char*>(content), e.uncompressed_size);
        const fs::path lexical = (fs::path(e.name).parent_path() / to).lexically_normal();
        const bool escapes = lexical.empty() || *lexical.begin() == "..";
        if (to.empty() || to.size() > 4095 || to.find('\0') != std::string::npos || to[0] == '/' ||
            has_control_bytes(to) || escapes) {
            error = "unsafe ZIP link: " + shown_name(e.name) + " -> " + shown_name(to);
            return false;
        }
        std::error_code ec;
        fs::create_symlink(to, target, ec);
        if (ec) {
            error = "cannot extract archive entry: " + e.name;
            return false;
        }
        links_.emplace_back(target, shown_name(e.name) + " -> " + shown_name(to));
        return true;
    }

    const uint8_t* zip_;
    uint64_t size_;
    fs::path staging_;
    fs::path staging_real_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t capacity_ = 0;
    bool unix_modes_ = false;
    std::vector<std::pair<fs::path, std::string>> links_;
};

}  // namespace

bool extract_zip_archive(const fs::path& archive, const fs::path& folder, std::string* error)
{
    std::string message;
    auto fail = [&](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    // Mapped, not read: a pack of any size the format can describe is
    // unpacked without a copy of it in memory.
    uint64_t size = 0;
    const uint8_t* zip = platform_map_file_readonly(archive.c_str(), &size);
    if (!zip) {
        std::error_code ec;
        if (fs::is_regular_file(archive, ec) && fs::file_size(archive, ec) == 0 && !ec)
            return fail("not a ZIP archive");
        return fail("cannot open " + archive.string());
    }
    struct Unmap {
        const uint8_t* data;
        uint64_t size;
        ~Unmap() { platform_unmap_file(data, size); }
    } unmap{zip, size};
    std::vector<ArchiveEntry> entries;
    if (!read_directory(zip, size, UINT64_MAX, entries, message))
        return fail(entries.empty() && message.find("manifest") != std::string::npos ? "archive is empty" : message);
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (ec)
        return fail("cannot open extract folder: " + ec.message());
    EntryWriter writer(zip, size, folder, real, true);
    for (const ArchiveEntry& e : entries) {
        if (!writer.write(e, message))
            return fail(message);
    }
    if (!writer.check_links(message))
        return fail(message);
    return true;
}

bool ModPackageManager::install_archive(const fs::path& archive, std::string* installed_id,
                                        std::string* installed_version, std::string* error)
{
    std::string message;
    auto fail = [&](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    std::vector<uint8_t> zip;
    if (!read_file(archive, zip, &message))
        return fail(message);
    std::vector<ArchiveEntry> entries;
    if (!read_directory(zip.data(), zip.size(), kMaxExpanded, entries, message))
        return fail(message);
    bool has_manifest = false;
    for (const ArchiveEntry& e : entries)
        has_manifest = has_manifest || (!e.directory && e.name == "manifest.toml");
    if (!has_manifest)
        return fail("archive root does not contain manifest.toml");

    std::error_code ec;
    const fs::path staging_root = root / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec)
        return fail("cannot create install staging root: " + ec.message());
    const fs::path staging = staging_root / ("install-" + std::to_string(crc32_compute(zip.data(), zip.size())));
    const fs::file_status st = fs::symlink_status(staging, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail("cannot query install staging path: " + ec.message());
    if (fs::exists(st))
        return fail("install staging path already exists; remove " + staging.string());
    fs::create_directory(staging, ec);
    if (ec)
        return fail("cannot create staging directory: " + ec.message());
    StagingGuard guard{staging, true};
    const fs::path staging_real = fs::canonical(staging, ec);
    if (ec)
        return fail("cannot create staging directory: " + ec.message());

    {
        EntryWriter writer(zip.data(), zip.size(), staging, staging_real);
        for (const ArchiveEntry& e : entries) {
            if (!writer.write(e, message))
                return fail(message);
        }
    }
    zip = {};

    ModPackage package;
    if (!read_manifest(staging / "manifest.toml", package, &message))
        return fail(message);
    // The version names a folder; its pre-release text is free, so it could
    // otherwise lead the package (and a later removal) out of the mods folder.
    const fs::path package_dir = root / "packages" / package.id;
    const fs::path destination = package_dir / package.version;
    if (!safe_version_folder(package.version) || destination.parent_path() != package_dir ||
        destination.filename() != package.version)
        return fail("unsafe package version: " + shown_name(package.version));
    const fs::file_status dest_status = fs::symlink_status(destination, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail("cannot query package directory: " + ec.message());
    if (fs::exists(dest_status))
        return fail("package version is already installed");
    fs::create_directories(package_dir, ec);
    if (ec)
        return fail("cannot create package directory: " + ec.message());
    fs::rename(staging, destination, ec);
    if (ec)
        return fail("cannot publish installed package: " + ec.message());
    guard.armed = false;

    // The reader joined payload paths to the staging folder.
    package.directory = destination;
    for (ModOverlay& o : package.overlays)
        o.file = destination / o.file.lexically_relative(staging);
    for (ModDerivedDisc& d : package.derived_discs)
        d.patch = destination / d.patch.lexically_relative(staging);
    if (installed_id)
        *installed_id = package.id;
    if (installed_version)
        *installed_version = package.version;
    const std::string id = package.id;
    const std::string version = package.version;
    packages[id][version] = std::move(package);
    return true;
}

}  // namespace KestrovanV4
