// Every failure message of the game.toml reader, one document per message.
#include "config/game_config.h"

#include <gtest/gtest.h>

#include "config_test_support.h"

using kvcfg::kMinimalGame;
using kvcfg::kMinimalRecompiler;
namespace fs = std::filesystem;

namespace {

// One row of the table: a document and the message its load must end in. EveryMessage builds the
// document from the text parts in the order [game], game_extra, [recompiler], recompiler_extra,
// tail. The struct is an aggregate that T, G, R and W fill by position, so moving or inserting a
// string member shifts their texts into the wrong parts without a compile error.
struct ErrorCase {
    // Text appended to the [game] table, to [recompiler], then further tables.
    std::string game_extra;
    // Follows the seeds line of the minimal table, so a bare key here still belongs to
    // [recompiler].
    std::string recompiler_extra;
    // Comes last, so in a case that is not whole it has to open with its own table header; a bare
    // key here would be read as one more [recompiler] key.
    std::string tail;
    // Expected text; "{F}" stands for the file's absolute path. A case whose
    // document is complete in `tail` sets `whole`.
    std::string expected;
    // When set, the minimal tables and both extra parts are left out, which lets a case drop
    // [game] or [recompiler] altogether.
    bool whole = false;
    // When set, only the first expected.size() characters of the message are compared. The syntax
    // error rows need this because the TOML library words the rest.
    bool prefix_only = false;

    // Accepts any library text after the fixed start.
    ErrorCase prefix() &&
    {
        // The && qualifier limits prefix() to temporaries such as W(...).prefix(), so changing the
        // object in place cannot alter a named row.
        prefix_only = true;
        // *this is an lvalue even inside an && method; without the move the four strings would be
        // copied into the returned row.
        return std::move(*this);
    }
};

// A row whose text goes after both minimal tables. It suits faults in tables other than those two,
// and also [[recompiler.patch]], which has a header of its own.
ErrorCase T(std::string tail, std::string expected)
{
    // The parameters are taken by value and moved on, so literals and concatenated strings both
    // end up in the row without a second copy.
    return {"", "", std::move(tail), std::move(expected)};
}

// A row that adds keys to an otherwise valid [game]. The text lands before the [recompiler]
// header, because TOML assigns a key to the last header above it; G("id = \"..\"\n", ...)
// therefore tests game.id and nothing else.
ErrorCase G(std::string game_extra, std::string expected)
{
    return {std::move(game_extra), "", "", std::move(expected)};
}

// A row that adds keys to [recompiler] after its seeds line, so the reader finds the required
// field and goes on to the added key, such as hot_funcs = ["8001000G"].
ErrorCase R(std::string recompiler_extra, std::string expected)
{
    return {"", std::move(recompiler_extra), "", std::move(expected)};
}

// A row that supplies the complete document itself, for faults the minimal tables would mask: a
// missing block, a missing required field, missing layout keys or broken TOML.
ErrorCase W(std::string document, std::string expected)
{
    // The fifth initializer sets whole; prefix_only is not listed and keeps its default of false
    // until prefix() is called.
    return {"", "", std::move(document), std::move(expected), true};
}

// Returns s with each non-overlapping occurrence of from replaced. The rows use it to spoil one
// value of a valid block, and EveryMessage uses it to fill in "{F}". Text that does not contain
// from comes back unchanged, so the patterns have to match the spelling in kCone, kQueues and
// kSite exactly, spaces included. from must not be empty: an empty match is found at each position
// and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to)
{
    // The search resumes behind the inserted text. That matters when to contains from: changing
    // "z_reg = 3" to "z_reg = 32" would otherwise find its own result again and add digits without
    // end.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

// A valid start of the aspect cone table, without its queue keys. The table is left open, so a row
// can add further keys such as hysteresis_pixels before or after kQueues. The values sit inside
// their limits (registers 1 to 4, an even forward_addr), so that a row changing one of them has
// one fault to report.
const std::string kCone = "[widescreen.cull.aspect_cone]\nforward_addr = \"800C0000\"\nobject_type_offset = 0\n"
                          "object_reg = 1\nx_reg = 2\nz_reg = 3\ny_reg = 4\n";
// The three queue arrays, valid together: even count addresses, capacities of 8 and masks with one
// separate bit each. Changing the mask "4" to "3" makes it overlap both others, since 3 is 1 | 2,
// and a queue_reserve of 8 fails because it has to be below the capacity of 8. These keys must
// come before a kSite header, or they would belong to the site.
const std::string kQueues = "queue_count_addrs = [\"800C1000\", \"800C1002\", \"800C1004\"]\n"
                            "queue_capacities = [8, 8, 8]\nqueue_type_masks = [\"1\", \"2\", \"4\"]\n";
// One site without its expected word, which each row appends because the table is still open.
// 28410300 is an SLTI whose low half, 0x300, is a usable threshold. 2C410300 differs only in the
// opcode (SLTIU) and is refused. 2841FFFF is an SLTI again, but its signed immediate is -1, below
// the minimum of 1. 0062082A is an SLT, which has no immediate to take a threshold from.
const std::string kSite = "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010000\"\n";
// A [game] table without layout keys, naming an executable the test folder does not hold, so there
// is no header to fall back on. It is left open for a row to add the one key that moves the reader
// to the next check: with text_size given the complaint is about load_address, and with
// load_address given it is about text_size.
const std::string kGameNoLayout = "[game]\nname = \"G\"\nexe = \"none.exe\"\n";

// Builds the whole table of rows. Some rows also fix the order of the reader's checks, because
// their document has a second fault that must not be the one reported. The rows with a bad cone
// register or queue array have no site either, yet expect the message about the value. In the same
// way, local_viewport_aspect = "4:3" without local_viewport reports the bad value, not the missing
// key. Reordering checks in the reader can therefore fail rows whose own check is unchanged.
std::vector<ErrorCase> all_cases()
{
    // Opens [runtime] for the rows that start with it. Routes are written as inline tables, so one
    // key = value line can hold a complete list of them.
    const std::string rt = "[runtime]\n";
    // Numeric rows sit just outside a limit where they can: 99 and 401 for [100, 400], 639 for a
    // minimum of 640, 4097 for a maximum of 4096. Duplicate rows name one word through two address
    // segments: 0x80010000, 0xA0010000 and 0x00010000 share the physical address 0x00010000. The
    // patch message prints that physical address, while the widescreen messages print the second
    // entry's address as written. Some texts quote the value after lower-casing ("Analog" gives
    // 'analog'), others as typed ("Sharp", "On").
    return {
        // The file and its identity table.
        W("a = [\n", "TOML syntax error in {F}: ").prefix(),
        W(std::string("[game]\nname = \"x\"\n") + kMinimalRecompiler + "[game]\n", "TOML syntax error in {F}: ")
            .prefix(),
        W(kMinimalRecompiler, "{F}: missing [game] (or [program]) block"),
        W("[program]\nname = \"x\"\n[recompiler]\nseeds = \"s\"\n", "{F}: [game] missing 'exe' or 'rom' field"),
        W(kGameNoLayout + "text_size = \"1000\"\n" + kMinimalRecompiler,
          "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"),
        W(kGameNoLayout + "load_address = \"80010000\"\n" + kMinimalRecompiler,
          "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"),
        W(kGameNoLayout + "load_address = \"\"\n" + kMinimalRecompiler,
          "config field 'game.load_address': expected hex string, got '' (stoul)"),
        W(kGameNoLayout + "load_address = \"0x800A6C1O\"\n" + kMinimalRecompiler,
          "config field 'game.load_address': expected hex string, got '0x800A6C1O' (invalid hex digit)"),
        W(kGameNoLayout + "load_address = \"180010000\"\n" + kMinimalRecompiler,
          "config field 'game.load_address': expected hex string, got '180010000' (stoul)"),
        G("disc_crc = \"\"\n", "config field 'game.disc_crc': expected hex string, got '' (stoul)"),
        G("id = \"../SLUS-00001\"\n", "{F}: [game] id must not hold '/', '\\', '..', NUL or control characters"),
        G("id = \"SLUS/00001\"\n", "{F}: [game] id must not hold '/', '\\', '..', NUL or control characters"),
        G("id = \"..\"\n", "{F}: [game] id must not hold '/', '\\', '..', NUL or control characters"),
        G("id = \"SLUS\\u0000X\"\n", "{F}: [game] id must not hold '/', '\\', '..', NUL or control characters"),
        G("id = \"SLUS\\u0007X\"\n", "{F}: [game] id must not hold '/', '\\', '..', NUL or control characters"),
        G("id = \"SLUS\\\\00001\"\n", "{F}: [game] id must not hold '/', '\\', '..', NUL or control characters"),

        // [netplay]
        T("[netplay]\nlocal_viewport = \"horizontal\"\n",
          "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"),
        T("[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n",
          "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"),
        T("[netplay]\nlocal_viewport_aspect = \"4:3\"\n",
          "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", or \"adaptive\", got '4:3'"),
        T("[netplay]\nlocal_viewport_aspect = \"16:9\"\n", "[netplay] local_viewport_aspect requires local_viewport"),

        // [recompiler]
        W(kMinimalGame, "{F}: missing [recompiler] block"),
        W(std::string(kMinimalGame) + "[recompiler]\nout_dir = \"o\"\nstrict = true\n",
          "{F}: [recompiler] missing 'seeds' field"),
        R("discovery = \"Reachable\"\n", "{F}: [recompiler].discovery must be 'whole-image' or 'reachable'"),
        T("[[recompiler.patch]]\nid = \"\"\naddress = \"80010002\"\nexpected = \"0\"\nreplacement = \"0\"\n",
          "recompiler.patch.id must not be empty"),
        T("[[recompiler.patch]]\nid = \"p\"\naddress = \"80010002\"\nexpected = \"0\"\nreplacement = \"0\"\n",
          "{F}: recompiler patch 'p' address 0x80010002 is not instruction-aligned"),
        T("[[recompiler.patch]]\nid = \"p\"\naddress = \"80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"
          "[[recompiler.patch]]\nid = \"p\"\naddress = \"80010004\"\nexpected = \"0\"\nreplacement = \"0\"\n",
          "{F}: duplicate [[recompiler.patch]] id 'p'"),
        T("[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"
          "[[recompiler.patch]]\nid = \"b\"\naddress = \"00010000\"\nexpected = \"0\"\nreplacement = \"0\"\n",
          "{F}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"),
        R("hot_funcs = [\"8001000G\"]\n",
          "config field 'recompiler.hot_funcs': expected hex string, got '8001000G' (invalid hex digit)"),

        // [load_accel.vsync_query]
        T("[load_accel.vsync_query]\nfunc = \"80010000\"\n",
          "{F}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
          "timer1_cache_addr must be set together"),

        // [widescreen]
        T("[widescreen]\nsprite_tag_funcs = [\"80010000\"]\nsprite_anchor_addr = \"0\"\n",
          "{F}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"),
        T("[widescreen]\ngameplay_state_values = []\n",
          "{F}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"),
        T("[widescreen]\ngameplay_state_addr = \"1\"\ngameplay_state_values = []\n",
          "{F}: [widescreen] gameplay_state_values must not be empty"),
        T("[widescreen]\nnw_left_hud_packet_hi = \"10\"\n",
          "{F}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"),
        T("[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"\n",
          "{F}: [widescreen] nw_left_hud_packet range is empty or reversed"),
        T("[widescreen]\nnw_textured_edge_scale = 99\n",
          "{F}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"),
        T("[widescreen]\nnw_textured_edge_scale = 401\n",
          "{F}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"),
        T("[widescreen]\nnw_textured_edge_scale = -150\n",
          "{F}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"),
        T("[[widescreen.signed_x_bound]]\naddress = \"80010000\"\nexpected = \"24000000\"\n",
          "{F}: [[widescreen.signed_x_bound]] expected must be LUI"),
        T("[[widescreen.signed_x_bound]]\naddress = \"80010000\"\nexpected = \"3C000000\"\n"
          "[[widescreen.signed_x_bound]]\naddress = \"A0010000\"\nexpected = \"3C000000\"\n",
          "{F}: duplicate [[widescreen.signed_x_bound]] address 0xA0010000"),
        T("[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0000002C\"\nresult = 0\n",
          "{F}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"),
        T("[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0000002B\"\nresult = 2\n",
          "{F}: [[widescreen.cull.keep]] result must be 0 or 1"),
        T("[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"2C000000\"\nresult = 0\n"
          "[[widescreen.cull.keep]]\naddress = \"00010000\"\nexpected = \"2C000000\"\nresult = 1\n",
          "{F}: duplicate [[widescreen.cull.keep]] address 0x00010000"),
        T("[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"24250100\"\n",
          "{F}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"),
        T("[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"24050000\"\n",
          "{F}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"),
        T("[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"24050400\"\n",
          "{F}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]"),
        T("[[widescreen.cull.angle]]\naddress = \"80010002\"\nexpected = \"24050100\"\n",
          "{F}: cull-angle address 0x80010002 is not instruction-aligned"),
        T("[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = \"24050100\"\n"
          "[[widescreen.cull.angle]]\naddress = \"A0010000\"\nexpected = \"24050100\"\n",
          "{F}: duplicate cull-angle address 0xA0010000"),
        T(replace_all(kCone, "object_type_offset = 0", "object_type_offset = 65536") + kQueues,
          "{F}: [widescreen.cull.aspect_cone] object_type_offset must be in [0, 65535]"),
        T(replace_all(kCone, "z_reg = 3", "z_reg = 32") + kQueues,
          "{F}: [widescreen.cull.aspect_cone] register indices must be in [0, 31]"),
        T(kCone + "hysteresis_pixels = 257\n" + kQueues,
          "{F}: [widescreen.cull.aspect_cone] hysteresis_pixels and queue_reserve must be in [0, 256]"),
        T(replace_all(kCone, "800C0000", "800C0001") + kQueues,
          "{F}: [widescreen.cull.aspect_cone] forward_addr must be halfword-aligned"),
        T(kCone + "queue_count_addrs = [\"800C1000\", \"800C1002\"]\n",
          "{F}: [widescreen.cull.aspect_cone] queue_count_addrs must contain exactly three values"),
        T(kCone + replace_all(kQueues, "[8, 8, 8]", "[8, 8, 8, 8]"),
          "{F}: [widescreen.cull.aspect_cone] queue_capacities must contain exactly three values"),
        T(kCone + replace_all(kQueues, "[8, 8, 8]", "[8, -1, 8]"),
          "{F}: [widescreen.cull.aspect_cone] queue_capacities values must be non-negative"),
        T(kCone + replace_all(kQueues, "[\"1\", \"2\", \"4\"]", "[\"1\"]"),
          "{F}: [widescreen.cull.aspect_cone] queue_type_masks must contain exactly three values"),
        T(kCone + replace_all(kQueues, "800C1002", "800C1003"),
          "{F}: [widescreen.cull.aspect_cone] queue_count_addrs values must be halfword-aligned"),
        T(kCone + replace_all(kQueues, "[8, 8, 8]", "[8, 0, 8]"),
          "{F}: [widescreen.cull.aspect_cone] queue_capacities values must be in [1, 32767]"),
        T(kCone + "queue_reserve = 8\n" + kQueues,
          "{F}: [widescreen.cull.aspect_cone] queue_reserve must be smaller than every queue capacity"),
        T(kCone + replace_all(kQueues, "\"4\"]", "\"3\"]"),
          "{F}: [widescreen.cull.aspect_cone] queue_type_masks must not overlap"),
        T(kCone + kQueues, "{F}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry"),
        T(kCone + kQueues + "sites = []\n",
          "{F}: [widescreen.cull.aspect_cone] requires at least one [[...sites]] entry"),
        T(kCone + kQueues + kSite + "expected = \"2C410300\"\n",
          "{F}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"),
        T(kCone + kQueues + kSite + "expected = \"0062082A\"\n",
          "{F}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for "
          "SLT)"),
        T(kCone + kQueues + kSite + "expected = \"2841FFFF\"\n",
          "{F}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for "
          "SLT)"),
        T(kCone + kQueues + kSite + "expected = \"28410300\"\ny_reg = 32\n",
          "{F}: [[widescreen.cull.aspect_cone.sites]] y_reg must be in [0, 31]"),
        T(kCone + kQueues + replace_all(kSite, "80010000", "80010002") + "expected = \"28410300\"\n",
          "{F}: aspect-cone address 0x80010002 is not instruction-aligned"),
        T(kCone + kQueues + kSite + "expected = \"28410300\"\n" + replace_all(kSite, "80010000", "A0010000") +
              "expected = \"28410300\"\n",
          "{F}: duplicate aspect-cone address 0xA0010000"),
        T("[widescreen.cull]\nguard_pixels = 257\n", "{F}: [widescreen.cull] guard_pixels must be in [0, 256]"),
        T("[widescreen.cull]\nactivation_guard_pixels = -1\n",
          "{F}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"),
        T("[widescreen.bg2d]\nring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"),
        T("[widescreen.bg2d]\npacket_cap = 4294967296\n",
          "widescreen.bg2d.packet_cap must be a positive 32-bit integer"),
        T("[widescreen.bg2d]\nlayer_count = \"3\"\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"),
        T("[widescreen.bg2d]\nring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"),
        T("[widescreen.bg2d]\nlayer_base = \"x\"\n",
          "config field 'widescreen.bg2d.layer_base': expected hex string, got 'x' (stoul)"),

        // The run-time block.
        T(rt + "debug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1"),
        T(rt + "controller = \"Analog\"\n", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"),
        T(rt + "instant_max_per_frame = 4097\n", "[runtime] instant_max_per_frame out of range (1..4096): 4097"),
        T(rt + "warm_cd_route = { arm_lba = 1 }\n", "[runtime.warm_cd_route] arm_lba and lbas are required"),
        T(rt + "warm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"),
        T(rt + "warm_cd_routes = 5\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"),
        T(rt + "warm_cd_routes = [1]\n", "[[runtime.warm_cd_routes]] entries must be tables"),
        T(rt + "warm_cd_routes = [{ arm_lba = 2147483648, lbas = [1] }]\n",
          "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: 2147483648"),
        T(rt + "warm_cd_routes = [{ arm_lba = 1, lbas = [] }]\n",
          "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"),
        T(rt + "warm_cd_routes = [{ arm_lba = 1, lbas = [2] }, { arm_lba = 1, lbas = [3, -4] }]\n",
          "[[runtime.warm_cd_routes]] entry 1 LBA out of range: -4"),
        T(rt + "warm_cd_routes = [{ arm_lba = 1, lbas = [2], instant_max_per_frame = 0 }]\n",
          "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 0"),
        T(rt + "warm_cd_routes = [{ arm_lba = 100, lbas = [200, 1] }, { arm_lba = 100, lbas = [200, 2] }]\n",
          "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 100 / first LBA 200"),
        T(rt + "overlay_capture_persist_dir = \"a\\u0000b\"\n",
          "runtime.overlay_capture_persist_dir must not contain a NUL byte"),
        T(rt + "overlay_capture_persist_dir = \"/abs\"\n", "runtime.overlay_capture_persist_dir must be project-relative"),
        T(rt + "overlay_capture_persist_dir = \"\\\\share\"\n",
          "runtime.overlay_capture_persist_dir must be project-relative"),
        T(rt + "overlay_capture_persist_dir = \"C:dir\"\n",
          "runtime.overlay_capture_persist_dir must be project-relative"),
        T(rt + "overlay_capture_persist_dir = \"a/../../b\"\n",
          "runtime.overlay_capture_persist_dir must stay inside the project"),
        T(rt + "overlay_capture_persist_dir = \"a\\\\..\"\n",
          "runtime.overlay_capture_persist_dir must stay inside the project"),
        T(rt + "overlay_region_floor = 4294967296\n",
          "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): "
          "4294967296"),
        T(rt + "overlay_region_floor = \"0x0000FFFF\"\n",
          "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): "
          "0x0000FFFF"),
        T(rt + "overlay_region_floor = \"0x80200000\"\n",
          "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): "
          "0x80200000"),
        T(rt + "overlay_native_block = [\"1\", \"\"]\n",
          "config field 'runtime.overlay_native_block': expected hex string, got '' (stoul)"),
        T("[quillory_timing]\nextra_late = 61\n", "[quillory_timing] extra_late out of range (0..60): 61"),
        T("[quillory_timing]\nextra_early = -1\n", "[quillory_timing] extra_early out of range (0..60): -1"),
        T("[video]\nsupersampling = 5\n", "[video] supersampling out of range (1..4): 5"),
        T("[video]\nwindow_width = 639\n", "[video] window_width out of range (640..7680): 639"),
        T("[video]\ntexture_filtering = \"linear\"\n",
          "[video] texture_filtering must be \"nearest\" or \"bilinear\": linear"),
        T("[video]\nfmv_filter = \"Sharp\"\n",
          "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": Sharp"),
        T("[video]\nrenderer = \"d3d\"\n", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": d3d"),
        T("[video]\ncrt_filter = \"lcd\"\n",
          "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": lcd"),
        T("[video]\nfmv_skip_no_xa_hold = 3\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"),
        T("[video]\nvsync = \"On\"\n", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": On"),
        T("[video]\nframe_interpolation_fps = 60\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"),
        T("[video]\nframe_interpolation_fps = -5\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"),
        T("[video]\naspect_ratio = \"5:4\"\n",
          "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
          "\"16:9\"): 5:4"),
        T("[audio]\nbuffer_ms = 501\n", "[audio] buffer_ms out of range (30..500): 501"),
        T("[controller]\ndeadzone = 32768\n", "[controller] deadzone out of range (0..32767): 32768"),
        T("[controller]\nmultitap_port = 3\n", "[controller] multitap_port must be 1 or 2, got 3"),
        T("[controller]\nanti_deadzone = -2\n", "[controller] anti_deadzone out of range (0..32767): -2"),
        T("[controller]\np2_mode = \"HYBRID\"\n",
          "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
          "value. Use \"analog\" or \"digital\" here."),
    };
}

} // namespace

// Adds nothing to ProjectDir; it only gives these tests a suite name. GoogleTest creates a new
// object for each test, so each one gets its own folder.
class GameTomlErrors : public kvcfg::ProjectDir {};

// Runs the whole table in one folder. Each load truncates and rewrites game.toml, so nothing of
// one row's document reaches the next. The checks are non-fatal EXPECTs: a failing row is reported
// together with its document and the remaining rows still run.
TEST_F(GameTomlErrors, EveryMessage)
{
    // load() hands this same path to the reader, which is why the paths in its messages can be
    // compared character by character.
    const std::string file = toml_path().string();
    // The vector returned by all_cases() is bound to the loop and lives until it ends, so holding
    // c by reference is sound.
    for (const ErrorCase& c : all_cases()) {
        // The order of the parts decides which table a key belongs to. For R("discovery =
        // \"Reachable\"\n", ...) the text is the [game] keys, the [recompiler] header, seeds, then
        // discovery. Converting kMinimalGame to std::string first is what makes + a concatenation,
        // as two const char* cannot be added.
        const std::string doc = c.whole ? c.tail
                                        : std::string(kMinimalGame) + c.game_extra + kMinimalRecompiler +
                                              c.recompiler_extra + c.tail;
        // The folder is a new temporary one per test, so its path can only be filled in at run
        // time. Rows without "{F}" pass through unchanged.
        const std::string expected = replace_all(c.expected, "{F}", file);
        // A document that loads yields "<no error>", so a check that stops firing shows up as a
        // mismatch and not as a pass.
        const std::string got = load_error(doc);
        // substr(0, n) returns the whole string when the message is shorter than n, so a message
        // that is too short fails the comparison and does not throw.
        if (c.prefix_only)
            EXPECT_EQ(got.substr(0, expected.size()), expected) << doc;
        else
            EXPECT_EQ(got, expected) << doc;
    }
}

// The path is passed to the reader directly, because load() would create the file first.
TEST_F(GameTomlErrors, MissingFile)
{
    // The folder "nowhere" is not created either, so the parent is missing as well as the file.
    const auto path = dir_ / "nowhere" / "game.toml";
    try {
        // The result is dropped on purpose; only the exception matters. One of a type other than
        // std::runtime_error is not caught here and fails the test through GoogleTest.
        KestrovanV4::load_game_config(path);
        // Reached only when the call above returns normally. Without it, a load that succeeds
        // would skip the catch block and the test would pass with nothing checked.
        ADD_FAILURE() << "loaded a missing file";
    } catch (const std::runtime_error& e) {
        // The message carries the path as it was passed in. string() gives it without quotes,
        // which streaming an fs::path would add.
        EXPECT_EQ(std::string(e.what()), "game config not found: " + path.string());
    }
}

// The documents in turn leave out game.name, leave out a patch's replacement, give an integer for
// pgxp_tolerance, list languages as plain strings, give openbios a string, make widescreen a
// number, give overlay_region_floor a fraction and leave out queue_capacities. "widescreen = 3"
// stands in front of the minimal text because a root key has to come before the first table
// header.
TEST_F(GameTomlErrors, LibraryErrorsEndTheLoad)
{
    // Missing required keys and values of the wrong TOML type: the library's
    // own texts, whatever they say, must still end the load.
    const std::string cases[] = {
        std::string("[game]\nexe = \"m\"\n") + kMinimalRecompiler,
        kvcfg::minimal_with("[[recompiler.patch]]\nid = \"p\"\naddress = \"0\"\nexpected = \"0\"\n"),
        kvcfg::minimal_with("[video]\npgxp_tolerance = 1\n"),
        kvcfg::minimal_with("[localization]\nlanguages = [\"en\"]\n"),
        kvcfg::minimal_with("[runtime]\nopenbios = \"yes\"\n"),
        "widescreen = 3\n" + kvcfg::minimal_with(""),
        kvcfg::minimal_with("[runtime]\noverlay_region_floor = 1.5\n"),
        kvcfg::minimal_with(kCone + "queue_count_addrs = [\"0\", \"2\", \"4\"]\nqueue_type_masks = [\"1\", \"2\", "
                                    "\"4\"]\n"),
    };
    // The comparison must use load_error's own "<no error>". error_text_of spells its success text
    // "(no error)", and testing for inequality with that one would pass even when the load
    // succeeds.
    for (const std::string& doc : cases)
        EXPECT_NE(load_error(doc), "<no error>") << doc;
    // A folder with a .toml name exists but cannot be read as a document, so it gets past a plain
    // existence test and has to fail later.
    fs::create_directory(dir_ / "folder.toml");
    // std::exception also matches derived types, so the test leaves the exact type open.
    EXPECT_THROW(KestrovanV4::load_game_config(dir_ / "folder.toml"), std::exception);
}
