// A PS1 disc image as a linear run of sectors with a track table, and the
// ISO 9660 file system of its data track.
#ifndef KESTROVAN_DISC_ISO_READER_H
#define KESTROVAN_DISC_ISO_READER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace KestrovanV4 {
struct CueSheet;
}

namespace PS1 {

struct CDTrack {
    int32_t number = 0;
    bool audio = false;
    uint32_t start_lba = 0;   // INDEX 01
    uint32_t pregap_lba = 0;  // INDEX 00, or the start of a generated pregap
};

// One data file of a cue sheet or single-file image.
struct BinSegment {
    std::string path;
    std::FILE* stream = nullptr;
    uint32_t start_lba = 0;     // LBA of the file's first sector
    uint32_t sector_count = 0;  // whole sectors in the file
    bool raw = false;           // 2352-byte sectors, else 2048-byte
};

// A run of LBAs: either consecutive sectors of one data file, or a pregap
// that no file holds and that reads as zeros.
struct BinSpan {
    uint32_t start_lba = 0;
    uint32_t count = 0;
    int32_t segment = -1;       // index into the segments; -1 = zeros
    uint32_t first_sector = 0;  // sector of the file at start_lba
};

struct CHDState;

struct ISOFileEntry {
    std::string name;  // identifier up to ";"; "." and ".." for 0x00 / 0x01
    uint32_t extent_lba = 0;
    uint32_t data_length = 0;
    bool directory = false;
};

class ISOReader {
public:
    static constexpr uint32_t kRawSectorSize = 2352;
    static constexpr uint32_t kUserSectorSize = 2048;

    ISOReader();
    ~ISOReader();
    ISOReader(const ISOReader&) = delete;
    ISOReader& operator=(const ISOReader&) = delete;

    bool Open(const std::string& path);
    // The same with the cue sheet at path already parsed (by the disc path's
    // resolution), so it is not read and its folders not listed again.
    bool Open(const std::string& path, const KestrovanV4::CueSheet& parsed);
    void Close();
    bool IsOpen() const { return open_; }

    bool ReadSector(uint32_t lba, uint8_t* out2048);
    bool ReadRawSector(uint32_t lba, uint8_t* out2352);
    // The sector as the image stores it: whole raw sectors where it keeps
    // them, else its cooked payload (user data, or a CHD track's cooked
    // frame). *size receives the byte count, at most 2352.
    bool ReadStoredSector(uint32_t lba, uint8_t* out2352, uint32_t* size);
    uint32_t GetSectorCount() const;

    std::size_t TrackCount() const { return tracks_.size(); }
    uint32_t TrackStartLBA(int32_t track) const;
    uint32_t TrackPregapLBA(int32_t track) const;
    bool TrackIsAudio(int32_t track) const;
    // The data file holding lba; null for a generated pregap or outside
    // the image.
    const BinSegment* SegmentForLBA(uint32_t lba) const;

    // For the player, empty when there is nothing to say: after a failed
    // Open, why the image was refused when the reader knows (a cue sheet's
    // INDEX positions, a CHD's damage); on an open image, what it lacks (a trailing partial
    // sector, which reads as unreadable).
    const std::string& Note() const { return note_; }
    // The last Open failed because a file, or the sectors a CHD declares,
    // exceed the disc size bound (the note says which).
    bool RefusedForSize() const { return refused_for_size_; }

    std::string GetBinPath() const { return image_path_; }
    std::string GetVolumeID() const { return volume_id_; }

    // ISO 9660.
    // The most a directory may hold. A CD directory is a few sectors; this
    // is 512 of them, room for over 20,000 entries. Its length comes from
    // the disc and sizes a buffer and a read, so a record claiming more (a
    // damaged disc, or one made to stall the reader) is refused.
    static constexpr uint32_t kDirectoryMaxBytes = 1u << 20;
    // Why a directory of this image was refused, empty when none was; for
    // the caller to tell the player (the reader prints nothing).
    const std::string& DirectoryNote() const { return directory_note_; }
    bool ParseVolumeDescriptor();
    uint64_t GetRootDirectory() const
    {
        return (uint64_t)root_lba_ | ((uint64_t)root_length_ << 32);
    }
    static uint32_t Read733(const uint8_t* field);
    // avail: bytes from rec to the end of the buffer holding it. The
    // record and its identifier must lie inside both.
    static bool ParseDirectoryRecord(const uint8_t* rec, std::size_t avail, ISOFileEntry& entry);
    std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t length);
    std::vector<ISOFileEntry> ListFiles(const std::string& directory);
    bool FindFile(const std::string& path, ISOFileEntry& entry);
    uint64_t ReadFile(const std::string& path, uint8_t* buffer, uint64_t buffer_size);
    uint32_t GetFileSize(const std::string& path);

private:
    bool OpenImage(const std::string& path, const KestrovanV4::CueSheet* parsed);
    bool OpenCHD(const std::string& path);
    void FinishOpen();
    const BinSpan* SpanForLBA(uint32_t lba) const;
    const CDTrack* FindTrack(int32_t number) const;
    bool ReadFromSegment(const BinSegment& seg, uint64_t offset, uint8_t* out, std::size_t size);
    bool ReadFileSector(int32_t segment, uint64_t sector, uint8_t* out);
    bool ReadSectorAs(uint32_t lba, uint8_t* out, bool raw_out);
    bool ReadCHDSector(uint32_t lba, uint8_t* out, bool raw_out);

    bool open_ = false;
    std::string volume_id_;
    std::string image_path_;
    std::string note_;
    std::string directory_note_;
    bool refused_for_size_ = false;
    uint32_t root_lba_ = 0;
    uint32_t root_length_ = 0;
    std::vector<CDTrack> tracks_;
    std::vector<BinSegment> segments_;
    std::vector<BinSpan> spans_;
    CHDState* chd_ = nullptr;  // set while a CHD image is open

    // Read-ahead for sequential reads: a run of whole sectors of one file.
    // Each file read is a system call or two, which costs more than
    // copying the sectors that follow.
    std::vector<uint8_t> ahead_;
    int32_t ahead_segment_ = -1;
    uint64_t ahead_first_ = 0;
    uint64_t ahead_count_ = 0;
    int32_t last_segment_ = -1;
    uint64_t last_sector_ = 0;
};

} // namespace PS1

#endif
