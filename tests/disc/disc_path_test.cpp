/*
 * Checks which file gets mounted for the path a user picks: a sheet in place of an image, an image
 * in place of a sheet that cannot be used, or the path as it was given. Each test lays out a
 * folder, resolves one path and compares the file to mount, the file holding the data track, the
 * flags and the note shown to the user. Sheets are resolved against what is on disk, so the files
 * have to exist before the call. Several tests create the same files in both orders or count
 * folder listings, to pin down that the choice is repeatable and the folder is read once.
 */
#include "disc/disc_path.h"
#include "disc/disc_identity.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "disc_fixture.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;
using kvtest::Bytes;

namespace {

class DiscPathTest : public DiscTest {
protected:
    // Four raw sectors of zeros. The number matters to sheets that place several tracks in one
    // file: an INDEX at frame 2 fits, one at frame 10 does not.
    void bin(const std::string& name) { kvtest::write_bytes(at(name), Bytes(2352 * 4)); }
    void cue(const std::string& name, const std::string& text) { kvtest::write_text(at(name), text); }
    // The smallest sheet that can be mounted, provided the named file exists. The text ends with a
    // line break, so sheets can be joined to make longer ones.
    static std::string one_track(const std::string& file, const char* type = "BINARY")
    {
        return "FILE \"" + file + "\" " + type + "\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    }
    // Each track has a file of its own, so both INDEX 01 times are 0: they count from the start of
    // the file, not of the disc.
    static std::string two_tracks(const std::string& f1, const std::string& f2, const char* type = "BINARY")
    {
        return "FILE \"" + f1 + "\" " + type + "\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n" + "FILE \"" + f2 +
               "\" " + type + "\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
    }
    // Notes quote file names, so the expected texts are put together with this.
    static std::string q(const std::string& s) { return "\"" + s + "\""; }
};

TEST_F(DiscPathTest, ImageIsMountedThroughItsCue)
{
    bin("Game.bin");
    // Track 2 starts at frame 2 of the four sectors, so the sheet fits its file and can be
    // mounted.
    cue("Game.cue", "FILE \"Game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                    "  TRACK 02 AUDIO\n    INDEX 01 00:00:02\n");
    DiscPathResolution r = resolve_disc_path(at("Game.bin"));
    EXPECT_EQ(r.requested_path, fs::path(at("Game.bin")));
    EXPECT_EQ(r.mount_path, fs::path(at("Game.cue")));
    // The two paths part here: mount_path is what gets opened, data_path is the file with the data
    // track. The user picked the image, so the swap is flagged and explained.
    EXPECT_EQ(r.data_path, fs::path(at("Game.bin")));
    EXPECT_TRUE(r.mount_is_cue);
    EXPECT_TRUE(r.substituted_cue);
    EXPECT_FALSE(r.cue_fallback);
    EXPECT_EQ(r.note, "Mounting " + q("Game.cue") + " instead of " + q("Game.bin") +
                          " so the disc's 2 tracks (including CD audio) are available.");
}

TEST_F(DiscPathTest, OneTrackCueSubstitutesWithoutNote)
{
    bin("Game.BIN");
    // The sheet replaces the image here too, but with one track the user gains nothing to be told
    // about, so the note stays empty.
    cue("Game.cue", one_track("Game.BIN"));
    DiscPathResolution r = resolve_disc_path(at("Game.BIN"));
    EXPECT_EQ(r.mount_path, fs::path(at("Game.cue")));
    EXPECT_TRUE(r.substituted_cue);
    EXPECT_EQ(r.note, "");
}

TEST_F(DiscPathTest, OtherCueInTheFolderOwnsTheImage)
{
    bin("Game.bin");
    // Neither sheet shares the image's stem, so they are found by looking through the folder.
    // Broken.cue comes first by name and does list the image, but its second file is missing, so
    // the search must go on to Other.cue.
    cue("Broken.cue", two_tracks("Game.bin", "Missing.bin"));  // not usable
    cue("Other.cue", one_track("Game.bin"));
    DiscPathResolution r = resolve_disc_path(at("Game.bin"));
    EXPECT_EQ(r.mount_path, fs::path(at("Other.cue")));
    EXPECT_TRUE(r.substituted_cue);
}

TEST_F(DiscPathTest, FirstOwningCueInNameOrderWins)
{
    // Two sheets own the image; the winner must not depend on the order in
    // which the file system lists them.
    for (int order = 0; order < 2; ++order) {
        const std::string sub = "o" + std::to_string(order);
        kvtest::make_dirs(at(sub));
        bin(sub + "/Game.bin");
        // Order 0 creates B.cue first, order 1 A.cue. Both sheets are equally usable, so the name
        // alone decides.
        const char* names[2] = {"/B.cue", "/A.cue"};
        cue(sub + names[order], one_track("Game.bin"));
        cue(sub + names[1 - order], one_track("Game.bin"));
        DiscPathResolution r = resolve_disc_path(at(sub + "/Game.bin"));
        EXPECT_EQ(r.mount_path.filename(), "A.cue") << order;
    }
}

TEST_F(DiscPathTest, TrackFileOfMultiFileDump)
{
    bin("Track 01.bin");
    bin("Track 02.bin");
    cue("Disc Name.cue", two_tracks("Track 01.bin", "Track 02.bin"));
    // The audio track is picked, yet data_path is Track 01.bin: it follows the sheet's data track,
    // not the file the user chose.
    DiscPathResolution r = resolve_disc_path(at("Track 02.bin"));
    EXPECT_EQ(r.mount_path, fs::path(at("Disc Name.cue")));
    EXPECT_EQ(r.data_path, fs::path(at("Track 01.bin")));
    EXPECT_TRUE(r.substituted_cue);
}

TEST_F(DiscPathTest, TrackPickedInCapitalsMountsItsSheet)
{
    // A Redump-style dump whose file names end in capitals: the track is an
    // image whatever the letter case of its extension, so its sheet is
    // found and mounted with the audio track.
    bin("GAME (Track 1).BIN");
    bin("GAME (Track 2).BIN");
    // The sheet spells track 1 in small letters. Owning the image is decided on the resolved file,
    // and data_path shows the spelling on disk.
    cue("GAME.cue", two_tracks("game (track 1).bin", "GAME (Track 2).BIN"));
    DiscPathResolution r = resolve_disc_path(at("GAME (Track 1).BIN"));
    EXPECT_EQ(r.mount_path, fs::path(at("GAME.cue")));
    EXPECT_EQ(r.data_path, fs::path(at("GAME (Track 1).BIN")));
    EXPECT_TRUE(r.mount_is_cue);
    EXPECT_TRUE(r.substituted_cue);
    EXPECT_EQ(r.note, "Mounting " + q("GAME.cue") + " instead of " + q("GAME (Track 1).BIN") +
                          " so the disc's 2 tracks (including CD audio) are available.");
}

TEST_F(DiscPathTest, UnusableCueFallsBack)
{
    // In each case the sheet cannot be mounted but an image can stand in for it: a binary file the
    // sheet names, or failing that an image with the sheet's own stem. In the third case the data
    // file is gone, so the file of the audio track is taken.
    struct Case {
        const char* what;
        std::string cue_text;
        std::vector<std::string> present;
        const char* mounted;
    } cases[] = {
        {"sibling image", one_track("Game.bin"), {"Game.img"}, "Game.img"},
        {"binary file of a WAVE sheet", one_track("Game.bin") + "FILE \"Game.wav\" WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         {"Game.bin"}, "Game.bin"},
        {"first existing binary file", two_tracks("Gone.bin", "Game (Track 2).bin"), {"Game (Track 2).bin"},
         "Game (Track 2).bin"},
        {"sibling found by listing", one_track("Gone.bin"), {"Game.ISO"}, "Game.ISO"},
    };
    for (const Case& c : cases) {
        // A folder for each case, since images left by one case would be found as siblings by the
        // next.
        const std::string sub = std::string("c") + std::to_string(&c - cases);
        kvtest::make_dirs(at(sub));
        for (const std::string& p : c.present)
            bin(sub + "/" + p);
        cue(sub + "/Game.cue", c.cue_text);
        DiscPathResolution r = resolve_disc_path(at(sub + "/Game.cue"));
        EXPECT_TRUE(r.cue_fallback) << c.what;
        EXPECT_FALSE(r.mount_is_cue) << c.what;
        EXPECT_EQ(r.mount_path, fs::path(at(sub + "/" + c.mounted))) << c.what;
        // After a fallback there is no sheet in play, so the mounted image is also the data file.
        EXPECT_EQ(r.data_path, r.mount_path) << c.what;
        EXPECT_EQ(r.note, "The cue sheet " + q("Game.cue") +
                              " does not resolve to a usable BINARY payload; falling back to " + q(c.mounted) +
                              ". CD audio tracks described by the cue will not be available.")
            << c.what;
    }
}

TEST_F(DiscPathTest, UnusableCueNotes)
{
    const std::string lead = "The cue sheet " + q("Game.cue");
    std::string hundred_files;
    for (int i = 1; i <= 100; ++i)
        hundred_files += "FILE \"Gone" + std::to_string(i) + ".bin\" BINARY\n";
    struct Case {
        const char* what;
        const char* cue_text;  // null: no cue file
        std::string note;
    } cases[] = {
        {"missing files", "FILE \"Game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                          "FILE \"Game (Track 2).bin\" BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         lead + " references files that are not next to it: \"Game.bin\", \"Game (Track 2).bin\"."},
        {"wave", "FILE \"Game.wav\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         lead + " references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry and cannot "
                "be mounted."},
        {"empty", "", lead + " names no FILE."},
        {"absent", nullptr, lead + " could not be read: it does not exist."},
        {"folder", "", lead + " could not be read: it is a folder, not a file."},
        {"a 100th file", hundred_files.c_str(),
         lead + " cannot be mounted: line 100: FILE \"Gone100.bin\" is the 100th file; a disc holds at most 99."},
    };
    for (const Case& c : cases) {
        const std::string sub = std::string("n") + std::to_string(&c - cases);
        kvtest::make_dirs(at(sub));
        // The folder case is told apart by its label, so renaming it would write an empty sheet
        // instead. A null text writes nothing, which leaves the sheet absent.
        if (std::string(c.what) == "folder")
            kvtest::make_dirs(at(sub + "/Game.cue"));
        else if (c.cue_text)
            cue(sub + "/Game.cue", c.cue_text);
        DiscPathResolution r = resolve_disc_path(at(sub + "/Game.cue"));
        EXPECT_EQ(r.note, c.note) << c.what;
        EXPECT_FALSE(r.cue_fallback) << c.what;
        EXPECT_FALSE(r.mount_is_cue) << c.what;
        // With no image to fall back on, both paths stay at the sheet the user picked and the note
        // gives the reason.
        EXPECT_EQ(r.mount_path, fs::path(at(sub + "/Game.cue"))) << c.what;
        EXPECT_EQ(r.data_path, r.mount_path) << c.what;
    }
}

// A cue whose files are all there but whose INDEX positions do not fit them
// is refused with a note: no fallback to its track file that would hide the
// fault, and the track file picked on its own mounts alone.
TEST_F(DiscPathTest, CueWithImpossibleIndexIsRefused)
{
    // The file exists, but it has four sectors, numbered 0 to 3, and track 2 is placed at frame
    // 10.
    bin("Game.bin");
    cue("Game.cue", "FILE \"Game.bin\" BINARY\nTRACK 01 MODE2/2352\nINDEX 01 00:00:00\n"
                    "TRACK 02 AUDIO\nINDEX 01 00:00:10\n");
    DiscPathResolution r = resolve_disc_path(at("Game.cue"));
    EXPECT_EQ(r.note, "The cue sheet " + q("Game.cue") +
                          " cannot be mounted: track 2: INDEX 01 at 00:00:10 is past the end of \"Game.bin\" (4 "
                          "sectors).");
    EXPECT_FALSE(r.mount_is_cue);
    EXPECT_FALSE(r.cue_fallback);
    EXPECT_EQ(r.data_path, fs::path(at("Game.cue")));
    // Identifying the disc must refuse it for the same reason and in the same words as resolving
    // the path does.
    const DiscIdentity id = identify_disc(at("Game.cue"), "", 0, false, false, nullptr);
    EXPECT_FALSE(id.readable);
    EXPECT_FALSE(id.toc_opened);
    EXPECT_EQ(id.error, r.note);

    // The same sheet does not take over its image: a sheet that cannot be mounted would turn a
    // working pick into a failing one.
    r = resolve_disc_path(at("Game.bin"));
    EXPECT_FALSE(r.substituted_cue);
    EXPECT_EQ(r.mount_path, fs::path(at("Game.bin")));
}

TEST_F(DiscPathTest, SiblingImageFoundByListingInNameOrder)
{
    // Neither name is the cue's stem with a lower-case extension, so only
    // the folder listing finds them; the first in name order wins.
    for (int order = 0; order < 2; ++order) {
        const std::string sub = "o" + std::to_string(order);
        kvtest::make_dirs(at(sub));
        // B sorts before I, so Game.Bin is expected in both rounds. The sheet names a file that
        // does not exist, which forces the search for a sibling.
        const char* names[2] = {"/Game.IMG", "/Game.Bin"};
        bin(sub + names[order]);
        bin(sub + names[1 - order]);
        bin(sub + "/Other.bin");
        cue(sub + "/Game.cue", one_track("Gone.bin"));
        DiscPathResolution r = resolve_disc_path(at(sub + "/Game.cue"));
        EXPECT_TRUE(r.cue_fallback);
        EXPECT_EQ(r.mount_path.filename(), "Game.Bin") << order;
    }
}

// Resolving a disc, and the launcher's check of it (resolution, the
// reader's open of the sheet, the search for an image beside it), look into
// its folder once: the sheet is parsed once and every sheet, name and
// search shares one listing. A sheet of many FILEs missing from a crowded
// folder once listed it twice per name and once more for the search, for
// each of two parses a check.
TEST_F(DiscPathTest, ADiscIsResolvedAndCheckedWithOneListingOfItsFolder)
{
    std::string gone;
    // Forty missing files, each of which has to be looked for in another letter case. A listing
    // for every name would show up clearly in the count.
    for (int i = 1; i <= 40; ++i)
        gone += one_track("Gone " + std::to_string(i) + ".bin");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> cues;  // name, text
        std::vector<std::string> present;
        const char* picked;
        const char* mounted;
    } cases[] = {
        {"sheet of missing files", {{"Game.cue", gone}}, {}, "Game.cue", "Game.cue"},
        {"sheet of missing files beside an image", {{"Game.cue", gone}}, {"Game.ISO"}, "Game.cue", "Game.ISO"},
        {"sheet naming its track in another case", {{"Game.cue", one_track("track 01.bin")}}, {"Track 01.BIN"},
         "Game.cue", "Game.cue"},
        {"track file among sheets of missing files",
         {{"A.cue", gone}, {"B.cue", gone}, {"C.cue", one_track("track 01.bin")}, {"D.cue", gone}},
         {"Track 01.BIN"}, "Track 01.BIN", "C.cue"},
    };
    for (const Case& c : cases) {
        const std::string sub = std::string("c") + std::to_string(&c - cases) + "/";
        kvtest::make_dirs(at(sub));
        for (const auto& [name, text] : c.cues)
            cue(sub + name, text);
        for (const std::string& p : c.present)
            bin(sub + p);
        // The counter covers the whole process, so each call is measured as a difference.
        uint64_t before = disc_folder_listings();
        const DiscPathResolution r = resolve_disc_path(at(sub + c.picked));
        EXPECT_EQ(disc_folder_listings() - before, 1u) << c.what;
        EXPECT_EQ(r.mount_path, fs::path(at(sub + c.mounted))) << c.what;
        // Taken afresh, because the two calls are counted apart: identifying lists the folder once
        // more, but its own path resolution and the opening of the sheet share that listing.
        before = disc_folder_listings();
        const DiscIdentity id = identify_disc(at(sub + c.picked), "", 0, false, false, nullptr);
        EXPECT_EQ(disc_folder_listings() - before, 1u) << c.what;
        EXPECT_EQ(id.toc_opened, c.present.size() > 0) << c.what;
    }
}

TEST_F(DiscPathTest, AbsentCueWithSameStemImage)
{
    // The sheet is never created. Its name is enough to find the image with the same stem, and the
    // result is flagged as a fallback just as for a sheet that exists but cannot be used.
    bin("Game.bin");
    DiscPathResolution r = resolve_disc_path(at("Game.cue"));
    EXPECT_TRUE(r.cue_fallback);
    EXPECT_EQ(r.mount_path, fs::path(at("Game.bin")));
}

TEST_F(DiscPathTest, UsableCueMountsItself)
{
    bin("TRACK 01.BIN");  // named in another case in the sheet
    bin("Track 02.bin");
    // The data track is in the second file, so data_path has to be chosen by track type and not by
    // position. The extension .Cue also shows that a sheet is recognised in mixed case.
    cue("Game.Cue", "FILE \"Track 02.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
                    "FILE \"Track 01.bin\" BINARY\nTRACK 02 MODE2/2352\nINDEX 01 00:00:00\n");
    DiscPathResolution r = resolve_disc_path(at("Game.Cue"));
    EXPECT_TRUE(r.mount_is_cue);
    // The sheet was picked directly, so nothing was substituted and there is nothing to note.
    EXPECT_FALSE(r.substituted_cue);
    EXPECT_EQ(r.mount_path, fs::path(at("Game.Cue")));
    EXPECT_EQ(r.data_path, fs::path(at("TRACK 01.BIN")));
    EXPECT_EQ(r.note, "");
}

TEST_F(DiscPathTest, PathsLeftAsGiven)
{
    // A CHD, two extensions without sheet handling, and an image with no sheet beside it. Ten
    // bytes are enough, as the contents play no part in resolving the path.
    for (const char* name : {"GAME.CHD", "game.exe", "game.mdf", "lonely.bin"}) {
        kvtest::write_bytes(at(name), Bytes(10));
        DiscPathResolution r = resolve_disc_path(at(name));
        EXPECT_EQ(r.requested_path, fs::path(at(name)));
        EXPECT_EQ(r.mount_path, r.requested_path);
        EXPECT_EQ(r.data_path, r.requested_path);
        EXPECT_FALSE(r.mount_is_cue || r.substituted_cue || r.cue_fallback) << name;
        EXPECT_EQ(r.note, "");
    }
    // An empty path stays empty. Making it absolute like the others would turn it into the current
    // folder.
    DiscPathResolution e = resolve_disc_path("");
    EXPECT_TRUE(e.requested_path.empty() && e.mount_path.empty() && e.data_path.empty());
    EXPECT_EQ(e.note, "");
}

TEST_F(DiscPathTest, RelativePathBecomesAbsolute)
{
    // The file need not exist: the path is completed from the current folder, so later steps do
    // not depend on that folder staying the same.
    DiscPathResolution r = resolve_disc_path("some/where.exe");
    EXPECT_TRUE(r.requested_path.is_absolute());
    EXPECT_EQ(r.requested_path, fs::current_path() / "some/where.exe");
}

} // namespace
