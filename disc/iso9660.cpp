// ISO 9660 access on top of the sector reader: shallow lookups (the root
// and one folder below it), which is all a PS1 boot needs.
#include "disc/iso_reader.h"

#include "disc/cue_sheet.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace PS1 {

namespace {

// The result points into list, so it is valid while that vector lives unchanged. With duplicate
// names the first entry wins.
const ISOFileEntry* find_by_name(const std::vector<ISOFileEntry>& list, const std::string& name)
{
    const std::string want = KestrovanV4::ascii_upper(name);
    for (const ISOFileEntry& e : list) {
        if (KestrovanV4::ascii_upper(e.name) == want)
            return &e;
    }
    return nullptr;
}

} // namespace

// Reads the little-endian half of an ISO 9660 both-endian number, byte by byte, so neither
// alignment nor the host's byte order matters. The bytes 00 08 00 00 give 2048.
uint32_t ISOReader::Read733(const uint8_t* f)
{
    return (uint32_t)f[0] | ((uint32_t)f[1] << 8) | ((uint32_t)f[2] << 16) | ((uint32_t)f[3] << 24);
}

bool ISOReader::ParseVolumeDescriptor()
{
    uint8_t pvd[kUserSectorSize];
    // The volume descriptors of ISO 9660 start at sector 16; type 1 with the mark CD001 is the
    // primary one. The members are set after both tests, so a failure leaves them alone.
    if (!ReadSector(16, pvd))
        return false;
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0)
        return false;
    std::string id;
    // The identifier field is 32 bytes padded with spaces. Spaces inside it are dropped too: "MY
    // DISC" becomes "MYDISC".
    for (int i = 40; i < 72; ++i) {
        if (pvd[i] != 0x00 && pvd[i] != 0x20)
            id.push_back((char)pvd[i]);
    }
    volume_id_ = id;
    // The root's directory record starts at byte 156, so its extent is at 156 + 2 and its length
    // at 156 + 10, the offsets ParseDirectoryRecord uses.
    root_lba_ = Read733(pvd + 158);
    root_length_ = Read733(pvd + 166);
    return true;
}

// Decodes the record at rec, of which avail bytes are readable. A false return may leave entry
// partly filled, so callers use it after true alone.
bool ISOReader::ParseDirectoryRecord(const uint8_t* rec, std::size_t avail, ISOFileEntry& entry)
{
    if (!rec || avail < 33)
        return false;
    const uint32_t len = rec[0];
    if (len <= 32 || len > avail)
        return false;
    const uint32_t id_len = rec[32];
    // A damaged record may claim an identifier longer than itself; reading
    // it would run into the next record or past the buffer.
    if (33 + id_len > len)
        return false;
    entry.extent_lba = Read733(rec + 2);
    entry.data_length = Read733(rec + 10);
    entry.directory = (rec[25] & 0x02) != 0;
    if (id_len == 0)
        return false;
    const char* id = (const char*)rec + 33;
    // ISO 9660 names a folder itself with the single byte 0 and its parent with the single byte 1.
    if (id_len == 1 && id[0] == 0x00) {
        entry.name = ".";
    } else if (id_len == 1 && id[0] == 0x01) {
        entry.name = "..";
    } else {
        std::size_t n = 0;
        // Cuts the version suffix: "SYSTEM.CNF;1" becomes "SYSTEM.CNF".
        while (n < id_len && id[n] != ';')
            ++n;
        entry.name.assign(id, n);
    }
    return true;
}

// Loads the whole extent and then walks its records. A bad extent or a failed read gives an empty
// list; damage met during the walk ends it and keeps the entries found so far.
std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t length)
{
    std::vector<ISOFileEntry> out;
    if (!open_ || lba == 0 || length == 0)
        return out;
    if (length > kDirectoryMaxBytes) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the directory at sector %u claims %u bytes, more than a CD directory holds (the limit is "
                      "%u MiB)",
                      lba, length, kDirectoryMaxBytes >> 20);
        directory_note_ = text;
        return out;
    }
    // Rounds up to whole sectors: 2049 bytes need 2.
    const uint64_t sectors = ((uint64_t)length + kUserSectorSize - 1) / kUserSectorSize;
    // The length comes from the disc: an extent that runs past the image
    // could never be read, so refuse it before sizing a buffer by it.
    const uint32_t total = GetSectorCount();
    // The first test keeps total - lba from wrapping, and comparing with that difference avoids a
    // sum that could overflow.
    if (lba >= total || sectors > (uint64_t)(total - lba))
        return out;
    std::vector<uint8_t> buf((std::size_t)sectors * kUserSectorSize, 0);
    for (uint64_t i = 0; i < sectors; ++i) {
        if (!ReadSector(lba + (uint32_t)i, buf.data() + i * kUserSectorSize))
            return out;
    }
    const std::size_t size = buf.size();
    std::size_t off = 0;
    while (off < length) {
        uint32_t l = buf[off];
        // Records do not cross a sector boundary, so a zero length inside a sector is padding:
        // from offset 2010 the walk jumps to 2048. A zero at the start of a sector ends the
        // directory.
        if (l == 0) {
            if (off % kUserSectorSize == 0)
                break;
            off = (off / kUserSectorSize + 1) * kUserSectorSize;
            if (off >= length)
                break;
            l = buf[off];
            if (l == 0)
                break;
        }
        if (off + l > size)
            break;
        // A shorter record is stepped over by its length. That length is not zero here, so the
        // walk moves forward.
        if (l >= 33) {
            ISOFileEntry e;
            if (ParseDirectoryRecord(buf.data() + off, size - off, e) && e.name != "." && e.name != "..")
                out.push_back(e);
        }
        off += l;
    }
    return out;
}

std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& directory)
{
    if (!open_)
        return {};
    std::vector<ISOFileEntry> root = ListFilesByLBA(root_lba_, root_length_);
    if (directory.empty())
        return root;
    const std::string want = KestrovanV4::ascii_upper(directory);
    for (const ISOFileEntry& e : root) {
        // A folder that records no length is read as one sector, since ListFilesByLBA returns
        // nothing for length 0.
        if (e.directory && KestrovanV4::ascii_upper(e.name) == want)
            return ListFilesByLBA(e.extent_lba, e.data_length ? e.data_length : kUserSectorSize);
    }
    return {};
}

bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry)
{
    if (!open_)
        return false;
    // The path is split at the first slash, or at the first backslash if it has no slash. What
    // follows is matched as one name, so deeper folders are not searched.
    std::size_t sep = path.find('/');
    if (sep == std::string::npos)
        sep = path.find('\\');
    const ISOFileEntry* hit = nullptr;
    std::vector<ISOFileEntry> list;
    if (sep == std::string::npos) {
        list = ListFiles("");
        hit = find_by_name(list, path);
    } else {
        list = ListFiles(path.substr(0, sep));
        hit = find_by_name(list, path.substr(sep + 1));
    }
    if (!hit)
        return false;
    // hit points into the local list, so the entry is copied out before the list goes away.
    entry = *hit;
    return true;
}

// Returns the bytes copied, which is less than the file's length when the buffer is smaller or a
// sector cannot be read.
uint64_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, uint64_t buffer_size)
{
    ISOFileEntry e;
    if (!buffer || !FindFile(path, e))
        return 0;
    const uint64_t n = buffer_size < e.data_length ? buffer_size : e.data_length;
    uint64_t copied = 0;
    uint8_t sector[kUserSectorSize];
    for (uint32_t i = 0; copied < n && open_; ++i) {
        if (!ReadSector(e.extent_lba + i, sector))
            break;
        // The last sector is copied in part: a file of 3000 bytes takes 2048 and then 952.
        const uint64_t take = (n - copied) < kUserSectorSize ? (n - copied) : kUserSectorSize;
        std::memcpy(buffer + copied, sector, (std::size_t)take);
        copied += take;
    }
    return copied;
}

// 0 means either an empty file or one that was not found.
uint32_t ISOReader::GetFileSize(const std::string& path)
{
    ISOFileEntry e;
    return FindFile(path, e) ? e.data_length : 0;
}

} // namespace PS1
