// BIOS profiles for the code generator: read and validated into a record.
#include "config/bios_profile.h"

#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/config_shared.h"
#include "config/toml_access.h"
#include "disc/bios_lookup.h"
#include "host/runtime_paths.h"

namespace KestrovanV4 {

namespace fs = std::filesystem;

namespace {

using TV = toml::value;

using toml_access::fail;
using toml_access::opt;

// A missing key or a value that is not a string makes toml::find throw the library's own error.
// Only the reading of the document is inside a try, so that error passes through load_bios_config
// to its caller unchanged.
std::string req_str(const TV& t, const char* key)
{
    return toml::find<std::string>(t, key);
}

// Addresses must be quoted strings in the profile: a bare TOML integer is the wrong type and
// throws in req_str. The label only names the field in parse_hex's error.
uint32_t req_hex(const TV& t, const char* key, const char* label)
{
    return parse_hex(req_str(t, key), label);
}

// The default stands in for an absent key only; a key that is present but malformed still throws.
uint32_t opt_hex(const TV& t, const char* key, const char* label, uint32_t def)
{
    return opt(t, key) ? req_hex(t, key, label) : def;
}

} // namespace

BiosProfile load_bios_config(const fs::path& path)
{
    BiosProfile p;
    p.config_path = runtime_path_absolute(path);
    const std::string where = p.config_path.string();
    // With an error_code, a failed status query ends in the message below instead of a
    // filesystem_error.
    std::error_code ec;
    const fs::file_status st = fs::status(p.config_path, ec);
    if (ec || !fs::exists(st))
        fail("config file not found: {}", where);
    p.project_root = find_project_root(p.config_path);

    TV root;
    try {
        // A syntax error and a refused document end in the same message, while an unread one is
        // thrown again as its own type, so a caller can still tell it apart.
        root = toml_access::read_document(p.config_path, toml_access::kBiosProfile);
    } catch (const toml::syntax_error& e) {
        fail("TOML syntax error in {}: {}", where, e.what());
    } catch (const toml_access::DocumentUnread& e) {
        // The reader failed, not the file: nothing is known of it.
        throw toml_access::DocumentUnread(fmt::format("{} could not be read: {}", where, e.what()));
    } catch (const toml_access::DocumentRefused& e) {
        fail("TOML syntax error in {}: {}", where, e.what());
    }
    if (opt(root, "runtime"))
        fail("{}: a BIOS profile has no [runtime] block \u2014 it describes an image, not a preference. Runtime options "
             "belong in game.toml / settings.toml. (The BIOS-dependent HLE gating is expressed by "
             "[recompiler.runtime_exports]: shell_entry_phys enables the boot-skip, deliver_event_ret enables the "
             "kernel-call HLE tier.)",
             where);

    // [program] wins when both blocks exist. Labels further down say "program" even when the
    // values came from [game].
    const TV* program = opt(root, "program");
    if (!program)
        program = opt(root, "game");
    if (!program)
        fail("{}: missing [program] (or [game]) block", where);
    p.name = req_str(*program, "name");
    if (opt(*program, "id"))
        p.id = req_str(*program, "id");
    // The text is kept as written because the default out_stem below is cut from it, not from the
    // resolved image path. "rom" wins over "exe".
    std::string image_text;
    if (opt(*program, "rom"))
        image_text = req_str(*program, "rom");
    else if (opt(*program, "exe"))
        image_text = req_str(*program, "exe");
    else
        fail("{}: [program] missing 'rom' or 'exe' field", where);
    // Relative paths hang on the project root, not on the profile's own directory: with root /p,
    // "bios/a.bin" becomes /p/bios/a.bin. An absolute path replaces the root, as operator/ does.
    p.image_path = resolve_bios_rom(runtime_path_absolute(p.project_root / image_text));
    p.load_address = req_hex(*program, "load_address", "program.load_address");
    // load_address has to be read first, since it is the default entry point.
    p.entry_pc = opt_hex(*program, "entry_pc", "program.entry_pc", p.load_address);
    p.text_size = req_hex(*program, "text_size", "program.text_size");
    // An "image" that is not a table is passed over without an error, leaving sha256 empty and
    // redistributable false.
    if (const TV* image = opt(*program, "image"); image && image->is_table()) {
        if (opt(*image, "sha256"))
            p.sha256 = req_str(*image, "sha256");
        if (opt(*image, "redistributable"))
            p.redistributable = toml::find<bool>(*image, "redistributable");
    }

    const TV* rec = opt(root, "recompiler");
    if (!rec)
        fail("{}: missing [recompiler] block", where);
    if (!opt(*rec, "seeds"))
        fail("{}: [recompiler] missing 'seeds' field", where);
    p.seeds = runtime_path_absolute(p.project_root / req_str(*rec, "seeds"));
    p.out_dir = runtime_path_absolute(p.project_root / (opt(*rec, "out_dir") ? req_str(*rec, "out_dir") : "generated"));
    p.strict = opt(*rec, "strict") ? toml::find<bool>(*rec, "strict") : true;
    // Without out_stem, "roms/BIOS.BIN" gives the file name "BIOS.BIN" and then the stem "BIOS".
    p.out_stem = opt(*rec, "out_stem") ? req_str(*rec, "out_stem")
                                         : derive_out_stem(fs::path(image_text).filename().string());

    // Each of these lists is optional, but one that is present and not an array throws in
    // as_array.
    if (const TV* vectors = opt(*rec, "bios_vectors")) {
        for (const TV& e : vectors->as_array()) {
            BiosVectorEntry v;
            v.ram_addr = req_hex(e, "ram_addr", "bios_vectors.ram_addr");
            // The register index and the table count are TOML integers, unlike the addresses
            // around them, which are hex strings.
            v.index_reg = static_cast<int32_t>(toml::find<int64_t>(e, "index_reg"));
            v.table_rom_addr = req_hex(e, "table_rom_addr", "bios_vectors.table_rom_addr");
            v.table_count = static_cast<int32_t>(toml::find<int64_t>(e, "table_count"));
            v.table_ram_addr = opt_hex(e, "table_ram_addr", "bios_vectors.table_ram_addr", 0);
            p.bios_vectors.push_back(v);
        }
    }
    if (const TV* aliases = opt(*rec, "bios_aliases")) {
        for (const TV& e : aliases->as_array()) {
            BiosAlias a;
            a.ram_addr = req_hex(e, "ram_addr", "bios_aliases.ram_addr");
            a.target_key = req_hex(e, "target_key", "bios_aliases.target_key");
            p.bios_aliases.push_back(a);
        }
    }
    // normalize_mask is checked and then dropped: the profile has no field for it, and just one
    // value is accepted.
    if (const TV* model = opt(*rec, "address_model")) {
        if (opt(*model, "normalize_mask") &&
            req_hex(*model, "normalize_mask", "address_model.normalize_mask") != 0x1FFFFFFFu)
            fail("{}: address_model.normalize_mask must be 0x1FFFFFFF", where);
        if (const TV* copies = opt(*model, "copy")) {
            for (const TV& e : copies->as_array()) {
                AddressCopy c;
                c.name = req_str(e, "name");
                c.rom_lo = req_hex(e, "rom_lo", "address_model.copy.rom_lo");
                c.rom_hi = req_hex(e, "rom_hi", "address_model.copy.rom_hi");
                c.ram_lo = req_hex(e, "ram_lo", "address_model.copy.ram_lo");
                c.runtime_base = req_hex(e, "runtime_base", "address_model.copy.runtime_base");
                // The match is exact, so "RAM" is refused.
                const std::string key = req_str(e, "dispatch_key");
                if (key != "ram" && key != "rom")
                    fail("{}: address_model.copy '{}': dispatch_key must be \"ram\" or \"rom\", got '{}'", where,
                         c.name, key);
                c.dispatch_from_ram = key == "ram";
                c.kernel_bless = opt(e, "kernel_bless") ? toml::find<bool>(e, "kernel_bless") : false;
                p.address_copies.push_back(std::move(c));
            }
        }
    }
    if (const TV* slots = opt(*rec, "install_slots"))
        for (const TV& e : slots->as_array())
            p.install_slots.push_back(req_hex(e, "ram_addr", "install_slots.ram_addr"));
    // An absent table and an absent key both leave 0, so a reader of the profile cannot tell them
    // apart.
    if (const TV* exports = opt(*rec, "runtime_exports")) {
        p.shell_entry_phys = opt_hex(*exports, "shell_entry_phys", "runtime_exports.shell_entry_phys", 0);
        p.deliver_event_ret = opt_hex(*exports, "deliver_event_ret", "runtime_exports.deliver_event_ret", 0);
    }
    return p;
}

} // namespace KestrovanV4
