/*
 * Wraps PS1::ISOReader in plain functions: iso_open allocates a reader and returns it as an opaque
 * handle, the other calls cast it back, and iso_close frees it. Sectors that were read
 * successfully are patched in the caller's buffer before the call returns.
 */
#include "disc/disc_reader.h"

#include "disc/iso_reader.h"
#include "mods/mod_disc_patch.h"

#include <cstdio>
#include <new>

static PS1::ISOReader* as_reader(IsoHandle h) { return static_cast<PS1::ISOReader*>(h); }

IsoHandle iso_open(const char* path)
{
    if (!path)
        return nullptr;
    // The nothrow form turns a failed allocation into a null handle, so no exception for it
    // crosses the C interface.
    PS1::ISOReader* r = new (std::nothrow) PS1::ISOReader();
    if (!r)
        return nullptr;
    // The drive mounts through here, so this is where the player learns what
    // an image lacks or why it was refused.
    if (!r->Open(path)) {
        // The note belongs to the reader, so it is printed before the delete.
        if (!r->Note().empty())
            std::fprintf(stderr, "kestrovan: disc image %s not mounted: %s\n", path, r->Note().c_str());
        delete r;
        return nullptr;
    }
    if (!r->Note().empty())
        std::fprintf(stderr, "kestrovan: disc image %s: %s\n", path, r->Note().c_str());
    return r;
}

int32_t iso_read_sector(IsoHandle h, int32_t lba, uint8_t* out)
{
    // A negative lba becomes a huge unsigned one (-1 gives 4294967295), which lies outside the
    // spans of a file image.
    if (!h || !as_reader(h)->ReadSector((uint32_t)lba, out))
        return 0;
    mod_runtime_patch_disc_sector((uint32_t)lba, MOD_DISC_SECTOR_USER, out, 2048);
    return 1;
}

int32_t iso_read_raw_sector(IsoHandle h, int32_t lba, uint8_t* out, int32_t out_len)
{
    // The length is checked here because ReadRawSector is not told the buffer's size.
    if (!h || out_len < 2352 || !as_reader(h)->ReadRawSector((uint32_t)lba, out))
        return 0;
    mod_runtime_patch_disc_sector((uint32_t)lba, MOD_DISC_SECTOR_RAW, out, 2352);
    return 1;
}

int32_t iso_sector_count(IsoHandle h) { return h ? (int32_t)as_reader(h)->GetSectorCount() : 0; }

int32_t iso_track_count(IsoHandle h) { return h ? (int32_t)as_reader(h)->TrackCount() : 1; }

int32_t iso_track_start_lba(IsoHandle h, int32_t track)
{
    // An unknown track number gives 0 as well.
    return h ? (int32_t)as_reader(h)->TrackStartLBA(track) : 0;
}

int32_t iso_track_pregap_lba(IsoHandle h, int32_t track)
{
    return h ? (int32_t)as_reader(h)->TrackPregapLBA(track) : 0;
}

int32_t iso_track_is_audio(IsoHandle h, int32_t track)
{
    return (h && as_reader(h)->TrackIsAudio(track)) ? 1 : 0;
}

void iso_close(IsoHandle h)
{
    if (!h)
        return;
    PS1::ISOReader* r = as_reader(h);
    r->Close();
    delete r;
}
