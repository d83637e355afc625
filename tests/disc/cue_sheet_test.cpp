/*
 * Tests how the text of a cue sheet becomes a list of files and tracks, and how the names in it
 * are matched to what is on disk. The usual path is to write fixture files, then a sheet beside
 * them, parse it and compare the names, paths, flags and positions that come back. The order
 * matters: parsing already settles each path and whether it exists, so a file created afterwards
 * is not seen. Positions are counted in frames, 75 to the second. The extension comparison at the
 * end works on plain strings and needs no folder.
 */
#include "disc/cue_sheet.h"

#include <string>
#include <vector>

#include "disc_fixture.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

class CueSheetTest : public DiscTest {
protected:
    // Writes the sheet into the test's folder, so that relative FILE names are looked up there,
    // then parses it. Calls with the default name overwrite the same game.cue, so a loop over
    // cases has one sheet in the folder at a time.
    CueSheet parse(const std::string& text, const char* name = "game.cue")
    {
        kvtest::write_text(at(name), text);
        return parse_cue_sheet(at(name));
    }
};

TEST_F(CueSheetTest, UnreadableCueIsNotOk)
{
    // No sheet is written here, so ok is false. ok speaks of reading the sheet itself: a sheet
    // that was read but yields no files still has it set, as FileLinesWithoutUsableNameAreDropped
    // checks.
    CueSheet s = parse_cue_sheet(at("missing.cue"));
    EXPECT_FALSE(s.ok);
    EXPECT_TRUE(s.files.empty());
    EXPECT_FALSE(s.usable());
}

TEST_F(CueSheetTest, QuotedNameResolvesCaseInsensitively)
{
    // The name on disk differs from the sheet's in letter case. The result keeps both: name has
    // the sheet's spelling, path has the one on disk.
    kvtest::write_bytes(at("TRACK 01.BIN"), kvtest::Bytes(2352));
    CueSheet s = parse("FILE \"Track 01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    ASSERT_EQ(s.files.size(), 1u);
    EXPECT_EQ(s.files[0].name, "Track 01.bin");
    EXPECT_EQ(s.files[0].path, fs::path(at("TRACK 01.BIN")));
    EXPECT_TRUE(s.files[0].exists);
    EXPECT_TRUE(s.usable());
}

TEST_F(CueSheetTest, CaseVariantsResolveToTheSameNameWhateverTheCreationOrder)
{
    // Two case variants of the name: the sorted listing picks the same
    // one whichever was created first.
    for (int order = 0; order < 2; ++order) {
        std::string sub = at("o" + std::to_string(order));
        kvtest::make_dirs(sub);
        const char* names[2] = {"track.BIN", "TRACK.bin"};
        // Order 0 creates track.BIN first, order 1 TRACK.bin. Capitals sort before small letters
        // in byte order, so TRACK.bin is expected both times. The file system must tell case apart
        // for the two to be separate files.
        kvtest::write_bytes(sub + "/" + names[order], kvtest::Bytes(10));
        kvtest::write_bytes(sub + "/" + names[1 - order], kvtest::Bytes(10));
        fs::path p = resolve_cue_relative_file(sub, "Track.bin");
        EXPECT_EQ(p.filename(), "TRACK.bin") << "order " << order;
    }
}

// The folders a sheet's FILE names lead to are listed at most once each
// per sheet, however many names are missing from them under their exact
// spelling (99 missing names once listed and sorted a crowded folder 99
// times) and however the names spell the folder (99 spellings of one
// folder listed it 99 times and kept 99 indexes of it), and each missing
// name is still found in another case: of names that fold alike, the first
// in byte order.
TEST_F(CueSheetTest, EachFolderIsListedOncePerSheet)
{
    kvtest::make_dirs(at("sub"));
    // Three entries fold to the same "track 02.bin". In byte order they are TRACK 02.bin, Track
    // 02.BIN, track 02.bin, so a name that matches none of them exactly has to resolve to TRACK
    // 02.bin.
    for (const char* name : {"TRACK 01.BIN", "track 02.bin", "Track 02.BIN", "TRACK 02.bin", "sub/A.BIN"})
        kvtest::write_bytes(at(name), kvtest::Bytes(2352));
    for (int i = 0; i < 20; ++i)
        kvtest::write_bytes(at("other " + std::to_string(i) + ".dat"), kvtest::Bytes(1));
    // A link to the folder itself: here/x and here/./here/x both lead back to the folder that
    // holds the sheet. Such spellings must share its one listing, which comparing the path text
    // alone would not achieve.
    fs::create_directory_symlink(".", at("here"));
    const std::string leaf = fs::path(dir_).filename().string();
    // Leaves the test's folder and enters it again by name, one more spelling of the same place.
    const std::string up = "../" + leaf + "/";
    struct Case {
        const char* what;
        std::vector<std::string> names;  // the FILE names, in order
        std::vector<std::string> found;  // what each resolves to (relative), or "" for missing
        uint64_t listings;
    } cases[] = {
        {"every name exact", {"TRACK 01.BIN", "track 02.bin", "sub/A.BIN"}, {"TRACK 01.BIN", "track 02.bin", "sub/A.BIN"}, 0},
        {"names in another case in two folders",
         {"Track 01.bin", "TRACK 02.BIN", "sub/a.bin", "track 01.Bin", "sub/A.bin"},
         {"TRACK 01.BIN", "TRACK 02.bin", "sub/A.BIN", "TRACK 01.BIN", "sub/A.BIN"}, 2},
        {"names that fold like several entries", {"track 02.BIN", "TRACK 02.Bin"}, {"TRACK 02.bin", "TRACK 02.bin"}, 1},
        {"many missing names in one folder", {}, {}, 1},
        {"each folder spelt several ways",
         {"./Track 01.bin", "././track 01.Bin", "sub/../TRACK 02.BIN", up + "Gone.bin", "here/Gone.bin",
          "here/./here/gone.bin", "sub/./a.bin", "./sub/A.bin", up + "sub/a.Bin", "here/sub/Gone.bin"},
         {"./TRACK 01.BIN", "././TRACK 01.BIN", "sub/../TRACK 02.bin", "", "", "", "sub/./A.BIN", "./sub/A.BIN",
          up + "sub/A.BIN", ""},
         2},
    };
    // Fills the fourth case, the one with empty lists, so the index 3 has to follow if cases are
    // added or moved before it. Sixty missing names must still cost one listing.
    for (int i = 1; i <= 60; ++i) {
        cases[3].names.push_back("Gone " + std::to_string(i) + ".bin");
        cases[3].found.push_back("");
    }
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& n : c.names)
            text += "FILE \"" + n + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
        // The counter runs on across parses, so the cost of one parse is the difference. A name
        // that exists as spelt needs no listing, which is why the first case expects 0.
        const uint64_t before = disc_folder_listings();
        const CueSheet s = parse(text);
        EXPECT_EQ(disc_folder_listings() - before, c.listings) << c.what;
        ASSERT_EQ(s.files.size(), c.names.size()) << c.what;
        for (size_t i = 0; i < c.names.size(); ++i) {
            // A found name keeps the folder part as the sheet spells it, and the last part changes
            // to the spelling on disk: ./Track 01.bin gives ./TRACK 01.BIN. A missing name keeps
            // its path as written, with exists false.
            const std::string want = at(c.found[i].empty() ? c.names[i] : c.found[i]);
            EXPECT_EQ(s.files[i].path, fs::path(want)) << c.what << ": " << c.names[i];
            EXPECT_EQ(s.files[i].exists, !c.found[i].empty()) << c.what << ": " << c.names[i];
        }
    }
}

TEST_F(CueSheetTest, FileLineForms)
{
    kvtest::make_dirs(at("sub"));
    kvtest::write_bytes(at("sub/a.bin"), kvtest::Bytes(10));
    kvtest::write_bytes(at("Track01.bin"), kvtest::Bytes(10));
    // The cases cover an unquoted name, keywords in small letters, leading blanks, and a backslash
    // that becomes a folder separator in path but stays in name. A line without a type is not
    // binary. A folder called sub does not count as an existing file.
    struct Case {
        const char* line;
        const char* name;
        const char* path;  // relative to the folder
        bool binary;
        bool exists;
    } cases[] = {
        {"FILE Track01.bin binary", "Track01.bin", "Track01.bin", true, true},
        {"  file \"sub\\a.bin\" BINARY", "sub\\a.bin", "sub/a.bin", true, true},
        {"FILE \"Track 02.wav\" WAVE", "Track 02.wav", "Track 02.wav", false, false},
        {"FILE \"gone.bin\"", "gone.bin", "gone.bin", false, false},
        {"FILE \"sub\" BINARY", "sub", "sub", true, false},
    };
    for (const Case& c : cases) {
        CueSheet s = parse(std::string(c.line) + "\n");
        ASSERT_EQ(s.files.size(), 1u) << c.line;
        EXPECT_EQ(s.files[0].name, c.name) << c.line;
        EXPECT_EQ(s.files[0].path, fs::path(at(c.path))) << c.line;
        EXPECT_EQ(s.files[0].binary, c.binary) << c.line;
        EXPECT_EQ(s.files[0].exists, c.exists) << c.line;
    }
}

TEST_F(CueSheetTest, FileLinesWithoutUsableNameAreDropped)
{
    // An unclosed quote, an empty name and a missing name each drop the line without failing the
    // sheet, so ok stays true.
    for (const char* line : {"FILE \"open.bin BINARY", "FILE \"\" BINARY", "FILE", "FILE   "}) {
        CueSheet s = parse(std::string(line) + "\n");
        EXPECT_TRUE(s.ok);
        EXPECT_TRUE(s.files.empty()) << line;
    }
}

TEST_F(CueSheetTest, WaveFileMakesSheetUnusable)
{
    CueSheet s = parse("FILE \"a.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    EXPECT_TRUE(s.has_non_binary_file());
    EXPECT_FALSE(s.usable());
}

TEST_F(CueSheetTest, TrackIndexPositions)
{
    // 03:00:00 is 3 * 60 * 75 = 13500 frames and 03:02:00 is 182 * 75 = 13650. The gap between
    // INDEX 00 and INDEX 01 does not show in pregap_frames, which stays 0 without a PREGAP line.
    CueSheet s = parse("FILE \"a.bin\" BINARY\n"
                       "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                       "  TRACK 02 AUDIO\n    INDEX 00 03:00:00\n    INDEX 01 03:02:00\n");
    ASSERT_EQ(s.tracks.size(), 2u);
    EXPECT_FALSE(s.tracks[0].audio);
    EXPECT_FALSE(s.tracks[0].has_index00);
    const CueTrack& t = s.tracks[1];
    EXPECT_EQ(t.number, 2);
    EXPECT_TRUE(t.audio);
    EXPECT_EQ(t.file_index, 0u);
    EXPECT_EQ(t.index00_frames, 13500);
    EXPECT_EQ(t.index01_frames, 13650);
    EXPECT_TRUE(t.has_index00);
    EXPECT_EQ(t.pregap_frames, 0);
}

TEST_F(CueSheetTest, LinesThatProduceNoTrack)
{
    // A TRACK line alone adds nothing: the track is recorded when its INDEX 01 arrives, and it
    // needs a FILE before it. A new FILE line drops a track still waiting for its INDEX 01, so the
    // index that follows belongs to no track.
    struct Case {
        const char* what;
        const char* text;
        std::size_t tracks;
    } cases[] = {
        {"second INDEX 01 ignored",
         "FILE a.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nINDEX 01 00:10:00\n", 1},
        {"INDEX 00 after INDEX 01 ignored",
         "FILE a.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nINDEX 00 00:10:00\n", 1},
        {"TRACK 0", "FILE a.bin BINARY\nTRACK 00 MODE1/2352\nINDEX 01 00:00:00\n", 0},
        {"before FILE", "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\nFILE a.bin BINARY\n", 0},
        {"FILE cancels track", "FILE a.bin BINARY\nTRACK 01 MODE1/2352\nFILE b.bin BINARY\nINDEX 01 00:00:00\n", 0},
        {"index 2 ignored", "FILE a.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 02 00:00:00\n", 0},
        {"REM FILE", "REM FILE \"x.bin\" BINARY\nTITLE \"FILE\"\n", 0},
    };
    for (const Case& c : cases) {
        CueSheet s = parse(c.text);
        EXPECT_EQ(s.tracks.size(), c.tracks) << c.what;
    }
    CueSheet rem = parse("REM FILE \"x.bin\" BINARY\nTITLE \"FILE\"\n");
    EXPECT_TRUE(rem.files.empty());
    // The track count alone cannot show that the late INDEX 00 was ignored, so the flag is checked
    // as well.
    CueSheet again = parse("FILE a.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nINDEX 00 00:10:00\n");
    ASSERT_EQ(again.tracks.size(), 1u);
    EXPECT_FALSE(again.tracks[0].has_index00);
}

TEST_F(CueSheetTest, CrLfAndLowerCaseKeywords)
{
    const std::string lf = "FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:02:05\n";
    std::string crlf;
    // Turns each line end into CR LF. A CR left on the line would end up in the last word, such as
    // BINARY or the index time.
    for (char c : lf)
        crlf += (c == '\n') ? std::string("\r\n") : std::string(1, c);
    std::string lower = "file \"a.bin\" binary\n  track 01 mode2/2352\n    index 01 00:02:05\n";
    for (const std::string& text : {lf, crlf, lower}) {
        CueSheet s = parse(text);
        ASSERT_EQ(s.files.size(), 1u);
        EXPECT_EQ(s.files[0].name, "a.bin");
        EXPECT_TRUE(s.files[0].binary);
        ASSERT_EQ(s.tracks.size(), 1u);
        // 00:02:05 is 2 * 75 + 5 = 155 frames.
        EXPECT_EQ(s.tracks[0].index01_frames, 155);
    }
}

TEST_F(CueSheetTest, PregapLineIsKeptForItsTrack)
{
    // PREGAP counts for a track when it stands between its TRACK and INDEX 01 lines: 00:02:00
    // gives track 2 its 150 frames.
    CueSheet s = parse("FILE a.bin BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                       "FILE b.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:00\n"
                       "TRACK 03 AUDIO\nINDEX 01 00:10:00\nPREGAP 00:02:00\n");
    ASSERT_EQ(s.tracks.size(), 3u);
    EXPECT_EQ(s.tracks[0].pregap_frames, 0);
    EXPECT_EQ(s.tracks[1].pregap_frames, 150);
    EXPECT_EQ(s.tracks[1].file_index, 1u);
    EXPECT_EQ(s.tracks[2].pregap_frames, 0);  // after INDEX 01: not this track's
}

TEST_F(CueSheetTest, DataFileIndex)
{
    // The index is that of the file holding the data track, here the second. With audio tracks
    // alone it falls back to 0, so callers get an index either way.
    CueSheet s = parse("FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                       "FILE b.bin BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
    EXPECT_EQ(s.data_file_index(), 1u);
    CueSheet audio = parse("FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                           "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n");
    EXPECT_EQ(audio.data_file_index(), 0u);
}

TEST(CuePathTest, ExtensionCompareIgnoresCase)
{
    // The last extension is compared, dot included and in full: GAME.BIN.CUE is not a .bin, and
    // .cu does not match .cue. An empty extension matches a name that has none.
    struct Case {
        const char* path;
        const char* ext;
        bool match;
    } cases[] = {
        {"GAME.CUE", ".cue", true}, {"dir/game.Cue", ".CUE", true}, {"GAME", "", true},
        {"GAME.BIN.CUE", ".bin", false}, {"GAME.cue", "", false}, {"GAME.cu", ".cue", false},
        // An i folds to I whatever the character type says (a Turkish one
        // pairs i with the dotted capital).
        {"GAME (Track 1).BIN", ".bin", true}, {"game.iso", ".ISO", true}, {"Game.Img", ".img", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_has_extension_ci(c.path, c.ext), c.match) << c.path << " " << c.ext;
}

} // namespace
