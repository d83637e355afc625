// The manifest reader: one table of manifests (with their package files) and
// the message each must give, then the records of valid manifests of every
// format version.
#include "mods/mod_packages.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <toml.hpp>

#include "test_files.h"
#include "case_names.h"

using namespace KestrovanV4;
namespace fs = std::filesystem;

namespace {

// Sixty-four lowercase digits, the form the reader takes as a SHA-256. head() puts it into its
// target because feature overlays need an exact disc hash on every target: the row that adds a
// second [[target]] without one is refused only when an overlay is present.
const std::string kDisc(64, 'd');
// Stands in where only the form of a hash matters. derived() gives it as the patch hash of a file
// holding just "VCD", and that row is still accepted, so reading a manifest is not expected to
// compare the delta file with its declared hash.
const std::string kHashA(64, 'a');
// Must differ from kHashA. One row looks for this text inside derived("") to turn the output hash
// into capitals; with equal strings the search would stop at patch_sha256, which comes first, and
// the row would test the other key.
const std::string kHashB(64, 'b');
// Thirteen bytes that serve both as the content of payload files and as the source of the declared
// checksum and size, so changing the text here keeps files and expectations in step.
const std::string kPayload = "overlay bytes";

// Hashes kPayload on each call, so no digest has to be kept by hand. The result goes into
// manifests, and it is compared again with the sha256 recorded for an overlay.
std::string payload_sha()
{
    return fingerprint_text(kPayload);
}

// Adds the quotes and escapes nothing, so a caller has to pass text that is already valid inside a
// TOML basic string. The backslash row therefore passes two backslashes in the manifest text,
// which TOML reads as the single one seen in the expected message.
std::string q(const std::string& s)
{
    return "\"" + s + "\"";
}

// Package keys (extra top-level keys go in `top`, before any table) and one
// target with an exact disc hash.
std::string head(int64_t format_version, const std::string& top = "")
{
    // `top` has to come before [[target]], since a plain key written after a table header belongs
    // to that table. The returned text ends inside the target, so whatever a caller appends must
    // open with a header of its own. The version is a signed 64-bit number to let rows write -1
    // and 4294967297; versions 1 to 5 are accepted, while 0 and 6 are refused.
    return "format_version = " + std::to_string(format_version) +
           "\nid = \"test.pkg\"\nversion = \"1.0.0\"\nname = \"Test\"\n" + top +
           "[[target]]\ngame_id = \"vales-cairn\"\ndisc_sha256 = " + q(kDisc) + "\n";
}

// The label is made from the id, which is where a message such as "near label must be less than or
// equal to far label" gets its words. `body` is placed last because it may open [[option.choice]]
// tables, and after such a header further keys would belong to the choice and not to the option.
std::string option(const std::string& id, const std::string& body, const std::string& feature = "main")
{
    return "[[option]]\nfeature = " + q(feature) + "\nid = " + q(id) + "\nlabel = " + q(id + " label") + "\n" + body;
}

// Writes the bounds and the default as TOML integers, although the record keeps the default as
// text ("10"). `extra` lands in the same table, mostly to add a step. With 0..10 and step 3 a
// default of 9 is selectable and 10 is not, so 10 is refused although it lies within the bounds.
std::string int_option(const std::string& id, int64_t min, int64_t max, int64_t def, const std::string& extra = "",
                       const std::string& feature = "main")
{
    return option(id,
                  "type = \"integer\"\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) +
                      "\ndefault = " + std::to_string(def) + "\n" + extra,
                  feature);
}

// As soon as a [[feature]] exists the package is no longer a legacy one. Overlays and plugins need
// that, while derived discs are refused because of it.
const std::string kMain = "[[feature]]\nid = \"main\"\nname = \"Main\"\n";
// A second feature is needed to test rules about ownership. Option ids are unique per feature, so
// "level" may be declared again under "other", while constraints and patches may not reach for an
// integer option that belongs to the other feature.
const std::string kOther = "[[feature]]\nid = \"other\"\nname = \"Other\"\n";

// A feature-style package with the integer option "level" (0..255), the
// boolean "on", the step-5 integer "stride" (0..100) and the choice "mode".
std::string feat(int64_t format_version, const std::string& top = "")
{
    // Features are written before the options that name them. The ranges are chosen for their
    // edges: "level" fills a u8 exactly, so an addend of 1 gives 256 and must be refused, and
    // "stride" takes multiples of 5, so 7 is in bounds but not selectable. The text ends inside an
    // [[option.choice]] table, hence additions must start with a table header.
    return head(format_version, top) + kMain + kOther + int_option("level", 0, 255, 0) +
           option("on", "type = \"boolean\"\ndefault = \"true\"\n") + int_option("stride", 0, 100, 0, "step = 5\n") +
           option("mode", "type = \"choice\"\ndefault = \"a\"\n[[option.choice]]\nvalue = \"a\"\nlabel = \"A\"\n"
                          "[[option.choice]]\nvalue = \"b\"\nlabel = \"B\"\n");
}

// The same options in a legacy package, where they belong to "legacy".
std::string legacy(int64_t format_version, const std::string& top = "")
{
    // There is no [[feature]] table here, yet option() still writes feature = "main". The reader
    // ignores that key in a legacy package, which is why these rows do not fail with an unknown
    // feature.
    return head(format_version, top) + int_option("level", 0, 255, 0) +
           option("on", "type = \"boolean\"\ndefault = \"true\"\n");
}

// Opens a patch owned by "main" and leaves the target, the place and the replacement to `body`.
// Executable patches may end exactly at the top of the 32-bit space: four bytes at 0xFFFFFFFC end
// at 0x100000000 and are accepted, while five bytes there, or one byte at 0x100000000, are
// refused.
std::string patch(const std::string& body)
{
    // Disc rows probe sector ends. In raw sectors of 2352 bytes, two bytes at 2350 fit and three
    // cross over; in user data of 2048 bytes, two bytes at 2047 cross. Offset 8796093022208 is
    // 2048 * 4294967296, the first sector number that no longer fits 32 bits. At 8796093024255,
    // the last byte of that same sector, two bytes break both rules and the sector message is the
    // one expected.
    return "[[patch]]\nfeature = \"main\"\n" + body;
}

// The address is a multiple of four, as the typed LUI/ORI encoding demands. The row that wants a
// misaligned pair uses 0x80010002 and therefore writes its own target and address instead of using
// this text.
const std::string kExe = "target = \"main_exe\"\naddress = 0x80010000\n";
// LUI v0, 0x1234 then ORI v0, v0, 0x5678, little-endian.
const std::string kLuiOri = "3412023C78564234";

// `expected` is the guard, the bytes that must be there before the patch, and its length sets the
// size of the whole patch. `body` brings one of replace, replace_from or fields; with none of
// them, or with two, the entry is refused.
std::string exe_patch(const std::string& expected, const std::string& body)
{
    // Guards for the typed encoding must be a linked pair as well as eight bytes long. In
    // "3412023C78566234" the ORI reads v1 while the LUI loaded v0, and in "3412003C78560034" both
    // instructions use register zero, so both are refused where kLuiOri passes.
    return patch(kExe + "expected = " + q(expected) + "\n" + body);
}

// The guard is four bytes long, which fixes the limits for the rows built on it. A u16le value at
// offset 2 covers bytes 2 and 3 and fits; at offset 3 it would need byte 4 and is refused.
std::string replace_from(const std::string& table)
{
    return exe_patch("00000000", "replace_from = { " + table + " }\n");
}

// Takes the guard as a parameter because a field has to lie within it: two literal bytes at offset
// 1 of a two-byte guard end at 3 and are refused. `list` holds inline tables separated by commas,
// and an empty string gives an empty array, which has a message of its own.
std::string fields(const std::string& expected, const std::string& list)
{
    // Overlap is judged by the bytes a field writes and not by the span of the instruction pair.
    // With kLuiOri as guard, a literal over bytes 0 and 1, the LUI immediate, collides with the
    // typed field, while one over bytes 2 and 3, the register and opcode half, is accepted beside
    // it.
    return exe_patch(expected, "fields = [ " + list + " ]\n");
}

// The default target suits most rows. Unlike a patch, an overlay may not use the short name
// "disc", so the raw variant must be asked for as "disc_raw".
std::string overlay(const std::string& body, const std::string& target = "disc_user")
{
    return "[[overlay]]\nfeature = \"main\"\ntarget = " + q(target) + "\noffset = 4096\n" + body;
}

// The hash declared is that of kPayload whatever file is named, so a file with other bytes gives
// the checksum message. The path and the form of the hashes are checked before the file is opened:
// rows with "../payload.bin" or a hash of 63 digits create no file and still expect those
// messages.
std::string overlay_file(const std::string& file, const std::string& extra = "")
{
    return overlay("file = " + q(file) + "\nsha256 = " + q(payload_sha()) + "\n" + extra);
}

// `patch_name` goes through q() unescaped. A path is judged by where it leads: "../delta.vcdiff"
// leaves the package and is unsafe, whereas "./sub/../gone.vcdiff" stays inside it and is only
// reported as missing. `extra` follows the required keys and adds a kind or conditions.
std::string derived(const std::string& extra, const std::string& patch_name = "delta.vcdiff")
{
    // Two rows edit this text by searching it for "1000" and for kHashB, so both must remain
    // findable here, and "1000" must not turn up earlier than output_size.
    return "[[derived_disc]]\npatch = " + q(patch_name) + "\npatch_sha256 = " + q(kHashA) +
           "\noutput_size = 1000\noutput_sha256 = " + q(kHashB) + "\n" + extra;
}

// One row of the table: a manifest, the files and links around it, and the outcome. The builder
// methods can be called only on a temporary, so a row is written as M(...) followed by a chain,
// and each link of the chain moves the row on without copying the manifest text.
struct ManifestCase {
    std::string text;
    // Expected text after "<manifest path>: "; "{D}" stands for the package
    // folder. Empty: the manifest is accepted.
    std::string message;
    // Package files (relative to the package folder) and links to create.
    std::vector<std::pair<std::string, std::string>> files;
    // Pairs of link name and link target. The target is stored in the link as written, so a
    // relative one is resolved from the folder holding the link: "../outside/payload.bin" in the
    // package folder leads to the file that the test places beside the package.
    std::vector<std::pair<std::string, std::string>> links;
    // The message is the library's: only this part of it is fixed.
    bool library_text = false;
    // Position in the table, set by numbered(). It keeps rows apart that expect the same message,
    // of which there are several.
    size_t index = 0;

    // Returns the row by value and not as a reference to *this, since the temporary it is called
    // on is gone at the end of the full expression. The name may contain folders, which are
    // created when the file is written.
    ManifestCase file(std::string name, std::string content) &&
    {
        files.emplace_back(std::move(name), std::move(content));
        return std::move(*this);
    }
    // Only records the link. It is created after all the files of the row, and the folder that is
    // to hold it must exist by then.
    ManifestCase link(std::string name, std::string target) &&
    {
        links.emplace_back(std::move(name), std::move(target));
        return std::move(*this);
    }
    // For messages worded by the TOML library. The test then looks for `message` anywhere in the
    // error, so a row can fix the part that matters, such as "bad_cast to integer", and ignore
    // source excerpts and positions around it.
    ManifestCase library() &&
    {
        library_text = true;
        return std::move(*this);
    }
    // Inside the method *this is an lvalue even when the call was made on a temporary, so
    // std::move is needed again to reach file(), which accepts rvalues only. The content matches
    // the hash that overlay_file() declares.
    ManifestCase payload() && { return std::move(*this).file("payload.bin", kPayload); }
    // Supplies the file that derived() names by default. Rows about other derived_disc keys need
    // it so that a missing asset cannot be the reason for their failure.
    ManifestCase delta() && { return std::move(*this).file("delta.vcdiff", "VCD"); }
};

// Short and unique, as test names are made of it.
void PrintTo(const ManifestCase& c, std::ostream* os)
{
    *os << c.index << " " << (c.message.empty() ? std::string("accepted") : c.message);
}

// Fills the members by position, so the values here follow the order of declaration in
// ManifestCase. A member added in the middle of the struct must be added at the same place here.
ManifestCase M(std::string text, std::string message)
{
    return ManifestCase{std::move(text), std::move(message), {}, {}, false, 0};
}

// Takes the table by value, writes the positions into that copy and hands it back, so rows need
// not carry numbers in the source.
std::vector<ManifestCase> numbered(std::vector<ManifestCase> cases)
{
    for (size_t i = 0; i < cases.size(); i++)
        cases[i].index = i;
    return cases;
}

// Nearly every refused row is a valid manifest with one thing changed, so that no other rule can
// answer first; where a row breaks two rules on purpose, it pins which is checked earlier.
// Accepted neighbours sit next to the refused ones to hold a limit from both sides, such as a step
// default of 9 beside 10. Rows that exhaust or crash the TOML reader also expect an ordinary
// message.
std::vector<ManifestCase> all_cases()
{
    // Expressions such as head(1).replace(head(1).find("1.0.0"), 5, "1.0") build the text twice:
    // the position found in one copy is valid in the other because the helpers return the same
    // text for the same arguments. The count must equal the length of the text searched for, here
    // 5, or neighbouring characters are lost or left behind.
    return numbered({
        // The document and the package keys.
        M("a = [\n", "[error] toml::parse_array").library(),
        M("x = " + std::string(20000, '[') + std::string(20000, ']') + "\n" + head(1),
          "the TOML reader ran out of its 1024 KiB stack (arrays or tables nested too deep)"),
        M("x = []\nx.y = 1\n" + head(1), "the TOML reader crashed (signal 11)"),
        M("format_version = \"1\"\n", "bad_cast to integer").library(),
        M("id = \"a\"\n", "key \"format_version\" not found").library(),
        M(head(0), "unsupported format_version"),
        M(head(6), "unsupported format_version"),
        M(head(-1), "unsupported format_version"),
        // 2^32 + 1 would pass as 1 once cut to 32 bits.
        M(head(4294967297), "unsupported format_version"),
        M(head(1).replace(head(1).find("test.pkg"), 8, "Test.pkg"), "invalid package id"),
        M(head(1).replace(head(1).find("1.0.0"), 5, "1.0"), "invalid semantic version"),
        M(head(1).replace(head(1).find("\"Test\""), 6, "\"\""), "package name is empty"),
        M(head(1, "resolver = \"Declarative\"\n"), "resolver must be declarative or builtin:<id>"),
        M(head(1, "resolver = \"builtin:\"\n"), ""),
        M(head(1, "save_compatibility = \"Isolated\"\n"), "save_compatibility must be shared or isolated"),
        M(head(1, "save_compatibility = 1\n"), "bad_cast to string").library(),
        // Author links are read in place, before the package checks.
        M(head(9, "[[author_link]]\nname = \"\"\nurl = \"https://a\"\n"), "empty or duplicate author link name"),
        M(head(1, "author_link = [ { name = \"A\", url = \"https://a\" }, { name = \"A\", url = \"https://b\" } ]\n"),
          "empty or duplicate author link name"),
        M(head(1, "author_link = [ { name = \"A\", url = \"ftp://a\" } ]\n"), "author link URL must use http or https"),
        M(head(1, "author_link = [ { name = \"A\", url = \"HTTPS://a\" } ]\n"),
          "author link URL must use http or https"),
        M(head(1, "author_link = [ { name = \"A\" } ]\n"), "key \"url\" not found").library(),
        M(head(1, "source_url = \"git://x\"\n"), "source URL must use http or https"),
        // Targets, dependencies, conflicts.
        M(head(1) + "[[target]]\ngame_id = \"\"\n", "target game_id is empty"),
        M("format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n", "package has no [[target]] entries"),
        M("format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\ntarget = []\n",
          "package has no [[target]] entries"),
        M("format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\ntarget = 5\n", "bad_cast to array")
            .library(),
        M(head(1) + "[[dependency]]\nid = \"Base\"\n", "invalid dependency id"),
        M(head(1, "conflicts = [\"ok\", \"Bad\"]\n"), "invalid conflict id"),
        M(head(1, "conflicts = [\"ok\", 1]\n"), "bad_cast to string").library(),
        M(head(1, "conflicts = []\n"), ""),
        M(head(1, "unknown_key = { deep = 1 }\n"), ""),
        // Features.
        M(head(1) + kMain + "[[feature]]\nid = \"main\"\nname = \"\"\n", "invalid or duplicate feature id"),
        M(head(1) + "[[feature]]\nid = \"Main\"\nname = \"M\"\n", "invalid or duplicate feature id"),
        M(head(1) + "[[feature]]\nid = \"main\"\nname = \"\"\n", "feature name is empty"),
        M(head(1, "feature = []\n"), "package has no [[feature]] entries"),
        M(head(1) + "[[feature]]\nid = \"main\"\nname = \"M\"\ngroup = 3\n", "bad_cast to string").library(),
        M(head(1) + "[[feature]]\nid = \"main\"\n", "key \"name\" not found").library(),
        // Options.
        M(feat(1) + int_option("x", 0, 1, 0, "", "nope"), "option references unknown feature"),
        M(feat(1) + int_option("level", 0, 1, 0), "invalid or duplicate option id"),
        M(feat(1) + int_option("Level", 0, 1, 0), "invalid or duplicate option id"),
        M(feat(1) + int_option("level", 0, 1, 0, "", "other"), ""),
        M(feat(1) + "[[option]]\nid = \"x\"\nlabel = \"X\"\ntype = \"boolean\"\n", "key \"feature\" not found")
            .library(),
        M(feat(1) + option("flag", "type = \"boolean\"\ndefault = \"yes\"\n"), "boolean default must be true or false"),
        M(feat(1) + option("flag", "type = \"choice\"\ndefault = \"a\"\nchoice = []\n"),
          "choice default is not declared"),
        M(feat(1) + option("flag", "type = \"choice\"\ndefault = \"a\"\n"), "key \"choice\" not found").library(),
        M(feat(1) + int_option("x", 0, 10, 10, "step = 3\n"), "invalid integer bounds/default"),
        M(feat(1) + int_option("x", 0, 10, 9, "step = 3\n"), ""),
        M(feat(1) + int_option("x", 0, 10, 0, "step = 0\n"), "invalid integer bounds/default"),
        M(feat(1) + int_option("x", 5, 4, 5), "invalid integer bounds/default"),
        M(feat(1) + int_option("x", 0, 10, -1), "invalid integer bounds/default"),
        M(feat(1) + option("flag", "type = \"Boolean\"\n"), "unknown option type"),
        M(feat(1) + option("flag", "type = \"boolean\"\ndisabled_by = \"flag\"\n"), "option disabled_by references itself"),
        M(feat(1) + option("flag", "type = \"boolean\"\ndisabled_by = \"level\"\n"),
          "option disabled_by must name a boolean option in the same feature"),
        M(feat(1) + option("flag", "type = \"boolean\"\ndisabled_by = \"later\"\n") +
              option("later", "type = \"boolean\"\n"),
          ""),
        // Resources.
        M(feat(4, "resource = []\n"), "resources require format_version 5"),
        M(feat(5) + "[[resource]]\nfeature = \"nope\"\nid = \"art\"\nlabel = \"Art\"\n",
          "resource references unknown feature"),
        M(feat(5) + "[[resource]]\nfeature = \"main\"\nid = \"a b\"\nlabel = \"Art\"\n",
          "invalid or duplicate resource id"),
        M(feat(5) + "[[resource]]\nfeature = \"main\"\nid = \"art\"\nlabel = \"Art\"\n[[resource]]\nfeature = "
                    "\"main\"\nid = \"art\"\nlabel = \"Art\"\n",
          "invalid or duplicate resource id"),
        M(feat(5) + "[[resource]]\nfeature = \"main\"\nid = \"art\"\nlabel = \"\"\n", "resource label is empty"),
        M(feat(5) + "[[resource]]\nfeature = \"main\"\nid = \"art\"\nlabel = \"Art\"\nformat = \"dir\"\n",
          "resource format must be file or directory"),
        // Constraints.
        M(feat(2, "constraint = []\n"), "constraints require format_version 3"),
        M(feat(3) + "[[constraint]]\nfeature = \"nope\"\nkind = \"x\"\n", "constraint references unknown feature"),
        M(feat(3) + "[[constraint]]\nfeature = \"main\"\nkind = \"ordered\"\n", "unknown constraint kind"),
        M(feat(3) + "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = \"up\"\noptions = "
                    "[\"level\"]\n",
          "ordered_integer direction must be nondecreasing or nonincreasing"),
        M(feat(3) + "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = "
                    "\"nondecreasing\"\noptions = [\"level\"]\n",
          "ordered_integer requires at least two options"),
        M(feat(3) + int_option("far", 0, 9, 0, "", "other") +
              "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = "
              "\"nondecreasing\"\noptions = [\"level\", \"far\"]\n",
          "ordered_integer must reference same-feature integer options"),
        M(feat(3) + "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = "
                    "\"nondecreasing\"\noptions = [\"level\", \"on\"]\n",
          "ordered_integer must reference same-feature integer options"),
        M(feat(3) + "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = "
                    "\"nondecreasing\"\noptions = [\"level\", \"stride\", \"level\"]\n",
          "ordered_integer contains a duplicate option"),
        M(feat(3) + int_option("near", 0, 10, 5) + int_option("far", 0, 10, 3) +
              "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = "
              "\"nondecreasing\"\noptions = [\"near\", \"far\"]\n",
          "constraint defaults are invalid: near label must be less than or equal to far label"),
        M(feat(3) + "[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\n",
          "requires_feature constraints require format_version 4"),
        M(feat(4) + "[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\nrequires_feature = \"nope\"\n",
          "requires_feature references unknown feature"),
        M(feat(4) + "[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\nrequires_feature = "
                    "\"other\"\nrequires_option = \"level\"\n",
          "requires_feature option constraint requires both requires_option and requires_value"),
        M(feat(4) + "[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\nrequires_feature = "
                    "\"other\"\nrequires_option = \"level\"\nrequires_value = \"1\"\n",
          "requires_feature references unknown option"),
        M(feat(4) + int_option("depth", 0, 3, 0, "", "other") +
              "[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\nrequires_feature = "
              "\"other\"\nrequires_option = \"depth\"\nrequires_value = \"4\"\n",
          "requires_feature references invalid option value"),
        // Patches: entry keys.
        M(feat(1) + "[[patch]]\nfeature = \"nope\"\n", "patch references unknown feature"),
        M(feat(1) + "[[patch]]\ntarget = \"main_exe\"\n", "key \"feature\" not found").library(),
        M(feat(1) + patch("target = \"main_exe\"\naddress = -4\n"), "patch address is negative"),
        M(feat(1) + patch("target = \"main_exe\"\naddress = \"80010000\"\n"), "bad_cast to integer").library(),
        M(feat(1) + patch("target = \"disc_user\"\noffset = -1\n"), "patch offset is negative"),
        M(feat(1) + patch("target = \"Main_exe\"\n"), "patch target must be main_exe, disc_raw, or disc_user"),
        M(feat(1) + patch("target = \"disc-raw\"\n"), "patch target must be main_exe, disc_raw, or disc_user"),
        M(feat(1) + exe_patch(" _ ", "replace = \"\"\n"), "patch expected must be non-empty hex"),
        M(feat(1) + exe_patch("xyz", "replace = \"00\"\n"), "patch expected must be non-empty hex"),
        M(feat(1) + exe_patch("00", ""), "patch requires exactly one of replace, replace_from, or fields"),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nfields = []\n"),
          "patch requires exactly one of replace, replace_from, or fields"),
        M(feat(1) + exe_patch("0000", "replace = \"01\"\n"),
          "patch expected/replace must be equal-length non-empty hex"),
        M(feat(1) + exe_patch("0000", "replace = \"01zz\"\n"),
          "patch expected/replace must be equal-length non-empty hex"),
        // replace_from.
        M(feat(1) + replace_from("bogus = 1"), "replace_from requires format_version 2"),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u8\", zeta = 1, beta = 2"),
          "replace_from has unknown field: beta"),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u8\", offset = -1"),
          "replace_from offset must not be negative"),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u24le\""), "replace_from encoding is unsupported"),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u8\", omit_when_default = true"),
          "typed MIPS encodings and omit_when_default require format_version 3"),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u8\", omit_when_default = false"), ""),
        M(feat(2) + replace_from("option = \"level\", encoding = \"mips_lui_ori_u32\""),
          "typed MIPS encodings and omit_when_default require format_version 3"),
        M(feat(2) + replace_from("option = \"on\", encoding = \"u8\""),
          "replace_from must reference a same-feature integer option"),
        M(feat(2) + replace_from("option = \"u16le\", encoding = \"u8\""),
          "replace_from must reference a same-feature integer option"),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u16le\", offset = 2"), ""),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u16le\", offset = 3"),
          "replace_from value exceeds expected byte range"),
        M(feat(2) + replace_from("option = \"level\", encoding = \"u8\", addend = 1"),
          "replace_from option range/addend does not fit encoding"),
        M(feat(2) + replace_from("encoding = \"u8\""), "key \"option\" not found").library(),
        M(feat(3) + exe_patch(kLuiOri, "replace_from = { option = \"level\", encoding = \"mips_lui_ori_u32\", addend "
                                       "= 1 }\n"),
          "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without "
          "an addend"),
        M(feat(3) + patch("target = \"main_exe\"\naddress = 0x80010002\nexpected = " + q(kLuiOri) +
                          "\nreplace_from = { option = \"level\", encoding = \"mips_lui_ori_u32\" }\n"),
          "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without "
          "an addend"),
        M(feat(3) + exe_patch("3412003C78560034", "replace_from = { option = \"level\", encoding = "
                                                  "\"mips_lui_ori_u32\" }\n"),
          "typed MIPS encoding guard is not a linked LUI/ORI register pair"),
        M(feat(3) + exe_patch("3412023C78566234", "replace_from = { option = \"level\", encoding = "
                                                  "\"mips_lui_ori_u32\" }\n"),
          "typed MIPS encoding guard is not a linked LUI/ORI register pair"),
        // Sparse fields.
        M(feat(3) + fields("00", ""), "sparse patch fields require format_version 4"),
        M(feat(4) + fields("00", ""), "sparse patch fields must not be empty"),
        M(feat(4) + fields("00", "{ replace = \"01\", shift = 1 }"), "sparse patch field has unknown field: shift"),
        M(feat(4) + fields("00", "{ replace = \"01\", offset = -1 }"),
          "sparse patch field offset must not be negative"),
        M(feat(4) + fields("00", "{ replace = \"01\", addend = 1 }"),
          "sparse patch field requires exactly one of literal replace or option encoding"),
        M(feat(4) + fields("00", "{ offset = 0 }"),
          "sparse patch field requires exactly one of literal replace or option encoding"),
        M(feat(4) + fields("00", "{ replace = \"\" }"), "sparse patch literal field must be non-empty hex"),
        M(feat(4) + fields("0000", "{ replace = \"0102\", offset = 1 }"), "sparse patch field exceeds expected guard"),
        M(feat(4) + fields("00", "{ addend = 1 }"), "sparse dynamic field requires option and encoding"),
        M(feat(4) + fields("00", "{ option = \"level\", encoding = \"u12\" }"),
          "sparse dynamic field encoding is unsupported"),
        M(feat(4) + fields("00", "{ option = \"mode\", encoding = \"u8\" }"),
          "sparse dynamic field must reference a same-feature integer option"),
        M(feat(4) + fields("00", "{ option = \"level\", encoding = \"u8\", addend = 1 }"),
          "sparse dynamic field option range/addend does not fit encoding"),
        M(feat(4) + fields("000000", "{ option = \"level\", encoding = \"u32le\" }"),
          "sparse patch field exceeds expected guard"),
        M(feat(4) + fields(kLuiOri, "{ option = \"level\", encoding = \"mips_lui_ori_u32\", offset = 4 }"),
          "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"),
        M(feat(4) + fields("0000" + kLuiOri, "{ option = \"level\", encoding = \"mips_lui_ori_u32\", offset = 2 }"),
          "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"),
        M(feat(4) + fields("00000000" + kLuiOri, "{ option = \"level\", encoding = \"mips_lui_ori_u32\", offset = 4 }"),
          ""),
        M(feat(4) + patch("target = \"disc_raw\"\noffset = 0\nexpected = " + q(kLuiOri) +
                          "\nfields = [ { option = \"level\", encoding = \"mips_lui_ori_u32\" } ]\n"),
          "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"),
        M(feat(4) + fields(kLuiOri, "{ replace = \"0000\" }, { option = \"level\", encoding = \"mips_lui_ori_u32\" }"),
          "sparse patch fields overlap"),
        M(feat(4) + fields(kLuiOri, "{ replace = \"0000\", offset = 2 }, { option = \"level\", encoding = "
                                    "\"mips_lui_ori_u32\" }"),
          ""),
        M(feat(4) + fields("0000", "{ option = \"level\", encoding = \"u8\", offset = 1 }, { replace = \"00\", offset "
                                   "= 1 }"),
          "sparse patch fields overlap"),
        // Placement.
        M(feat(1) + patch("target = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"00000000\"\nreplace = "
                          "\"01000000\"\n"),
          ""),
        M(feat(1) + patch("target = \"main_exe\"\naddress = 0xFFFFFFFC\nexpected = \"0000000000\"\nreplace = "
                          "\"0100000000\"\n"),
          "main_exe patch exceeds 32-bit guest address space"),
        M(feat(1) + patch("target = \"main_exe\"\naddress = 0x100000000\nexpected = \"00\"\nreplace = \"01\"\n"),
          "main_exe patch exceeds 32-bit guest address space"),
        M(feat(1) + patch("target = \"disc_raw\"\noffset = 2350\nexpected = \"0000\"\nreplace = \"0101\"\n"), ""),
        M(feat(1) + patch("target = \"disc\"\noffset = 2350\nexpected = \"000000\"\nreplace = \"010101\"\n"),
          "disc patch may not cross a sector boundary"),
        M(feat(1) + patch("target = \"disc_user\"\noffset = 2047\nexpected = \"0000\"\nreplace = \"0101\"\n"),
          "disc patch may not cross a sector boundary"),
        M(feat(1) + patch("target = \"disc_user\"\noffset = 8796093022208\nexpected = \"00\"\nreplace = \"01\"\n"),
          "disc patch LBA exceeds runtime index range"),
        M(feat(1) + patch("target = \"disc_user\"\noffset = 8796093024255\nexpected = \"0000\"\nreplace = \"0101\"\n"),
          "disc patch may not cross a sector boundary"),
        // when_integer and conditions.
        M(feat(3) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"level\", op = \"eq\", value = 1 }\n"),
          "when_integer requires format_version 4"),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"level\", op = \"eq\", value = 1, "
                                    "unit = 2 }\n"),
          "when_integer has unknown field: unit"),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"level\", op = \"==\", value = 1 }\n"),
          "when_integer op must be eq, ne, lt, le, gt, or ge"),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"on\", op = \"eq\", value = 1 }\n"),
          "when_integer must reference a same-feature integer option"),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"stride\", op = \"lt\", value = "
                                    "101 }\n"),
          "when_integer value is outside option bounds"),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"stride\", op = \"eq\", value = "
                                    "7 }\n"),
          "when_integer equality value is not selectable"),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"stride\", op = \"lt\", value = "
                                    "7 }\n"),
          ""),
        M(feat(4) + exe_patch("00", "replace = \"01\"\nwhen_integer = { option = \"stride\", op = \"eq\" }\n"),
          "key \"value\" not found")
            .library(),
        M(feat(1) + exe_patch("00", "replace = \"01\"\nwhen_option = \"nope\"\nwhen_value = \"1\"\n"),
          "patch references unknown option"),
        M(feat(1) + exe_patch("00", "replace = \"01\"\nwhen_option = \"on\"\n"),
          "patch condition requires both when_option and when_value"),
        M(feat(1) + exe_patch("00", "replace = \"01\"\nwhen_option = \"on\"\nwhen_value = \"true\"\nwhen = { on = "
                                    "\"false\" }\n"),
          "patch has conflicting conditions for on"),
        M(feat(1) + exe_patch("00", "replace = \"01\"\nwhen = { mode = \"c\" }\n"),
          "patch condition has invalid option value"),
        // Overlays.
        M(legacy(1, "overlay = []\n"), "disc overlays require explicit [[feature]] ownership"),
        M(feat(1) + "[[overlay]]\nfeature = \"nope\"\n", "overlay references unknown feature"),
        M(feat(1) + "[[overlay]]\nfeature = \"main\"\ntarget = \"disc\"\n",
          "overlay target must be disc_raw or disc_user"),
        M(feat(1) + "[[overlay]]\nfeature = \"main\"\ntarget = \"disc_raw\"\noffset = -2\n",
          "overlay offset is negative"),
        M(feat(1) + overlay_file("../payload.bin"), "overlay file path is unsafe"),
        M(feat(1) + overlay_file("/etc/hosts"), "overlay file path is unsafe"),
        M(feat(1) + overlay("file = \"payload.bin\"\nsha256 = " + q(std::string(64, 'A')) + "\n"),
          "overlay hashes must be lowercase SHA-256"),
        M(feat(1) + overlay_file("payload.bin", "expected_sha256 = " + q(std::string(63, 'a')) + "\n"),
          "overlay hashes must be lowercase SHA-256"),
        M(feat(1) + overlay_file("payload.bin", "expected_sha256 = 5\n"), "bad_cast to string").library().payload(),
        M(feat(1) + overlay_file("missing.bin"), "cannot open {D}/missing.bin"),
        M(feat(1) + overlay("file = \"empty.bin\"\nsha256 = " + q(fingerprint_text("")) + "\n"),
          "overlay payload is empty")
            .file("empty.bin", ""),
        M(feat(1) + overlay_file("payload.bin"), "overlay payload checksum failed").file("payload.bin", "other bytes"),
        M(feat(3) + overlay_file("payload.bin", "when_feature = { package = \"a\", feature = \"b\", enabled = true }\n"),
          "overlay when_feature requires format_version 4")
            .payload(),
        M(feat(4) + overlay_file("payload.bin", "when_feature = { package = \"a\", feature = \"b\", enabled = true, "
                                                "state = 1 }\n"),
          "overlay when_feature has unknown field: state")
            .payload(),
        M(feat(4) + overlay_file("payload.bin", "when_feature = { package = \"A\", feature = \"b\", enabled = true }\n"),
          "overlay when_feature references an invalid id")
            .payload(),
        M(feat(4) + overlay_file("payload.bin", "when_feature = { package = \"a\", feature = \"b\" }\n"),
          "key \"enabled\" not found")
            .library()
            .payload(),
        M(feat(1) + overlay_file("payload.bin", "when_option = \"nope\"\nwhen_value = \"1\"\n"),
          "overlay references unknown option")
            .payload(),
        M(feat(1) + "[[target]]\ngame_id = \"other\"\n" + overlay_file("payload.bin"),
          "feature disc overlays require an exact disc_sha256 on every [[target]]")
            .payload(),
        M(feat(1) + "[[target]]\ngame_id = \"other\"\n", ""),
        // Links inside the package may not lead out of it.
        M(feat(1) + overlay_file("link.bin"), "overlay file path is unsafe").link("link.bin", "../outside/payload.bin"),
        M(feat(1) + overlay_file("sub/payload.bin"), "overlay file path is unsafe").link("sub", "../outside"),
        M(feat(1) + overlay_file("alias.bin"), "").payload().link("alias.bin", "payload.bin"),
        // Plugins.
        M(legacy(5, "plugin = []\n"), "plugins require explicit [[feature]] ownership"),
        M(feat(4) + "[[plugin]]\nfeature = \"main\"\nid = \"psx.pgxp\"\n", "plugins require format_version 5"),
        M(feat(5) + "[[plugin]]\nfeature = \"nope\"\nid = \"psx.pgxp\"\n", "plugin references unknown feature"),
        M(feat(5) + "[[plugin]]\nfeature = \"main\"\nid = \"PGXP\"\n", "invalid plugin id"),
        M(feat(5) + "[[plugin]]\nfeature = \"main\"\nid = \"psx.unknown\"\n", ""),
        M(feat(5) + "[[plugin]]\nfeature = \"main\"\nid = \"psx.pgxp\"\nwhen = { level = \"1\", nope = \"1\" }\n",
          "plugin references unknown option"),
        // Derived discs.
        M(feat(1, "derived_disc = []\n"),
          "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"),
        M(legacy(1) + derived("kind = \"VCDIFF\"\n"), "derived_disc kind must be vcdiff").delta(),
        M(legacy(1) + derived("", "../delta.vcdiff"), "derived_disc patch path is unsafe"),
        M(legacy(1) + derived("", "link.vcdiff"), "derived_disc patch path is unsafe")
            .link("link.vcdiff", "../outside/payload.bin"),
        M(legacy(1) + derived("").replace(derived("").find(kHashB), 64, std::string(64, 'B')),
          "derived_disc hashes must be lowercase SHA-256")
            .delta(),
        M(legacy(1) + derived("").replace(derived("").find("1000"), 4, "0"), "derived_disc output_size must be positive")
            .delta(),
        M(legacy(1) + derived("when_option = \"on\"\nwhen_value = \"maybe\"\n"),
          "derived_disc condition has invalid option value")
            .delta(),
        M(legacy(1) + derived("when = { nope = \"1\" }\n"), "derived_disc references unknown option").delta(),
        M(legacy(1) + derived("", "folder"), "derived_disc patch asset is missing: folder").file("folder/x", ""),
        M(legacy(1) + derived("", "./sub/../gone.vcdiff"), "derived_disc patch asset is missing: ./sub/../gone.vcdiff"),
        // A backslash separates like a slash (written doubled in TOML).
        M(legacy(1) + derived("", "sub\\\\delta.vcdiff"), "derived_disc patch asset is missing: sub\\delta.vcdiff"),
        M(legacy(1) + derived(""), "").delta(),
        // Format gates are met in reading order: resources before
        // constraints, and an earlier error of another kind first.
        M(feat(2, "resource = []\nconstraint = []\n"), "resources require format_version 5"),
        M(feat(1) + option("bad", "type = \"nope\"\n") + replace_from("option = \"level\""), "unknown option type"),
        M(legacy(4, "plugin = []\n"), "plugins require explicit [[feature]] ownership"),
        M(feat(1) + overlay_file("payload.bin", "when_feature = { package = \"a\", feature = \"b\", enabled = "
                                                "true }\n") +
              exe_patch("00", "replace = \"01\"\nwhen_integer = {}\n"),
          "when_integer requires format_version 4")
            .payload(),
    });
}

// Gives each row a temporary folder of its own. The package is placed one level below it, which
// leaves room for files outside the package that are still removed with the test.
class ManifestTable : public ::testing::TestWithParam<ManifestCase> {
protected:
    // The folder is made before the body runs, so a row can neither see files left by another nor
    // pass because of them.
    void SetUp() override { root_ = kvtest::make_temp_dir("manifest"); }
    // Runs after a failed ASSERT as well, so the folder also goes when the body stops early.
    void TearDown() override { kvtest::remove_tree(root_); }
    std::string root_;
};

// Creates the parent folders first, which lets callers name files such as "data/payload.bin"
// directly. An existing file is replaced, as happens when one test reads two manifests in turn.
void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes as given, which matters because checksum and size are compared.
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // reader opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Replaces each occurrence from left to right; a string without `from` comes back unchanged.
// `from` must not be empty, since an empty search text is found at every position.
std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains `from` itself is
    // not expanded again.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// Builds the package on disk, reads it and compares the outcome. Accepted rows are checked only
// for success and for an untouched error text; the values read from valid manifests are the
// concern of the ManifestRecord tests.
TEST_P(ManifestTable, RecordOrMessage)
{
    const ManifestCase& c = GetParam();
    // A subfolder and not the temporary folder itself, so that "../outside" in a link or path
    // leads to a real place within the test's own folder. Such a row is then refused for leaving
    // the package and not because the file is absent.
    const fs::path pkg = fs::path(root_) / "pkg";
    // Something outside the package for links to lead to.
    write_text(fs::path(root_) / "outside" / "payload.bin", kPayload);
    write_text(pkg / "manifest.toml", c.text);
    // Writing a file creates its folders, and one row depends on that: "folder/x" makes "folder"
    // exist as a directory, and a derived disc naming it must still be told that its asset is
    // missing.
    for (const auto& [name, content] : c.files)
        write_text(pkg / name, content);
    // create_symlink takes the target first and the new link second. It runs after the files, so
    // "alias.bin" points to a payload that is already there, and it throws if the link cannot be
    // made, which fails the test.
    for (const auto& [name, target] : c.links)
        fs::create_symlink(target, pkg / name);

    const fs::path manifest = pkg / "manifest.toml";
    ModPackage package;
    // A marker rather than an empty string: it shows that a successful read leaves the caller's
    // error text alone, which an empty start value could not tell from clearing it.
    std::string error = "untouched";
    const bool ok = ModPackageManager::read_manifest(manifest, package, &error);
    // Adds the manifest to any failure reported below, as the index and message in a test name do
    // not show which text was read.
    SCOPED_TRACE("manifest:\n" + c.text);
    // An empty message means the row must be accepted, so there is no prefix or text to compare
    // and the test ends here.
    if (c.message.empty()) {
        EXPECT_TRUE(ok) << error;
        EXPECT_EQ(error, "untouched");
        return;
    }
    ASSERT_FALSE(ok);
    const std::string prefix = manifest.string() + ": ";
    // A fatal check, because the substr call below would throw if the error were shorter than the
    // prefix. compare() itself copes with a short string and just reports a difference.
    ASSERT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    // The package folder is known only at run time, so rows write "{D}" for it: "cannot open
    // {D}/missing.bin" becomes the full path of that file. Rows without the mark pass through
    // unchanged.
    const std::string expected = replace_all(c.message, "{D}", pkg.string());
    // Library messages are searched for the expected part, while the reader's own must match to
    // the last character, so a reworded message has to be changed in the table too.
    if (c.library_text)
        EXPECT_NE(error.find(expected), std::string::npos) << error;
    else
        EXPECT_EQ(error.substr(prefix.size()), expected);
}

// Creates one test per row, named from what PrintTo writes. The name starts from the row's index,
// so a row inserted in the middle renames those after it, and a test filter kept elsewhere may
// then pick a different case.
INSTANTIATE_TEST_SUITE_P(Rules, ManifestTable, ::testing::ValuesIn(all_cases()), kvtest::CaseName());

// ---------------------------------------------------------------- records

class ManifestRecord : public ::testing::Test {
protected:
    void SetUp() override { root_ = kvtest::make_temp_dir("manifest"); }
    void TearDown() override { kvtest::remove_tree(root_); }

    // Writes a manifest that must be valid, together with its files, and returns the record. It
    // may be called more than once in a test; the manifest is overwritten, but files from an
    // earlier call stay in the folder.
    ModPackage read(const std::string& text, const std::vector<std::pair<std::string, std::string>>& files = {})
    {
        const fs::path pkg = fs::path(root_) / "pkg";
        write_text(pkg / "manifest.toml", text);
        for (const auto& [name, content] : files)
            write_text(pkg / name, content);
        ModPackage package;
        std::string error;
        // EXPECT and not ASSERT, since gtest's fatal checks can be used only in functions
        // returning void. After a failed read the test goes on with the partly filled record, so
        // the tests check sizes with ASSERT before they index a list.
        EXPECT_TRUE(ModPackageManager::read_manifest(pkg / "manifest.toml", package, &error)) << error;
        return package;
    }
    // The folder read() writes to, needed to check paths that the reader makes absolute by joining
    // them to the package folder.
    fs::path dir() const { return fs::path(root_) / "pkg"; }
    std::string root_;
};

// Gives only the required keys plus author and description, so that what the remaining members
// hold is the reader's defaults.
TEST_F(ManifestRecord, MinimalLegacyManifest)
{
    const ModPackage p = read("format_version = 1\nid = \"tiny\"\nversion = \"0.1.0\"\nname = \"Tiny\"\nauthor = "
                              "\"Ana\"\ndescription = \"Small\"\n[[target]]\ngame_id = \"*\"\n");
    EXPECT_EQ(p.format_version, 1u);
    EXPECT_EQ(p.id, "tiny");
    EXPECT_EQ(p.resolver, "declarative");
    EXPECT_EQ(p.save_compatibility, "shared");
    EXPECT_EQ(p.directory, dir());
    EXPECT_TRUE(p.author_links.empty() && p.dependencies.empty() && p.options.empty());
    ASSERT_EQ(p.targets.size(), 1u);
    // The game id is kept as written. "*" gets no special treatment while reading, and a target
    // without hashes is valid as long as there are no feature overlays.
    EXPECT_EQ(p.targets[0].game_id, "*");
    EXPECT_TRUE(p.targets[0].exe_sha256.empty() && p.targets[0].disc_sha256.empty());
    // Without a [[feature]] table the reader makes one feature, "legacy", and gives it the
    // package's name, author and description, so that later code finds a feature in old packages
    // too.
    ASSERT_EQ(p.features.size(), 1u);
    const ModFeature& f = p.features[0];
    EXPECT_EQ(f.id, "legacy");
    EXPECT_EQ(f.name, "Tiny");
    EXPECT_EQ(f.author, "Ana");
    EXPECT_EQ(f.description, "Small");
    EXPECT_EQ(f.group, "General");
    EXPECT_TRUE(f.legacy);
    EXPECT_FALSE(f.default_enabled || f.hidden);
}

// Old packages carry keys that newer rules would refuse or that have the wrong type. The record
// shows which of them are ignored, which fall back to a default and which are kept unchanged.
TEST_F(ManifestRecord, Version1LegacyPatchesAndDerivedDisc)
{
    const ModPackage p = read(head(1, "conflicts = [\"old.pkg\", \"old.pkg\"]\n") +
                                  "[[dependency]]\nid = \"base.pkg\"\n[[dependency]]\nid = \"base.pkg\"\nversion = "
                                  "\"^1.0.0\"\n" +
                                  option("speed", "type = \"choice\"\ndefault = \"fast\"\n[[option.choice]]\nvalue = "
                                                  "\"fast\"\nlabel = \"Fast\"\n[[option.choice]]\nvalue = "
                                                  "\"fast\"\nlabel = \"Again\"\n",
                                         "ignored") +
                                  option("on", "type = \"boolean\"\ndefault = true\n") +
                                  "[[patch]]\nfeature = \"ignored\"\ntarget = \"main_exe\"\naddress = "
                                  "0x80010000\nexpected = \"00000000\"\nreplace = \"01 00_00 00\"\nwhen = { speed = "
                                  "\"fast\", on = \"false\" }\n"
                                  "[[patch]]\ntarget = \"disc\"\noffset = 2350\nexpected = \"AABB\"\nreplace = "
                                  "\"ccdd\"\norder = \"late\"\n" +
                                  derived("when_option = \"speed\"\nwhen_value = \"fast\"\n"),
                              {{"delta.vcdiff", "VCD"}});
    // A repeated conflict is neither refused nor merged, and the same holds for the two
    // dependencies on "base.pkg" below. Code that uses these lists must cope with duplicates.
    EXPECT_EQ(p.conflicts, (std::vector<std::string>{"old.pkg", "old.pkg"}));
    ASSERT_EQ(p.dependencies.size(), 2u);
    // A dependency without a version takes any, written as "*".
    EXPECT_EQ(p.dependencies[0].version, "*");
    EXPECT_EQ(p.dependencies[1].version, "^1.0.0");
    ASSERT_EQ(p.options.size(), 2u);
    // The manifest says "ignored", a feature that does not exist. In a legacy package the key is
    // not looked at and the option goes to the feature made by the reader; the first patch below
    // shows the same.
    EXPECT_EQ(p.options[0].feature, "legacy");
    EXPECT_EQ(p.options[0].type, ModOptionType::choice);
    // Two choices share the value "fast" and both are kept, so a value does not identify a single
    // choice entry.
    EXPECT_EQ(p.options[0].choices.size(), 2u);
    // A TOML boolean is not the string the key wants: the default holds.
    EXPECT_EQ(p.options[1].default_value, "false");
    ASSERT_EQ(p.patches.size(), 2u);
    const ModPatch& a = p.patches[0];
    EXPECT_EQ(a.feature, "legacy");
    EXPECT_EQ(a.target, ModPatchTarget::main_exe);
    // One member holds the place for every target: the guest address for main_exe and the byte
    // offset for disc patches. It is compared as unsigned, as addresses from 0x80000000 up do not
    // fit a signed 32-bit number.
    EXPECT_EQ(a.offset, 0x80010000u);
    // Written as "01 00_00 00": spaces and underscores between the digits are skipped, and four
    // bytes remain to match the four of the guard.
    EXPECT_EQ(a.replace, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(a.order, 0);
    // With several conditions the single pair holds the first one in key order and not in the
    // order written: "on" sorts before "speed", although the manifest names speed first. The
    // complete set is in `when`.
    EXPECT_EQ(a.when_option, "on");
    EXPECT_EQ(a.when_value, "false");
    EXPECT_EQ(a.when.size(), 2u);
    const ModPatch& b = p.patches[1];
    // For patches "disc" is another name for disc_raw, so 2350 counts bytes in sectors of 2352.
    EXPECT_EQ(b.target, ModPatchTarget::disc_raw);
    EXPECT_EQ(b.expected, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(b.replace, (std::vector<uint8_t>{0xCC, 0xDD}));
    // order = "late" is not an integer, so the fallback applies, which is the entry's position in
    // the list: 1 for the second patch. The first patch has no order key and got 0 in the same
    // way.
    EXPECT_EQ(b.order, 1);
    EXPECT_TRUE(b.when_option.empty() && b.when.empty());
    ASSERT_EQ(p.derived_discs.size(), 1u);
    const ModDerivedDisc& d = p.derived_discs[0];
    EXPECT_EQ(d.kind, "vcdiff");
    // The record holds the path joined to the package folder, not the bare name from the manifest,
    // so users of the record need not know the folder.
    EXPECT_EQ(d.patch, dir() / "delta.vcdiff");
    EXPECT_EQ(d.patch_sha256, kHashA);
    EXPECT_EQ(d.output_size, 1000);
    EXPECT_EQ(d.output_sha256, kHashB);
    // A condition given as when_option and when_value reaches the same members that a `when` table
    // fills for patches.
    EXPECT_EQ(d.when_option, "speed");
    EXPECT_EQ(d.when_value, "fast");
}

// Covers the optional package and feature keys and the first form of a replacement computed from
// an option. A second, smaller manifest shows what happens to a source name without a link.
TEST_F(ManifestRecord, Version2PackageKeysAndReplaceFrom)
{
    const ModPackage p = read(feat(2, "author = \"Ana\"\nsource_url = \"https://example.org\"\nresolver = "
                                      "\"builtin:text.swap\"\n[[author_link]]\nname = \"Site\"\nurl = "
                                      "\"http://ana.example\"\n") +
                              "[[feature]]\nid = \"extra\"\nname = \"Extra\"\ngroup = \"Looks\"\ndefault_enabled = "
                              "\"yes\"\nhidden = true\n" +
                              exe_patch("00000000", "order = -3\nreplace_from = { option = \"level\", encoding = "
                                                    "\"u16le\", offset = 2, addend = -0 }\n"));
    // The manifest has a source URL but no name for it, so the reader supplies this one.
    EXPECT_EQ(p.source_name, "Project page");
    EXPECT_EQ(p.resolver, "builtin:text.swap");
    ASSERT_EQ(p.author_links.size(), 1u);
    EXPECT_EQ(p.author_links[0].url, "http://ana.example");
    ASSERT_EQ(p.features.size(), 3u);
    // Declared features do not inherit the package author "Ana"; only the feature made for a
    // legacy package copies it.
    EXPECT_EQ(p.features[0].author, "");
    EXPECT_EQ(p.features[2].group, "Looks");
    // default_enabled = "yes" is text and not a boolean, so it counts as missing and the default,
    // off, holds. The real boolean for `hidden` is taken.
    EXPECT_FALSE(p.features[2].default_enabled);
    EXPECT_TRUE(p.features[2].hidden);
    EXPECT_FALSE(p.features[2].legacy);
    ASSERT_EQ(p.patches.size(), 1u);
    const ModPatch& r = p.patches[0];
    // A patch has exactly one of its three forms, so the members of the other two stay empty and
    // tell a reader of the record which form it is.
    EXPECT_TRUE(r.replace.empty() && r.fields.empty());
    EXPECT_EQ(r.replace_from_option, "level");
    EXPECT_EQ(r.encoding, ModValueEncoding::u16le);
    // Two bytes from offset 2 end at 4, the full length of the guard, so this is the last place
    // where the value fits.
    EXPECT_EQ(r.replace_from_offset, 2u);
    EXPECT_EQ(r.addend, 0);
    EXPECT_FALSE(r.omit_when_default);
    // A written order is used as it is, negative numbers included; the position in the list is
    // only the fallback.
    EXPECT_EQ(r.order, -3);
    // A source name without a link stays as written.
    const ModPackage named = read(head(1, "source_name = \"Forum\"\n"));
    EXPECT_EQ(named.source_name, "Forum");
    EXPECT_TRUE(named.source_url.empty());
}

// The defaults must satisfy the constraint too, which is why "far" starts at 10 while "level"
// starts at 0. The patch uses the plain pair guard at an aligned address with no addend, the only
// shape in which replace_from accepts the typed encoding.
TEST_F(ManifestRecord, Version3TypedMipsAndOrderedConstraint)
{
    const ModPackage p = read(feat(3) + int_option("far", 0, 300, 10, "step = 10\n") +
                              exe_patch(kLuiOri, "replace_from = { option = \"level\", encoding = "
                                                 "\"mips_lui_ori_u32\", omit_when_default = true }\n") +
                              "[[constraint]]\nfeature = \"main\"\nkind = \"ordered_integer\"\ndirection = "
                              "\"nondecreasing\"\noptions = [\"level\", \"far\"]\n");
    ASSERT_EQ(p.patches.size(), 1u);
    EXPECT_EQ(p.patches[0].encoding, ModValueEncoding::mips_lui_ori_u32);
    EXPECT_TRUE(p.patches[0].omit_when_default);
    const ModOption* far = find_option(p, "main", "far");
    // Fatal, as the pointer is used right below and find_option() gives null for an unknown
    // option.
    ASSERT_NE(far, nullptr);
    // The integer 10 of the manifest is held as text, the same form that defaults of boolean and
    // choice options have.
    EXPECT_EQ(far->default_value, "10");
    EXPECT_EQ(far->step, 10);
    ASSERT_EQ(p.constraints.size(), 1u);
    EXPECT_EQ(p.constraints[0].kind, ModConstraintKind::ordered_integer);
    // The direction is stored as a flag: 0 stands for "nondecreasing", which means each option in
    // the list must be at most as large as the next.
    EXPECT_EQ(p.constraints[0].nonincreasing, 0u);
    EXPECT_EQ(p.constraints[0].options, (std::vector<std::string>{"level", "far"}));
    EXPECT_TRUE(p.constraints[0].requires_feature.empty());
}

// The guard has twelve bytes, four zeros and then the instruction pair. The fields take byte 1,
// byte 0 and the pair from byte 4, so nothing overlaps although they are not listed by offset. The
// predicate value 15 is a multiple of 5, but only eq needs a selectable value among the rows
// tested; "lt" with 7 is accepted in the table.
TEST_F(ManifestRecord, Version4SparseFieldsPredicatesAndOverlays)
{
    const ModPackage p =
        read(feat(4, "save_compatibility = \"isolated\"\n") + int_option("neg", -10, 10, -4, "step = 2\n") +
                 fields("00000000" + kLuiOri, "{ replace = \"AB\", offset = 1 }, { option = \"level\", encoding = "
                                              "\"u8\" }, { option = \"level\", encoding = \"mips_lui_ori_u32\", "
                                              "offset = 4 }") +
                 exe_patch("00", "replace = \"01\"\nwhen = { on = \"true\", level = \"3\" }\nwhen_integer = { "
                                 "option = \"stride\", op = \"ge\", value = 15 }\n") +
                 "[[constraint]]\nfeature = \"main\"\nkind = \"requires_feature\"\nrequires_feature = "
                 "\"other\"\n[[constraint]]\nfeature = \"other\"\nkind = \"requires_feature\"\nrequires_feature = "
                 "\"main\"\nrequires_option = \"mode\"\nrequires_value = \"b\"\n" +
                 overlay_file("payload.bin", "expected_sha256 = " + q(kHashA) +
                                                 "\nwhen_feature = { package = \"base.pkg\", feature = \"hud\", "
                                                 "enabled = false }\n") +
                 overlay("file = \"data/payload.bin\"\nsha256 = " + q(payload_sha()) + "\norder = 9\n", "disc_raw"),
             {{"payload.bin", kPayload}, {"data/payload.bin", kPayload}});
    EXPECT_EQ(p.save_compatibility, "isolated");
    EXPECT_EQ(find_option(p, "main", "neg")->default_value, "-4");
    ASSERT_EQ(p.patches.size(), 2u);
    const ModPatch& s = p.patches[0];
    ASSERT_EQ(s.fields.size(), 3u);
    // Fields keep the order of the manifest and are not sorted by offset: the literal at byte 1
    // stays ahead of the u8 field, which has no offset key and so sits at byte 0.
    EXPECT_EQ(s.fields[0].offset, 1u);
    EXPECT_EQ(s.fields[0].replace, std::vector<uint8_t>{0xAB});
    EXPECT_EQ(s.fields[1].option, "level");
    EXPECT_EQ(s.fields[2].encoding, ModValueEncoding::mips_lui_ori_u32);
    EXPECT_EQ(s.fields[2].offset, 4u);
    EXPECT_TRUE(s.replace.empty() && s.replace_from_option.empty());
    const ModPatch& w = p.patches[1];
    EXPECT_EQ(w.order, 1);
    // Again the first key in sorted order, "level" before "on", although the manifest names "on"
    // first. The integer predicate is stored apart from these and does not replace them.
    EXPECT_EQ(w.when_option, "level");
    EXPECT_EQ(w.when_value, "3");
    EXPECT_TRUE(w.has_when_integer);
    EXPECT_EQ(w.when_integer_option, "stride");
    EXPECT_EQ(w.when_integer_op, ModIntegerPredicateOp::ge);
    EXPECT_EQ(w.when_integer_value, 15);
    ASSERT_EQ(p.constraints.size(), 2u);
    EXPECT_EQ(p.constraints[0].kind, ModConstraintKind::requires_feature);
    // An empty requires_option marks the plain form, which asks only for the other feature. The
    // second constraint has both the option and the value, since one without the other is refused.
    EXPECT_TRUE(p.constraints[0].requires_option.empty());
    EXPECT_EQ(p.constraints[1].requires_value, "b");
    ASSERT_EQ(p.overlays.size(), 2u);
    const ModOverlay& o = p.overlays[0];
    EXPECT_EQ(o.target, ModPatchTarget::disc_user);
    EXPECT_EQ(o.offset, 4096u);
    EXPECT_EQ(o.file, dir() / "payload.bin");
    EXPECT_EQ(o.sha256, payload_sha());
    EXPECT_EQ(o.expected_sha256, kHashA);
    // The size is taken from the file that was read, as the manifest has no key for it.
    EXPECT_EQ(o.payload_size, kPayload.size());
    EXPECT_TRUE(o.has_when_feature);
    EXPECT_EQ(o.when_feature_package, "base.pkg");
    EXPECT_EQ(o.when_feature_feature, "hud");
    // The condition asks for the other feature to be off. has_when_feature must be read along with
    // this value, because false here is a requirement and not a missing entry.
    EXPECT_FALSE(o.when_feature_enabled);
    EXPECT_EQ(o.order, 0);
    EXPECT_EQ(p.overlays[1].target, ModPatchTarget::disc_raw);
    EXPECT_TRUE(p.overlays[1].expected_sha256.empty());
    EXPECT_FALSE(p.overlays[1].has_when_feature);
    // Without a condition the member stays at its default, true, so it says nothing unless
    // has_when_feature is set.
    EXPECT_TRUE(p.overlays[1].when_feature_enabled);
    // Written in the manifest. The first overlay has no order and got its position, 0.
    EXPECT_EQ(p.overlays[1].order, 9);
}

// The resource id "level" equals an option id of the same feature and is accepted, so the two
// kinds of id are kept apart. Several keys have the wrong type on purpose to show that they fall
// back instead of failing the read.
TEST_F(ManifestRecord, Version5ResourcesAndPlugins)
{
    const ModPackage p = read(feat(5) +
                              "[[resource]]\nfeature = \"main\"\nid = \"level\"\nlabel = \"Art\"\nformat = "
                              "\"folder\"\nrequired = \"yes\"\nfile_patterns = 7\n"
                              "[[resource]]\nfeature = \"other\"\nid = \"art\"\nlabel = \"Art\"\ndescription = "
                              "\"Pick\"\nfile_patterns = \"*.png\"\nfile_description = \"Images\"\nrequired = true\n" +
                              exe_patch("00", "replace = \"01\"\norder = 40\n") +
                              "[[plugin]]\nfeature = \"main\"\nid = \"psx.pgxp\"\nwhen_option = \"mode\"\nwhen_value = "
                              "\"b\"\n[[plugin]]\nfeature = \"other\"\nid = \"psx.bezel\"\n");
    ASSERT_EQ(p.resources.size(), 2u);
    // "folder" is accepted and stored as written, while "dir" is refused in the table. Code that
    // uses the format has to expect this spelling.
    EXPECT_EQ(p.resources[0].format, "folder");
    // required = "yes" is text, so the resource stays optional, and the number given as
    // file_patterns is dropped in the same manner. The second resource has the right types and
    // keeps its values.
    EXPECT_FALSE(p.resources[0].required);
    EXPECT_TRUE(p.resources[0].file_patterns.empty());
    EXPECT_EQ(p.resources[1].format, "file");
    EXPECT_TRUE(p.resources[1].required);
    EXPECT_EQ(p.resources[1].file_description, "Images");
    ASSERT_EQ(p.plugins.size(), 2u);
    EXPECT_EQ(p.plugins[0].id, "psx.pgxp");
    // Plugins are numbered by their own position. The patch in this manifest has order 40, and the
    // count for plugins still starts at 0.
    EXPECT_EQ(p.plugins[0].order, 0);
    // The pair when_option and when_value is turned into an entry of the map, so the map alone
    // holds the condition whichever way it was written.
    EXPECT_EQ(p.plugins[0].when, (std::map<std::string, std::string>{{"mode", "b"}}));
    EXPECT_EQ(p.plugins[1].feature, "other");
    EXPECT_EQ(p.plugins[1].order, 1);
}

// The reader fills the caller's record as it goes and does not roll back. After a failure the
// record is a mixture that must not be used as a package, though callers can still show its name.
TEST_F(ManifestRecord, FailureKeepsWhatWasReadAndLeavesNoMessageOnSuccess)
{
    const fs::path pkg = dir();
    // The bad id stands in a dependency, which is read after the package keys and the targets, so
    // those have been stored by the time the error is found.
    write_text(pkg / "manifest.toml", head(1) + "[[target]]\ngame_id = \"second\"\n[[dependency]]\nid = \"Bad\"\n");
    ModPackage package;
    package.name = "stale";
    std::string error;
    EXPECT_FALSE(ModPackageManager::read_manifest(pkg / "manifest.toml", package, &error));
    EXPECT_EQ(error, (pkg / "manifest.toml").string() + ": invalid dependency id");
    // One target from head() and the one added after it.
    EXPECT_EQ(package.targets.size(), 2u);
    // The old value "stale" is gone, which shows that the name was written before the failure.
    EXPECT_EQ(package.name, "Test");
    // Without an error text the result alone reports.
    EXPECT_FALSE(ModPackageManager::read_manifest(pkg / "manifest.toml", package, nullptr));
}

// A file that cannot be read gives a result and a message like any other bad manifest. The path
// appears twice, once in the prefix that the reader adds and once in the library's own text.
TEST_F(ManifestRecord, UnreadableManifests)
{
    ModPackage package;
    std::string error;
    // SetUp makes only the temporary folder, so at this point even the package folder does not
    // exist.
    const fs::path missing = dir() / "manifest.toml";
    EXPECT_FALSE(ModPackageManager::read_manifest(missing, package, &error));
    EXPECT_EQ(error, missing.string() + ": toml::parse: file open error -> " + missing.string());
    // Turns the manifest path itself into a directory. Opening a directory may succeed on some
    // platforms and fail only when reading, so this checks that it is reported just like a missing
    // file.
    fs::create_directories(missing);
    EXPECT_FALSE(ModPackageManager::read_manifest(missing, package, &error));
    EXPECT_EQ(error, missing.string() + ": toml::parse: file open error -> " + missing.string());
}

// The lenient keys rely on the library giving the fallback for a value of
// another type, not only for a missing key.
TEST(TomlLibrary, FindOrFallsBackOnAnotherType)
{
    // One key of each type. The fallbacks below differ from the stored values, so each result
    // shows where it came from: "x" or "fb", 3 or 7.
    std::istringstream in("s = \"x\"\ni = 3\nb = true\n");
    const toml::value v = toml::parse(in, "pin.toml");
    EXPECT_EQ(toml::find_or<std::string>(v, "i", std::string("fb")), "fb");
    EXPECT_EQ(toml::find_or<std::string>(v, "s", std::string("fb")), "x");
    EXPECT_EQ(toml::find_or<toml::integer>(v, "s", toml::integer(7)), 7);
    // A boolean is not turned into 1 when an integer is asked for; the fallback comes back. The
    // reverse holds for text read as a boolean, which is why required = "yes" does not switch
    // anything on.
    EXPECT_EQ(toml::find_or<toml::integer>(v, "b", toml::integer(7)), 7);
    EXPECT_EQ(toml::find_or<toml::integer>(v, "i", toml::integer(7)), 3);
    EXPECT_EQ(toml::find_or<toml::boolean>(v, "s", true), true);
    EXPECT_EQ(toml::find_or<toml::boolean>(v, "missing", true), true);
    // The fallback is the opposite of the stored value here, so this proves that a value of the
    // right type wins. The two lines above would also pass if the function simply returned its
    // fallback.
    EXPECT_EQ(toml::find_or<toml::boolean>(v, "b", false), true);
}

} // namespace
