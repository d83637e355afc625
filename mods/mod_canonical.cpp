// The canonical text of an accepted plan, whose SHA-256 is its fingerprint:
// every choice and every byte that makes the plan, line by line, in plan
// order. The derived-disc cache is named after it, so the text must not
// change for an unchanged plan.
#include <cinttypes>
#include <cstdio>

#include "mods/mod_resolution.h"

namespace KestrovanV4 {

namespace {

// Lowercase digits with no prefix and no leading zeros: 2048 gives "800" and 0 gives "0". Sixteen
// digits and the terminator fit the buffer.
std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, v);
    return text;
}

// The pointer leads into the map, so it holds only while that entry stays there. Null means no
// selection is stored, and package_lines then writes the defaults.
const ModSelection* selection_for(const std::map<std::string, ModSelection>& selections, const std::string& id)
{
    auto it = selections.find(id);
    return it == selections.end() ? nullptr : &it->second;
}

void package_lines(std::string& out, const ModPackage& package, const ModSelection* selection)
{
    out += package.id + "@" + package.version + "\n";
    for (const ModFeature& f : package.features) {
        // Without a stored selection the declared defaults stand, for a
        // legacy package too.
        const bool on = selection ? is_feature_enabled(package, *selection, f) : f.default_enabled;
        out += "feature:" + f.id + "=" + (on ? "enabled" : "disabled") + "\n";
        // A feature's own options follow its line in declared order, whether the feature is on or
        // off.
        for (const ModOption& o : package.options) {
            if (o.feature != f.id)
                continue;
            const std::string value =
                selection ? effective_option_value(package, *selection, f.id, o.id) : o.default_value;
            out += "feature:" + f.id + ":" + o.id + "=" + value + "\n";
        }
    }
}

} // namespace

std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& disc_sha256)
{
    // The source disc leads, so the same mods on another disc give another text. Nothing below
    // sorts: reordering a list changes the result.
    std::string out = "source_disc=" + disc_sha256 + "\n";
    for (const ModPackage* p : packages)
        package_lines(out, *p, selection_for(selections, p->id));
    for (const ModResolution::Write& w : writes) {
        // The owner closes the line, so equal bytes from another package or feature still give
        // another text.
        const std::string tail = ":" + w.package + ":" + w.feature + "\n";
        if (w.fields.empty()) {
            out += std::string(mod_target_name(w.target)) + "@" + hex(w.offset) + ":" + hex_bytes(w.expected) + ">" +
                   hex_bytes(w.bytes) + tail;
            continue;
        }
        // The guard covers the whole range, the fields only the bytes that change. Field offsets
        // count from the start of the write: with the write at 0x100, a field at 0x104 is written
        // as "4=".
        out += std::string("sparse_") + mod_target_name(w.target) + "@" + hex(w.offset) +
               ":guard=" + hex_bytes(w.expected) + ":owned=";
        for (const ModResolution::Write::Field& f : w.fields)
            out += hex(f.offset) + "=" + hex_bytes(f.bytes) + ",";
        out += tail;
    }
    for (const ModResolution::Overlay& o : overlays) {
        // The payload enters by its SHA-256, not byte by byte as a write does.
        out += std::string(o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") + "@" +
               hex(o.offset) + ":" + o.payload_sha256 + ":" + o.expected_sha256 + ":" + o.package + ":" + o.feature +
               "\n";
    }
    for (const ModResolution::DerivedDisc& d : derived_discs) {
        // The size is decimal, unlike the hexadecimal offsets above. The patch is known by its
        // hash, so its location leaves the text alone.
        out += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) + ":" +
               d.output_sha256 + ":" + d.package + "\n";
    }
    for (const ModResolution::Plugin& p : plugins)
        out += "plugin:" + p.id + ":" + p.package + ":" + p.feature + "\n";
    for (const ModResolution::Resource& r : resources)
        out += "resource:" + r.package + ":" + r.feature + ":" + r.id + "=" + r.path.string() + "\n";
    return out;
}

} // namespace KestrovanV4
