/*
 * Presents a cue sheet, a single image or a CHD as one run of sectors addressed by LBA. OpenImage
 * turns the files into segments (open streams) and spans (LBA ranges that lead to a segment or to
 * a generated gap), builds the track table, and lets FinishOpen look for an ISO volume. Reads go
 * through ReadSectorAs, which finds the span and passes file sectors to ReadFileSector; a CHD has
 * no spans and is read through chd_. Reads share the streams and the read-ahead buffer, so two
 * reads on one reader must not overlap.
 */
#include "disc/iso_reader.h"

#include "disc/chd_disc.h"
#include "disc/cue_sheet.h"
#include "disc/disc_limits.h"
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;

namespace PS1 {

namespace {

const uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Where the 2048 user-data bytes sit in a raw sector: Mode 1 keeps them
// right after the header, Mode 2 (XA) after the doubled subheader. Sectors
// without a data sync (audio) use the Mode 2 Form 1 place, as PS1 data
// tracks are Mode 2.
uint32_t user_data_offset(const uint8_t* raw)
{
    // Byte 15 is the mode, after 12 sync bytes and 3 address bytes. Mode 1 data follows this
    // 16-byte header; the 8 bytes of subheader put Mode 2 data at 24.
    if (std::memcmp(raw, kSync, sizeof(kSync)) == 0 && raw[15] == 1)
        return 16;
    return 24;
}

// A pregap that the cue sheet asks for but whose frames are not in the file.
struct FileGap {
    uint32_t position;  // file sector before which the gap goes
    uint32_t frames;
};

} // namespace

ISOReader::ISOReader() = default;

ISOReader::~ISOReader() { Close(); }

// Returns the reader to its unopened state and may be called repeatedly. It clears note_ and
// refused_for_size_ too, so a failing open has to set them after calling it.
void ISOReader::Close()
{
    chd_state_free(chd_);
    chd_ = nullptr;
    for (BinSegment& s : segments_) {
        if (s.stream)
            std::fclose(s.stream);
        s.stream = nullptr;
    }
    segments_.clear();
    spans_.clear();
    // Segment numbers start again at 0 with the next image. A read-ahead left valid would serve
    // the old image's sectors for the new one.
    ahead_segment_ = -1;
    ahead_count_ = 0;
    last_segment_ = -1;
    tracks_.clear();
    image_path_.clear();
    volume_id_.clear();
    root_lba_ = 0;
    root_length_ = 0;
    note_.clear();
    directory_note_.clear();
    refused_for_size_ = false;
    open_ = false;
}

bool ISOReader::OpenCHD(const std::string& path)
{
    // The file itself first: a folder or a FIFO is named as such, and a
    // file too large to be a CD is refused before its header is read.
    uint64_t file_size = 0;
    const int fd = platform_open_regular_file(path.c_str(), 0, &file_size);
    if (fd < 0) {
        note_ = path + " " + platform_file_refusal(errno);
        return false;
    }
    // This descriptor served the type and size check; chd_state_open is given the path, not the
    // descriptor.
    close(fd);
    if (file_size > KestrovanV4::kDiscFileMaxBytes) {
        note_ = path + " " + KestrovanV4::disc_file_too_large(file_size);
        refused_for_size_ = true;
        return false;
    }
    std::string why;
    chd_ = chd_state_open(path, tracks_, &why);
    if (!chd_) {
        // The reason is held in why, so it outlives Close and can be put into note_ afterwards.
        Close();
        note_ = path + " " + why;
        return false;
    }
    // A small CHD may still declare more sectors than any CD holds (every
    // hunk the same, or long unstored pregaps); whole-disc reads would then
    // decode them all.
    const ChdHeader* header = chd_file_header(chd_->file);
    // The larger of two measures counts: the length in the header, and the frames including
    // pregaps at 2352 bytes each. The 64-bit product cannot wrap.
    const uint64_t declared = std::max<uint64_t>(header ? header->logical_bytes : 0,
                                                 (uint64_t)chd_->total_frames * kRawSectorSize);
    if (declared > KestrovanV4::kDiscFileMaxBytes) {
        Close();
        note_ = path + " " + KestrovanV4::disc_file_too_large(declared, "declares sectors of");
        refused_for_size_ = true;
        return false;
    }
    image_path_ = path;
    FinishOpen();
    return true;
}

// Audio-only and non-ISO images stay readable without a volume descriptor.
void ISOReader::FinishOpen()
{
    // Set before the descriptor is parsed, because ReadSector refuses to work on a reader that is
    // not open.
    open_ = true;
    if (!ParseVolumeDescriptor()) {
        volume_id_.clear();
        root_lba_ = 0;
        root_length_ = 0;
    }
}

bool ISOReader::ReadCHDSector(uint32_t lba, uint8_t* out, bool raw_out)
{
    // A full frame is fetched even for user data, for which the caller's buffer need hold just
    // 2048 bytes.
    uint8_t frame[kRawSectorSize];
    CHDTrackMode mode = CHD_MODE1;
    if (!read_chd_raw(chd_, lba, frame, &mode))
        return false;
    if (raw_out) {
        // Cooked tracks keep no sync or header to hand out; callers fall
        // back to the user data, as for 2048-byte images.
        if (!chd_mode_is_raw(mode))
            return false;
        std::memcpy(out, frame, kRawSectorSize);
        return true;
    }
    std::memcpy(out, frame + chd_user_data_offset(mode), kUserSectorSize);
    return true;
}

bool ISOReader::Open(const std::string& path) { return OpenImage(path, nullptr); }

// Spares a second parse when the caller already has the sheet. parsed is used for a .cue path
// alone and is copied, so it need not outlive the call.
bool ISOReader::Open(const std::string& path, const KestrovanV4::CueSheet& parsed)
{
    return OpenImage(path, &parsed);
}

// Collects the files, cuts them into spans around generated pregaps, checks the INDEX positions
// and then derives the tracks. A null parsed means that a cue sheet is read from path.
bool ISOReader::OpenImage(const std::string& path, const KestrovanV4::CueSheet* parsed)
{
    Close();
    std::error_code ec;
    fs::file_status st = fs::status(fs::path(path), ec);
    if (ec || !fs::status_known(st) || st.type() == fs::file_type::not_found) {
        note_ = path + " " + platform_file_refusal(ENOENT);
        return false;
    }

    if (KestrovanV4::path_has_extension_ci(path, ".chd"))
        return OpenCHD(path);

    std::vector<std::string> files;
    std::vector<uint32_t> declared;  // sector size a cue declares per file
    KestrovanV4::CueSheet sheet;
    const bool is_cue = KestrovanV4::path_has_extension_ci(path, ".cue");
    if (is_cue) {
        sheet = parsed ? *parsed : KestrovanV4::parse_cue_sheet(path);
        if (!sheet.ok) {
            note_ = path + " " + platform_file_refusal(sheet.read_error);
            return false;
        }
        // Refused before any file is opened: each would stay open.
        if (!sheet.over_limit.empty()) {
            note_ = "cue sheet " + fs::path(path).filename().string() + ": " + sheet.over_limit;
            return false;
        }
        if (sheet.files.empty() || sheet.has_non_binary_file())
            return false;
        for (const KestrovanV4::CueFileRef& f : sheet.files) {
            files.push_back(f.path.string());
            declared.push_back(f.declared_sector_size);
        }
    } else {
        files.push_back(path);
        // A single image has no sheet to declare a sector size, so 0 is passed on to
        // cue_file_layout.
        declared.push_back(0);
    }

    // Generated pregaps per file, at the file position of their track's
    // first index.
    std::vector<std::vector<FileGap>> gaps(files.size());
    for (const KestrovanV4::CueTrack& t : sheet.tracks) {
        if (t.pregap_frames <= 0)
            continue;
        // The gap goes before the first sector the track has in the file: INDEX 00 if it has one,
        // else INDEX 01.
        int32_t first = t.has_index00 ? t.index00_frames : t.index01_frames;
        gaps[t.file_index].push_back({(uint32_t)first, (uint32_t)t.pregap_frames});
    }
    for (std::vector<FileGap>& g : gaps) {
        // The span cutting below walks the gaps in rising position. The stable sort keeps gaps at
        // the same position in track order.
        std::stable_sort(g.begin(), g.end(),
                         [](const FileGap& a, const FileGap& b) { return a.position < b.position; });
    }

    // Kept in 64 bits so that a layout beyond 32-bit addresses is noticed by the tests below
    // instead of wrapping.
    uint64_t lba = 0;
    std::vector<uint32_t> base_lba;  // LBA of file position 0 before any gap
    for (std::size_t i = 0; i < files.size(); ++i) {
        BinSegment seg;
        seg.path = files[i];
        uint64_t size = 0;
        seg.stream = platform_fopen_regular_file(files[i].c_str(), 0, &size);
        if (seg.stream && size > KestrovanV4::kDiscFileMaxBytes) {
            // This stream is not in segments_ yet, so Close would not reach it.
            std::fclose(seg.stream);
            Close();
            note_ = files[i] + " " + KestrovanV4::disc_file_too_large(size);
            refused_for_size_ = true;
            return false;
        }
        if (!seg.stream || size < 1) {
            // errno is saved before fclose and Close can change it. 0 stands for a file that
            // opened but is empty.
            const int err = seg.stream ? 0 : errno;
            if (seg.stream)
                std::fclose(seg.stream);
            Close();
            note_ = files[i] + (err ? std::string(" ") + platform_file_refusal(err) : std::string(" is empty (0 bytes)"));
            return false;
        }
        // The reader keeps its own read-ahead; a stdio buffer would only
        // copy every sector twice and be dropped by each seek.
        std::setvbuf(seg.stream, nullptr, _IONBF, 0);
        const KestrovanV4::CueFileLayout layout = KestrovanV4::cue_file_layout(size, declared[i]);
        seg.raw = layout.raw;
        const uint64_t count = layout.sectors;
        // Just a remark, not a failure: the open goes on. When several files end in a partial
        // sector, the first one is named.
        if (layout.partial_bytes && note_.empty()) {
            note_ = "the last sector of " + fs::path(files[i]).filename().string() + " is partial (" +
                    std::to_string(layout.partial_bytes) + " of " +
                    std::to_string(seg.raw ? kRawSectorSize : kUserSectorSize) + " bytes); it reads as unreadable";
        }
        if (count > UINT32_MAX) {
            std::fclose(seg.stream);
            Close();
            return false;
        }
        seg.sector_count = (uint32_t)count;
        seg.start_lba = (uint32_t)lba;
        base_lba.push_back((uint32_t)lba);
        const int32_t seg_index = (int32_t)segments_.size();
        // From here on the stream belongs to segments_, and Close shuts it.
        segments_.push_back(seg);

        // cursor is the next sector of the file to place. For a file of 1000 sectors at LBA 0 with
        // a gap of 150 frames before sector 400, the spans are LBA 0 to 399 from the file, 400 to
        // 549 generated, and 550 to 1149 from file sector 400 on.
        uint32_t cursor = 0;
        for (const FileGap& g : gaps[i]) {
            // The position is held between cursor and the file's end, so the subtraction cannot
            // wrap. Positions out of order are refused later, by cue_index_problem.
            uint32_t pos = g.position < cursor ? cursor : g.position;
            if (pos > seg.sector_count)
                pos = seg.sector_count;
            if (pos > cursor) {
                spans_.push_back({(uint32_t)lba, pos - cursor, seg_index, cursor});
                lba += pos - cursor;
            }
            // Segment -1 marks generated frames, which ReadSectorAs fills with zeros.
            spans_.push_back({(uint32_t)lba, g.frames, -1, 0});
            lba += g.frames;
            cursor = pos;
            // Tested inside the loop as well, since the next span stores lba cut to 32 bits.
            if (lba > UINT32_MAX) {
                Close();
                return false;
            }
        }
        if (seg.sector_count > cursor) {
            spans_.push_back({(uint32_t)lba, seg.sector_count - cursor, seg_index, cursor});
            lba += seg.sector_count - cursor;
        }
        if (lba > UINT32_MAX) {
            Close();
            return false;
        }
        // A pregap before the file's first sector moves that sector.
        for (const BinSpan& sp : spans_) {
            if (sp.segment == seg_index) {
                segments_.back().start_lba = sp.start_lba;
                break;
            }
        }
    }

    // A track table with INDEX positions out of order or beyond their file
    // would send reads to the wrong sectors: refuse the image instead.
    if (is_cue) {
        // The check needs the real sector count of each file, known once they have been opened.
        std::vector<uint64_t> sectors;
        for (const BinSegment& seg : segments_)
            sectors.push_back(seg.sector_count);
        const std::string problem = KestrovanV4::cue_index_problem(sheet, sectors);
        if (!problem.empty()) {
            Close();
            note_ = "cue sheet " + fs::path(path).filename().string() + ": " + problem;
            return false;
        }
    }

    // LBA of a file position, counting the pregaps inserted at or before it.
    auto map_lba = [&](std::size_t file, int32_t frames) -> uint32_t {
        uint32_t pos = (uint32_t)frames;
        uint32_t shift = 0;
        for (const FileGap& g : gaps[file]) {
            // A gap exactly at the position counts, because it lies before that sector. With 150
            // frames at sector 400, position 400 maps to 550 and position 399 stays 399.
            if (g.position <= pos)
                shift += g.frames;
        }
        return base_lba[file] + pos + shift;
    };
    for (const KestrovanV4::CueTrack& t : sheet.tracks) {
        CDTrack ct;
        ct.number = t.number;
        ct.audio = t.audio;
        ct.start_lba = map_lba(t.file_index, t.index01_frames);
        // A generated pregap ends where the first index begins: 550 - 150 puts it at 400 in the
        // case above. Without one, the pregap starts at INDEX 00, and without that it is empty and
        // equals the start.
        if (t.pregap_frames > 0) {
            int32_t first = t.has_index00 ? t.index00_frames : t.index01_frames;
            ct.pregap_lba = map_lba(t.file_index, first) - (uint32_t)t.pregap_frames;
        } else if (t.has_index00) {
            ct.pregap_lba = map_lba(t.file_index, t.index00_frames);
        } else {
            ct.pregap_lba = ct.start_lba;
        }
        tracks_.push_back(ct);
    }
    // A single image has no track table, so it counts as one data track starting at LBA 0.
    if (tracks_.empty())
        tracks_.push_back(CDTrack{1, false, 0, 0});

    // For a cue sheet this is its first file, not the sheet. files has at least one entry here, so
    // front() is valid.
    image_path_ = segments_.front().path;
    FinishOpen();
    return true;
}

// Comparing the distance from the start avoids computing start + count. Null means that the LBA
// lies outside the image.
const BinSpan* ISOReader::SpanForLBA(uint32_t lba) const
{
    for (const BinSpan& s : spans_) {
        if (lba >= s.start_lba && lba - s.start_lba < s.count)
            return &s;
    }
    return nullptr;
}

// Null both for an LBA outside the image and for generated frames, which no file holds.
const BinSegment* ISOReader::SegmentForLBA(uint32_t lba) const
{
    const BinSpan* s = SpanForLBA(lba);
    if (!s || s->segment < 0)
        return nullptr;
    return &segments_[(std::size_t)s->segment];
}

// A short read counts as a failure, and out may then be partly written.
bool ISOReader::ReadFromSegment(const BinSegment& seg, uint64_t offset, uint8_t* out, std::size_t size)
{
    // Clear the error state before and after, so one failed read does not
    // spoil the next.
    std::clearerr(seg.stream);
    bool ok = fseeko(seg.stream, (off_t)offset, SEEK_SET) == 0 &&
              std::fread(out, 1, size, seg.stream) == size;
    std::clearerr(seg.stream);
    return ok;
}

// Reads one stored sector, numbered within its file. A lone read goes straight to the stream; the
// second of two consecutive ones fills the buffer. After a direct read of sector 10, sector 11
// loads 11 to 42, the next 31 come from memory, and 43 loads again.
bool ISOReader::ReadFileSector(int32_t segment, uint64_t sector, uint8_t* out)
{
    const BinSegment& seg = segments_[(std::size_t)segment];
    const std::size_t size = seg.raw ? kRawSectorSize : kUserSectorSize;
    if (segment == ahead_segment_ && sector >= ahead_first_ && sector - ahead_first_ < ahead_count_) {
        std::memcpy(out, ahead_.data() + (sector - ahead_first_) * size, size);
        // Hits are recorded too, so the read that runs off the end of the buffer still counts as
        // sequential.
        last_segment_ = segment;
        last_sector_ = sector;
        return true;
    }
    const bool sequential = segment == last_segment_ && sector == last_sector_ + 1;
    last_segment_ = segment;
    last_sector_ = sector;
    // A sector at or past the end must not go further, as the count of sectors left would wrap
    // below.
    if (!sequential || sector >= seg.sector_count)
        return ReadFromSegment(seg, sector * size, out, size);

    constexpr uint64_t kAheadSectors = 32;
    // Sized once for raw sectors, so it fits either sector size, and kept when another image is
    // opened.
    if (ahead_.empty())
        ahead_.resize(kAheadSectors * kRawSectorSize);
    // Stops at the end of the file: from sector 90 of 100, it asks for 10.
    const uint64_t want = std::min<uint64_t>(kAheadSectors, seg.sector_count - sector);
    std::clearerr(seg.stream);
    std::size_t got = 0;
    if (fseeko(seg.stream, (off_t)(sector * size), SEEK_SET) == 0)
        got = std::fread(ahead_.data(), 1, (std::size_t)want * size, seg.stream);
    std::clearerr(seg.stream);
    ahead_segment_ = segment;
    ahead_first_ = sector;
    // Whole sectors alone are counted, so a read cut short in the middle of one does not hand out
    // its fragment.
    ahead_count_ = got / size;
    // The requested sector itself is missing: the buffer is marked as empty and the read fails.
    if (ahead_count_ == 0) {
        ahead_segment_ = -1;
        return false;
    }
    std::memcpy(out, ahead_.data(), size);
    return true;
}

// The common path of ReadSector and ReadRawSector; out must hold 2048 bytes, or 2352 with raw_out.
bool ISOReader::ReadSectorAs(uint32_t lba, uint8_t* out, bool raw_out)
{
    if (!open_ || !out)
        return false;
    if (chd_)
        return ReadCHDSector(lba, out, raw_out);
    const BinSpan* span = SpanForLBA(lba);
    if (!span)
        return false;
    if (span->segment < 0) {
        // Generated pregap frames read as silence, even as raw sectors, so these carry no sync or
        // header.
        std::memset(out, 0, raw_out ? kRawSectorSize : kUserSectorSize);
        return true;
    }
    const BinSegment& seg = segments_[(std::size_t)span->segment];
    // Continues the example in OpenImage: LBA 560 is 10 into the span that starts at 550, so it
    // reads file sector 410.
    const uint64_t r = (uint64_t)span->first_sector + (lba - span->start_lba);
    if (!seg.raw) {
        // No raw sector is made up for user-data images; callers fall
        // back to the user data.
        return raw_out ? false : ReadFileSector(span->segment, r, out);
    }
    if (raw_out)
        return ReadFileSector(span->segment, r, out);
    // The whole sector goes through a local buffer, since the caller's may hold just the 2048 user
    // bytes.
    uint8_t raw[kRawSectorSize];
    if (!ReadFileSector(span->segment, r, raw))
        return false;
    std::memcpy(out, raw + user_data_offset(raw), kUserSectorSize);
    return true;
}

bool ISOReader::ReadSector(uint32_t lba, uint8_t* out) { return ReadSectorAs(lba, out, false); }

bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* out) { return ReadSectorAs(lba, out, true); }

// Gives the sector in the form its image stores and reports that form's length. out must have room
// for 2352 bytes, as the caller does not know the form beforehand.
bool ISOReader::ReadStoredSector(uint32_t lba, uint8_t* out, uint32_t* size)
{
    if (!open_ || !out || !size)
        return false;
    if (chd_) {
        CHDTrackMode mode = CHD_MODE1;
        if (!read_chd_raw(chd_, lba, out, &mode))
            return false;
        *size = chd_stored_bytes(mode);
        return true;
    }
    const BinSegment* seg = SegmentForLBA(lba);
    // An LBA without a segment is treated as raw, so a generated gap gives 2352 zero bytes. For
    // one outside the image *size is set as well, but the read fails.
    const bool raw = seg ? seg->raw : true;
    *size = raw ? kRawSectorSize : kUserSectorSize;
    return ReadSectorAs(lba, out, raw);
}

uint32_t ISOReader::GetSectorCount() const
{
    if (open_ && chd_)
        return chd_->total_frames;
    if (!open_ || spans_.empty())
        return 0;
    // Spans are added in rising LBA order without holes, so the end of the last one is the total,
    // generated pregaps included. OpenImage has kept that sum within 32 bits.
    const BinSpan& last = spans_.back();
    return last.start_lba + last.count;
}

// Searches by the number in the track table, not by position. Null for an unknown number, which
// the callers below turn into 0 or false.
const CDTrack* ISOReader::FindTrack(int32_t number) const
{
    for (const CDTrack& t : tracks_) {
        if (t.number == number)
            return &t;
    }
    return nullptr;
}

uint32_t ISOReader::TrackStartLBA(int32_t track) const
{
    const CDTrack* t = FindTrack(track);
    // An unknown track thus looks the same as one that starts at LBA 0.
    return t ? t->start_lba : 0;
}

uint32_t ISOReader::TrackPregapLBA(int32_t track) const
{
    const CDTrack* t = FindTrack(track);
    return t ? t->pregap_lba : 0;
}

bool ISOReader::TrackIsAudio(int32_t track) const
{
    const CDTrack* t = FindTrack(track);
    return t ? t->audio : false;
}

} // namespace PS1
