// The game.toml reader: every reader of that document lives here.
#include "config/game_config.h"
#include "platform/fs.h"

#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <toml.hpp>

#include "config/toml_access.h"
#include "platform/ascii.h"

#include "disc/ps1_exe_parser.h"

namespace KestrovanV4 {

namespace fs = std::filesystem;

// Turns the text of a game.toml into a filled GameConfig, or throws when a required key is missing
// or a value breaks a rule. load_game_config reads and parses the file into a TomlDocument, then
// passes one Loader through a chain of table readers that check values and write them to the
// shared config. The chain has an order: the project root is set before paths are resolved against
// it, and the identity pass records the executable's text, from which the recompiler pass can
// derive an output name. The run-time settings come last, from parse_runtime_block, which needs
// only the document and the project root.
struct TomlDocument {
    toml::value root;
};

namespace {

using TV = toml::value;

// ---------------------------------------------------------------------------
// Typed access. Optional keys are looked up without the library's lookup
// error; required keys go through toml::find so its error reports them.

using toml_access::fail;
using toml_access::opt;

const TV& req(const TV& table, const char* key)
{
    return toml::find(table, key);
}

const std::string& str_of(const TV& v)
{
    // The library throws its own type error when the value is not a string. The returned reference
    // points into the document, so it must not outlive it.
    return v.as_string().str;
}

std::string opt_str(const TV& t, const char* key, std::string def = {})
{
    const TV* v = opt(t, key);
    // The default covers an absent key only. A key that is present with another type still throws
    // out of str_of, so a mistyped value is not hidden behind the default.
    return v ? str_of(*v) : std::move(def);
}

bool opt_bool(const TV& t, const char* key, bool def)
{
    const TV* v = opt(t, key);
    return v ? v->as_boolean() : def;
}

u32 hex_of(const TV& v, std::string_view label)
{
    // Addresses and instruction words are written as TOML strings, so a bare integer is a type
    // error here. The label is what parse_hex names in its message, which is why callers pass the
    // full dotted key.
    return parse_hex(str_of(v), label);
}

std::vector<u32> hex_list_of(const TV& v, std::string_view label)
{
    std::vector<u32> out;
    const auto& arr = v.as_array();
    out.reserve(arr.size());
    for (const TV& e : arr)
        out.push_back(hex_of(e, label));
    return out;
}

// Absent key: empty list.
std::vector<u32> opt_hex_list(const TV& t, const char* key, std::string_view label)
{
    const TV* v = opt(t, key);
    return v ? hex_list_of(*v, label) : std::vector<u32>{};
}

std::vector<std::string> str_list_of(const TV& v)
{
    std::vector<std::string> out;
    for (const TV& e : v.as_array())
        out.push_back(str_of(e));
    return out;
}

fs::path resolve_path(const fs::path& root, const std::string& text)
{
    // Joining with an absolute text drops the root, as std::filesystem defines it, so game.toml
    // may hold absolute paths as well as ones relative to the project.
    return fs::absolute(root / text);
}

u32 opcode(u32 word)
{
    // The top six bits of a MIPS instruction word select the operation: 0x3C020001 >> 26 is 15,
    // which is LUI.
    return word >> 26;
}

u32 physical(u32 addr)
{
    // Clears the top three bits, which select the segment, so 0x80010000 and 0xA0010000 both
    // become 0x00010000. The duplicate checks below compare this form, because two aliases would
    // name the same instruction.
    return addr & 0x1FFFFFFFu;
}

// Integer that must lie in [lo, hi]; the test runs on the unsigned 64-bit
// value so a negative number is as far out as a huge one.
bool in_range_u64(int64_t v, uint64_t lo, uint64_t hi)
{
    // -1 converts to 18446744073709551615, above the upper bounds used here, so the single
    // comparison with hi also rejects negatives.
    const uint64_t u = uint64_t(v);
    return u >= lo && u <= hi;
}

// An integer key whose range is tested on the unsigned 64-bit value, so a
// negative number is as far out as a huge one. Returns whether it is present.
template <typename T>
bool read_ranged(const TV& t, const char* key, uint64_t lo, uint64_t hi, fmt::format_string<int64_t> message,
                 T& dest)
{
    // An absent key leaves dest as it was, which is how the defaults of RuntimeConfig survive.
    // Callers that must tell a default from an explicit value store the returned flag.
    const TV* v = opt(t, key);
    if (!v)
        return false;
    const int64_t n = v->as_integer();
    // The message was checked against an int64_t argument at compile time and is formatted only on
    // failure. A message without a placeholder is also fine, since fmt ignores the spare argument.
    if (!in_range_u64(n, lo, hi))
        throw std::runtime_error(fmt::vformat(fmt::string_view(message), fmt::make_format_args(n)));
    // The cast loses nothing as long as the caller picks a range that T can hold; the test above
    // ran on the full 64-bit value.
    dest = T(n);
    return true;
}

// ---------------------------------------------------------------------------
// [game] / [program]

struct Loader {
    // A reference, not a copy: the TomlDocument must stay alive and unchanged while the readers
    // run.
    const TV& root;
    std::string file;  // absolute path as narrow text, for messages
    GameConfig& cfg;
    // Written by read_identity exactly as spelled in the file and read by read_recompiler_first,
    // so those two must run in that order.
    std::string exe_text;
};

// Fills the game's identity, its executable layout and its disc list. Layout values come from
// game.toml first, then from the executable's header, then from a fixed fallback where one exists.
void read_identity(Loader& L)
{
    GameConfig& c = L.cfg;
    const TV* ident = opt(L.root, "game");
    // [program] is consulted only when [game] is absent; the two tables are not merged.
    if (!ident)
        ident = opt(L.root, "program");
    if (!ident)
        fail("{}: missing [game] (or [program]) block", L.file);
    const TV& g = *ident;

    c.name = str_of(req(g, "name"));
    c.id = opt_str(g, "id");
    // Checked right after reading, so an id that fails the rules of game_id_is_safe stops the load
    // before anything else uses it. An absent id is the empty string, which passes.
    if (!game_id_is_safe(c.id))
        fail("{}: [game] id must not hold '/', '\\', '..', NUL or control characters", L.file);
    c.region = opt_str(g, "region");
    if (const TV* v = opt(g, "players"))
        c.players = i32(v->as_integer());
    const TV* exe = opt(g, "exe");
    if (!exe)
        exe = opt(g, "rom");
    if (!exe)
        fail("{}: [game] missing 'exe' or 'rom' field", L.file);
    L.exe_text = str_of(*exe);
    // Needs project_root, which load_game_config sets before this reader is called.
    c.exe_path = resolve_path(c.project_root, L.exe_text);

    const TV* k_load = opt(g, "load_address");
    const TV* k_entry = opt(g, "entry_pc");
    const TV* k_text = opt(g, "text_size");
    const TV* k_stack = opt(g, "stack_base");
    // The four hexadecimal values are converted before the executable is opened, so a malformed
    // one is reported whether or not the file exists. The zeros for absent keys are placeholders;
    // the code below tests the key pointers, not these values.
    const u32 v_load = k_load ? hex_of(*k_load, "game.load_address") : 0;
    const u32 v_entry = k_entry ? hex_of(*k_entry, "game.entry_pc") : 0;
    const u32 v_text = k_text ? hex_of(*k_text, "game.text_size") : 0;
    const u32 v_stack = k_stack ? hex_of(*k_stack, "game.stack_base") : 0;

    // The executable is only opened when game.toml leaves part of the layout
    // out; any parse failure just means there is no header to fall back on.
    std::optional<Kestrovan::PS1Executable> exe_file;
    // One missing key is enough to open the file, but keys that are given still win over the
    // header. With all four present, the executable need not exist at this point.
    if (!k_load || !k_entry || !k_text || !k_stack) {
        std::string ignored;
        exe_file = Kestrovan::PS1ExeParser::parse_file(c.exe_path, ignored);
    }
    // Points into exe_file, which therefore has to stay in scope until the last fallback below has
    // been taken.
    const Kestrovan::PS1ExeHeader* h = exe_file ? &exe_file->header : nullptr;

    // There is no fixed fallback for the load address: without the key and without a readable
    // header the load fails. The text size further down follows the same rule.
    if (k_load)
        c.load_address = v_load;
    else if (h)
        c.load_address = h->load_address;
    else
        fail("game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header");

    // The last choice reads c.load_address, so this line must stay after the block that sets it.
    c.entry_pc = k_entry ? v_entry : h ? h->initial_pc : c.load_address;

    if (k_text)
        c.text_size = v_text;
    else if (h)
        c.text_size = (h->payload_size + 0xFFFu) & ~0xFFFu;
    else
        fail("game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header");

    if (k_stack)
        c.stack_base = v_stack;
    else if (h && h->extra_address != 0)
        c.stack_base = h->extra_address;
    else
        c.stack_base = 0x801FFFF0u;

    // The list form wins: when 'discs' is present, even as an empty array, 'disc' is not looked
    // at. With neither key the list stays empty and no error is raised.
    if (const TV* discs = opt(g, "discs")) {
        for (const TV& e : discs->as_array())
            c.discs.push_back(resolve_path(c.project_root, str_of(e)));
    } else if (const TV* disc = opt(g, "disc")) {
        c.discs.push_back(resolve_path(c.project_root, str_of(*disc)));
    }
    if (const TV* v = opt(g, "disc_serials"))
        c.disc_serials = str_list_of(*v);
    if (const TV* v = opt(g, "disc_crc")) {
        c.disc_crc = hex_of(*v, "game.disc_crc");
        // The flag is separate because zero is itself a possible checksum and could not mark an
        // absent key.
        c.has_disc_crc = true;
    }
    // Lowercased so that later comparisons need not care how the digits were typed. The length and
    // the digits themselves are not checked here.
    c.disc_sha1 = ascii_lower(opt_str(g, "disc_sha1"));
}

// ---------------------------------------------------------------------------
// [netplay]

void read_netplay(Loader& L)
{
    const TV* np = opt(L.root, "netplay");
    // Without a [netplay] table the fields keep the defaults of GameConfig.
    if (!np)
        return;
    GameConfig& c = L.cfg;
    c.require_cue = opt_bool(*np, "require_cue", false);
    if (const TV* v = opt(*np, "required_tracks"))
        c.required_tracks = i32(v->as_integer());
    if (const TV* v = opt(*np, "required_leadout_lba")) {
        c.required_leadout_lba = u32(v->as_integer());
        // Records that the key was present, so that a stored 0 can be told from an absent key.
        c.has_required_leadout_lba = true;
    }
    c.required_disc_fp = ascii_lower(opt_str(*np, "required_disc_fp"));
    if (const TV* v = opt(*np, "required_disc_fps")) {
        for (const TV& e : v->as_array())
            c.required_disc_fps.push_back(ascii_lower(str_of(e)));
    }
    c.local_viewport = ascii_lower(opt_str(*np, "local_viewport"));
    c.local_viewport_aspect = ascii_lower(opt_str(*np, "local_viewport_aspect"));

    // These tests run on the lowercased text, so "Vertical_Split" is accepted and stored in lower
    // case. An empty string is treated like an absent key.
    if (!c.local_viewport.empty() && c.local_viewport != "vertical_split")
        fail("[netplay] local_viewport must be \"vertical_split\", got '{}'", c.local_viewport);
    const std::string& a = c.local_viewport_aspect;
    if (!a.empty() && a != "16:9" && a != "21:9" && a != "adaptive")
        fail("[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '{}'", a);
    // The aspect qualifies the viewport setting and is refused alone, so code that sees a
    // non-empty aspect may count on a viewport being set too.
    if (!a.empty() && c.local_viewport.empty())
        fail("[netplay] local_viewport_aspect requires local_viewport");
}

// ---------------------------------------------------------------------------
// [recompiler]

std::string exe_file_name_part(const std::string& text)
{
    // Both separators are recognised on every platform, because game.toml may be written on one
    // system and read on another: "iso\GAME.EXE" and "iso/GAME.EXE" both give "GAME.EXE".
    const size_t sep = text.find_last_of("/\\");
    return sep == std::string::npos ? text : text.substr(sep + 1);
}

// Reads the required part of [recompiler], its paths and the instruction patches. The optional
// function lists follow in read_recompiler_second, which relies on this pass having refused a file
// without the table.
void read_recompiler_first(Loader& L)
{
    GameConfig& c = L.cfg;
    const TV* rp = opt(L.root, "recompiler");
    if (!rp)
        fail("{}: missing [recompiler] block", L.file);
    const TV& r = *rp;
    const TV* seeds = opt(r, "seeds");
    // 'seeds' is the one path here that has no default; the BIOS paths stay unset when absent, and
    // the output folder falls back to "generated" under the project root.
    if (!seeds)
        fail("{}: [recompiler] missing 'seeds' field", L.file);
    c.seeds = resolve_path(c.project_root, str_of(*seeds));
    if (const TV* v = opt(r, "bios_thunks"))
        c.bios_thunks = resolve_path(c.project_root, str_of(*v));
    if (const TV* v = opt(r, "bios_config"))
        c.bios_config = resolve_path(c.project_root, str_of(*v));
    c.out_dir = resolve_path(c.project_root, opt_str(r, "out_dir", "generated"));
    c.strict = opt_bool(r, "strict", true);
    c.discovery = opt_str(r, "discovery", "whole-image");
    if (c.discovery != "whole-image" && c.discovery != "reachable")
        fail("{}: [recompiler].discovery must be 'whole-image' or 'reachable'", L.file);
    // An explicit stem is taken as written. Otherwise it comes from the executable's file name
    // without its folder, so "iso/GAME.EXE" gives "GAME".
    if (const TV* v = opt(r, "out_stem"))
        c.out_stem = str_of(*v);
    else
        c.out_stem = derive_out_stem(exe_file_name_part(L.exe_text));

    const TV* patches = opt(r, "patch");
    if (!patches)
        return;
    std::set<std::string> ids;
    // Holds physical addresses, so two patches cannot target one instruction through different
    // segments, for example 0x80010000 and 0xA0010000.
    std::set<u32> sites;
    for (const TV& e : patches->as_array()) {
        DudedoilerPatch p;
        // id, address, expected and replacement are required in each entry, and a missing one
        // surfaces as the library's lookup error; only the note is optional.
        p.id = str_of(req(e, "id"));
        p.address = hex_of(req(e, "address"), "recompiler.patch.address");
        p.expected = hex_of(req(e, "expected"), "recompiler.patch.expected");
        p.replacement = hex_of(req(e, "replacement"), "recompiler.patch.replacement");
        p.note = opt_str(e, "note");
        if (p.id.empty())
            fail("recompiler.patch.id must not be empty");
        // MIPS instructions are four bytes long and aligned, so 0x80010002 cannot be the start of
        // one.
        if (p.address % 4 != 0)
            fail("{}: recompiler patch '{}' address 0x{:08X} is not instruction-aligned", L.file, p.id, p.address);
        // insert reports whether the id was new, which makes the check and the registration one
        // step. The ids must be unique across the array, while their order in the file is kept in
        // the config.
        if (!ids.insert(p.id).second)
            fail("{}: duplicate [[recompiler.patch]] id '{}'", L.file, p.id);
        if (!sites.insert(physical(p.address)).second)
            fail("{}: duplicate [[recompiler.patch]] physical address 0x{:08X} (KUSEG/KSEG aliases are one site)",
                 L.file, physical(p.address));
        // The patch is moved from here, so this has to remain the last use of p in the loop body.
        c.instruction_patches.push_back(std::move(p));
    }
}

void read_recompiler_second(Loader& L)
{
    GameConfig& c = L.cfg;
    // The table is known to exist, since read_recompiler_first fails without it; req would throw
    // if the order were ever changed.
    const TV& r = req(L.root, "recompiler");
    c.mod_function_entry_funcs =
        opt_hex_list(r, "mod_function_entry_funcs", "recompiler.mod_function_entry_funcs");
    c.hot_funcs = opt_hex_list(r, "hot_funcs", "recompiler.hot_funcs");
    c.load_charge_batch = opt_bool(r, "load_charge_batch", false);
    c.load_charge_batch_funcs = opt_hex_list(r, "load_charge_batch_funcs", "recompiler.load_charge_batch_funcs");
    // When batching is on but no functions are listed, the hot functions stand in. This is why
    // hot_funcs is read first. With batching off, the list is kept as written, even if empty.
    if (c.load_charge_batch && c.load_charge_batch_funcs.empty())
        c.load_charge_batch_funcs = c.hot_funcs;
}

// ---------------------------------------------------------------------------
// [video] offer_vulkan, [data_shards], [load_accel.vsync_query]

void read_video_offer_and_shards(Loader& L)
{
    // This is the GameConfig copy of the key. read_video reads the same key again into
    // RuntimeConfig, so a change to its meaning has to be made in both places.
    if (const TV* v = opt(L.root, "video"))
        L.cfg.offer_vulkan = opt_bool(*v, "offer_vulkan", false);
    if (const TV* d = opt(L.root, "data_shards"))
        L.cfg.data_shard_funcs = opt_hex_list(*d, "funcs", "data_shards.funcs");
}

// The five address keys form a unit: either none is given or all are. With none of them, the
// reader returns before the event_horizon keys, so those have no effect on their own.
void read_vsync_query(Loader& L)
{
    const TV* la = opt(L.root, "load_accel");
    if (!la)
        return;
    const TV* vq = opt(*la, "vsync_query");
    if (!vq)
        return;
    // The order must match the dest array below, since the two are paired by index.
    static const char* const kKeys[5] = {"func", "counter_addr", "gpustat_ptr_addr", "timer1_ptr_addr",
                                         "timer1_cache_addr"};
    int present = 0;
    for (const char* k : kKeys)
        present += opt(*vq, k) ? 1 : 0;
    if (present == 0)
        return;
    // Presence is counted before a value is converted, so a partial table gives this message
    // rather than a hexadecimal error for one of the keys.
    if (present != 5)
        fail("{}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
             "timer1_cache_addr must be set together",
             L.file);
    GameConfig& c = L.cfg;
    u32* dest[5] = {&c.vsync_query_func, &c.vsync_query_counter_addr, &c.vsync_query_gpustat_ptr_addr,
                    &c.vsync_query_timer1_ptr_addr, &c.vsync_query_timer1_cache_addr};
    // req cannot miss here because the count above reached five. The label is built from the key
    // so that a bad number is reported under its own name.
    for (int i = 0; i < 5; i++)
        *dest[i] = hex_of(req(*vq, kKeys[i]), fmt::format("load_accel.vsync_query.{}", kKeys[i]));
    c.event_horizon_sites = opt_hex_list(*vq, "event_horizon_sites", "load_accel.vsync_query.event_horizon_sites");
    c.event_horizon_extra_sites =
        opt_hex_list(*vq, "event_horizon_extra_sites", "load_accel.vsync_query.event_horizon_extra_sites");
    c.event_horizon_any = opt_bool(*vq, "event_horizon_any", false);
}

// ---------------------------------------------------------------------------
// [widescreen] and its sub-tables

void read_signed_x_bounds(Loader& L, const TV& entries)
{
    std::set<u32> seen;
    for (const TV& e : entries.as_array()) {
        WidescreenSignedBoundSite s;
        s.address = hex_of(req(e, "address"), "widescreen.signed_x_bound.address");
        s.expected = hex_of(req(e, "expected"), "widescreen.signed_x_bound.expected");
        // LUI is opcode 15: 0x3C020001 passes, whereas 0x24020001 has opcode 9 and is refused.
        if (opcode(s.expected) != 15)
            fail("{}: [[widescreen.signed_x_bound]] expected must be LUI", L.file);
        if (!seen.insert(physical(s.address)).second)
            fail("{}: duplicate [[widescreen.signed_x_bound]] address 0x{:08X}", L.file, s.address);
        L.cfg.signed_x_bound_sites.push_back(s);
    }
}

void read_widescreen_top(Loader& L, const TV& w)
{
    GameConfig& c = L.cfg;
    c.sprite_tag_funcs = opt_hex_list(w, "sprite_tag_funcs", "widescreen.sprite_tag_funcs");
    if (const TV* v = opt(w, "sprite_anchor_addr"))
        c.sprite_anchor_addr = hex_of(*v, "widescreen.sprite_anchor_addr");
    // Zero doubles as "not given", so an anchor address written as "0" is refused as well when
    // sprite_tag_funcs has entries.
    if (!c.sprite_tag_funcs.empty() && c.sprite_anchor_addr == 0)
        fail("{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr", L.file);
    c.hud_sprt_squash = opt_bool(w, "hud_sprt_squash", false);
    c.auto_ui_squash = opt_bool(w, "auto_ui_squash", false);
    c.full_2d = opt_bool(w, "full_2d", false);
    c.gte_game_mode = opt_bool(w, "gte_game_mode", false);
    c.precise_nclip = opt_bool(w, "precise_nclip", false);

    const TV* gs_addr = opt(w, "gameplay_state_addr");
    const TV* gs_values = opt(w, "gameplay_state_values");
    // Exactly one of the two keys being present is the error; both or neither is accepted. After
    // this test gs_values may be dereferenced wherever gs_addr is non-null.
    if ((gs_addr != nullptr) != (gs_values != nullptr))
        fail("{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together", L.file);
    if (gs_addr) {
        c.gameplay_state_addr = hex_of(*gs_addr, "widescreen.gameplay_state_addr");
        c.gameplay_state_values = hex_list_of(*gs_values, "widescreen.gameplay_state_values");
        // An empty list would leave the state address with nothing to compare against, so it is
        // refused instead of being read as "no condition".
        if (c.gameplay_state_values.empty())
            fail("{}: [widescreen] gameplay_state_values must not be empty", L.file);
    }

    c.native_wide = opt_bool(w, "native_wide", true);
    c.nw_hud_corners = opt_bool(w, "nw_hud_corners", false);
    const TV* lo = opt(w, "nw_left_hud_packet_lo");
    const TV* hi = opt(w, "nw_left_hud_packet_hi");
    if ((lo != nullptr) != (hi != nullptr))
        fail("{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together", L.file);
    if (lo) {
        c.nw_left_hud_packet_lo = hex_of(*lo, "widescreen.nw_left_hud_packet_lo");
        c.nw_left_hud_packet_hi = hex_of(*hi, "widescreen.nw_left_hud_packet_hi");
        // Equal bounds are refused too, so a stored range has lo strictly below hi.
        if (c.nw_left_hud_packet_lo >= c.nw_left_hud_packet_hi)
            fail("{}: [widescreen] nw_left_hud_packet range is empty or reversed", L.file);
    }
    c.nw_backdrop = opt_bool(w, "nw_backdrop", false);
    c.clear_reveal = opt_bool(w, "clear_reveal", false);
    c.nw_flat_backdrop = opt_bool(w, "nw_flat_backdrop", false);
    c.nw_phase_backdrop = opt_bool(w, "nw_phase_backdrop", false);
    c.nw_textured_edges = opt_bool(w, "nw_textured_edges", false);
    if (const TV* v = opt(w, "nw_textured_edge_scale")) {
        const int64_t s = v->as_integer();
        // Zero is allowed beside the range as a special value: 0, 100 and 400 pass, while 50 and
        // 401 fail. The test runs on the 64-bit value, before the narrowing below.
        if (s != 0 && (s < 100 || s > 400))
            fail("{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]", L.file);
        c.nw_textured_edge_scale = i32(s);
    }
    c.nw_full_mirror = opt_bool(w, "nw_full_mirror", false);
    if (const TV* v = opt(w, "signed_x_bound"))
        read_signed_x_bounds(L, *v);
    // The normal widescreen offer defaults to true and the ultrawide one to false, but these
    // defaults apply only when a [widescreen] table exists. Without it the values come from
    // GameConfig itself.
    c.offer_widescreen = opt_bool(w, "offer", true);
    c.offer_ultrawide = opt_bool(w, "offer_ultrawide", false);
    c.adaptive_view = opt_bool(w, "adaptive_view", false);
}

// Collects comparison instructions together with the result, 0 or 1, that belongs to each site.
// The word must be one of the four MIPS set-on-less-than forms, because those are the ones that
// produce a 0 or 1.
void read_cull_keep(Loader& L, const TV& entries)
{
    std::set<u32> seen;
    for (const TV& e : entries.as_array()) {
        WidescreenCullKeepSite s;
        s.address = hex_of(req(e, "address"), "widescreen.cull.keep.address");
        s.expected = hex_of(req(e, "expected"), "widescreen.cull.keep.expected");
        const int64_t result = req(e, "result").as_integer();
        const u32 op = opcode(s.expected);
        const u32 funct = s.expected & 0x3F;
        // Opcodes 10 and 11 are SLTI and SLTIU; the register forms share opcode 0 and are told
        // apart by the low six bits, 0x2A for SLT and 0x2B for SLTU. So 0x28420140, with opcode
        // 10, passes.
        if (!(op == 10 || op == 11 || (op == 0 && (funct == 0x2A || funct == 0x2B))))
            fail("{}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU", L.file);
        if (result != 0 && result != 1)
            fail("{}: [[widescreen.cull.keep]] result must be 0 or 1", L.file);
        s.result = i32(result);
        // Insertion happens after the form checks, so for an entry with two problems the wrong
        // instruction is reported before the duplicate address.
        if (!seen.insert(physical(s.address)).second)
            fail("{}: duplicate [[widescreen.cull.keep]] address 0x{:08X}", L.file, s.address);
        L.cfg.cull_keep_sites.push_back(s);
    }
}

void read_cull_angle(Loader& L, const TV& entries)
{
    std::set<u32> seen;
    for (const TV& e : entries.as_array()) {
        WidescreenAngleSite s;
        s.address = hex_of(req(e, "address"), "widescreen.cull.angle.address");
        s.expected = hex_of(req(e, "expected"), "widescreen.cull.angle.expected");
        const u32 op = opcode(s.expected);
        const u32 rs = (s.expected >> 21) & 0x1F;
        const u32 imm = s.expected & 0xFFFF;
        // ADDI or ADDIU with register zero as the source simply loads a constant. 0x24020100 has
        // opcode 9, rs 0 and immediate 256, so it passes; an immediate of 0xFFFF reads as 65535
        // here and is refused.
        if (!((op == 8 || op == 9) && rs == 0 && imm >= 1 && imm <= 1023))
            fail("{}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]",
                 L.file);
        if (s.address % 4 != 0)
            fail("{}: cull-angle address 0x{:08X} is not instruction-aligned", L.file, s.address);
        if (!seen.insert(physical(s.address)).second)
            fail("{}: duplicate cull-angle address 0x{:08X}", L.file, s.address);
        L.cfg.cull_angle_sites.push_back(s);
    }
}

// An integer where another TOML type quietly means the default.
int64_t int_or(const TV& t, const char* key, int64_t def)
{
    const TV* v = opt(t, key);
    // Unlike read_ranged and opt_bool, a key of the wrong type does not throw: hysteresis_pixels =
    // "8" is read as if it were absent.
    return v && v->is_integer() ? v->as_integer() : def;
}

// Reads a required array of exactly three values, one for each queue. The convert function decides
// the element type, so hexadecimal strings and plain integers share the length check.
template <typename T, typename F>
std::array<T, 3> read_three(Loader& L, const TV& cone, const char* key, F convert)
{
    const auto& arr = req(cone, key).as_array();
    if (arr.size() != 3)
        fail("{}: [widescreen.cull.aspect_cone] {} must contain exactly three values", L.file, key);
    std::array<T, 3> out{};
    for (size_t i = 0; i < 3; i++)
        out[i] = convert(arr[i]);
    return out;
}

// Reads the cone settings shared by the sites, then the sites themselves. Table-wide registers are
// validated first because each site inherits them, and the three queue arrays are matched by
// index.
void read_aspect_cone(Loader& L, const TV& cone)
{
    GameConfig& c = L.cfg;
    c.aspect_cone_forward_addr = hex_of(req(cone, "forward_addr"), "widescreen.cull.aspect_cone.forward_addr");
    // Numbers are held as 64-bit values until their ranges have been tested, so a huge one cannot
    // shrink into the valid range through the cast to i32.
    const int64_t type_offset = req(cone, "object_type_offset").as_integer();
    const int64_t regs[4] = {req(cone, "object_reg").as_integer(), req(cone, "x_reg").as_integer(),
                             req(cone, "z_reg").as_integer(), req(cone, "y_reg").as_integer()};
    const int64_t hysteresis = int_or(cone, "hysteresis_pixels", 0);
    const int64_t reserve = int_or(cone, "queue_reserve", 0);
    if (type_offset < 0 || type_offset > 65535)
        fail("{}: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]", L.file);
    for (int64_t r : regs) {
        if (r < 0 || r > 31)
            fail("{}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]", L.file);
    }
    if (hysteresis < 0 || hysteresis > 256 || reserve < 0 || reserve > 256)
        fail("{}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]", L.file);
    // The low bit set means an odd address, which cannot hold an aligned 16-bit value.
    if (c.aspect_cone_forward_addr & 1)
        fail("{}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned", L.file);
    c.aspect_cone_object_type_offset = i32(type_offset);
    c.aspect_cone_object_reg = i32(regs[0]);
    c.aspect_cone_x_reg = i32(regs[1]);
    c.aspect_cone_z_reg = i32(regs[2]);
    c.aspect_cone_y_reg = i32(regs[3]);
    c.aspect_cone_hysteresis_pixels = i32(hysteresis);
    c.aspect_cone_queue_reserve = i32(reserve);

    c.aspect_cone_queue_count_addrs = read_three<u32>(L, cone, "queue_count_addrs", [](const TV& v) {
        return hex_of(v, "widescreen.cull.aspect_cone.queue_count_addrs");
    });
    const std::array<int64_t, 3> caps =
        read_three<int64_t>(L, cone, "queue_capacities", [](const TV& v) { return v.as_integer(); });
    // A first pass that gives negative capacities their own message. Zero and values above 32767
    // are caught in the loop further down, which tests the 64-bit numbers again.
    for (int64_t cap : caps) {
        if (cap < 0)
            fail("{}: [widescreen.cull.aspect_cone] {} values must be non-negative", L.file, "queue_capacities");
    }
    for (size_t i = 0; i < 3; i++)
        c.aspect_cone_queue_capacities[i] = i32(caps[i]);
    c.aspect_cone_queue_type_masks = read_three<u32>(L, cone, "queue_type_masks", [](const TV& v) {
        return hex_of(v, "widescreen.cull.aspect_cone.queue_type_masks");
    });
    // Gathers the bits claimed by the queues already visited. With masks 1, 6 and 4 it holds 7 at
    // the third queue, and 4 & 7 is not zero, so the overlap is reported. Each type bit thus
    // belongs to at most one queue.
    u32 masks_before = 0;
    for (size_t i = 0; i < 3; i++) {
        if (c.aspect_cone_queue_count_addrs[i] & 1)
            fail("{}: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned", L.file);
        if (caps[i] < 1 || caps[i] > 32767)
            fail("{}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]", L.file);
        // The reserve must leave at least one usable slot in each queue: with a capacity of 16, a
        // reserve of 15 passes and 16 fails.
        if (reserve >= caps[i])
            fail("{}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity",
                 L.file);
        if (c.aspect_cone_queue_type_masks[i] & masks_before)
            fail("{}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap", L.file);
        masks_before |= c.aspect_cone_queue_type_masks[i];
    }

    const TV* sites = opt(cone, "sites");
    // The shared settings have no use without a site, so a missing list and an empty one are
    // refused alike.
    if (!sites || sites->as_array().empty())
        fail("{}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry", L.file);
    std::set<u32> seen;
    for (const TV& e : sites->as_array()) {
        WidescreenAspectConeSite s;
        s.address = hex_of(req(e, "address"), "widescreen.cull.aspect_cone.sites.address");
        s.expected = hex_of(req(e, "expected"), "widescreen.cull.aspect_cone.sites.expected");
        int64_t cosine_default;
        // The mask keeps the opcode, the shift field and the function code and ignores the three
        // registers, so any SLT matches. SLTU ends in 0x2B and does not.
        if ((s.expected & 0xFC0007FFu) == 0x2A)
            cosine_default = -1;  // SLT carries no immediate: the threshold must be given
        else if (opcode(s.expected) == 10)
            cosine_default = s.expected & 0xFFFF;
        else
            fail("{}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT", L.file);
        const int64_t cosine = int_or(e, "cosine_threshold", cosine_default);
        // This one test also enforces the key for SLT, because the default of -1 left by that
        // branch falls below 1. A threshold of a non-integer type takes the same default.
        if (cosine < 1 || cosine > 1023)
            fail("{}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required "
                 "for SLT)",
                 L.file);
        s.cosine_threshold = i32(cosine);
        static const char* const kRegKeys[4] = {"object_reg", "x_reg", "z_reg", "y_reg"};
        // Same order as kRegKeys and as regs above; the loop copies by index, so the three arrays
        // have to be changed together.
        i32* reg_dest[4] = {&s.object_reg, &s.x_reg, &s.z_reg, &s.y_reg};
        for (int i = 0; i < 4; i++) {
            // Starts from the table-wide register, already known to be in range, and a key in the
            // site replaces it for that site alone.
            int64_t r = regs[i];
            if (const TV* v = opt(e, kRegKeys[i])) {
                r = v->as_integer();
                if (r < 0 || r > 31)
                    fail("{}: [[widescreen.cull.aspect_cone.sites]] {} must be in [0, 31]", L.file, kRegKeys[i]);
            }
            *reg_dest[i] = i32(r);
        }
        const TV* guard = opt(e, "queue_guard");
        // The guard is on unless the site holds a real boolean false; a value of another type
        // leaves it on.
        s.queue_guard = guard && guard->is_boolean() ? guard->as_boolean() : true;
        if (s.address % 4 != 0)
            fail("{}: aspect-cone address 0x{:08X} is not instruction-aligned", L.file, s.address);
        if (!seen.insert(physical(s.address)).second)
            fail("{}: duplicate aspect-cone address 0x{:08X}", L.file, s.address);
        c.aspect_cone_sites.push_back(s);
    }
}

void read_cull(Loader& L, const TV& cull)
{
    GameConfig& c = L.cfg;
    // Key names and destination lists are paired by position. Adding a list means adding it at the
    // same index in both arrays and raising the three counts of 15; a shifted entry would silently
    // fill the wrong list.
    static const char* const kListKeys[15] = {
        "bias_sites",    "range_sites",  "a1_sites",       "screen_x_sites",   "slti_sites",
        "slti_lower_sites", "bltz_sites", "negsub_sites",  "vxrange_sites",    "depth_sites",
        "plane_nx_sites", "xclip_load_sites", "nclip_keep_sites", "nclip_exact_sites", "branch_keep_sites"};
    std::vector<u32>* lists[15] = {&c.cull_bias,       &c.cull_range,      &c.cull_a1,        &c.cull_screen_x,
                                   &c.cull_slti,       &c.cull_slti_lower, &c.cull_bltz,      &c.cull_negsub,
                                   &c.cull_vxrange,    &c.cull_depth,      &c.cull_plane_nx,  &c.cull_xclip_load,
                                   &c.cull_nclip_keep, &c.cull_nclip_exact, &c.cull_branch_keep};
    for (int i = 0; i < 15; i++)
        *lists[i] = opt_hex_list(cull, kListKeys[i], fmt::format("widescreen.cull.{}", kListKeys[i]));
    if (const TV* v = opt(cull, "keep"))
        read_cull_keep(L, *v);
    if (const TV* v = opt(cull, "angle"))
        read_cull_angle(L, *v);
    if (const TV* v = opt(cull, "aspect_cone"))
        read_aspect_cone(L, *v);

    // Zero is a valid guard and is stored. Only an absent key keeps the default from GameConfig.
    if (const TV* v = opt(cull, "guard_pixels")) {
        const int64_t g = v->as_integer();
        if (g < 0 || g > 256)
            fail("{}: [widescreen.cull] guard_pixels must be in [0, 256]", L.file);
        c.cull_guard_pixels = i32(g);
    }
    if (const TV* v = opt(cull, "activation_guard_pixels")) {
        const int64_t g = v->as_integer();
        if (g < 0 || g > 256)
            fail("{}: [widescreen.cull] activation_guard_pixels must be in [0, 256]", L.file);
        c.activation_guard_pixels = i32(g);
    }
    if (const TV* v = opt(cull, "screen_w_imms"))
        c.cull_w_imms = hex_list_of(*v, "widescreen.cull.screen_w_imms");
    if (const TV* v = opt(cull, "screen_h_imms"))
        c.cull_h_imms = hex_list_of(*v, "widescreen.cull.screen_h_imms");
    c.auto_screen_x = opt_bool(cull, "auto_screen_x", false);
    c.auto_backdrop = opt_bool(cull, "auto_backdrop", false);
}

void read_bg2d(Loader& L, const TV& b)
{
    GameConfig& c = L.cfg;
    // An absent key leaves its destination alone, so a [widescreen.bg2d] table may set any subset
    // of these values.
    auto hex_key = [&](const char* key, u32& dest) {
        if (const TV* v = opt(b, key))
            dest = hex_of(*v, fmt::format("widescreen.bg2d.{}", key));
    };
    auto positive_key = [&](const char* key, u32& dest) {
        const TV* v = opt(b, key);
        if (!v)
            return;
        // The type is tested first, so a string or a float gets this message instead of the
        // library's type error. Zero and negative numbers fail the range test.
        if (!v->is_integer() || !in_range_u64(v->as_integer(), 1, 0xFFFFFFFFull))
            fail("widescreen.bg2d.{} must be a positive 32-bit integer", key);
        dest = u32(v->as_integer());
    };
    hex_key("count_site", c.bg2d_count_site);
    hex_key("startcol_site", c.bg2d_startcol_site);
    hex_key("startx_site", c.bg2d_startx_site);
    hex_key("stream_left_site", c.bg2d_stream_left_site);
    hex_key("stream_right_site", c.bg2d_stream_right_site);
    hex_key("bufbase_site", c.bg2d_bufbase_site);
    hex_key("cap_site", c.bg2d_cap_site);
    hex_key("layer_base", c.bg2d_layer_base);
    hex_key("ring_base", c.bg2d_ring_base);
    hex_key("map_size_addr", c.bg2d_map_size_addr);
    hex_key("layer_stride_addr", c.bg2d_layer_stride_addr);
    positive_key("ring_cols", c.bg2d_ring_cols);
    positive_key("layer_count", c.bg2d_layer_count);
    positive_key("layer_struct_stride", c.bg2d_layer_struct_stride);
    positive_key("packet_cap", c.bg2d_packet_cap);
    // A power of two shares no bits with the number below it: 32 & 31 is 0, but 48 & 47 is 32 and
    // fails. The test runs even when the key is absent, so it covers the default too.
    if ((c.bg2d_ring_cols & (c.bg2d_ring_cols - 1)) != 0)
        fail("widescreen.bg2d.ring_cols must be a power of two");
    hex_key("init_func", c.bg2d_init_func);
}

void read_widescreen(Loader& L)
{
    GameConfig& c = L.cfg;
    const TV* w = opt(L.root, "widescreen");
    if (!w)
        return;
    // The sub-tables are read after the top level, so a fault among the top-level keys is the one
    // reported when both have one.
    read_widescreen_top(L, *w);
    if (const TV* v = opt(*w, "cull"))
        read_cull(L, *v);
    if (const TV* v = opt(*w, "bg2d"))
        read_bg2d(L, *v);
    if (const TV* v = opt(*w, "backdrop")) {
        c.backdrop_x = opt_hex_list(*v, "x_sites", "widescreen.backdrop.x_sites");
        c.backdrop_unsquash = opt_hex_list(*v, "unsquash_funcs", "widescreen.backdrop.unsquash_funcs");
    }
    if (const TV* v = opt(*w, "dome"))
        c.dome_call_sites = opt_hex_list(*v, "call_sites", "widescreen.dome.call_sites");
}

// ---------------------------------------------------------------------------
// The run-time block

void read_route(const TV& t, const std::string& label, std::vector<RuntimeConfig::WarmCdRoute>& routes)
{
    // Both keys are looked up first so that their absence is reported with the route's label
    // instead of the library's lookup error.
    if (!opt(t, "arm_lba") || !opt(t, "lbas"))
        fail("{} arm_lba and lbas are required", label);
    RuntimeConfig::WarmCdRoute route;
    const int64_t arm = req(t, "arm_lba").as_integer();
    // The upper bound is the largest i32, so the cast below keeps the value. The same bound holds
    // for each LBA in the list.
    if (!in_range_u64(arm, 0, 2147483647))
        fail("{} arm_lba out of range: {}", label, arm);
    route.arm_lba = i32(arm);
    const auto& lbas = req(t, "lbas").as_array();
    if (lbas.empty() || lbas.size() > 64)
        fail("{} lbas must contain 1..64 entries", label);
    for (const TV& e : lbas) {
        const int64_t lba = e.as_integer();
        if (!in_range_u64(lba, 0, 2147483647))
            fail("{} LBA out of range: {}", label, lba);
        route.lbas.push_back(i32(lba));
    }
    if (const TV* v = opt(t, "instant_max_per_frame")) {
        const int64_t n = v->as_integer();
        if (!in_range_u64(n, 1, 4096))
            fail("{} instant_max_per_frame out of range (1..4096): {}", label, n);
        route.instant_max_per_frame = u32(n);
    }
    // Two routes clash when both the arming LBA and the first listed LBA agree; sharing only one
    // of them is allowed. front() is valid because empty lists were refused above.
    for (const auto& r : routes) {
        if (r.arm_lba == route.arm_lba && r.lbas.front() == route.lbas.front())
            fail("{} duplicates route arm {} / first LBA {}", label, route.arm_lba, route.lbas.front());
    }
    routes.push_back(std::move(route));
}

// A project-relative folder for persisted captures; anything that could
// reach outside the project is refused.
void check_persist_dir(const std::string& text)
{
    static const char* const kLabel = "runtime.overlay_capture_persist_dir";
    if (text.find('\0') != std::string::npos)
        fail("{} must not contain a NUL byte", kLabel);
    if (!text.empty() && (text[0] == '/' || text[0] == '\\'))
        fail("{} must be project-relative", kLabel);
    // Refuses a drive prefix such as "C:", including the drive-relative form "c:saves", which has
    // no leading separator and would pass the test before it.
    if (text.size() >= 2 && text[1] == ':' &&
        ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')))
        fail("{} must be project-relative", kLabel);
    // Walks the path one component at a time, split at either separator. Comparing whole
    // components refuses "a/../b" but allows "a..b". For a text that ends in a separator the last
    // component is empty, which is harmless, and the loop ends once start has passed the size.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = text.size();
        if (text.compare(start, end - start, "..") == 0)
            fail("{} must stay inside the project", kLabel);
        start = end + 1;
    }
}

void read_localization(const TV& root, RuntimeConfig& rc)
{
    const TV* t = opt(root, "localization");
    if (!t)
        return;
    if (const TV* v = opt(*t, "language"))
        rc.language = str_of(*v);
    // Read after "language", so "default" wins when both are present. A language in [runtime]
    // overrides both, because that table is read later.
    if (const TV* v = opt(*t, "default"))
        rc.language = str_of(*v);
    const TV* langs = opt(*t, "languages");
    // A 'languages' value that is not an array is ignored without an error, and so are entries
    // without a code.
    if (!langs || !langs->is_array())
        return;
    for (const TV& e : langs->as_array()) {
        const TV* code = opt(e, "code");
        if (!code)
            continue;
        RuntimeConfig::LanguageOption o;
        o.code = str_of(*code);
        // The code doubles as the label when none is given, so an option has something to display.
        // An entry whose code is empty is dropped just below.
        o.label = opt_str(e, "label", o.code);
        if (!o.code.empty())
            rc.languages.push_back(std::move(o));
    }
}

// Reads [runtime] over the defaults already in rc. Where a has_ flag exists, it records that
// game.toml supplied the value, which the value alone could not show.
void read_runtime_table(const TV& root, const fs::path& project_root, RuntimeConfig& rc)
{
    const TV* tp = opt(root, "runtime");
    if (!tp)
        return;
    const TV& t = *tp;
    if (const TV* v = opt(t, "language"))
        rc.language = str_of(*v);
    rc.has_debug_port =
        read_ranged(t, "debug_port", 0, 65535, "[runtime] debug_port out of range (0..65535): {}", rc.debug_port);
    if (const TV* v = opt(t, "window_title")) {
        rc.window_title = str_of(*v);
        rc.has_window_title = true;
    }
    if (const TV* v = opt(t, "controller")) {
        rc.controller = ascii_lower(str_of(*v));
        // Tested after lowercasing, so "DualShock" is accepted and stored as "dualshock".
        if (rc.controller != "digital" && rc.controller != "dualshock")
            fail("[runtime] controller must be 'digital' or 'dualshock', got '{}'", rc.controller);
        rc.has_controller = true;
    }
    if (const TV* v = opt(t, "memcard_dir")) {
        rc.memcard_dir = resolve_path(project_root, str_of(*v));
        rc.has_memcard_dir = true;
    }
    if (const TV* v = opt(t, "disc_speed")) {
        rc.disc_speed = str_of(*v);
        rc.has_disc_speed = true;
    }
    rc.has_instant_max_per_frame =
        read_ranged(t, "instant_max_per_frame", 1, 4096, "[runtime] instant_max_per_frame out of range (1..4096): {}",
                    rc.instant_max_per_frame);
    if (const TV* v = opt(t, "warm_cd_route")) {
        std::fputs("kestrovan: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n",
                   stderr);
        // The older single-table form fills the same list as the array form, so a route repeated
        // in both is reported as a duplicate. It does not count toward the limit of 16 below.
        read_route(*v, "[runtime.warm_cd_route]", rc.warm_cd_routes);
    }
    if (const TV* v = opt(t, "warm_cd_routes")) {
        if (!v->is_array() || v->as_array().empty() || v->as_array().size() > 16)
            fail("[[runtime.warm_cd_routes]] must contain 1..16 routes");
        const auto& arr = v->as_array();
        for (size_t i = 0; i < arr.size(); i++) {
            if (!arr[i].is_table())
                fail("[[runtime.warm_cd_routes]] entries must be tables");
            // The entry number in the label starts at 0, so "entry 1" in a message is the second
            // [[runtime.warm_cd_routes]] block.
            read_route(arr[i], fmt::format("[[runtime.warm_cd_routes]] entry {}", i), rc.warm_cd_routes);
        }
    }
    // Passing the current value as the default keeps what rc already holds when the key is absent;
    // the boolean keys without a flag below work the same way.
    rc.fast_boot = opt_bool(t, "fast_boot", rc.fast_boot);
    rc.openbios = opt_bool(t, "openbios", rc.openbios);
    rc.bios_hle = opt_bool(t, "bios_hle", rc.bios_hle);
    rc.bios_hle_keep_intro = opt_bool(t, "bios_hle_keep_intro", rc.bios_hle_keep_intro);
    rc.hle_scheduler = opt_bool(t, "hle_scheduler", rc.hle_scheduler);
    rc.overlay_cache = opt_bool(t, "overlay_cache", rc.overlay_cache);
    rc.overlay_capture_history = opt_bool(t, "overlay_capture_history", rc.overlay_capture_history);
    if (const TV* v = opt(t, "overlay_capture_persist_dir")) {
        rc.overlay_capture_persist_dir = str_of(*v);
        // Runs after the assignment, but a refusal throws and the half-filled RuntimeConfig is
        // discarded with it.
        check_persist_dir(rc.overlay_capture_persist_dir);
    }
    if (const TV* v = opt(t, "turbo_loads")) {
        rc.turbo_loads = v->as_boolean();
        rc.has_turbo_loads = true;
    }
    if (const TV* v = opt(t, "offer_turbo_loads")) {
        rc.offer_turbo_loads = v->as_boolean();
        rc.has_offer_turbo_loads = true;
    }
    rc.turbo_audio_sink = opt_bool(t, "turbo_audio_sink", rc.turbo_audio_sink);
    rc.idle_skip = opt_bool(t, "idle_skip", rc.idle_skip);
    if (const TV* v = opt(t, "overlay_autocompile_cmd")) {
        rc.overlay_autocompile_cmd = str_of(*v);
        // An empty command counts as not given. The flag follows the text rather than the mere
        // presence of the key.
        rc.has_overlay_autocompile_cmd = !rc.overlay_autocompile_cmd.empty();
    }
    if (const TV* v = opt(t, "overlay_autocompile_cmd_tcc")) {
        rc.overlay_autocompile_cmd_tcc = str_of(*v);
        rc.has_overlay_autocompile_cmd_tcc = !rc.overlay_autocompile_cmd_tcc.empty();
    }
    rc.overlay_backend = opt_str(t, "overlay_backend", rc.overlay_backend);
    if (const TV* v = opt(t, "overlay_region_floor")) {
        u32 floor;
        // The address may be a hexadecimal string or a TOML integer. The integer must fit 32 bits
        // before the cast; otherwise 0x100010000 would shrink to 0x10000 and pass the range test.
        if (v->is_string()) {
            floor = hex_of(*v, "runtime.overlay_region_floor");
        } else {
            const int64_t n = v->as_integer();
            if (!in_range_u64(n, 0, 0xFFFFFFFFull))
                fail("[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix "
                     "allowed): {}",
                     n);
            floor = u32(n);
        }
        // The segment bits are dropped only for the test: 0x80010000 is checked as 0x10000 and
        // accepted. The value stored further down keeps its prefix, so readers of the field must
        // mask it themselves.
        const u32 phys = floor & 0x1FFFFFFFu;
        if (phys < 0x10000u || phys > 0x1FFFFFu)
            fail("[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix "
                 "allowed): 0x{:08X}",
                 floor);
        rc.overlay_region_floor = floor;
        rc.has_overlay_region_floor = true;
    }
    if (const TV* v = opt(t, "overlay_native_block"))
        rc.overlay_native_block = hex_list_of(*v, "runtime.overlay_native_block");
}

void read_timing(const TV& root, RuntimeConfig& rc)
{
    const TV* t = opt(root, "quillory_timing");
    if (!t)
        return;
    // The presence of the table sets the flag, even when it holds no keys.
    rc.has_timing = true;
    if (const TV* v = opt(*t, "mode"))
        rc.timing_mode = ascii_lower(str_of(*v));
    const std::pair<const char*, i32*> extras[2] = {{"extra_early", &rc.timing_extra_early},
                                                    {"extra_late", &rc.timing_extra_late}};
    for (const auto& [key, dest] : extras) {
        const TV* v = opt(*t, key);
        if (!v)
            continue;
        const int64_t n = v->as_integer();
        // The limit applies to each of the two values separately, and 0 is allowed.
        if (!in_range_u64(n, 0, 60))
            fail("[quillory_timing] {} out of range (0..60): {}", key, n);
        *dest = i32(n);
    }
}

// Index of text among the choices, or -1.
int choice_index(const std::string& text, std::initializer_list<const char*> choices)
{
    int i = 0;
    for (const char* c : choices) {
        if (text == c)
            return i;
        i++;
    }
    return -1;
}

// Reads [video] into rc. Text choices are stored as their position in the list passed to
// choice_index, so reordering one of those lists changes the stored numbers.
void read_video(const TV& root, RuntimeConfig& rc)
{
    const TV* tp = opt(root, "video");
    if (!tp)
        return;
    const TV& t = *tp;
    read_ranged(t, "supersampling", 1, 4, "[video] supersampling out of range (1..4): {}", rc.supersampling);
    read_ranged(t, "window_width", 640, 7680, "[video] window_width out of range (640..7680): {}", rc.window_width);
    rc.antialiasing = opt_bool(t, "antialiasing", rc.antialiasing);
    if (const TV* v = opt(t, "texture_filtering")) {
        const int i = choice_index(str_of(*v), {"nearest", "bilinear"});
        if (i < 0)
            fail("[video] texture_filtering must be \"nearest\" or \"bilinear\": {}", str_of(*v));
        rc.texture_filtering = u32(i);
    }
    if (const TV* v = opt(t, "fmv_filter")) {
        // The position is the stored value: "nearest" gives 0, "sharp" 2 and "bicubic" 3. The
        // match is case-sensitive, since the text is not lowercased first.
        const int i = choice_index(str_of(*v), {"nearest", "bilinear", "sharp", "bicubic"});
        if (i < 0)
            fail("[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": {}", str_of(*v));
        rc.fmv_filter = u32(i);
    }
    if (const TV* v = opt(t, "renderer")) {
        const int i = choice_index(str_of(*v), {"software", "opengl", "vulkan"});
        if (i < 0)
            fail("[video] renderer must be \"software\", \"opengl\" or \"vulkan\": {}", str_of(*v));
        rc.renderer = u32(i);
    }
    rc.offer_vulkan = opt_bool(t, "offer_vulkan", rc.offer_vulkan);
    rc.geometry_correction = opt_bool(t, "geometry_correction", rc.geometry_correction);
    rc.perspective_texturing = opt_bool(t, "perspective_texturing", rc.perspective_texturing);
    rc.pgxp_cpu_mode = opt_bool(t, "pgxp_cpu_mode", rc.pgxp_cpu_mode);
    if (const TV* v = opt(t, "pgxp_tolerance"))
        rc.pgxp_tolerance = v->as_floating();
    if (const TV* v = opt(t, "crt_filter")) {
        const int i = choice_index(str_of(*v), {"raw", "crt", "composite", "trinitron"});
        if (i < 0)
            fail("[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": {}", str_of(*v));
        rc.crt_filter = u32(i);
    }
    rc.auto_skip_fmv = opt_bool(t, "auto_skip_fmv", rc.auto_skip_fmv);
    rc.offer_skip_fmv = opt_bool(t, "offer_skip_fmv", rc.offer_skip_fmv);
    if (const TV* v = opt(t, "fmv_skip_total_table"))
        rc.fmv_skip_total_table = u32(v->as_integer());
    if (const TV* v = opt(t, "fmv_skip_movie_id"))
        rc.fmv_skip_movie_id = u32(v->as_integer());
    if (const TV* v = opt(t, "fmv_skip_end_total"))
        rc.fmv_skip_end_total = u32(v->as_integer());
    rc.fmv_skip_no_xa = opt_bool(t, "fmv_skip_no_xa", rc.fmv_skip_no_xa);
    read_ranged(t, "fmv_skip_no_xa_hold", 4, 3600, "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks",
                rc.fmv_skip_no_xa_hold);
    rc.low_latency_input = opt_bool(t, "low_latency_input", rc.low_latency_input);
    if (const TV* v = opt(t, "vsync")) {
        const int i = choice_index(str_of(*v), {"on", "vsync", "off", "immediate", "adaptive"});
        if (i < 0)
            fail("[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": {}", str_of(*v));
        // Five spellings fold into three values: "on" and "vsync" (0, 1) give 1, "off" and
        // "immediate" (2, 3) give 0, and "adaptive" (4) gives -1.
        rc.vsync = i <= 1 ? 1 : i <= 3 ? 0 : -1;
    }
    rc.frame_interpolation = opt_bool(t, "frame_interpolation", rc.frame_interpolation);
    if (const TV* v = opt(t, "frame_interpolation_fps")) {
        const i32 fps = i32(v->as_integer());
        // Zero is kept apart as the display's own rate. Otherwise 90 is the lowest rate accepted,
        // so 60 and negative numbers are refused.
        if (fps != 0 && fps < 90)
            fail("[video] frame_interpolation_fps must be 0 (display) or >= 90");
        rc.frame_interpolation_fps = fps;
    }
    rc.offer_frame_interpolation = opt_bool(t, "offer_frame_interpolation", rc.offer_frame_interpolation);
    if (const TV* v = opt(t, "aspect_ratio")) {
        // The width and height are written only on success, so a refused text does not disturb the
        // pair already in rc.
        if (!parse_aspect_ratio(str_of(*v), rc.aspect_w, rc.aspect_h))
            fail("[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
                 "\"16:9\"): {}",
                 str_of(*v));
    }
}

void read_audio(const TV& root, RuntimeConfig& rc)
{
    const TV* t = opt(root, "audio");
    if (!t)
        return;
    // The returned flag is dropped because no caller needs to tell an explicit buffer length from
    // the default.
    read_ranged(*t, "buffer_ms", 30, 500, "[audio] buffer_ms out of range (30..500): {}", rc.buffer_ms);
    rc.spu_hq = opt_bool(*t, "spu_hq", rc.spu_hq);
}

PadMode pad_mode_of_bool(bool analog)
{
    return analog ? PadMode::Analog : PadMode::Digital;
}

// The pad mode can be given in several ways, and the order of the lookups decides which one wins:
// later lines overwrite earlier ones. From weakest to strongest: default_analog, the per-player
// booleans, default_mode, the per-player modes.
void read_controller(const TV& root, RuntimeConfig& rc)
{
    const TV* tp = opt(root, "controller");
    if (!tp)
        return;
    const TV& t = *tp;
    if (const TV* v = opt(t, "default_analog")) {
        rc.p1_pad_mode = rc.p2_pad_mode = pad_mode_of_bool(v->as_boolean());
        rc.has_pad_modes = true;
    }
    if (const TV* v = opt(t, "p1_analog")) {
        rc.p1_pad_mode = pad_mode_of_bool(v->as_boolean());
        rc.has_pad_modes = true;
    }
    if (const TV* v = opt(t, "p2_analog")) {
        rc.p2_pad_mode = pad_mode_of_bool(v->as_boolean());
        rc.has_pad_modes = true;
    }
    if (const TV* v = opt(t, "default_mode")) {
        // This overwrites both players, including a per-player boolean: p1_analog = true with
        // default_mode = "digital" leaves player 1 digital unless p1_mode says otherwise.
        rc.p1_pad_mode = rc.p2_pad_mode = pad_mode_from_string(str_of(*v), PadMode::Analog);
        rc.has_pad_modes = true;
    }
    if (const TV* v = opt(t, "p1_mode")) {
        rc.p1_pad_mode = pad_mode_from_string(str_of(*v), PadMode::Analog);
        rc.has_pad_modes = true;
    }
    if (const TV* v = opt(t, "p2_mode")) {
        rc.p2_pad_mode = pad_mode_from_string(str_of(*v), PadMode::Analog);
        rc.has_pad_modes = true;
    }
    if (const TV* v = opt(t, "p1_device")) {
        rc.p1_device = str_of(*v);
        // An empty device name is stored but does not count as a choice, so the flag stays false.
        rc.has_p1_device = !rc.p1_device.empty();
    }
    if (const TV* v = opt(t, "p2_device")) {
        rc.p2_device = str_of(*v);
        rc.has_p2_device = !rc.p2_device.empty();
    }
    rc.lock_mode = opt_bool(t, "lock_mode", rc.lock_mode);
    rc.lock_device = opt_bool(t, "lock_device", rc.lock_device);
    // An explicit 0 sets the flag as well, so "no dead zone" can be told from a missing key.
    rc.has_deadzone =
        read_ranged(t, "deadzone", 0, 32767, "[controller] deadzone out of range (0..32767): {}", rc.deadzone);
    rc.has_multitap_port =
        read_ranged(t, "multitap_port", 1, 2, "[controller] multitap_port must be 1 or 2, got {}", rc.multitap_port);
    if (const TV* v = opt(t, "multitap_analog")) {
        rc.multitap_analog = v->as_boolean();
        rc.has_multitap_analog = true;
    }
    rc.legacy_pad_config = opt_bool(t, "legacy_pad_config", rc.legacy_pad_config);
    rc.has_anti_deadzone = read_ranged(t, "anti_deadzone", 0, 32767,
                                       "[controller] anti_deadzone out of range (0..32767): {}", rc.anti_deadzone);
}

} // namespace

// Builds the run-time settings from defaults, with an absent table leaving its fields untouched.
// Localization must come before the [runtime] table, because both write the language and the later
// one wins.
RuntimeConfig parse_runtime_block(const TomlDocument& doc, const fs::path& project_root)
{
    RuntimeConfig rc;
    read_localization(doc.root, rc);
    read_runtime_table(doc.root, project_root, rc);
    read_timing(doc.root, rc);
    read_video(doc.root, rc);
    read_audio(doc.root, rc);
    read_controller(doc.root, rc);
    return rc;
}

bool game_id_is_safe(const std::string& id)
{
    // Two adjacent dots are refused anywhere in the id, not only as a whole path component, so
    // "a..b" fails here although check_persist_dir would accept it.
    if (id.find("..") != std::string::npos)
        return false;
    for (const char ch : id) {
        // Through unsigned char, bytes from 0x80 up compare as large values. With a signed char
        // they would be negative, and UTF-8 text would be mistaken for control characters. NUL is
        // caught by the c < 0x20 test.
        const unsigned char c = (unsigned char)ch;
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Loads one game.toml from start to end. The result is returned only when each reader has
// finished; a failure leaves through an exception, so callers do not see a partly filled config.
GameConfig load_game_config(const fs::path& path)
{
    GameConfig cfg;
    cfg.config_path = fs::absolute(path);
    const std::string file = cfg.config_path.string();
    std::error_code ec;
    // A name the system cannot take whole is no missing file: say which.
    if (const char* why = platform_path_refusal(file.c_str()))
        fail("game config {} cannot be used: {}", file, why);
    // The error-code form does not throw, so a failed lookup ends in the same "not found" message
    // as a file that is not there.
    if (!fs::exists(cfg.config_path, ec))
        fail("game config not found: {}", file);
    // Must precede the readers, since relative paths in the file resolve against this folder and
    // not against the working directory.
    cfg.project_root = find_project_root(cfg.config_path);

    TomlDocument doc;
    {
        // Only regular files are read, whole and bounded: a folder or a pipe
        // has no size to read up to.
        std::string text;
        try {
            text = toml_access::read_file(cfg.config_path, toml_access::kGameDescription);
        } catch (const toml_access::FileUnreadable& e) {
            // A file that is too large keeps its original error. Other read failures are reworded
            // below as a file that could not be opened.
            if (e.too_large)
                throw;
            throw std::runtime_error("toml::parse: file open error -> " + file);
        }
        try {
            doc.root = toml_access::parse_text(text, file, toml_access::kGameDescription);
        } catch (const toml::syntax_error& e) {
            fail("TOML syntax error in {}: {}", file, e.what());
        } catch (const toml_access::DocumentUnread& e) {
            // The reader failed, not the file: nothing is known of it.
            throw toml_access::DocumentUnread(fmt::format("{} could not be read: {}", file, e.what()));
        } catch (const toml_access::DocumentRefused& e) {
            fail("TOML syntax error in {}: {}", file, e.what());
        }
    }

    // Binds references to doc and cfg, both locals of this function, so the Loader must not be
    // kept beyond it.
    Loader L{doc.root, file, cfg, {}};
    read_identity(L);
    read_netplay(L);
    read_recompiler_first(L);
    // Order matters for messages too: when several tables are faulty, the first reader to meet a
    // fault decides which one is reported.
    read_video_offer_and_shards(L);
    read_recompiler_second(L);
    read_vsync_query(L);
    read_widescreen(L);
    // Takes the document instead of the Loader, so the run-time block can also be parsed without
    // building a GameConfig.
    cfg.runtime = parse_runtime_block(doc, cfg.project_root);
    return cfg;
}

} // namespace KestrovanV4
