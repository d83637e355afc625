// The mod plan during play: its main-executable writes at game entry and
// after a state restore, the per-vblank plugins, and the host functions
// plugins call.
#include "mods/mod_runtime.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "diagnostics/fntrace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws_cull.h"
#include "machine/dirty_ram.h"
#include "machine/memory.h"
#include "mods/mod_host_api.h"
#include "mods/mod_registry.h"
#include "mods/mod_runtime_start.h"

using namespace KestrovanV4;

namespace {

// A write comes in two forms. Without fields, its bytes go to guest memory as one run starting at
// the offset. With fields, w.bytes is ignored and just the fields' own bytes are stored, so the
// gaps between them keep what memory held. For example, offset 0x80010000 with one two-byte field
// at 8 changes 0x80010008 and 0x80010009 alone.
void apply_main_write(const ModResolution::Write& w)
{
    const uint32_t base = uint32_t(w.offset);
    if (w.fields.empty()) {
        for (size_t i = 0; i < w.bytes.size(); ++i)
            psx_write_byte(base + uint32_t(i), w.bytes[i]);
        // Patched bytes may be code, so the range is reported once they are stored. The mask
        // clears the top three address bits: 0x80010000 and 0xA0010000 are both reported as
        // 0x00010000.
        dirty_ram_mark_executable_range(base & 0x1FFFFFFFu, uint32_t(w.bytes.size()));
        return;
    }
    for (const ModResolution::Write::Field& f : w.fields) {
        const uint32_t at = base + uint32_t(f.offset);
        for (size_t i = 0; i < f.bytes.size(); ++i)
            psx_write_byte(at + uint32_t(i), f.bytes[i]);
        // Marked field by field, so untouched gaps are not reported as changed.
        dirty_ram_mark_executable_range(at & 0x1FFFFFFFu, uint32_t(f.bytes.size()));
    }
}

// Applies every main-executable write in plan order; how many there were.
size_t apply_main_writes(const ModResolution& plan)
{
    size_t n = 0;
    // Disc targets are passed over here; mod_runtime_start.cpp indexes those by sector instead.
    for (const ModResolution::Write& w : plan.writes)
        if (w.target == ModPatchTarget::main_exe) {
            apply_main_write(w);
            ++n;
        }
    return n;
}

// The bytes the plan puts in guest memory, by address; later writes win.
std::map<uint32_t, uint8_t> plan_bytes(const ModResolution& plan)
{
    // This must mirror apply_main_write, fields and overlaps included. The restore check compares
    // memory with this map, and a difference would make it refuse the plan's own bytes.
    std::map<uint32_t, uint8_t> out;
    for (const ModResolution::Write& w : plan.writes) {
        if (w.target != ModPatchTarget::main_exe)
            continue;
        const uint32_t base = uint32_t(w.offset);
        if (w.fields.empty())
            for (size_t i = 0; i < w.bytes.size(); ++i)
                out[base + uint32_t(i)] = w.bytes[i];
        for (const ModResolution::Write::Field& f : w.fields)
            for (size_t i = 0; i < f.bytes.size(); ++i)
                out[base + uint32_t(f.offset) + uint32_t(i)] = f.bytes[i];
    }
    return out;
}

void print_reapplied(const RuntimeMods& s, size_t main_writes)
{
    // A plan that patches nothing but the disc has put nothing back in memory, so there is nothing
    // to report.
    if (main_writes == 0)
        return;
    std::printf("kestrovan: reapplied mod plan %s after savestate restore\n", s.active.fingerprint.c_str());
    std::fflush(stdout);
}

// The id and address together identify an entry: one id may hook several addresses, and several
// ids may hook the same one.
struct FunctionEntryPlugin {
    std::string id;
    uint32_t address;
    ModFunctionEntryFn callback;
};

std::vector<FunctionEntryPlugin>& function_entry_plugins()
{
    // Built on the first call, so a registration made during static initialisation finds a usable
    // list whatever the order of source files.
    static std::vector<FunctionEntryPlugin> s_plugins;
    return s_plugins;
}

// Empties the output first, as every answer with a buffer does.
void clear_out(char* out, uint32_t size)
{
    if (out && size != 0)
        out[0] = '\0';
}

// Copies the whole text or nothing: "abc" needs a size of 4, and with 3 the answer is 0. Empty
// text also gives 0, so a caller cannot tell it from a missing value.
int32_t copy_out(const std::string& text, char* out, uint32_t size)
{
    if (text.empty() || uint64_t(size) < uint64_t(text.size()) + 1)
        return 0;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

// Bound once: the dispatch hook then tests two flags without a call.
RuntimeMods& s_mods = mod_runtime_state();

bool plan_in_force()
{
    const RuntimeMods& s = s_mods;
    return s.initialized && s.active.ok;
}

// Registered before main so the plugin registry knows the four built-in
// ids before any package is read.
struct BuiltinPluginRegistration {
    BuiltinPluginRegistration()
    {
        psx_register_builtin_speed_plugins();
        psx_register_builtin_pgxp_plugin();
        psx_register_builtin_bezel_plugin();
    }
} s_builtin_plugins;

} // namespace

namespace {

// Game entry: guard, then apply every main-executable write.
__attribute__((noinline)) void enter_game(RuntimeMods& s)
{
    const ModResolution& plan = s.active;
    if (plan.writes.empty()) {
        // Marking an empty plan as applied lets the dispatch hook stop at its flag test from now
        // on.
        s.applied = true;
        return;
    }
    // Every guard is checked before the first byte is stored, so a mismatch in a late write cannot
    // leave half a plan in memory. A write without expected bytes passes unchecked.
    for (const ModResolution::Write& w : plan.writes) {
        if (w.target != ModPatchTarget::main_exe)
            continue;
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t at = uint32_t(w.offset) + uint32_t(i);
            if (uint8_t(psx_read_byte(at)) != w.expected[i]) {
                std::fprintf(stderr,
                             "kestrovan: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting "
                             "unmodified)\n",
                             plan.fingerprint.c_str(), at);
                // Here applied means the decision has been made, not that bytes were written.
                // Without it, each later dispatch to the entry address would repeat the check and
                // the message.
                s.applied = true;
                return;
            }
        }
    }
    apply_main_writes(plan);
    s.applied = true;
    std::printf("kestrovan: applied mod plan %s\n", plan.fingerprint.c_str());
    std::fflush(stdout);
}

} // namespace

void KestrovanV4::mod_clear_function_entry_plugins_for_tests() { function_entry_plugins().clear(); }

void mod_runtime_on_dispatch(uint32_t target)
{
    RuntimeMods& s = s_mods;
    // entry_address was stored with its top three bits cleared, so the target is masked the same
    // way and matches through any address mirror. The cheap flags come first because this runs on
    // dispatches.
    if (s.initialized && !s.applied && (target & 0x1FFFFFFFu) == s.entry_address)
        enter_game(s);
}

void mod_runtime_on_savestate_loaded(void)
{
    RuntimeMods& s = mod_runtime_state();
    if (!s.initialized || !s.active.ok)
        return;
    const ModResolution& plan = s.active;
    if (plan.writes.empty()) {
        s.applied = true;
        return;
    }
    // The restored memory must hold, under every guard, the stock byte or
    // the plan's own byte (a state saved with the plan applied); anything
    // else is code the plan was not made for, even when the plan was
    // applied or rejected earlier in this run.
    const std::map<uint32_t, uint8_t> ours = plan_bytes(plan);
    for (const ModResolution::Write& w : plan.writes) {
        if (w.target != ModPatchTarget::main_exe)
            continue;
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t at = uint32_t(w.offset) + uint32_t(i);
            const uint8_t live = uint8_t(psx_read_byte(at));
            if (live == w.expected[i])
                continue;
            // With stock byte 0x10 and plan byte 0x24, either value passes, while 0x33 refuses the
            // plan.
            const auto it = ours.find(at);
            if (it != ours.end() && it->second == live)
                continue;
            std::fprintf(stderr,
                         "kestrovan: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard "
                         "failed)\n",
                         plan.fingerprint.c_str(), at);
            // Nothing has been written at this point. Clearing the flag lets the next dispatch to
            // the entry address run the guards in enter_game again.
            s.applied = false;
            return;
        }
    }
    // The state may have been saved without the plan, so all writes are stored again; bytes
    // already patched just receive the same value.
    const size_t n = apply_main_writes(plan);
    s.applied = true;
    print_reapplied(s, n);
}

void mod_runtime_on_vblank(void)
{
    RuntimeMods& s = mod_runtime_state();
    if (!s.initialized || !s.active.ok)
        return;
    for (const ModResolution::Plugin& p : s.active.plugins) {
        // mod_current_resource_path uses this pointer to learn who is asking, so it must cover the
        // whole callback. It points into the active plan, which must not be replaced meanwhile.
        s.current_plugin = &p;
        mod_invoke_vblank_plugin(p.id);
        s.current_plugin = nullptr;
    }
}

// ---- the host functions plugins call ----

int32_t psx_mod_game_started(void) { return fntrace_is_game_started() ? 1 : 0; }

int32_t psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                             uint32_t size)
{
    clear_out(out, size);
    if (!package_id || !feature_id || !option_id || !out || size == 0 || !plan_in_force())
        return 0;
    return copy_out(mod_runtime_state().manager.feature_option_value(package_id, feature_id, option_id), out, size);
}

bool mod_current_resource_path(const char* resource_id, std::string& out)
{
    out.clear();
    if (!resource_id || !resource_id[0] || !plan_in_force())
        return false;
    const RuntimeMods& s = mod_runtime_state();
    const ModResolution::Plugin* running = s.current_plugin;
    // Outside a plugin callback that sets current_plugin there is no owner to look up, so the call
    // fails.
    if (!running)
        return false;
    // Package and feature must match as well as the id, so a plugin cannot reach another package's
    // resource that shares its id.
    for (const ModResolution::Resource& r : s.active.resources)
        if (r.package == running->package && r.feature == running->feature && r.id == resource_id) {
            out = r.path.string();
            return !out.empty();
        }
    return false;
}

int32_t psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t size)
{
    clear_out(out, size);
    std::string path;
    if (!out || size == 0 || !mod_current_resource_path(resource_id, path))
        return 0;
    return copy_out(path, out, size);
}

uint32_t psx_mod_read_byte(uint32_t address) { return psx_read_byte(address); }
uint32_t psx_mod_read_half(uint32_t address) { return psx_read_half(address); }
uint32_t psx_mod_read_word(uint32_t address) { return psx_read_word(address); }
void psx_mod_write_byte(uint32_t address, uint32_t value) { psx_write_byte(address, value & 0xFFu); }
void psx_mod_write_half(uint32_t address, uint32_t value) { psx_write_half(address, value & 0xFFFFu); }
void psx_mod_write_word(uint32_t address, uint32_t value) { psx_write_word(address, value); }

// Unlike psx_mod_write_word, this also reports the four bytes as changed code, so plugins that
// patch instructions should use it.
void psx_mod_write_code_word(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
    dirty_ram_mark_executable_range(address & 0x1FFFFFFFu, 4);
}

uint32_t psx_mod_alloc_guest_memory(uint32_t size, uint32_t alignment)
{
    return psx_mod_memory_alloc(size, alignment);
}

uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t size, uint32_t alignment)
{
    return psx_mod_gpu_dma_memory_alloc(size, alignment);
}

int32_t psx_mod_widescreen_x_margin(void) { return psx_ws_x_margin(); }

int32_t psx_mod_display_width(void)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.width;
}

int32_t psx_mod_display_height(void)
{
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    return info.height;
}

int32_t psx_mod_register_function_entry_plugin(const char* id, uint32_t address, ModFunctionEntryFn callback)
{
    if (!id || !id[0] || address == 0 || !callback)
        return 0;
    std::vector<FunctionEntryPlugin>& list = function_entry_plugins();
    // A repeated id and address pair is refused and the first callback stays.
    for (const FunctionEntryPlugin& e : list)
        if (e.address == address && e.id == id)
            return 0;
    // The address is kept unmasked and later compared exactly with pc, so 0x80010000 does not
    // match a pc of 0x00010000.
    list.push_back({id, address, callback});
    return 1;
}

void psx_mod_function_entry(struct CPUState* cpu, uint32_t pc)
{
    if (!cpu)
        return;
    // Indexing, not iterators: a callback may register further entries.
    std::vector<FunctionEntryPlugin>& list = function_entry_plugins();
    // Matching callbacks run in registration order. The size is read again on each pass, so an
    // entry added by a callback for this same pc also runs now.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].address == pc)
            list[i].callback(cpu, pc);
}
