/*
 * Turns a CHD's track metadata into a list of spans that map disc addresses to CHD frames, then
 * serves single sectors through that list. chd_state_open must come first: it opens the file,
 * checks that hunks hold whole frames and has layout_tracks fill the spans and the caller's track
 * list. read_chd_raw then finds the span of an LBA, computes hunk and frame, and copies the sector
 * out of the one decoded hunk kept in CHDState. Since reads change that cache, calls on one state
 * must not overlap. chd_state_free ends its life.
 */
#include "disc/chd_disc.h"

#include <cstdio>
#include <cstring>

namespace PS1 {

namespace {

constexpr uint32_t kTagCHT2 = 0x43485432;
constexpr uint32_t kTagCHTR = 0x43485452;
constexpr int kMaxTracks = 99;

// The order must match the values of CHDTrackMode, because mode_from_name casts the index to the
// enum.
const char* const kModeNames[] = {"MODE1",       "MODE1_RAW",      "MODE2",     "MODE2_FORM1",
                                  "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};

// The match is exact, including case. mode is left unset when the result is false.
bool mode_from_name(const char* name, CHDTrackMode& mode)
{
    for (int i = 0; i < 8; ++i) {
        if (std::strcmp(name, kModeNames[i]) == 0) {
            mode = (CHDTrackMode)i;
            return true;
        }
    }
    return false;
}

// pregap and pgtype keep their zero defaults for CHTR items, which carry neither.
struct TrackMeta {
    int track = 0;
    char type[64] = {};
    int frames = 0;
    int pregap = 0;
    char pgtype[64] = {};
};

// 1: item read; 0: no more tracks; -1: a lookup that failed (the chain is
// damaged); -2: an item that does not read as a track.
int read_track_meta(ChdFile* file, uint32_t index, TrackMeta& m)
{
    char text[256];
    char subtype[64];
    char pgsub[64];
    int postgap = 0;
    // Clearing the buffer and offering one byte less than its size keeps the text terminated for
    // sscanf.
    std::memset(text, 0, sizeof(text));
    ChdError e = chd_file_metadata(file, kTagCHT2, index, text, sizeof(text) - 1, nullptr);
    if (e == CHD_OK) {
        return std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                           &m.track, m.type, subtype, &m.frames, &m.pregap, m.pgtype, pgsub, &postgap) == 8
                   ? 1
                   : -2;
    }
    // Only a missing CHT2 item leads on to CHTR; another error would otherwise pass for the end of
    // the track list.
    if (e != CHD_ERR_NOT_FOUND)
        return -1;
    std::memset(text, 0, sizeof(text));
    e = chd_file_metadata(file, kTagCHTR, index, text, sizeof(text) - 1, nullptr);
    if (e == CHD_ERR_NOT_FOUND)
        return 0;
    if (e != CHD_OK)
        return -1;
    m.pregap = 0;
    return std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &m.track, m.type, subtype, &m.frames) == 4
               ? 1
               : -2;
}

// False with the reason in *why, in words that follow the file's name.
bool layout_tracks(CHDState* s, std::vector<CDTrack>& tracks, std::string* why)
{
    // lba counts positions on the disc, frame counts positions in the CHD. They drift apart
    // through unstored pregaps, which advance only lba, and through padding, which advances only
    // frame.
    uint64_t lba = 0;
    uint64_t frame = 0;
    // Returns false so that callers can report and leave in one statement. Track 0 leaves out the
    // track number.
    const auto refuse = [why](int track, const std::string& what) {
        if (why)
            *why = "has " + what + (track > 0 ? " (track " + std::to_string(track) + ")" : std::string());
        return false;
    };
    for (int i = 0; i < kMaxTracks; ++i) {
        TrackMeta m;
        const int r = read_track_meta(s->file, (uint32_t)i, m);
        if (r == 0)
            break;
        if (r == -1)
            return refuse(i + 1, "a damaged metadata chain");
        if (r < 0)
            return refuse(i + 1, "track metadata that does not read as a track");
        if (m.track != i + 1)
            return refuse(i + 1, "track metadata numbered " + std::to_string(m.track));
        if (m.frames < 1)
            return refuse(i + 1, "track metadata of no frames");
        CHDTrackMode mode;
        if (!mode_from_name(m.type, mode))
            return refuse(i + 1, "track metadata of a type this program does not know");
        const uint64_t frames = (uint64_t)m.frames;
        uint64_t data = lba;
        uint64_t start = lba;
        if (m.pregap > 0) {
            const uint64_t pregap = (uint64_t)m.pregap;
            // A PGTYPE starting with V means the pregap is part of the track's stored frames.
            // Otherwise it gets a span of its own that reads as zeros, and the data begins after
            // it.
            if (m.pgtype[0] != 'V' && m.pgtype[0] != 'v') {
                s->spans.push_back({(uint32_t)lba, (uint32_t)pregap, 0, mode, false});
                data = start = lba + pregap;
            } else {
                // Limited to the track's length, so that start cannot lie beyond its end.
                start = lba + (pregap < frames ? pregap : frames);
            }
        }
        if (data + frames > UINT32_MAX)
            return refuse(i + 1, "tracks longer than any CD");
        // Say track 2 follows at LBA 1000 and CHD frame 1000, with 501 frames and an unstored
        // pregap of 150. Its data span starts at LBA 1150, still from frame 1000; the next track
        // then begins at LBA 1651 and at frame 1504, which is 1501 rounded up.
        s->spans.push_back({(uint32_t)data, (uint32_t)frames, frame, mode, true});
        tracks.push_back(CDTrack{m.track, mode == CHD_AUDIO, (uint32_t)start, (uint32_t)lba});
        lba = data + frames;
        // Each track fills a multiple of 4 frames in the CHD.
        frame = (frame + frames + 3) & ~(uint64_t)3;
    }
    s->total_frames = (uint32_t)lba;
    return !tracks.empty() || refuse(0, "no CD track metadata: it is no CD image");
}

} // namespace

uint32_t chd_user_data_offset(CHDTrackMode mode)
{
    switch (mode) {
    case CHD_MODE1_RAW:
        // 12 bytes of sync and 4 of header; a raw Mode 2 sector has 8 bytes of subheader after
        // these, which makes 24.
        return 16;
    case CHD_MODE2_RAW:
    case CHD_AUDIO:
        return 24;
    case CHD_MODE2:
    case CHD_MODE2_FORM_MIX:
        return 8;  // after the doubled subheader
    default:
        return 0;
    }
}

bool chd_mode_is_raw(CHDTrackMode mode)
{
    return mode == CHD_MODE1_RAW || mode == CHD_MODE2_RAW || mode == CHD_AUDIO;
}

uint32_t chd_stored_bytes(CHDTrackMode mode)
{
    switch (mode) {
    case CHD_MODE1:
    case CHD_MODE2_FORM1:
        return 2048;
    case CHD_MODE2_FORM2:
        return 2324;
    case CHD_MODE2:
    case CHD_MODE2_FORM_MIX:
        return 2336;
    default:
        return CHD_SECTOR_BYTES;
    }
}

CHDState* chd_state_open(const std::string& path, std::vector<CDTrack>& tracks, std::string* why)
{
    tracks.clear();
    CHDState* s = new CHDState();
    const char* refused = nullptr;
    if (chd_file_open(path.c_str(), &s->file, &refused) != CHD_OK) {
        if (why)
            *why = refused ? refused : "could not be opened";
        delete s;
        return nullptr;
    }
    const ChdHeader* h = chd_file_header(s->file);
    // Later divisions by frames_per_hunk rely on this test, which rules out zero.
    const bool frames = h && h->hunk_bytes != 0 && h->hunk_bytes % CHD_FRAME_BYTES == 0;
    if (!frames && why)
        *why = "has hunks that are not whole CD frames: it is no CD image";
    if (!frames || !layout_tracks(s, tracks, why)) {
        // layout_tracks may have added tracks before it refused a later one, so the caller's list
        // is emptied again.
        tracks.clear();
        chd_state_free(s);
        return nullptr;
    }
    s->hunk_bytes = h->hunk_bytes;
    s->frames_per_hunk = h->hunk_bytes / CHD_FRAME_BYTES;
    s->hunk.assign(h->hunk_bytes, 0);
    s->cached_hunk = -1;
    return s;
}

void chd_state_free(CHDState* s)
{
    if (!s)
        return;
    chd_file_close(s->file);
    delete s;
}

// False for an LBA outside the spans and for a hunk that cannot be read. mode is set as soon as
// the span is found, even if the read fails afterwards.
bool read_chd_raw(CHDState* s, uint32_t lba, uint8_t* out, CHDTrackMode* mode)
{
    const CHDSpan* span = nullptr;
    for (const CHDSpan& sp : s->spans) {
        if (lba >= sp.start_lba && lba - sp.start_lba < sp.frame_count) {
            span = &sp;
            break;
        }
    }
    if (!span)
        return false;
    if (mode)
        *mode = span->mode;
    if (!span->stored) {
        std::memset(out, 0, CHD_SECTOR_BYTES);
        return true;
    }
    // With a span from LBA 1150 at CHD frame 1000, LBA 1155 is frame 1005. At 8 frames per hunk
    // that is hunk 125, index 5, so the sector starts 5 * 2448 = 12240 bytes into the hunk.
    const uint64_t frame = span->first_frame + (lba - span->start_lba);
    const uint64_t hunk = frame / s->frames_per_hunk;
    const uint64_t index = frame % s->frames_per_hunk;
    // The hunk number has to fit the signed cached_hunk, where -1 stands for nothing cached.
    if (hunk > INT32_MAX || index * CHD_FRAME_BYTES + CHD_SECTOR_BYTES > s->hunk.size())
        return false;
    // Hunks that name another one with the same contents share its cache
    // entry: a disc of many copies of one hunk decodes it once.
    uint32_t source = 0;
    if (chd_file_hunk_source(s->file, (uint32_t)hunk, &source) != CHD_OK) {
        s->cached_hunk = -1;
        return false;
    }
    if ((int32_t)source != s->cached_hunk) {
        if (chd_file_read_hunk(s->file, source, s->hunk.data()) != CHD_OK) {
            // A failed read may have overwritten part of the buffer, so the old entry must not be
            // matched again.
            s->cached_hunk = -1;
            return false;
        }
        s->cached_hunk = (int32_t)source;
    }
    const uint8_t* src = s->hunk.data() + index * CHD_FRAME_BYTES;
    // Swaps each byte pair, so a sample stored as 12 34 comes out as 34 12.
    if (span->mode == CHD_AUDIO) {
        for (uint32_t i = 0; i < CHD_SECTOR_BYTES; i += 2) {
            out[i] = src[i + 1];
            out[i + 1] = src[i];
        }
    } else {
        // Leaves out the 96 subcode bytes that follow. For cooked modes it copies the full 2352
        // bytes too; chd_stored_bytes tells how many of them are sector data.
        std::memcpy(out, src, CHD_SECTOR_BYTES);
    }
    return true;
}

} // namespace PS1
