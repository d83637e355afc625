// Arbitrary bytes as a mod package's manifest.toml: the reader must answer
// with a record that keeps the reader's promises or with "<path>: <message>",
// never crash, hang or read outside a buffer.
//
// The package folder holds an overlay payload ("overlay bytes"), a delta
// file, a sub-folder and a link that leads out of the package, so manifests
// can reach the file checks.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mods/mod_packages.h"
#include "tests/fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;
using namespace KestrovanV4;

namespace {

// Builds the package on the first call and returns the same folder afterwards; between inputs the
// harness rewrites only manifest.toml.
const fs::path& package_dir()
{
    static fs::path pkg;
    if (pkg.empty()) {
        const fs::path& scratch = kvfuzz::scratch_dir("kv_fuzz_manifest");
        pkg = scratch / "pkg";
        fs::create_directories(pkg / "sub");
        // 13 is the length of the text without its NUL.
        kvfuzz::write_file(pkg / "payload.bin", "overlay bytes", 13);
        kvfuzz::write_file(pkg / "sub" / "payload.bin", "overlay bytes", 13);
        kvfuzz::write_file(pkg / "delta.vcdiff", "VCD", 3);
        kvfuzz::write_file(scratch / "outside.bin", "overlay bytes", 13);
        // The target is resolved from the link's own folder, so it leads to the file just written.
        // That file has the same bytes as payload.bin, so size and hash cannot tell them apart,
        // only the location can.
        fs::create_symlink("../outside.bin", pkg / "out.bin");
    }
    return pkg;
}

// A SHA-256 as 64 lowercase hex digits; uppercase is refused, so each hash has one spelling.
bool canonical_hash(const std::string& s)
{
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Compares paths after links are resolved, so out.bin counts as outside. The added slash keeps a
// sibling such as pkg2 from matching pkg. A file that cannot be resolved gives an empty path and
// fails.
bool inside(const fs::path& dir, const fs::path& file)
{
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    const fs::path full = fs::weakly_canonical(file, ec);
    const std::string b = base.string() + "/";
    return full.string().compare(0, b.size(), b) == 0;
}

// What every later stage relies on after a successful read.
void check_record(const ModPackage& p, const fs::path& dir)
{
    // Each later test is joined to ok with &&, so after the first failure the rest are skipped and
    // the single abort() at the end reports it.
    bool ok = p.format_version >= 1 && p.format_version <= 5 && valid_id(p.id) && parse_semver(p.version).valid &&
              !p.name.empty() && !p.targets.empty() && !p.features.empty() && p.directory == dir;
    // A legacy package has exactly one feature. With two features legacy is false, so a legacy one
    // among them fails the loop below.
    const bool legacy = p.features.size() == 1 && p.features[0].legacy;
    for (const ModFeature& f : p.features)
        ok = ok && (f.legacy == legacy) && valid_id(f.id);
    for (const ModOption& o : p.options)
        ok = ok && find_feature(p, o.feature) && valid_option_value(o, o.default_value);
    for (const ModPatch& x : p.patches) {
        // Exactly one way of giving the new bytes must be used: none counts 0 and two count 2, and
        // both fail.
        const int forms = int(!x.replace.empty()) + int(!x.replace_from_option.empty()) + int(!x.fields.empty());
        ok = ok && forms == 1 && !x.expected.empty() && find_feature(p, x.feature);
        ok = ok && (x.replace.empty() || x.replace.size() == x.expected.size());
        for (const ModPatchField& f : x.fields) {
            // The width is that of the literal bytes if given, else of the encoding. Testing the
            // offset first keeps the subtraction from wrapping: with 8 expected bytes, offset 9
            // stops there, while offset 6 with width 4 fails as only 2 remain.
            const uint64_t width = f.replace.empty() ? mod_encoding_width(f.encoding) : f.replace.size();
            ok = ok && f.offset <= x.expected.size() && x.expected.size() - f.offset >= width;
        }
        if (!x.replace_from_option.empty()) {
            ok = ok && x.replace_from_offset <= x.expected.size() &&
                 x.expected.size() - x.replace_from_offset >= mod_encoding_width(x.encoding);
        }
        for (const auto& [option, value] : x.when) {
            const ModOption* o = find_option(p, x.feature, option);
            ok = ok && o && valid_option_value(*o, value);
        }
        // when_option must repeat the first condition's option, and be empty when there are no
        // conditions.
        ok = ok && (x.when.empty() ? x.when_option.empty() : x.when_option == x.when.begin()->first);
    }
    for (const ModOverlay& o : p.overlays) {
        ok = ok && !legacy && o.payload_size > 0 && canonical_hash(o.sha256) && inside(dir, o.file) &&
             o.target != ModPatchTarget::main_exe;
    }
    // Derived discs belong to legacy packages only, overlays and plugins to the others only. The
    // patch must also exist on disk as a regular file.
    for (const ModDerivedDisc& d : p.derived_discs)
        ok = ok && legacy && d.output_size > 0 && inside(dir, d.patch) && fs::is_regular_file(d.patch);
    ok = ok && (p.plugins.empty() || (!legacy && p.format_version == 5));
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path& dir = package_dir();
    const fs::path manifest = dir / "manifest.toml";
    kvfuzz::write_file(manifest, data, size);
    ModPackage package;
    std::string error;
    // Success must leave the error empty, and the record is then checked against the same folder.
    if (ModPackageManager::read_manifest(manifest, package, &error)) {
        if (!error.empty())
            std::abort();
        check_record(package, dir);
    } else {
        const std::string prefix = manifest.string() + ": ";
        // The length test demands text after the prefix, so a bare "<path>: " without a message
        // fails as well.
        if (error.size() <= prefix.size() || error.compare(0, prefix.size(), prefix) != 0)
            std::abort();
    }
    return 0;
}
