// The mod archive installer: a ZIP archive (stored and deflated entries, no
// encryption, no ZIP64) read whole, checked, unpacked into a staging folder
// under the mods folder and moved to packages/<id>/<version> once its
// manifest has been read; and the toolchain pack extractor, which shares
// the checks and the unpacking. Every offset and size read from the archive
// is computed in 64 bits and checked against the file before it is used.
// Entries are written through descriptors opened one name part at a time,
// never following a link, and inflated straight to their files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "machine/checksum.h"
#include "mods/mod_inflate.h"
#include "mods/mod_packages.h"
#include "platform/fs.h"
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
// Toolchain packs: as many entries as the format can count, and room for
// several times the largest clang, lld and cmake unpacked together.
constexpr uint64_t kMaxPackEntries = 0xFFFF;
constexpr uint64_t kMaxPackExpanded = uint64_t(8) << 30;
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
    uint64_t data_offset = 0;  // of a file entry's data, once located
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
bool read_directory(const uint8_t* z, uint64_t size, uint64_t max_entries, uint64_t expand_limit,
                    std::vector<ArchiveEntry>& entries, std::string& error)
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
    if (count > max_entries || dir_offset + dir_size > size) {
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

// Where each file entry's data lies, checked against the file, and no two
// entries sharing bytes: directory entries that point at one local entry
// (or at overlapping ones) would unpack the same compressed bytes again and
// again, far beyond what the archive's size suggests.
bool locate_entries(const uint8_t* z, uint64_t size, std::vector<ArchiveEntry>& entries, std::string& error)
{
    std::vector<const ArchiveEntry*> files;
    for (ArchiveEntry& e : entries) {
        if (e.directory)
            continue;
        const uint64_t header = e.local_header_offset;
        if (header > size || size - header < kLocalHeaderBytes || le32(z + header) != kLocalSignature) {
            error = "ZIP local entry is invalid";
            return false;
        }
        const uint8_t* h = z + header;
        e.data_offset = header + kLocalHeaderBytes + le16(h + 26) + le16(h + 28);
        if (e.data_offset > size || size - e.data_offset < e.compressed_size) {
            error = "ZIP entry payload is invalid";
            return false;
        }
        files.push_back(&e);
    }
    std::stable_sort(files.begin(), files.end(), [](const ArchiveEntry* a, const ArchiveEntry* b) {
        return a->local_header_offset < b->local_header_offset;
    });
    for (size_t i = 1; i < files.size(); i++) {
        const ArchiveEntry& prev = *files[i - 1];
        if (files[i]->local_header_offset < prev.data_offset + prev.compressed_size) {
            error = "ZIP entries overlap: " + shown_name(prev.name) + " and " + shown_name(files[i]->name);
            return false;
        }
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

std::vector<std::string> split_path(const std::string& path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            return parts;
        at = slash + 1;
    }
}

std::string join_path(const std::vector<std::string>& parts)
{
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return out;
}

// What has been unpacked so far, by real path below the folder (links
// never appear inside these paths). Every name is resolved against it
// before anything is created: a link met on the way is followed the way
// the system would follow it, and a name that climbs above the folder is
// refused. A part not unpacked yet is taken as a folder to be created.
class ExtractTree {
public:
    enum class Kind { folder, file, link };

    // Resolves rel, read from the real folder `from`, into out. Only the
    // last part of rel is left unresolved when follow_last is false. False
    // when the path leaves the folder or follows too many links.
    bool resolve(const std::vector<std::string>& from, const std::vector<std::string>& rel, bool follow_last,
                 std::vector<std::string>& out) const
    {
        out = from;
        std::deque<std::string> todo(rel.begin(), rel.end());
        int hops = 0;
        while (!todo.empty()) {
            std::string part = std::move(todo.front());
            todo.pop_front();
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (out.empty())
                    return false;
                out.pop_back();
                continue;
            }
            out.push_back(std::move(part));
            if (todo.empty() && !follow_last)
                break;
            const auto it = nodes_.find(join_path(out));
            if (it == nodes_.end() || it->second.kind != Kind::link)
                continue;
            // As the system does: a bounded number of links, each read from
            // the folder holding it.
            if (++hops > kMaxLinkHops || it->second.target.empty() || it->second.target[0] == '/')
                return false;
            out.pop_back();
            const std::vector<std::string> target = split_path(it->second.target);
            todo.insert(todo.begin(), target.begin(), target.end());
        }
        return true;
    }

    const Kind* find(const std::vector<std::string>& path) const
    {
        const auto it = nodes_.find(join_path(path));
        return it == nodes_.end() ? nullptr : &it->second.kind;
    }

    void add(const std::vector<std::string>& path, Kind kind, std::string target = {})
    {
        nodes_[join_path(path)] = Node{kind, std::move(target)};
    }

    // Every link, with everything now in place, must still resolve inside
    // the folder: a link unpacked later can change where an earlier one
    // leads. Gives the first that does not, by its real path.
    bool links_stay_inside(std::string& offender) const
    {
        std::vector<std::string> out;
        for (const auto& [path, node] : nodes_) {
            if (node.kind == Kind::link && !resolve({}, split_path(path), true, out)) {
                offender = path;
                return false;
            }
        }
        return true;
    }

private:
    static constexpr int kMaxLinkHops = 40;
    struct Node {
        Kind kind;
        std::string target;  // of a link
    };
    std::unordered_map<std::string, Node> nodes_;
};

// Folders below the extract folder, opened one part at a time without
// following links; the last one opened is kept, since archives list a
// folder's files together.
class FolderWalker {
public:
    explicit FolderWalker(int32_t root) : root_(root) {}
    ~FolderWalker() { drop(); }
    FolderWalker(const FolderWalker&) = delete;
    FolderWalker& operator=(const FolderWalker&) = delete;

    // A descriptor owned by the walker, or -1 with errno.
    int32_t open(const std::vector<std::string>& parts, ExtractTree& tree)
    {
        if (parts.empty())
            return root_;
        if (last_fd_ >= 0 && parts == last_)
            return last_fd_;
        drop();
        int32_t fd = root_;
        std::vector<std::string> walked;
        for (const std::string& part : parts) {
            const int32_t next = platform_dir_step(fd, part.c_str(), 1);
            const int err = errno;
            if (fd != root_)
                platform_fd_close(fd);
            if (next < 0) {
                errno = err;
                return -1;
            }
            fd = next;
            walked.push_back(part);
            if (!tree.find(walked))
                tree.add(walked, ExtractTree::Kind::folder);
        }
        last_fd_ = fd;
        last_ = parts;
        return fd;
    }

private:
    void drop()
    {
        if (last_fd_ >= 0)
            platform_fd_close(last_fd_);
        last_fd_ = -1;
        last_.clear();
    }

    int32_t root_;
    int32_t last_fd_ = -1;
    std::vector<std::string> last_;
};

std::string system_message(int err)
{
    return std::error_code(err, std::generic_category()).message();
}

// Where the content of one entry goes while it is inflated: the file, its
// running CRC-32, and the archive's pages already read, given back.
struct EntrySink {
    int32_t fd = -1;
    uint32_t crc = 0xFFFFFFFFu;
    const uint8_t* input = nullptr;  // the entry's compressed data
    size_t released = 0;             // input bytes given back so far
    bool release_input = false;

    bool put(const uint8_t* data, size_t size, size_t input_read)
    {
        crc = crc32_update(crc, data, size);
        if (platform_fd_write_all(fd, data, size) != 0)
            return false;
        // The decoder may step back a few bytes into what it has read.
        constexpr size_t kMargin = 64;
        if (release_input && input_read > released + kMargin + (1u << 20)) {
            platform_release_mapped(input + released, input_read - kMargin - released);
            released = input_read - kMargin;
        }
        return true;
    }

    static bool deliver(void* user, const uint8_t* data, size_t size, size_t input_read)
    {
        return static_cast<EntrySink*>(user)->put(data, size, input_read);
    }
};

struct FdCloser {
    int32_t fd;
    ~FdCloser() { platform_fd_close(fd); }
};

class EntryWriter {
public:
    // unix_modes: the archiver's execute bits and symbolic links are kept
    // (a link only when it leads inside the folder). release_input: the
    // archive is a mapped file whose pages can be given back once read.
    EntryWriter(const uint8_t* zip, int32_t root_fd, bool unix_modes, bool release_input)
        : zip_(zip), walker_(root_fd), unix_modes_(unix_modes), release_input_(release_input)
    {
    }

    // Entries must have been located (locate_entries).
    bool write(const ArchiveEntry& e, std::string& error)
    {
        std::vector<std::string> parts = split_path(e.name);
        if (e.directory)
            parts.pop_back();
        std::vector<std::string> real;
        if (e.directory) {
            if (!tree_.resolve({}, parts, true, real)) {
                error = "unsafe ZIP path: " + shown_name(e.name);
                return false;
            }
            if (walker_.open(real, tree_) < 0) {
                error = walk_error(e, "cannot create archive directory: ");
                return false;
            }
            return true;
        }
        const std::string leaf = parts.back();
        parts.pop_back();
        std::vector<std::string> parent;
        if (!tree_.resolve({}, parts, true, parent)) {
            error = "unsafe ZIP path: " + shown_name(e.name);
            return false;
        }
        const uint8_t* data = zip_ + e.data_offset;
        if (e.method == 0 && e.compressed_size != e.uncompressed_size) {
            error = "stored ZIP entry has inconsistent size";
            return false;
        }
        // A size no stream of this length can reach fails like the inflate
        // would, before anything is created for it.
        if (e.method == 8 && e.uncompressed_size > (uint64_t(e.compressed_size) + 1) * kMaxInflateRatio) {
            error = "cannot inflate ZIP entry: " + e.name;
            return false;
        }
        const int32_t dir = walker_.open(parent, tree_);
        if (dir < 0) {
            error = walk_error(e, "cannot create archive parent directory: ");
            return false;
        }
        real = parent;
        real.push_back(leaf);
        const ExtractTree::Kind* there = tree_.find(real);
        if (there && *there == ExtractTree::Kind::link) {
            error = "unsafe ZIP path: " + shown_name(e.name);
            return false;
        }
        if (unix_modes_ && e.link)
            return write_link(e, dir, parent, leaf, data, error);
        EntrySink sink;
        sink.fd = platform_file_create_at(dir, leaf.c_str(), unix_modes_ && e.executable);
        if (sink.fd < 0) {
            error = errno == ELOOP ? "unsafe ZIP path: " + shown_name(e.name) : "cannot extract archive entry: " + e.name;
            return false;
        }
        sink.input = data;
        sink.release_input = release_input_;
        bool written = true;
        if (e.method == 0) {
            // Piece by piece, so the archive's pages go back as they are
            // written.
            for (uint64_t at = 0; written && at < e.uncompressed_size; at += kInflatePieceBytes) {
                const uint64_t n = std::min<uint64_t>(e.uncompressed_size - at, kInflatePieceBytes);
                written = sink.put(data + at, size_t(n), size_t(at + n));
            }
        } else {
            uint64_t produced = 0;
            bool sink_failed = false;
            const bool ok = inflate_raw_stream(data, e.compressed_size, e.uncompressed_size, EntrySink::deliver, &sink,
                                               &produced, &sink_failed);
            written = !sink_failed;
            if (written && (!ok || produced != e.uncompressed_size)) {
                platform_fd_close(sink.fd);
                error = "cannot inflate ZIP entry: " + e.name;
                return false;
            }
        }
        if (release_input_)
            platform_release_mapped(data, e.compressed_size);
        written = platform_fd_close(sink.fd) == 0 && written;
        if (!written) {
            error = "cannot extract archive entry: " + e.name;
            return false;
        }
        if ((sink.crc ^ 0xFFFFFFFFu) != e.crc32) {
            error = "ZIP entry checksum failed: " + e.name;
            return false;
        }
        tree_.add(real, ExtractTree::Kind::file);
        return true;
    }

    bool check_links(std::string& error) const
    {
        std::string offender;
        if (tree_.links_stay_inside(offender)) 
            return true;
        const auto it = link_names_.find(offender);
        error = "unsafe ZIP link: " + (it != link_names_.end() ? it->second : shown_name(offender)) +
                " points outside the archive";
        return false;
    }

private:
    std::string walk_error(const ArchiveEntry& e, const char* prefix) const
    {
        return errno == ELOOP ? "unsafe ZIP path: " + shown_name(e.name) : prefix + system_message(errno);
    }

    // A relative target that, read from the link's real folder through
    // what is already unpacked, stays in the archive's folder.
    bool write_link(const ArchiveEntry& e, int32_t dir, const std::vector<std::string>& parent,
                    const std::string& leaf, const uint8_t* data, std::string& error)
    {
        constexpr uint32_t kMaxTarget = 4095;
        std::string to;
        if (e.uncompressed_size <= kMaxTarget) {
            to.resize(e.uncompressed_size);
            size_t produced = 0;
            if (e.method == 0) {
                to.assign(reinterpret_cast<const char*>(data), e.uncompressed_size);
            } else if (!inflate_raw(data, e.compressed_size, reinterpret_cast<uint8_t*>(to.data()), to.size(),
                                    &produced) ||
                       produced != to.size()) {
                error = "cannot inflate ZIP entry: " + e.name;
                return false;
            }
            if (crc32_compute(reinterpret_cast<const uint8_t*>(to.data()), to.size()) != e.crc32) {
                error = "ZIP entry checksum failed: " + e.name;
                return false;
            }
        }
        std::vector<std::string> lands;
        if (to.empty() || to.find('\0') != std::string::npos || to[0] == '/' || has_control_bytes(to) ||
            !tree_.resolve(parent, split_path(to), true, lands)) {
            error = "unsafe ZIP link: " + shown_name(e.name) + " -> " + shown_name(to);
            return false;
        }
        if (platform_symlink_at(to.c_str(), dir, leaf.c_str()) != 0) {
            error = "cannot extract archive entry: " + e.name;
            return false;
        }
        std::vector<std::string> real = parent;
        real.push_back(leaf);
        tree_.add(real, ExtractTree::Kind::link, to);
        link_names_[join_path(real)] = shown_name(e.name) + " -> " + shown_name(to);
        return true;
    }

    const uint8_t* zip_;
    ExtractTree tree_;
    FolderWalker walker_;
    bool unix_modes_ = false;
    bool release_input_ = false;
    std::unordered_map<std::string, std::string> link_names_;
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
    if (!read_directory(zip, size, kMaxPackEntries, kMaxPackExpanded, entries, message)) {
        if (entries.empty() && message.find("manifest") != std::string::npos)
            return fail("archive is empty");
        if (message == "expanded archive exceeds the size limit")
            return fail(message + " of " + std::to_string(kMaxPackExpanded >> 30) + " GiB");
        return fail(message);
    }
    if (!locate_entries(zip, size, entries, message))
        return fail(message);
    const int32_t root_fd = platform_dir_open(folder.c_str());
    if (root_fd < 0)
        return fail("cannot open extract folder: " + system_message(errno));
    const FdCloser closer{root_fd};
    EntryWriter writer(zip, root_fd, true, true);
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
    if (!read_directory(zip.data(), zip.size(), kMaxEntries, kMaxExpanded, entries, message))
        return fail(message);
    bool has_manifest = false;
    for (const ArchiveEntry& e : entries)
        has_manifest = has_manifest || (!e.directory && e.name == "manifest.toml");
    if (!has_manifest)
        return fail("archive root does not contain manifest.toml");
    if (!locate_entries(zip.data(), zip.size(), entries, message))
        return fail(message);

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
    {
        const int32_t staging_fd = platform_dir_open(staging.c_str());
        if (staging_fd < 0)
            return fail("cannot create staging directory: " + system_message(errno));
        const FdCloser closer{staging_fd};
        EntryWriter writer(zip.data(), staging_fd, false, false);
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
