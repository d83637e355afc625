// The mod archive installer: a ZIP archive (stored and deflated entries, no
// encryption, no ZIP64) read whole, checked, unpacked into a staging folder
// under the mods folder and moved to packages/<id>/<version> once its
// manifest has been read; and the toolchain pack extractor, which shares
// the checks and the unpacking but reads its pack in pieces. Every offset
// and size read from the archive is computed in 64 bits and checked against
// the file before it is used. Entries are written through descriptors
// opened one name part at a time, never following a link, and inflated
// straight to their files.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "machine/checksum.h"
#include "mods/mod_inflate.h"
#include "mods/mod_packages.h"
#include "platform/fs.h"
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
// Every folder unpacked, named or implied by a name, costs at least a block
// of the disk and a record here: it is charged against the expanded size,
// and there can be no more folders than entries.
constexpr uint64_t kFolderCharge = 4096;
// Where a name may lead once links are followed: PATH_MAX holds any real
// toolchain's deepest file, and a deeper tree could not be removed by path.
constexpr uint32_t kMaxDepth = 128;
constexpr uint32_t kMaxPathBytes = 4095;
// As the system does: a bounded number of links for one name; and a bound
// on the parts walked for it, so a name costs little however links repeat.
constexpr uint32_t kMaxLinkHops = 40;
constexpr uint32_t kMaxResolveSteps = 1024;
// Archive bytes read at once from the file.
constexpr size_t kReadPieceBytes = 256u << 10;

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

bool has_control_bytes(std::string_view s)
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

std::string system_message(int err)
{
    return std::error_code(err, std::generic_category()).message();
}

// The archive's bytes: held whole (the installer's archive), or read from
// an open file in pieces, so that a file cut short while it is read gives a
// short read and a message rather than a fault.
class ArchiveInput {
public:
    ArchiveInput(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
    ArchiveInput(int32_t fd, uint64_t size, std::string name) : fd_(fd), size_(size), name_(std::move(name)) {}

    uint64_t size() const { return size_; }

    // Exactly n bytes at offset into out.
    bool read(uint64_t offset, void* out, size_t n) const
    {
        if (offset > size_ || size_ - offset < n)
            return false;
        if (data_) {
            std::memcpy(out, data_ + offset, n);
            return true;
        }
        return platform_fd_pread(fd_, out, n, offset) == int64_t(n);
    }

    // n bytes at offset, valid until the next view; null when they cannot
    // be read.
    const uint8_t* view(uint64_t offset, size_t n)
    {
        if (offset > size_ || size_ - offset < n)
            return nullptr;
        if (data_)
            return data_ + offset;
        if (offset < window_at_ || offset + n > window_at_ + window_.size()) {
            const uint64_t want = std::min<uint64_t>(std::max<size_t>(n, kReadPieceBytes), size_ - offset);
            window_.resize(size_t(want));
            if (platform_fd_pread(fd_, window_.data(), want, offset) != int64_t(want)) {
                window_.clear();
                window_at_ = 0;
                return nullptr;
            }
            window_at_ = offset;
        }
        return window_.data() + (offset - window_at_);
    }

    std::string read_error() const { return "cannot read " + name_; }

private:
    const uint8_t* data_ = nullptr;
    int32_t fd_ = -1;
    uint64_t size_ = 0;
    std::string name_;
    std::vector<uint8_t> window_;
    uint64_t window_at_ = 0;
};

// Reads the end record and the central directory into entries. An empty
// message with a false result means the archive has no entries.
bool read_directory(ArchiveInput& in, uint64_t max_entries, uint64_t expand_limit, std::vector<ArchiveEntry>& entries,
                    std::string& error)
{
    const uint64_t size = in.size();
    if (size < kEndRecordBytes) {
        error = "not a ZIP archive";
        return false;
    }
    const uint64_t lowest = size > kEndRecordBytes + kLongestComment ? size - kEndRecordBytes - kLongestComment : 0;
    const uint8_t* tail = in.view(lowest, size_t(size - lowest));
    if (!tail) {
        error = in.read_error();
        return false;
    }
    uint64_t end = size - kEndRecordBytes;
    for (;; end--) {
        if (le32(tail + (end - lowest)) == kEndSignature)
            break;
        if (end == lowest) {
            error = "ZIP end record is missing";
            return false;
        }
    }
    const uint8_t* record_end = tail + (end - lowest);
    const uint64_t count = le16(record_end + 10);
    const uint64_t dir_size = le32(record_end + 12);
    const uint64_t dir_offset = le32(record_end + 16);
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
        const uint8_t* h = at <= size && size - at >= kCentralHeaderBytes ? in.view(at, kCentralHeaderBytes) : nullptr;
        if (!h || le32(h) != kCentralSignature) {
            error = h || at > size || size - at < kCentralHeaderBytes ? "ZIP entry record is invalid" : in.read_error();
            return false;
        }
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
        const uint8_t* name = in.view(at + kCentralHeaderBytes, size_t(name_len));
        if (!name) {
            error = in.read_error();
            return false;
        }
        e.name.assign(reinterpret_cast<const char*>(name), name_len);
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
bool locate_entries(ArchiveInput& in, std::vector<ArchiveEntry>& entries, std::string& error)
{
    const uint64_t size = in.size();
    std::vector<const ArchiveEntry*> files;
    for (ArchiveEntry& e : entries) {
        if (e.directory)
            continue;
        const uint64_t header = e.local_header_offset;
        // Read alone: local headers lie anywhere in the file.
        uint8_t h[kLocalHeaderBytes];
        if (header > size || size - header < kLocalHeaderBytes) {
            error = "ZIP local entry is invalid";
            return false;
        }
        if (!in.read(header, h, sizeof h)) {
            error = in.read_error();
            return false;
        }
        if (le32(h) != kLocalSignature) {
            error = "ZIP local entry is invalid";
            return false;
        }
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

struct FdCloser {
    int32_t fd;
    ~FdCloser()
    {
        if (fd >= 0)
            platform_fd_close(fd);
    }
};

// Deletes the staging folder unless the install moved it into place:
// through the descriptor of the folder holding it, so no depth stops it.
struct StagingGuard {
    fs::path parent;
    std::string name;
    bool armed = false;
    ~StagingGuard()
    {
        if (!armed)
            return;
        const int32_t fd = platform_dir_open(parent.c_str());
        if (fd >= 0) {
            platform_remove_tree_at(fd, name.c_str());
            platform_fd_close(fd);
        }
    }
};

// What has been unpacked so far: one record per name below the folder,
// each knowing its folder, found by (folder, name). Every name is resolved
// against it, one part at a time and each part at a fixed cost, before
// anything is created under it: a link met on the way is followed the way
// the system would follow it, a name that climbs above the folder is
// refused, and a part not unpacked yet is taken as a folder to be created.
class ExtractTree {
public:
    enum class Kind : uint8_t { folder, file, link };
    enum class Verdict { ok, outside, loop, deep };
    static constexpr uint32_t kRoot = 0;
    static constexpr uint32_t kNone = UINT32_MAX;

    struct Node {
        uint32_t parent = 0;
        uint32_t depth = 0;  // parts below the folder
        uint32_t bytes = 0;  // of those parts, each with the '/' before it
        Kind kind = Kind::folder;
        bool named = false;  // by an entry of its own
        std::string name;
        std::string target;  // of a link
    };

    // Where a name leads: a record, then parts below it that do not exist
    // yet, each a folder to be made.
    struct Place {
        uint32_t node = kRoot;
        std::vector<std::string> missing;
        uint32_t depth = 0;
        uint32_t bytes = 0;
        uint32_t lowest = 0;  // the least depth passed on the way
    };

    ExtractTree() { nodes_.emplace_back(); }

    const Node& node(uint32_t i) const { return nodes_[i]; }
    Node& node(uint32_t i) { return nodes_[i]; }
    size_t size() const { return nodes_.size(); }

    uint32_t child(uint32_t parent, std::string_view name) const
    {
        const auto it = children_.find(Key{parent, name});
        return it == children_.end() ? kNone : it->second;
    }

    uint32_t add(uint32_t parent, std::string_view name, Kind kind, std::string target = {})
    {
        const uint32_t id = uint32_t(nodes_.size());
        Node& n = nodes_.emplace_back();
        n.parent = parent;
        n.depth = nodes_[parent].depth + 1;
        n.bytes = nodes_[parent].bytes + uint32_t(name.size()) + 1;
        n.kind = kind;
        n.name.assign(name);
        n.target = std::move(target);
        children_.emplace(Key{parent, n.name}, id);
        return id;
    }

    // Follows rel from the folder record `from`.
    Verdict resolve(uint32_t from, std::string_view rel, Place& out) const
    {
        out.node = from;
        out.missing.clear();
        out.depth = nodes_[from].depth;
        out.bytes = nodes_[from].bytes;
        out.lowest = out.depth;
        struct Frame {
            std::string_view text;
            size_t at;
        };
        std::vector<Frame> todo{{rel, 0}};
        uint32_t hops = 0;
        uint32_t steps = 0;
        while (!todo.empty()) {
            Frame& f = todo.back();
            if (f.at > f.text.size()) {
                todo.pop_back();
                continue;
            }
            const size_t slash = f.text.find('/', f.at);
            const size_t end = slash == std::string_view::npos ? f.text.size() : slash;
            const std::string_view part = f.text.substr(f.at, end - f.at);
            f.at = end + 1;
            if (++steps > kMaxResolveSteps)
                return Verdict::deep;
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (!out.missing.empty()) {
                    out.bytes -= uint32_t(out.missing.back().size()) + 1;
                    out.missing.pop_back();
                } else if (out.node == kRoot) {
                    return Verdict::outside;
                } else {
                    out.node = nodes_[out.node].parent;
                    out.bytes = nodes_[out.node].bytes;
                }
                out.depth--;
                out.lowest = std::min(out.lowest, out.depth);
                continue;
            }
            const uint32_t c = out.missing.empty() ? child(out.node, part) : kNone;
            if (c != kNone && nodes_[c].kind == Kind::link) {
                // Read from the folder holding the link.
                const std::string& target = nodes_[c].target;
                if (++hops > kMaxLinkHops)
                    return Verdict::loop;
                if (target.empty() || target[0] == '/')
                    return Verdict::outside;
                todo.push_back({target, 0});
                continue;
            }
            out.depth++;
            out.bytes += uint32_t(part.size()) + 1;
            if (out.depth > kMaxDepth || out.bytes > kMaxPathBytes + 1)
                return Verdict::deep;
            if (c != kNone)
                out.node = c;
            else
                out.missing.emplace_back(part);
        }
        return Verdict::ok;
    }

    // The record's path below the folder.
    std::string path(uint32_t i) const
    {
        std::vector<uint32_t> chain;
        for (; i != kRoot; i = nodes_[i].parent)
            chain.push_back(i);
        std::string out;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (!out.empty())
                out += '/';
            out += nodes_[*it].name;
        }
        return out;
    }

    // The records from the root down to i, root first.
    void chain(uint32_t i, std::vector<uint32_t>& out) const
    {
        out.resize(nodes_[i].depth + 1);
        for (size_t at = out.size(); at-- > 0; i = nodes_[i].parent)
            out[at] = i;
    }

private:
    struct Key {
        uint32_t parent;
        std::string_view name;
        bool operator==(const Key& o) const { return parent == o.parent && name == o.name; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const
        {
            return std::hash<std::string_view>()(k.name) ^ (size_t(k.parent) * 0x9E3779B97F4A7C15ull);
        }
    };
    // A deque keeps every record, and so every name a key views, in place.
    std::deque<Node> nodes_;
    std::unordered_map<Key, uint32_t, KeyHash> children_;
};

// What the archive may still unpack: the expanded bytes left, and folders.
struct UnpackBudget {
    uint64_t expanded = 0;  // declared sizes, then folder charges
    uint64_t expand_limit = 0;
    uint64_t folders = 0;
    uint64_t max_folders = 0;
    std::string limit_message;  // "expanded archive exceeds the size limit..."

    bool charge_folder(std::string& error)
    {
        if (++folders > max_folders) {
            error = "archive makes too many folders (more than " + std::to_string(max_folders) + ")";
            return false;
        }
        expanded += kFolderCharge;
        if (expanded > expand_limit) {
            error = limit_message;
            return false;
        }
        return true;
    }
};

// Folders below the extract folder, opened one part at a time without
// following links. The descriptors of the last folder's line of parents
// are kept, since archives list a folder's files together and a sibling
// folder shares all but the last of them.
class FolderWalker {
public:
    FolderWalker(int32_t root, ExtractTree& tree, UnpackBudget& budget) : tree_(tree), budget_(budget)
    {
        open_.push_back({ExtractTree::kRoot, root});
    }
    ~FolderWalker() { close_from(1); }
    FolderWalker(const FolderWalker&) = delete;
    FolderWalker& operator=(const FolderWalker&) = delete;

    // The folder place names, made where missing (and recorded in the
    // tree): a descriptor owned by the walker, or -1 with errno, or -1 with
    // limited() when the budget refused a new folder (error then holds the
    // message).
    int32_t open(const ExtractTree::Place& place, std::string& error)
    {
        limited_ = false;
        tree_.chain(place.node, chain_);
        size_t keep = 1;
        while (keep < open_.size() && keep < chain_.size() && open_[keep].node == chain_[keep])
            keep++;
        close_from(keep);
        for (size_t i = keep; i < chain_.size(); i++) {
            if (!step(chain_[i], tree_.node(chain_[i]).name.c_str()))
                return -1;
        }
        for (const std::string& part : place.missing) {
            if (!budget_.charge_folder(error)) {
                limited_ = true;
                return -1;
            }
            if (!step(ExtractTree::kNone, part.c_str()))
                return -1;
        }
        return open_.back().fd;
    }

    bool limited() const { return limited_; }

    // The record of the folder open() last gave.
    uint32_t current() const { return open_.back().node; }

private:
    struct Open {
        uint32_t node;
        int32_t fd;
    };

    // Into the folder name (made when missing), recorded in the tree when
    // node is kNone.
    bool step(uint32_t node, const char* name)
    {
        const int32_t fd = platform_dir_step(open_.back().fd, name, 1);
        if (fd < 0)
            return false;
        if (node == ExtractTree::kNone)
            node = tree_.add(open_.back().node, name, ExtractTree::Kind::folder);
        open_.push_back({node, fd});
        return true;
    }

    void close_from(size_t keep)
    {
        while (open_.size() > keep) {
            platform_fd_close(open_.back().fd);
            open_.pop_back();
        }
    }

    ExtractTree& tree_;
    UnpackBudget& budget_;
    std::vector<Open> open_;  // the root's first, never closed here
    std::vector<uint32_t> chain_;
    bool limited_ = false;
};

// Where the content of one entry goes while it is inflated: the file and
// its running CRC-32.
struct EntrySink {
    int32_t fd = -1;
    uint32_t crc = 0xFFFFFFFFu;

    bool put(const uint8_t* data, size_t size)
    {
        crc = crc32_update(crc, data, size);
        return platform_fd_write_all(fd, data, size) == 0;
    }

    static bool deliver(void* user, const uint8_t* data, size_t size, size_t)
    {
        return static_cast<EntrySink*>(user)->put(data, size);
    }
};

// One entry's compressed bytes, read in pieces as the decoder asks.
struct EntrySource {
    const ArchiveInput* in;
    uint64_t at;
    uint64_t left;
    bool failed = false;

    static size_t next(void* user, uint8_t* buf, size_t cap)
    {
        EntrySource& s = *static_cast<EntrySource*>(user);
        const size_t n = size_t(std::min<uint64_t>(cap, s.left));
        if (n == 0)
            return 0;
        if (!s.in->read(s.at, buf, n)) {
            s.failed = true;
            return 0;
        }
        s.at += n;
        s.left -= n;
        return n;
    }
};

// The content of a small entry (a link's target) gathered in memory.
struct TextSink {
    std::string text;
    static bool put(void* user, const uint8_t* data, size_t size, size_t)
    {
        static_cast<TextSink*>(user)->text.append(reinterpret_cast<const char*>(data), size);
        return true;
    }
};

class EntryWriter {
public:
    // unix_modes: the archiver's execute bits and symbolic links are kept
    // (a link only when it leads inside the folder).
    EntryWriter(ArchiveInput& in, int32_t root_fd, bool unix_modes, UnpackBudget budget)
        : in_(in), budget_(std::move(budget)), walker_(root_fd, tree_, budget_), unix_modes_(unix_modes)
    {
    }

    // Entries must have been located (locate_entries).
    bool write(const ArchiveEntry& e, std::string& error)
    {
        if (e.directory)
            return write_folder(e, error);
        const size_t slash = e.name.rfind('/');
        const std::string_view parent_text =
            slash == std::string::npos ? std::string_view() : std::string_view(e.name).substr(0, slash);
        const std::string leaf = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
        ExtractTree::Place place;
        if (!judge(tree_.resolve(ExtractTree::kRoot, parent_text, place), e, error))
            return false;
        if (place.depth + 1 > kMaxDepth || place.bytes + leaf.size() + 1 > kMaxPathBytes + 1)
            return judge(ExtractTree::Verdict::deep, e, error);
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
        const bool as_link = unix_modes_ && e.link;
        const uint32_t there = place.missing.empty() ? tree_.child(place.node, leaf) : ExtractTree::kNone;
        if (there != ExtractTree::kNone) {
            const ExtractTree::Kind kind = tree_.node(there).kind;
            if (kind == (as_link ? ExtractTree::Kind::link : ExtractTree::Kind::file)) {
                error = "duplicate ZIP entry: " + shown_name(e.name);
                return false;
            }
            if (kind == ExtractTree::Kind::link) {
                error = "unsafe ZIP path: " + shown_name(e.name);
                return false;
            }
        }
        const int32_t dir = walker_.open(place, error);
        if (dir < 0) {
            if (!walker_.limited())
                error = walk_error(e, "cannot create archive parent directory: ");
            return false;
        }
        const uint32_t parent = walker_.current();
        if (as_link)
            return write_link(e, dir, parent, leaf, error);
        EntrySink sink;
        sink.fd = platform_file_create_at(dir, leaf.c_str(), unix_modes_ && e.executable);
        if (sink.fd < 0) {
            error = errno == ELOOP ? "unsafe ZIP path: " + shown_name(e.name) : "cannot extract archive entry: " + e.name;
            return false;
        }
        FdCloser closer{sink.fd};
        EntrySource source{&in_, e.data_offset, e.compressed_size};
        bool written = true;
        if (e.method == 0) {
            std::vector<uint8_t>& piece = piece_buffer();
            while (written && source.left > 0) {
                const size_t n = EntrySource::next(&source, piece.data(), piece.size());
                written = n > 0 && sink.put(piece.data(), n);
            }
        } else {
            uint64_t produced = 0;
            bool sink_failed = false;
            const bool ok = inflate_source_stream(EntrySource::next, &source, e.uncompressed_size, EntrySink::deliver,
                                                  &sink, &produced, &sink_failed);
            written = !sink_failed;
            if (written && !source.failed && (!ok || produced != e.uncompressed_size)) {
                error = "cannot inflate ZIP entry: " + e.name;
                return false;
            }
        }
        if (source.failed) {
            error = in_.read_error();
            return false;
        }
        closer.fd = -1;
        written = platform_fd_close(sink.fd) == 0 && written;
        if (!written) {
            error = "cannot extract archive entry: " + e.name;
            return false;
        }
        if ((sink.crc ^ 0xFFFFFFFFu) != e.crc32) {
            error = "ZIP entry checksum failed: " + e.name;
            return false;
        }
        tree_.node(tree_.add(parent, leaf, ExtractTree::Kind::file)).named = true;
        return true;
    }

    // Every link, with everything now in place, must still resolve inside
    // the folder: a link unpacked later can change where an earlier one
    // leads. Also notes, for each top-level folder, the first link whose
    // way passes through the folder itself (so out of that top folder).
    bool check_links(std::string& error, std::map<std::string, std::string>* leaving) const
    {
        ExtractTree::Place place;
        for (uint32_t i = 1; i < tree_.size(); i++) {
            const ExtractTree::Node& n = tree_.node(i);
            if (n.kind != ExtractTree::Kind::link)
                continue;
            const ExtractTree::Verdict v = tree_.resolve(n.parent, n.target, place);
            if (v != ExtractTree::Verdict::ok) {
                const auto it = link_names_.find(i);
                const std::string shown = it != link_names_.end() ? it->second : shown_name(tree_.path(i));
                error = v == ExtractTree::Verdict::deep ? "ZIP link leads too deep" + deep_bound() + shown
                                                        : "unsafe ZIP link: " + shown + " points outside the archive";
                return false;
            }
            if (leaving && place.lowest == 0) {
                uint32_t top = i;
                while (tree_.node(top).parent != ExtractTree::kRoot)
                    top = tree_.node(top).parent;
                const auto it = link_names_.find(i);
                leaving->emplace(tree_.node(top).name, it != link_names_.end() ? it->second : tree_.path(i));
            }
        }
        return true;
    }

private:
    static std::string deep_bound()
    {
        return " (more than " + std::to_string(kMaxDepth) + " folders or " + std::to_string(kMaxPathBytes) +
               " bytes once links are followed): ";
    }

    bool judge(ExtractTree::Verdict v, const ArchiveEntry& e, std::string& error) const
    {
        if (v == ExtractTree::Verdict::ok)
            return true;
        error = v == ExtractTree::Verdict::deep ? "ZIP path leads too deep" + deep_bound() + shown_name(e.name)
                                                : "unsafe ZIP path: " + shown_name(e.name);
        return false;
    }

    bool write_folder(const ArchiveEntry& e, std::string& error)
    {
        ExtractTree::Place place;
        if (!judge(tree_.resolve(ExtractTree::kRoot, std::string_view(e.name).substr(0, e.name.size() - 1), place), e,
                   error))
            return false;
        if (place.missing.empty() && tree_.node(place.node).kind == ExtractTree::Kind::folder &&
            tree_.node(place.node).named) {
            error = "duplicate ZIP entry: " + shown_name(e.name);
            return false;
        }
        if (walker_.open(place, error) < 0) {
            if (!walker_.limited())
                error = walk_error(e, "cannot create archive directory: ");
            return false;
        }
        tree_.node(walker_.current()).named = true;
        return true;
    }

    std::string walk_error(const ArchiveEntry& e, const char* prefix) const
    {
        return errno == ELOOP ? "unsafe ZIP path: " + shown_name(e.name) : prefix + system_message(errno);
    }

    std::vector<uint8_t>& piece_buffer()
    {
        if (piece_.empty())
            piece_.resize(kReadPieceBytes);
        return piece_;
    }

    // A relative target that, read from the link's real folder through
    // what is already unpacked, stays in the archive's folder.
    bool write_link(const ArchiveEntry& e, int32_t dir, uint32_t parent, const std::string& leaf, std::string& error)
    {
        constexpr uint32_t kMaxTarget = 4095;
        std::string to;
        if (e.uncompressed_size <= kMaxTarget) {
            EntrySource source{&in_, e.data_offset, e.compressed_size};
            if (e.method == 0) {
                to.resize(e.uncompressed_size);
                if (!in_.read(e.data_offset, to.data(), to.size())) {
                    error = in_.read_error();
                    return false;
                }
            } else {
                TextSink text;
                uint64_t produced = 0;
                const bool ok = inflate_source_stream(EntrySource::next, &source, e.uncompressed_size, TextSink::put,
                                                      &text, &produced);
                if (source.failed) {
                    error = in_.read_error();
                    return false;
                }
                if (!ok || produced != e.uncompressed_size) {
                    error = "cannot inflate ZIP entry: " + e.name;
                    return false;
                }
                to = std::move(text.text);
            }
            if (crc32_compute(reinterpret_cast<const uint8_t*>(to.data()), to.size()) != e.crc32) {
                error = "ZIP entry checksum failed: " + e.name;
                return false;
            }
        }
        const std::string shown = shown_name(e.name) + " -> " + shown_name(to);
        ExtractTree::Place lands;
        const ExtractTree::Verdict v = to.empty() || to.find('\0') != std::string::npos || to[0] == '/' ||
                                               has_control_bytes(to)
                                           ? ExtractTree::Verdict::outside
                                           : tree_.resolve(parent, to, lands);
        if (v != ExtractTree::Verdict::ok) {
            error = v == ExtractTree::Verdict::deep ? "ZIP link leads too deep" + deep_bound() + shown
                                                    : "unsafe ZIP link: " + shown;
            return false;
        }
        if (platform_symlink_at(to.c_str(), dir, leaf.c_str()) != 0) {
            error = "cannot extract archive entry: " + e.name;
            return false;
        }
        const uint32_t id = tree_.add(parent, leaf, ExtractTree::Kind::link, to);
        tree_.node(id).named = true;
        link_names_.emplace(id, shown);
        return true;
    }

    ArchiveInput& in_;
    ExtractTree tree_;
    UnpackBudget budget_;
    FolderWalker walker_;
    bool unix_modes_ = false;
    std::unordered_map<uint32_t, std::string> link_names_;
    std::vector<uint8_t> piece_;
};

}  // namespace

bool extract_zip_archive(const fs::path& archive, const fs::path& folder, std::string* error,
                         std::map<std::string, std::string>* links_leaving)
{
    std::string message;
    auto fail = [&](std::string text) {
        if (error)
            *error = std::move(text);
        return false;
    };
    // Read in pieces, not mapped: a pack of any size the format can
    // describe is unpacked without a copy of it in memory, and a pack cut
    // short meanwhile is a short read.
    uint64_t size = 0;
    const int32_t fd = platform_open_regular_file(archive.c_str(), 0, &size);
    if (fd < 0)
        return fail("cannot open " + archive.string());
    const FdCloser archive_closer{fd};
    ArchiveInput in(fd, size, archive.string());
    const std::string limit_message =
        "expanded archive exceeds the size limit of " + std::to_string(kMaxPackExpanded >> 30) + " GiB";
    std::vector<ArchiveEntry> entries;
    if (!read_directory(in, kMaxPackEntries, kMaxPackExpanded, entries, message)) {
        if (entries.empty() && message.find("manifest") != std::string::npos)
            return fail("archive is empty");
        if (message == "expanded archive exceeds the size limit")
            return fail(limit_message);
        return fail(message);
    }
    if (!locate_entries(in, entries, message))
        return fail(message);
    const int32_t root_fd = platform_dir_open(folder.c_str());
    if (root_fd < 0)
        return fail("cannot open extract folder: " + system_message(errno));
    const FdCloser closer{root_fd};
    UnpackBudget budget;
    for (const ArchiveEntry& e : entries)
        budget.expanded += e.uncompressed_size;
    budget.expand_limit = kMaxPackExpanded;
    budget.max_folders = kMaxPackEntries;
    budget.limit_message = limit_message;
    EntryWriter writer(in, root_fd, true, budget);
    for (const ArchiveEntry& e : entries) {
        if (!writer.write(e, message))
            return fail(message);
    }
    if (links_leaving)
        links_leaving->clear();
    if (!writer.check_links(message, links_leaving))
        return fail(message);
    return true;
}

bool ModPackageManager::unpack_archive(const fs::path& mods_root, const fs::path& archive, ModPackage& package,
                                       std::string* error)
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
    ArchiveInput in(zip.data(), zip.size());
    std::vector<ArchiveEntry> entries;
    if (!read_directory(in, kMaxEntries, kMaxExpanded, entries, message))
        return fail(message);
    bool has_manifest = false;
    for (const ArchiveEntry& e : entries)
        has_manifest = has_manifest || (!e.directory && e.name == "manifest.toml");
    if (!has_manifest)
        return fail("archive root does not contain manifest.toml");
    if (!locate_entries(in, entries, message))
        return fail(message);

    std::error_code ec;
    const fs::path staging_root = mods_root / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec)
        return fail("cannot create install staging root: " + ec.message());
    const std::string staging_name = "install-" + std::to_string(crc32_compute(zip.data(), zip.size()));
    const fs::path staging = staging_root / staging_name;
    const int32_t staging_root_fd = platform_dir_open(staging_root.c_str());
    if (staging_root_fd < 0)
        return fail("cannot create install staging root: " + system_message(errno));
    const FdCloser root_closer{staging_root_fd};
    const fs::file_status st = fs::symlink_status(staging, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return fail("cannot query install staging path: " + ec.message());
    // One that an install of the same archive still holds stays; one whose
    // install was killed goes now.
    if (fs::exists(st) && platform_remove_unheld_dir_at(staging_root_fd, staging_name.c_str()) != 1)
        return fail("install staging path already exists; remove " + staging.string());
    // Held until the folder is in place or removed, so that no sweep takes
    // it for a dead install's.
    const int32_t staging_fd = platform_create_held_dir_at(staging_root_fd, staging_name.c_str());
    if (staging_fd < 0) {
        if (errno == EEXIST)
            return fail("install staging path already exists; remove " + staging.string());
        return fail("cannot create staging directory: " + system_message(errno));
    }
    const FdCloser staging_closer{staging_fd};
    StagingGuard guard{staging_root, staging_name, true};
    {
        UnpackBudget budget;
        for (const ArchiveEntry& e : entries)
            budget.expanded += e.uncompressed_size;
        budget.expand_limit = kMaxExpanded;
        budget.max_folders = kMaxEntries;
        budget.limit_message = "expanded archive exceeds the size limit";
        EntryWriter writer(in, staging_fd, false, budget);
        for (const ArchiveEntry& e : entries) {
            if (!writer.write(e, message))
                return fail(message);
        }
    }
    zip = {};

    if (!read_manifest(staging / "manifest.toml", package, &message))
        return fail(message);
    // The version names a folder; its pre-release text is free, so it could
    // otherwise lead the package (and a later removal) out of the mods folder.
    const fs::path package_dir = mods_root / "packages" / package.id;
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
    return true;
}

bool ModPackageManager::install_archive(const fs::path& archive, std::string* installed_id,
                                        std::string* installed_version, std::string* error)
{
    ModPackage package;
    if (!unpack_archive(root, archive, package, error))
        return false;
    if (installed_id)
        *installed_id = package.id;
    if (installed_version)
        *installed_version = package.version;
    take_unpacked(std::move(package));
    return true;
}

void ModPackageManager::take_unpacked(ModPackage&& package)
{
    const std::string id = package.id;
    const std::string version = package.version;
    packages[id][version] = std::move(package);
}

void ModPackageManager::remove_abandoned_installs() const
{
    const fs::path staging_root = root / ".staging";
    PlatformDirEntry* entries = nullptr;
    const int32_t count = platform_list_dir(staging_root.c_str(), &entries);
    const int32_t dir_fd = count > 0 ? platform_dir_open(staging_root.c_str()) : -1;
    for (int32_t i = 0; dir_fd >= 0 && i < count; ++i) {
        // Only the installer's own names: "install-" and the archive's CRC.
        const char* name = entries[i].name;
        const size_t n = std::strlen(name);
        bool ours =
            entries[i].type == PLATFORM_DIR_FOLDER && n > 8 && n <= 18 && std::strncmp(name, "install-", 8) == 0;
        for (size_t k = 8; ours && k < n; ++k)
            ours = name[k] >= '0' && name[k] <= '9';
        if (ours)
            platform_remove_unheld_dir_at(dir_fd, name);
    }
    if (dir_fd >= 0)
        platform_fd_close(dir_fd);
    std::free(entries);
}

}  // namespace KestrovanV4
