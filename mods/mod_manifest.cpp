// The manifest.toml reader: one pass over the parsed document, table by
// table in a fixed order, so the first broken rule in reading order is the
// one reported. Nothing is repaired or skipped.
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/toml_access.h"
#include "platform/fs.h"
#include "mods/mod_conditions.h"
#include "mods/mod_packages.h"

namespace fs = std::filesystem;

namespace KestrovanV4 {

using toml_access::fail;

namespace {

using V = toml::value;

// Required keys: a missing key or another TOML type is the library's error.
std::string req_str(const V& t, const char* key)
{
    return toml::find<std::string>(t, key);
}

// The result keeps the full signed 64 bits of a TOML integer. Callers that store it unsigned test
// for a negative value first, since -1 cast to uint64_t would become 2^64 - 1.
int64_t req_int(const V& t, const char* key)
{
    return toml::find<toml::integer>(t, key);
}

bool req_bool(const V& t, const char* key)
{
    return toml::find<toml::boolean>(t, key);
}

// Optional keys: absent gives the default, another TOML type is an error.
std::string opt_str(const V& t, const char* key, const char* fallback)
{
    return t.contains(key) ? toml::find<std::string>(t, key) : std::string(fallback);
}

// Lenient keys: absent or of another TOML type, the default holds.
std::string lenient_str(const V& t, const char* key, const char* fallback)
{
    return toml::find_or<std::string>(t, key, std::string(fallback));
}

// A mistyped value is treated as if the key were absent: addend = "4" gives the fallback 0, not 4
// and not an error. Use req_int where a wrong type has to stop the read.
int64_t lenient_int(const V& t, const char* key, int64_t fallback)
{
    return toml::find_or<toml::integer>(t, key, toml::integer(fallback));
}

bool lenient_bool(const V& t, const char* key, bool fallback)
{
    return toml::find_or<toml::boolean>(t, key, toml::boolean(fallback));
}

// The reference points into the parsed document, so it stays valid as long as the document does. A
// value that is not an array throws, while an empty array passes; callers that need at least one
// entry check for that themselves.
const toml::array& array_of(const V& t, const char* key)
{
    return toml::find(t, key).as_array();
}

// The nested tables that refuse unknown keys name the byte-wise smallest
// one, so the message does not depend on hash order.
void reject_unknown_keys(const V& table, std::initializer_list<std::string_view> known, const char* message)
{
    // The keys are copied out and sorted before the comparison, so with "zeta" and "Beta" both
    // unknown the message names "Beta", upper case sorting before lower case. as_table throws
    // first when the value is not a table at all.
    std::vector<std::string> keys;
    for (const auto& kv : table.as_table())
        keys.push_back(kv.first);
    std::sort(keys.begin(), keys.end());
    for (const std::string& k : keys) {
        if (std::find(known.begin(), known.end(), k) == known.end())
            fail("{}{}", message, k);
    }
}

bool has_http_scheme(const std::string& url)
{
    return url.starts_with("https://") || url.starts_with("http://");
}

// Digests are compared as plain text further down, so a single spelling is admitted: 64 digits,
// lower case. The empty string gives false, which lets check_overlay_targets catch a target
// without a disc hash by the same test.
bool canonical_sha256(const std::string& s)
{
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Names must match exactly. On false, out is left as it was, so the caller has to stop rather than
// use it.
bool parse_value_encoding(const std::string& text, ModValueEncoding& out)
{
    static const std::pair<const char*, ModValueEncoding> kNames[] = {
        {"u8", ModValueEncoding::u8},
        {"u16le", ModValueEncoding::u16le},
        {"u32le", ModValueEncoding::u32le},
        {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32},
    };
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            out = value;
            return true;
        }
    }
    return false;
}

// Works like parse_value_encoding: an exact name match sets out, and a miss leaves it unchanged.
bool parse_integer_predicate_op(const std::string& text, ModIntegerPredicateOp& out)
{
    static const std::pair<const char*, ModIntegerPredicateOp> kNames[] = {
        {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne}, {"lt", ModIntegerPredicateOp::lt},
        {"le", ModIntegerPredicateOp::le}, {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge},
    };
    for (const auto& [name, value] : kNames) {
        if (text == name) {
            out = value;
            return true;
        }
    }
    return false;
}

// Reads b[at] to b[at + 3] without a bounds check, so the caller must have made sure that four
// bytes are there. Each byte is widened to uint32_t before its shift, because a byte promoted to
// int and shifted by 24 could run into the sign bit. The bytes 78 56 34 12 give 0x12345678.
uint32_t le32(const std::vector<uint8_t>& b, uint64_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// LUI r, imm followed by ORI r, r, imm with r not the zero register: the two
// immediates then carry one 32-bit value. The caller checked that 8 guard
// bytes follow at.
bool linked_lui_ori(const std::vector<uint8_t>& guard, uint64_t at)
{
    // Worked example: the guard 01 80 02 3C 45 23 42 34 gives w0 = 0x3C028001 and w1 = 0x34422345.
    // The top six bits are 0x0F and 0x0D, and register 2 is the target of the first word and both
    // source and target of the second, so the pair is linked. Its immediates 0x8001 and 0x2345
    // together make 0x80012345.
    const uint32_t w0 = le32(guard, at);
    const uint32_t w1 = le32(guard, at + 4);
    const uint32_t r = (w0 >> 16) & 31;
    return (w0 >> 26) == 0x0F && ((w0 >> 21) & 31) == 0 && r != 0 && (w1 >> 26) == 0x0D &&
           ((w1 >> 21) & 31) == r && ((w1 >> 16) & 31) == r;
}

// Compares by subtraction because offset + width could wrap around. The first test has to come
// first, since guard_size - offset would itself wrap for an offset past the end. With a guard of 8
// bytes and offset 6, a width of 2 fits and a width of 4 does not.
bool window_in_guard(uint64_t offset, uint64_t width, uint64_t guard_size)
{
    return offset <= guard_size && guard_size - offset >= width;
}

// A safe name can still reach outside the package through a link inside it:
// the joined path, links resolved, must lie below the package folder's own
// real path (folder_real). Parts that do not exist yet are judged by their
// text.
bool resolves_inside(const fs::path& folder_real, const fs::path& joined)
{
    // The error_code overload reports failure without throwing, and a path that cannot be resolved
    // counts as outside. The same holds when the package folder itself could not be resolved, so
    // package_file then refuses the name with its own message.
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(joined, ec);
    if (ec || folder_real.empty())
        return false;
    return path_depth_below(full, folder_real) > 0;
}

// Fills one ModPackage from one parsed document. Both are held by reference and must outlive the
// reader. The read_ methods append to pkg, and later ones look up features and options that
// earlier ones stored, so they depend on the order set in read. A broken rule throws and leaves
// pkg partly filled, so its contents count only when read returns normally. The cached folder and
// has_features belong to this one package, which is why a reader is not reused.
struct ManifestReader {
    ManifestReader(const V& document, ModPackage& package) : root(document), pkg(package) {}

    const V& root;
    ModPackage& pkg;
    // Set by read_features, and meaningful only after it has run. owner_of, read_overlays,
    // read_plugins and read_derived_discs choose their behaviour by it.
    bool has_features = false;
    // The package folder with links resolved, taken when a file is first
    // named; empty while unknown or when it cannot be resolved.
    fs::path folder_real;
    // Kept apart from folder_real because an empty path also stands for a failed resolve. Without
    // the flag, a folder that cannot be resolved would be tried again for each named file.
    bool folder_resolved = false;

    // Called once the table or key in question is known to be present, so an older manifest that
    // does not use the feature passes. By then read has already limited the version to 1 through
    // 5.
    void require_format(uint32_t version, const char* message) const
    {
        if (pkg.format_version < version)
            fail("{}", message);
    }

    // Looks the option up within one feature and refuses a missing option and one of another type
    // with the same message. The reference points into pkg.options, which stops growing when
    // read_options ends; calling this while options are still being added could leave it dangling.
    const ModOption& integer_option(const std::string& feature, const std::string& id, const char* message) const
    {
        const ModOption* o = find_option(pkg, feature, id);
        if (!o || o->type != ModOptionType::integer)
            fail("{}", message);
        return *o;
    }

    // A relative name from the manifest joined to the package folder, or the
    // message when it could leave the folder.
    fs::path package_file(const std::string& name, const char* unsafe_message)
    {
        // The name is judged as text first, before it is joined to the folder or the file system
        // is asked about it. The link check below needs the joined path and catches what the text
        // cannot show. Both refusals carry the caller's message.
        if (!safe_archive_name(name))
            fail("{}", unsafe_message);
        if (!folder_resolved) {
            std::error_code ec;
            // A manifest path without a folder part, such as "manifest.toml", has an empty parent
            // path. "." stands in for it so that the current folder is what gets resolved.
            folder_real = fs::weakly_canonical(pkg.directory.empty() ? fs::path(".") : pkg.directory, ec);
            if (ec)
                folder_real.clear();
            folder_resolved = true;
        }
        // The resolved form serves the check alone. The caller gets the plain joined path,
        // relative if the package directory is relative.
        fs::path joined = pkg.directory / name;
        if (!resolves_inside(folder_real, joined))
            fail("{}", unsafe_message);
        return joined;
    }

    // Runs in three stages: the top-level keys are stored, then their rules are checked, then the
    // tables are read. Because storing comes first, a manifest with format_version 6 and no name
    // is reported for the missing name, not for the version. Must run before anything in pkg is
    // used.
    void read(const fs::path& manifest_path)
    {
        // The document's own integer, so that a value beyond 32 bits cannot
        // wrap into the range of the stored member.
        const int64_t format_version = req_int(root, "format_version");
        // An unsupported version is stored as 0, and the original 64-bit value is what the check
        // further down refuses. 4294967297 would become 1 if it were simply cast to 32 bits.
        pkg.format_version = format_version >= 1 && format_version <= 5 ? uint32_t(format_version) : 0;
        pkg.id = req_str(root, "id");
        pkg.version = req_str(root, "version");
        pkg.name = req_str(root, "name");
        pkg.author = opt_str(root, "author", "");
        if (root.contains("author_link"))
            read_author_links();
        pkg.description = opt_str(root, "description", "");
        pkg.license = opt_str(root, "license", "");
        pkg.source_name = opt_str(root, "source_name", "");
        pkg.source_url = opt_str(root, "source_url", "");
        // Both source keys are optional. A URL without a name gets a default label, while a name
        // without a URL is kept as it stands.
        if (!pkg.source_url.empty()) {
            if (!has_http_scheme(pkg.source_url))
                fail("source URL must use http or https");
            if (pkg.source_name.empty())
                pkg.source_name = "Project page";
        }
        pkg.resolver = opt_str(root, "resolver", "declarative");
        pkg.save_compatibility = opt_str(root, "save_compatibility", "shared");
        // Has to be set before overlays and derived discs are read, since package_file joins their
        // file names to it.
        pkg.directory = manifest_path.parent_path();

        if (format_version < 1 || format_version > 5)
            fail("unsupported format_version");
        if (!valid_id(pkg.id))
            fail("invalid package id");
        if (!parse_semver(pkg.version).valid)
            fail("invalid semantic version");
        if (pkg.name.empty())
            fail("package name is empty");
        if (pkg.resolver != "declarative" && !pkg.resolver.starts_with("builtin:"))
            fail("resolver must be declarative or builtin:<id>");
        if (pkg.save_compatibility != "shared" && pkg.save_compatibility != "isolated")
            fail("save_compatibility must be shared or isolated");

        // The order is a dependency order. Features come before options and resources, which must
        // name an existing feature. Options come before constraints, patches, overlays, plugins
        // and derived discs, whose conditions and references look options up. Moving a reader
        // ahead of what it looks up would make it refuse valid manifests.
        read_targets();
        read_dependencies();
        read_conflicts();
        read_features();
        read_options();
        read_resources();
        read_constraints();
        read_patches();
        read_overlays();
        check_overlay_targets();
        read_plugins();
        read_derived_discs();
    }

    void read_author_links()
    {
        // insert reports through .second whether the name was new, so one call both records the
        // name and detects a repeat. The set holds its own copy, which is why the link can still
        // be moved into the package afterwards.
        std::set<std::string> names;
        for (const V& e : array_of(root, "author_link")) {
            ModAuthorLink link;
            link.name = req_str(e, "name");
            link.url = req_str(e, "url");
            if (link.name.empty() || !names.insert(link.name).second)
                fail("empty or duplicate author link name");
            if (!has_http_scheme(link.url))
                fail("author link URL must use http or https");
            pkg.author_links.push_back(std::move(link));
        }
    }

    void read_targets()
    {
        if (root.contains("target")) {
            for (const V& e : array_of(root, "target")) {
                ModTarget t;
                t.game_id = req_str(e, "game_id");
                t.exe_sha256 = opt_str(e, "exe_sha256", "");
                t.disc_sha256 = opt_str(e, "disc_sha256", "");
                if (t.game_id.empty())
                    fail("target game_id is empty");
                pkg.targets.push_back(std::move(t));
            }
        }
        // Placed after the loop so that one check covers both a missing target key and an empty
        // array.
        if (pkg.targets.empty())
            fail("package has no [[target]] entries");
    }

    void read_dependencies()
    {
        if (!root.contains("dependency"))
            return;
        for (const V& e : array_of(root, "dependency")) {
            ModRequirement r;
            r.id = req_str(e, "id");
            // The version text is stored as written, with "*" when the key is absent. What is
            // checked here is the id.
            r.version = opt_str(e, "version", "*");
            if (!valid_id(r.id))
                fail("invalid dependency id");
            pkg.dependencies.push_back(std::move(r));
        }
    }

    void read_conflicts()
    {
        if (!root.contains("conflicts"))
            return;
        // The conversion throws unless the value is an array whose elements are strings. An empty
        // list is accepted and means no conflicts.
        pkg.conflicts = toml::find<std::vector<std::string>>(root, "conflicts");
        for (const std::string& id : pkg.conflicts) {
            if (!valid_id(id))
                fail("invalid conflict id");
        }
    }

    void read_features()
    {
        // The presence of the key decides the package style, not the number of entries. An empty
        // feature array therefore selects the feature style and is then refused at the end of this
        // method instead of falling back to the legacy feature.
        has_features = root.contains("feature");
        if (!has_features) {
            ModFeature f;
            // This id must equal the one owner_of returns for a package without features, and the
            // one read_derived_discs passes to read_conditions. If they differed, options and
            // patches of such a package would refer to an unknown feature.
            f.id = "legacy";
            f.name = pkg.name;
            f.author = pkg.author;
            f.description = pkg.description;
            f.legacy = true;
            pkg.features.push_back(std::move(f));
            return;
        }
        std::set<std::string> ids;
        for (const V& e : array_of(root, "feature")) {
            ModFeature f;
            f.id = req_str(e, "id");
            f.name = req_str(e, "name");
            f.author = opt_str(e, "author", "");
            f.description = opt_str(e, "description", "");
            f.group = opt_str(e, "group", "General");
            f.default_enabled = lenient_bool(e, "default_enabled", false);
            f.hidden = lenient_bool(e, "hidden", false);
            // The id is recorded only if its form is valid, because || stops at the first true
            // operand. A repeated id makes insert report false.
            if (!valid_id(f.id) || !ids.insert(f.id).second)
                fail("invalid or duplicate feature id");
            if (f.name.empty())
                fail("feature name is empty");
            pkg.features.push_back(std::move(f));
        }
        if (pkg.features.empty())
            fail("package has no [[feature]] entries");
    }

    // The owning feature of an option, resource or patch: its own key in a
    // feature-style package, the one legacy feature otherwise.
    std::string owner_of(const V& e) const { return has_features ? req_str(e, "feature") : std::string("legacy"); }

    void read_options()
    {
        if (!root.contains("option"))
            return;
        // Ids are unique within a feature, not within the package, so the key is the pair: two
        // features may both have an option "speed".
        std::set<std::pair<std::string, std::string>> seen;
        for (const V& e : array_of(root, "option")) {
            ModOption o;
            o.feature = owner_of(e);
            o.id = req_str(e, "id");
            o.label = req_str(e, "label");
            o.description = opt_str(e, "description", "");
            o.group = opt_str(e, "group", "General");
            o.disabled_by = opt_str(e, "disabled_by", "");
            const std::string type = req_str(e, "type");
            if (!find_feature(pkg, o.feature))
                fail("option references unknown feature");
            if (!valid_id(o.id) || !seen.emplace(o.feature, o.id).second)
                fail("invalid or duplicate option id");
            if (type == "boolean") {
                o.type = ModOptionType::boolean;
                // A TOML boolean here is not a string and reads as "false".
                o.default_value = lenient_str(e, "default", "false");
                if (o.default_value != "true" && o.default_value != "false")
                    fail("boolean default must be true or false");
            } else if (type == "choice") {
                o.type = ModOptionType::choice;
                o.default_value = req_str(e, "default");
                for (const V& c : array_of(e, "choice"))
                    o.choices.push_back(ModChoice{req_str(c, "value"), req_str(c, "label")});
                // The default must equal one of the declared values exactly. With an empty choice
                // array any_of gives false, so an option without choices is refused here too.
                const bool declared = std::any_of(o.choices.begin(), o.choices.end(),
                                                  [&](const ModChoice& c) { return c.value == o.default_value; });
                if (!declared)
                    fail("choice default is not declared");
            } else if (type == "integer") {
                o.type = ModOptionType::integer;
                o.min = req_int(e, "min");
                o.max = req_int(e, "max");
                o.step = lenient_int(e, "step", 1);
                const int64_t def = req_int(e, "default");
                // The default must be reachable from min in whole steps: with min -10 and step 5,
                // default 5 is 15 away and passes, while 3 is 13 away and fails. The earlier
                // operands protect the last: step is at least 1 before the modulo, and def is not
                // below min. The subtraction is unsigned because the distance between two int64_t
                // values can exceed the signed range.
                if (o.min > o.max || o.step < 1 || def < o.min || def > o.max ||
                    (uint64_t(def) - uint64_t(o.min)) % uint64_t(o.step) != 0)
                    fail("invalid integer bounds/default");
                // The default is kept as decimal text, so that default_value is a string for all
                // three option types.
                o.default_value = std::to_string(def);
            } else {
                fail("unknown option type");
            }
            pkg.options.push_back(std::move(o));
        }
        // After the whole table, so an option may be disabled by one declared
        // further down.
        for (const ModOption& o : pkg.options) {
            if (o.disabled_by.empty())
                continue;
            // Needs its own check, because a boolean option that names itself would pass the
            // lookup below.
            if (o.disabled_by == o.id)
                fail("option disabled_by references itself");
            const ModOption* by = find_option(pkg, o.feature, o.disabled_by);
            if (!by || by->type != ModOptionType::boolean)
                fail("option disabled_by must name a boolean option in the same feature");
        }
    }

    void read_resources()
    {
        if (!root.contains("resource"))
            return;
        // Comes after the presence test, so a manifest of an older format is refused only if it
        // really declares resources.
        require_format(5, "resources require format_version 5");
        // Keyed by feature and id together, as for options. The two sets are separate, so a
        // resource may share its id with an option.
        std::set<std::pair<std::string, std::string>> seen;
        for (const V& e : array_of(root, "resource")) {
            ModResource r;
            r.feature = owner_of(e);
            r.id = req_str(e, "id");
            r.label = req_str(e, "label");
            r.description = lenient_str(e, "description", "");
            r.file_patterns = lenient_str(e, "file_patterns", "");
            r.file_description = lenient_str(e, "file_description", "");
            r.format = lenient_str(e, "format", "file");
            r.required = lenient_bool(e, "required", false);
            if (!find_feature(pkg, r.feature))
                fail("resource references unknown feature");
            if (!valid_id(r.id) || !seen.emplace(r.feature, r.id).second)
                fail("invalid or duplicate resource id");
            if (r.label.empty())
                fail("resource label is empty");
            // "folder" is accepted beside the two words in the message and is stored unchanged, so
            // code that reads r.format can meet both spellings for a directory.
            if (r.format != "file" && r.format != "directory" && r.format != "folder")
                fail("resource format must be file or directory");
            pkg.resources.push_back(std::move(r));
        }
    }

    void read_constraints()
    {
        if (!root.contains("constraint"))
            return;
        require_format(3, "constraints require format_version 3");
        for (const V& e : array_of(root, "constraint")) {
            ModConstraint c;
            // The feature key is required here even in a package without a feature table, unlike
            // in owner_of. Such a package has to write "legacy", the one id that find_feature can
            // match there.
            c.feature = req_str(e, "feature");
            const std::string kind = req_str(e, "kind");
            if (!find_feature(pkg, c.feature))
                fail("constraint references unknown feature");
            if (kind == "ordered_integer")
                read_ordered_integer(e, c);
            else if (kind == "requires_feature")
                read_requires_feature(e, c);
            else
                fail("unknown constraint kind");
            pkg.constraints.push_back(std::move(c));
        }
    }

    void read_ordered_integer(const V& e, ModConstraint& c) const
    {
        // Sets the kind, the direction and the option list on a constraint whose feature the
        // caller has already checked. The steps run from the form of the list, through the options
        // it names, to the values of their defaults.
        c.kind = ModConstraintKind::ordered_integer;
        const std::string direction = req_str(e, "direction");
        c.options = toml::find<std::vector<std::string>>(e, "options");
        if (direction == "nondecreasing")
            c.nonincreasing = 0;
        else if (direction == "nonincreasing")
            c.nonincreasing = 1;
        else
            fail("ordered_integer direction must be nondecreasing or nonincreasing");
        if (c.options.size() < 2)
            fail("ordered_integer requires at least two options");
        std::set<std::string> listed;
        for (const std::string& id : c.options) {
            // Proves that each listed id is an integer option of this feature. The default lookup
            // below relies on that, so its empty-string branch is not reached from here.
            integer_option(c.feature, id, "ordered_integer must reference same-feature integer options");
            if (!listed.insert(id).second)
                fail("ordered_integer contains a duplicate option");
        }
        std::string detail;
        const auto default_of = [&](const std::string& id) {
            const ModOption* o = find_option(pkg, c.feature, id);
            return o ? o->default_value : std::string();
        };
        // Evaluates the constraint with the options at their declared defaults, so a package whose
        // untouched settings already break its own rule is refused at load. detail carries the
        // reason into the message.
        if (!constraint_satisfied(pkg, c, default_of, &detail))
            fail("constraint defaults are invalid: {}", detail);
    }

    void read_requires_feature(const V& e, ModConstraint& c) const
    {
        // Stricter than the format 3 that read_constraints has already required, because this kind
        // of constraint came with format 4.
        require_format(4, "requires_feature constraints require format_version 4");
        c.kind = ModConstraintKind::requires_feature;
        c.requires_feature = req_str(e, "requires_feature");
        if (!find_feature(pkg, c.requires_feature))
            fail("requires_feature references unknown feature");
        // The option and its value are given together or not at all. Both are read leniently, so
        // requires_value = 3, an integer, reads as empty; with requires_option set, the pairing
        // check then refuses it.
        c.requires_option = lenient_str(e, "requires_option", "");
        c.requires_value = lenient_str(e, "requires_value", "");
        if (c.requires_option.empty() != c.requires_value.empty())
            fail("requires_feature option constraint requires both requires_option and requires_value");
        if (!c.requires_option.empty()) {
            // The option is looked up in the required feature, not in c.feature, which is the one
            // that carries the constraint.
            const ModOption* o = find_option(pkg, c.requires_feature, c.requires_option);
            if (!o)
                fail("requires_feature references unknown option");
            if (!valid_option_value(*o, c.requires_value))
                fail("requires_feature references invalid option value");
        }
    }

    void read_patches()
    {
        if (!root.contains("patch"))
            return;
        const toml::array& entries = array_of(root, "patch");
        // The position in the array is passed on as the default order. Patches without an order
        // key thus get 0, 1, 2 and so on, as they stand in the manifest.
        for (size_t i = 0; i < entries.size(); i++)
            pkg.patches.push_back(read_patch(entries[i], int64_t(i)));
    }

    // Builds one patch and returns it complete, or throws without having touched pkg. The target,
    // offset and expected bytes are read first, because the readers for replace_from and fields
    // measure against p.expected and test p.target and p.offset.
    ModPatch read_patch(const V& e, int64_t index) const
    {
        ModPatch p;
        p.feature = owner_of(e);
        if (!find_feature(pkg, p.feature))
            fail("patch references unknown feature");

        const std::string target = req_str(e, "target");
        // The executable uses the key "address" and the disc targets use "offset", but both end up
        // in p.offset, so its meaning depends on p.target. The sign is checked before the cast to
        // unsigned in both branches.
        if (target == "main_exe") {
            p.target = ModPatchTarget::main_exe;
            const int64_t address = req_int(e, "address");
            if (address < 0)
                fail("patch address is negative");
            p.offset = uint64_t(address);
        } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
            // "disc" is another spelling of "disc_raw"; the two cannot be told apart once the
            // patch is stored.
            p.target = target == "disc_user" ? ModPatchTarget::disc_user : ModPatchTarget::disc_raw;
            const int64_t offset = req_int(e, "offset");
            if (offset < 0)
                fail("patch offset is negative");
            p.offset = uint64_t(offset);
        } else {
            fail("patch target must be main_exe, disc_raw, or disc_user");
        }

        // The expected bytes fix the length of the patch, and the later range checks use that
        // length. An empty guard would leave nothing to measure a replacement against.
        if (!parse_hex_bytes(req_str(e, "expected"), p.expected) || p.expected.empty())
            fail("patch expected must be non-empty hex");

        const bool literal = e.contains("replace");
        const bool from_option = e.contains("replace_from");
        const bool sparse = e.contains("fields");
        // Counts the forms that are present, so a patch with none of them is refused along with
        // one that has two or three.
        if (int(literal) + int(from_option) + int(sparse) != 1)
            fail("patch requires exactly one of replace, replace_from, or fields");
        if (literal) {
            // Equal length also rules out an empty replacement, since expected is known to be
            // non-empty by now.
            if (!parse_hex_bytes(req_str(e, "replace"), p.replace) || p.replace.size() != p.expected.size())
                fail("patch expected/replace must be equal-length non-empty hex");
        } else if (from_option) {
            read_replace_from(toml::find(e, "replace_from"), p);
        } else {
            read_fields(toml::find(e, "fields"), p);
        }

        check_placement(p);
        p.order = lenient_int(e, "order", index);
        read_conditions(e, pkg.options, p.feature, p.when, "patch");
        // Copies the first condition in map order, which sorts by option id, into the single pair.
        // With conditions on "speed" and "color" the pair holds "color". p.when keeps the full
        // set, so code that needs all the conditions has to read the map.
        if (!p.when.empty()) {
            p.when_option = p.when.begin()->first;
            p.when_value = p.when.begin()->second;
        }
        if (e.contains("when_integer"))
            read_when_integer(toml::find(e, "when_integer"), p);
        return p;
    }

    void read_replace_from(const V& t, ModPatch& p) const
    {
        require_format(2, "replace_from requires format_version 2");
        reject_unknown_keys(t, {"option", "encoding", "offset", "addend", "omit_when_default"},
                            "replace_from has unknown field: ");
        p.replace_from_option = req_str(t, "option");
        const std::string encoding = req_str(t, "encoding");
        const int64_t offset = lenient_int(t, "offset", 0);
        p.addend = lenient_int(t, "addend", 0);
        p.omit_when_default = lenient_bool(t, "omit_when_default", false);
        // The sign test has to come before the conversion to unsigned in the next step.
        if (offset < 0)
            fail("replace_from offset must not be negative");
        p.replace_from_offset = uint64_t(offset);
        if (!parse_value_encoding(encoding, p.encoding))
            fail("replace_from encoding is unsupported");
        // The format is raised step by step: replace_from itself needs 2, while the MIPS encoding
        // and omit_when_default need 3. The second check must follow the parsing of the encoding,
        // because until then p.encoding does not hold the value from the manifest.
        const bool mips = p.encoding == ModValueEncoding::mips_lui_ori_u32;
        if ((mips || p.omit_when_default) && pkg.format_version < 3)
            fail("typed MIPS encodings and omit_when_default require format_version 3");
        const ModOption& o =
            integer_option(p.feature, p.replace_from_option, "replace_from must reference a same-feature integer option");
        if (!window_in_guard(p.replace_from_offset, mod_encoding_width(p.encoding), p.expected.size()))
            fail("replace_from value exceeds expected byte range");
        // Takes the option with its declared bounds, not just its default, so the package is
        // refused at load if a selectable value plus the addend would not fit.
        if (!option_range_fits_encoding(o, p.encoding, p.addend))
            fail("replace_from option range/addend does not fit encoding");
        if (mips) {
            // Requires the guard to be exactly the two instructions, starting on a 4-byte
            // instruction boundary. The size test also makes the next check possible:
            // linked_lui_ori reads eight bytes from position 0 and does no bounds check of its
            // own.
            if (p.target != ModPatchTarget::main_exe || p.expected.size() != 8 || p.offset % 4 != 0 ||
                p.replace_from_offset != 0 || p.addend != 0)
                fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset "
                     "zero without an addend");
            if (!linked_lui_ori(p.expected, 0))
                fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
        }
    }

    void read_fields(const V& list, ModPatch& p) const
    {
        // Reads a patch made of separate fields, each placed by an offset into the expected bytes.
        // A field is either literal hex or an encoded option value. The method records the ranges
        // that are taken, so no byte can get its value from two fields.
        require_format(4, "sparse patch fields require format_version 4");
        const toml::array& fields = list.as_array();
        if (fields.empty())
            fail("sparse patch fields must not be empty");
        const uint64_t guard = p.expected.size();
        // Byte ranges [first, second) of the guard that fields already own.
        std::vector<std::pair<uint64_t, uint64_t>> owned;
        for (const V& t : fields) {
            reject_unknown_keys(t, {"offset", "replace", "option", "encoding", "addend"},
                                "sparse patch field has unknown field: ");
            ModPatchField f;
            const int64_t offset = lenient_int(t, "offset", 0);
            if (offset < 0)
                fail("sparse patch field offset must not be negative");
            f.offset = uint64_t(offset);
            const bool literal = t.contains("replace");
            // An addend alone already marks a field as dynamic, and the check further down then
            // asks for the option and encoding. Comparing literal with dynamic for equality
            // refuses both bad cases at once: replace together with addend, and a field with
            // nothing but an offset.
            const bool dynamic = t.contains("option") || t.contains("encoding") || t.contains("addend");
            if (literal == dynamic)
                fail("sparse patch field requires exactly one of literal replace or option encoding");
            std::vector<std::pair<uint64_t, uint64_t>> ranges;
            if (literal) {
                if (!parse_hex_bytes(req_str(t, "replace"), f.replace) || f.replace.empty())
                    fail("sparse patch literal field must be non-empty hex");
                // Must pass before the range is recorded: once the field is known to lie inside
                // the guard, offset plus size cannot overflow.
                if (!window_in_guard(f.offset, f.replace.size(), guard))
                    fail("sparse patch field exceeds expected guard");
                ranges.emplace_back(f.offset, f.offset + f.replace.size());
            } else {
                if (!t.contains("option") || !t.contains("encoding"))
                    fail("sparse dynamic field requires option and encoding");
                f.option = req_str(t, "option");
                if (!parse_value_encoding(req_str(t, "encoding"), f.encoding))
                    fail("sparse dynamic field encoding is unsupported");
                f.addend = lenient_int(t, "addend", 0);
                const ModOption& o = integer_option(p.feature, f.option,
                                                    "sparse dynamic field must reference a same-feature integer option");
                if (!option_range_fits_encoding(o, f.encoding, f.addend))
                    fail("sparse dynamic field option range/addend does not fit encoding");
                const uint64_t width = mod_encoding_width(f.encoding);
                if (f.encoding == ModValueEncoding::mips_lui_ori_u32) {
                    // The order of the tests matters. window_in_guard confirms that eight bytes
                    // follow the field offset before linked_lui_ori reads them, and || stops at
                    // the first failure. Alignment is tested on the sum of patch and field
                    // offsets, so a patch at offset 2 with a field at 2 qualifies.
                    if (p.target != ModPatchTarget::main_exe || f.addend != 0 || (p.offset + f.offset) % 4 != 0 ||
                        !window_in_guard(f.offset, 8, guard) || !linked_lui_ori(p.expected, f.offset))
                        fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an "
                             "addend");
                }
                // Applies to all encodings and guards the additions below against overflow. For
                // the MIPS pair it comes on top of the eight-byte test above.
                if (!window_in_guard(f.offset, width, guard))
                    fail("sparse patch field exceeds expected guard");
                if (f.encoding == ModValueEncoding::mips_lui_ori_u32) {
                    // Only the two immediates: a literal field may still
                    // rewrite the opcode and register halves of the pair.
                    ranges.emplace_back(f.offset, f.offset + 2);
                    // Words are stored low byte first, so the immediate is the first half of each.
                    // A field at offset 8 owns bytes 8-9 and 12-13, and leaves 10-11 and 14-15 to
                    // literal fields.
                    ranges.emplace_back(f.offset + 4, f.offset + 6);
                } else {
                    ranges.emplace_back(f.offset, f.offset + width);
                }
            }
            for (const auto& r : ranges) {
                for (const auto& o : owned) {
                    // Ranges are half-open, so neighbours do not collide: [0,4) and [4,8) pass
                    // because 4 < 4 is false, while [0,4) and [3,5) overlap. The two halves of a
                    // MIPS pair also go through this test, but lie two bytes apart.
                    if (r.first < o.second && o.first < r.second)
                        fail("sparse patch fields overlap");
                }
                owned.push_back(r);
            }
            p.fields.push_back(std::move(f));
        }
    }

    static void check_placement(const ModPatch& p)
    {
        const uint64_t size = p.expected.size();
        if (p.target == ModPatchTarget::main_exe) {
            // The bound is compared by subtraction, after the offset is known to be below it.
            // Eight bytes at 0xFFFFFFF8 end exactly at 2^32 and are allowed; nine bytes there are
            // refused.
            const uint64_t space = uint64_t(1) << 32;
            if (p.offset >= space || size > space - p.offset)
                fail("main_exe patch exceeds 32-bit guest address space");
            return;
        }
        // Offsets count in whole raw sectors of 2352 bytes or in the 2048 user bytes of a sector,
        // depending on the target. For disc_user, 8 bytes at offset 2040 end exactly at 2048 and
        // pass, while at 2041 they would reach into the next sector. A patch longer than a sector
        // cannot pass at any offset.
        const uint64_t sector = p.target == ModPatchTarget::disc_raw ? 2352 : 2048;
        if (p.offset % sector + size > sector)
            fail("disc patch may not cross a sector boundary");
        // The sector number, not the byte offset, has to fit in 32 bits, so byte offsets beyond 4
        // GiB are still accepted.
        if (p.offset / sector >= (uint64_t(1) << 32))
            fail("disc patch LBA exceeds runtime index range");
    }

    void read_when_integer(const V& t, ModPatch& p) const
    {
        require_format(4, "when_integer requires format_version 4");
        reject_unknown_keys(t, {"option", "op", "value"}, "when_integer has unknown field: ");
        // Lets a reader of the patch tell a missing predicate from one that compares with 0.
        p.has_when_integer = true;
        p.when_integer_option = req_str(t, "option");
        if (!parse_integer_predicate_op(req_str(t, "op"), p.when_integer_op))
            fail("when_integer op must be eq, ne, lt, le, gt, or ge");
        p.when_integer_value = req_int(t, "value");
        const ModOption& o =
            integer_option(p.feature, p.when_integer_option, "when_integer must reference a same-feature integer option");
        if (p.when_integer_value < o.min || p.when_integer_value > o.max)
            fail("when_integer value is outside option bounds");
        const bool equality =
            p.when_integer_op == ModIntegerPredicateOp::eq || p.when_integer_op == ModIntegerPredicateOp::ne;
        // An equality test against a value between two steps would have a fixed answer. With min 0
        // and step 5, eq 7 could not hold for a selectable value, whereas lt 7 still separates 5
        // from 10, so the ordering operators need only the bounds check. The subtraction is
        // unsigned for the same reason as in read_options, and the value is known not to lie below
        // min.
        if (equality && (o.step <= 0 || (uint64_t(p.when_integer_value) - uint64_t(o.min)) % uint64_t(o.step) != 0))
            fail("when_integer equality value is not selectable");
    }

    void read_overlays()
    {
        if (!root.contains("overlay"))
            return;
        // Overlays cannot be attached to the legacy feature. Without this check, feature =
        // "legacy" would be accepted below in a package that has no feature table.
        if (!has_features)
            fail("disc overlays require explicit [[feature]] ownership");
        const toml::array& entries = array_of(root, "overlay");
        for (size_t i = 0; i < entries.size(); i++)
            pkg.overlays.push_back(read_overlay(entries[i], int64_t(i)));
    }

    // Not const, unlike read_patch, because package_file caches the resolved package folder on
    // first use. The payload file is read and verified here, so a missing or altered file makes
    // the whole manifest fail.
    ModOverlay read_overlay(const V& e, int64_t index)
    {
        ModOverlay o;
        o.feature = req_str(e, "feature");
        if (!find_feature(pkg, o.feature))
            fail("overlay references unknown feature");
        const std::string target = req_str(e, "target");
        if (target == "disc_raw")
            o.target = ModPatchTarget::disc_raw;
        else if (target == "disc_user")
            o.target = ModPatchTarget::disc_user;
        else
            fail("overlay target must be disc_raw or disc_user");
        const int64_t offset = req_int(e, "offset");
        if (offset < 0)
            fail("overlay offset is negative");
        o.offset = uint64_t(offset);
        o.file = package_file(req_str(e, "file"), "overlay file path is unsafe");
        o.sha256 = req_str(e, "sha256");
        o.expected_sha256 = opt_str(e, "expected_sha256", "");
        // Comes before the payload is read, so a badly written hash is reported without touching
        // the file. expected_sha256 may be left out, but if given it must have the same form.
        if (!canonical_sha256(o.sha256) || (!o.expected_sha256.empty() && !canonical_sha256(o.expected_sha256)))
            fail("overlay hashes must be lowercase SHA-256");
        {
            // The buffer lives in its own block and is freed at the end of it. The package keeps
            // just the size and the path, so payloads of several overlays are not held in memory
            // together.
            std::vector<uint8_t> payload;
            std::string why;
            if (!read_file(o.file, payload, &why))
                throw std::runtime_error(why);
            if (payload.empty())
                fail("overlay payload is empty");
            // Views the bytes in place without a copy, and is valid only while payload exists.
            const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
            if (fingerprint_text(bytes) != o.sha256)
                fail("overlay payload checksum failed");
            o.payload_size = payload.size();
        }
        // Establishes that offset + payload_size fits in 64 bits, so code that computes the end of
        // the range may add the two.
        if (o.payload_size > UINT64_MAX - o.offset)
            fail("overlay range overflows");
        o.order = lenient_int(e, "order", index);
        read_conditions(e, pkg.options, o.feature, o.when, "overlay");
        if (e.contains("when_feature")) {
            require_format(4, "overlay when_feature requires format_version 4");
            const V& t = toml::find(e, "when_feature");
            reject_unknown_keys(t, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
            o.has_when_feature = true;
            o.when_feature_package = req_str(t, "package");
            o.when_feature_feature = req_str(t, "feature");
            o.when_feature_enabled = req_bool(t, "enabled");
            // Checks the form of the ids and nothing more. The condition may name another package,
            // which this reader does not have at hand, so whether the package and feature exist is
            // not decided here.
            if (!valid_id(o.when_feature_package) || !valid_id(o.when_feature_feature))
                fail("overlay when_feature references an invalid id");
        }
        return o;
    }

    void check_overlay_targets() const
    {
        // Runs after read_overlays because the rule depends on whether the package has overlays.
        // Without them a target may leave out disc_sha256; with them even one target lacking a
        // full lower-case hash refuses the package.
        if (pkg.overlays.empty())
            return;
        for (const ModTarget& t : pkg.targets) {
            if (!canonical_sha256(t.disc_sha256))
                fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
        }
    }

    void read_plugins()
    {
        if (!root.contains("plugin"))
            return;
        if (!has_features)
            fail("plugins require explicit [[feature]] ownership");
        require_format(5, "plugins require format_version 5");
        const toml::array& entries = array_of(root, "plugin");
        for (size_t i = 0; i < entries.size(); i++) {
            const V& e = entries[i];
            ModPlugin p;
            p.feature = req_str(e, "feature");
            if (!find_feature(pkg, p.feature))
                fail("plugin references unknown feature");
            p.id = req_str(e, "id");
            if (!valid_id(p.id))
                fail("invalid plugin id");
            // As with patches and overlays, the position in the array is the default order, and an
            // order of another TOML type falls back to it.
            p.order = lenient_int(e, "order", int64_t(i));
            read_conditions(e, pkg.options, p.feature, p.when, "plugin");
            pkg.plugins.push_back(std::move(p));
        }
    }

    void read_derived_discs()
    {
        if (!root.contains("derived_disc"))
            return;
        // The reverse of the rule for overlays and plugins: derived discs belong to packages
        // without a feature table. That is why the conditions below can use the fixed feature id
        // "legacy".
        if (has_features)
            fail("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
        for (const V& e : array_of(root, "derived_disc")) {
            ModDerivedDisc d;
            d.kind = lenient_str(e, "kind", "vcdiff");
            const std::string patch = req_str(e, "patch");
            d.patch_sha256 = req_str(e, "patch_sha256");
            d.output_size = req_int(e, "output_size");
            d.output_sha256 = req_str(e, "output_sha256");
            if (d.kind != "vcdiff")
                fail("derived_disc kind must be vcdiff");
            // The path is checked here but stored in d.patch only at the end, after the file is
            // known to exist. patch keeps the name as written in the manifest for the error
            // message.
            const fs::path joined = package_file(patch, "derived_disc patch path is unsafe");
            if (!canonical_sha256(d.patch_sha256) || !canonical_sha256(d.output_sha256))
                fail("derived_disc hashes must be lowercase SHA-256");
            if (d.output_size <= 0)
                fail("derived_disc output_size must be positive");
            read_conditions(e, pkg.options, "legacy", d.when, "derived_disc");
            // Mirrors the first condition in map order into the single pair, as read_patch does;
            // d.when holds the complete set.
            if (!d.when.empty()) {
                d.when_option = d.when.begin()->first;
                d.when_value = d.when.begin()->second;
            }
            // Throws the file system's own error for anything but absence.
            if (!fs::is_regular_file(fs::status(joined)))
                fail("derived_disc patch asset is missing: {}", patch);
            d.patch = joined;
            pkg.derived_discs.push_back(std::move(d));
        }
    }
};

// The whole document as text: the one place a manifest enters, so every
// check of its bytes happens before the TOML library sees them.
std::string load_manifest_text(const fs::path& path, const std::string& file)
{
    // Only regular files, whole and bounded: a pipe would block the read.
    try {
        // FileUnreadable is translated below: a file that is too large keeps the reader's own
        // reason, other causes become the open error with the file name. Other exceptions pass
        // through to the callers, which catch per manifest.
        return toml_access::read_file(path, toml_access::kModManifest);
    } catch (const toml_access::FileUnreadable& e) {
        // The reader names the file itself.
        throw std::runtime_error(e.too_large ? e.reason : "toml::parse: file open error -> " + file);
    }
}

} // namespace

// Merges the two ways to write conditions, the when_option/when_value pair and the when table,
// into one map, then checks the whole map against the feature's options. Naming an option in both
// forms is fine if the values agree: mode = "fast" twice passes, "fast" and "slow" is a conflict.
// options must be complete before the call, or valid names would be refused. kind is just the word
// that opens the error messages.
void read_conditions(const toml::value& entry, const std::vector<ModOption>& options, const std::string& feature,
                     std::map<std::string, std::string>& conditions, const std::string& kind)
{
    const std::string when_option = opt_str(entry, "when_option", "");
    const std::string when_value = opt_str(entry, "when_value", "");
    // The pair is given in full or not at all. An empty string counts as absent, so when_option =
    // "" with no when_value means no condition.
    if (when_option.empty() != when_value.empty())
        fail("{} condition requires both when_option and when_value", kind);
    if (!when_option.empty())
        conditions[when_option] = when_value;
    if (entry.contains("when")) {
        // The conversion wants text for both sides, so when = { flag = true } throws and the
        // manifest has to write "true" as a string.
        const auto when = toml::get<std::map<std::string, std::string>>(toml::find(entry, "when"));
        for (const auto& [option, value] : when) {
            // emplace leaves an existing entry alone and returns it, which allows the value from
            // the pair to be compared with the one from the table.
            auto [it, added] = conditions.emplace(option, value);
            if (!added && it->second != value)
                fail("{} has conflicting conditions for {}", kind, option);
        }
    }
    for (const auto& [option, value] : conditions) {
        const ModOption* o = find_option(options, feature, option);
        if (!o)
            fail("{} references unknown option", kind);
        if (!valid_option_value(*o, value))
            fail("{} condition has invalid option value", kind);
    }
}

// Turns failures of loading, parsing and checking into false plus a message with the file name;
// error may be null. package is reset only after parsing succeeds, so an unreadable file leaves it
// unchanged, while a broken rule leaves it partly filled. Use package only when the result is
// true.
bool ModPackageManager::read_manifest(const fs::path& manifest_path, ModPackage& package, std::string* error)
{
    const std::string file = manifest_path.string();
    try {
        std::string text = load_manifest_text(manifest_path, file);
        // Refuses text that is not UTF-8 or nests too deep before the TOML
        // library sees it.
        const toml::value root = toml_access::parse_text(text, file, toml_access::kModManifest);
        package = ModPackage();
        ManifestReader(root, package).read(manifest_path);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = file + ": " + e.what();
        return false;
    }
}

// Does the work of read_manifest for many files in three passes: load the texts, parse them in one
// call, then check them one by one in their original order. A failure is recorded in the entry
// concerned, and the others carry on.
void ModPackageManager::read_manifests(std::vector<ManifestRead>& manifests)
{
    // Sized up front, so the strings keep their addresses until the function returns, through the
    // parse and the checks.
    std::vector<std::string> texts(manifests.size());
    std::vector<toml_access::NamedText> named;
    // Maps a position in named and parsed back to its manifest. If the second of three files
    // cannot be loaded, which is {0, 2}, and parsed[1] belongs to manifest 2.
    std::vector<size_t> which;
    for (size_t i = 0; i < manifests.size(); i++) {
        ManifestRead& m = manifests[i];
        const std::string file = m.path.string();
        try {
            // Throws before either list grows, so named and which stay the same length and in
            // step.
            texts[i] = load_manifest_text(m.path, file);
            named.push_back({texts[i], file});
            which.push_back(i);
        } catch (const std::exception& e) {
            m.error = file + ": " + e.what();
        }
    }
    std::vector<toml_access::Parsed> parsed = toml_access::parse_texts(named, toml_access::kModManifest);
    for (size_t k = 0; k < which.size(); k++) {
        ManifestRead& m = manifests[which[k]];
        try {
            // A parse failure arrives as a stored exception. Rethrowing it here sends it through
            // the same handler as a broken rule, so both get the same message form as in
            // read_manifest.
            if (parsed[k].error)
                std::rethrow_exception(parsed[k].error);
            m.package = ModPackage();
            ManifestReader(parsed[k].value, m.package).read(m.path);
            // Reached only when the checks have passed. On failure the flag stays as the caller
            // set it, so entries should come in with it false.
            m.read = true;
        } catch (const std::exception& e) {
            m.error = named[k].file_name + ": " + e.what();
        }
    }
}

} // namespace KestrovanV4
