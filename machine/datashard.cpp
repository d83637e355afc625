/*
 * Records what one guest call reads and writes, then answers a later entry with the same key and
 * the same input bytes by writing the recorded result. psx_datashard_enter replays a matching
 * shard or arms a recording in the file-level statics; the ds_note functions flag bytes while the
 * call runs, and psx_datashard_ret turns the flags into a shard once the armed context returns.
 * Only one recording exists at a time, so nested calls are folded into it. Shards sit in hash
 * buckets and, when a cache folder is set, in files that are read at the first entry of their key.
 * ds_init clears the enable switch, so ds_set_enabled has to come after it.
 */
#include "machine/datashard.h"

#include <algorithm>
#include <filesystem>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <system_error>
#include <vector>

#include "machine/checksum.h"
#include "machine/dirty_ram.h"
#include "machine/exceptions.h"
#include "machine/memory.h"
#include "machine/psx_cycles.h"
#include "platform/fs.h"

int32_t g_ds_recording = 0;

#define DS_PAGE_SIZE 4096u
// Rounds up to 513 pages: 512 for RAM and a last one of which only the 0x400 scratchpad bytes
// exist.
#define DS_PAGES ((DS_SPACE_SIZE + DS_PAGE_SIZE - 1u) / DS_PAGE_SIZE)
#define DS_HEADER_WORDS 8u
#define DS_KEY_WORDS 5u
// 8 header words, 5 key words (four arguments and sp) and 19 registers make 128 bytes before the
// first range.
#define DS_FIXED_BYTES ((DS_HEADER_WORDS + DS_KEY_WORDS + DS_REG_COUNT) * 4u)
// The worst case is every byte in a range of its own: 8 bytes of offset and length plus 1 data
// byte, once for the reads and once for the writes.
static_assert(DS_FILE_MAX_BYTES == DS_FIXED_BYTES + 2u * (8u + 1u) * DS_SPACE_SIZE,
              "the file cap is the parser's largest acceptable file");
#define DS_REPLAY_STEP 2048u
// Both markers lie far above DS_SPACE_SIZE, so they cannot collide with a real offset; they must
// be tested before an offset is used as an index.
#define DS_OFFSET_DEVICE 0xFFFFFFFFu
#define DS_OFFSET_IGNORED 0xFFFFFFFEu

enum { R_A0 = 4, R_SP = 29, R_RA = 31 };

static DataShard* s_buckets[DS_BUCKETS];
static uint32_t s_loaded_keys[DS_MAX_LOADED_KEYS];
static uint32_t s_loaded_n;
// A poisoned recording stays armed but takes no more notes, and the matching return discards it.
static int32_t s_poisoned;
static uint32_t s_arm_key;
static CPUState* s_arm_cpu;
static uint32_t s_arm_sp, s_arm_ra;
static uint32_t s_arm_args[4];
static uint64_t s_arm_cyc0;
// One byte per offset for each array, allocated at the first arming and kept for later recordings.
// s_rd_orig is meaningful only where s_rd_flag is set.
static uint8_t* s_rd_flag;
static uint8_t* s_wr_flag;
static uint8_t* s_rd_orig;
static uint8_t s_page_touched[DS_PAGES];
// In order of first touch until build_shard sorts it. Each page is entered once, so DS_PAGES slots
// are enough.
static uint32_t s_pages[DS_PAGES];
static uint32_t s_npages;
static uint32_t s_bytes_touched;
static DataShardStats s_st;
static int32_t s_enabled;
static std::string s_cache_dir;

const DataShardStats* ds_get_stats(void) { return &s_st; }
const char* ds_cache_dir(void) { return s_cache_dir.c_str(); }
void ds_set_enabled(int32_t enabled) { s_enabled = enabled; }

/* Only characters that cannot climb out of the cache folder or name a
 * device survive in the game's folder name. */
static std::string safe_component(const char* game)
{
    std::string out;
    for (const char* p = game; *p && out.size() < 128; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.';
        // A separator or colon turns into an underscore: "a/b:c" gives "a_b_c".
        out.push_back(ok ? c : '_');
    }
    // An empty name would drop the folder level, and "." or ".." would name the current or parent
    // folder; ".." becomes "_..".
    if (out.empty() || out.find_first_not_of('.') == std::string::npos)
        out.insert(out.begin(), '_');
    return out;
}

static void clear_recording(void);

/* A new cache folder starts a new machine's shard store: nothing recorded,
 * loaded or counted yet, and shards off until asked for. */
static void ds_reset(void)
{
    for (DataShard*& head : s_buckets) {
        while (head != NULL) {
            DataShard* next = head->next;
            free(head);
            head = next;
        }
    }
    s_loaded_n = 0;
    // The arrays outlive the reset, so flags left by an unfinished recording have to be wiped
    // before the next one.
    if (s_rd_flag != NULL)
        clear_recording();
    // With the flag down, a return from a call armed before the reset builds nothing.
    g_ds_recording = 0;
    s_poisoned = 0;
    s_arm_key = 0;
    s_arm_cpu = NULL;
    s_st = DataShardStats{};
    s_enabled = 0;
    s_cache_dir.clear();
}

void ds_init(const char* root, const char* game)
{
    if (root == NULL || game == NULL)
        return;
    // Null arguments leave the old store alone, while a refused path comes after the reset and so
    // leaves an empty folder name, which makes ds_load_key and ds_persist skip files.
    ds_reset();
    std::filesystem::path dir = std::filesystem::path(root) / safe_component(game) / "datashards";
    std::string text = dir.string();
    // The loader refuses a root whose files the system cannot name whole
    // before it gets here; shards stay off for one all the same.
    if (platform_path_refusal(text.c_str()))
        return;
    std::error_code ec;
    // The error code form reports a file system error in ec instead of throwing.
    std::filesystem::create_directories(dir, ec);
    s_cache_dir = text;
}

/* ---- address space ---- */

static uint32_t ds_offset(uint32_t a)
{
    // Folds the segments and the 2 MB mirrors in the low 8 MB onto one offset: 0x80200010 and
    // 0x00000010 both give 0x10.
    if ((a & 0x1F800000u) == 0)
        return a & 0x1FFFFFu;
    uint32_t p = a & 0x1FFFFFFFu;
    // The scratchpad follows RAM directly, so 0x1F800010 gives 0x200010.
    if (p >= 0x1F800000u && p < 0x1F800400u)
        return DS_SCRATCH_BASE + (p - 0x1F800000u);
    // From the BIOS ROM base upward an access is neither recorded nor a cause for poisoning.
    if (p >= 0x1FC00000u)
        return DS_OFFSET_IGNORED;
    return DS_OFFSET_DEVICE;
}

static uint8_t* ds_host(uint32_t off)
{
    // Takes only real offsets below DS_SPACE_SIZE, not the two markers.
    return off < DS_SCRATCH_BASE ? memory_get_ram_ptr() + off : memory_get_scratchpad_ptr() + (off - DS_SCRATCH_BASE);
}

static uint32_t ds_guest_address(uint32_t off)
{
    return off < DS_SCRATCH_BASE ? 0x80000000u + off : 0x1F800000u + (off - DS_SCRATCH_BASE);
}

/* ---- poisoning and notes ---- */

static void poison(uint32_t* reason)
{
    // Only the first cause is counted, so the poison counters add up to captures_poisoned.
    if (s_poisoned)
        return;
    s_poisoned = 1;
    s_st.captures_poisoned += 1;
    *reason += 1;
    s_st.last_poison_key = s_arm_key;
}

static void touch(uint32_t off)
{
    // Keeping a list of touched pages lets collect_runs and clear_recording skip the rest of the 2
    // MB flag arrays.
    uint32_t page = off / DS_PAGE_SIZE;
    if (!s_page_touched[page]) {
        s_page_touched[page] = 1;
        s_pages[s_npages++] = page;
    }
    // Runs once for each flag newly set, so a byte that is read and later written counts twice
    // against the budget, while repeated accesses cost nothing.
    if (++s_bytes_touched > DS_BYTE_BUDGET)
        poison(&s_st.poison_budget);
}

static void note(uint32_t addr, int32_t size, int is_write)
{
    /* the flag arrays exist once a recording has been armed */
    if (!g_ds_recording || s_poisoned || s_rd_flag == NULL)
        return;
    // Works byte by byte because an access can straddle regions: a word at 0x1F8003FE flags two
    // scratchpad bytes and then poisons at 0x1F800400.
    for (int32_t i = 0; i < size; ++i) {
        uint32_t off = ds_offset(addr + (uint32_t)i);
        if (off == DS_OFFSET_IGNORED)
            continue;
        if (off == DS_OFFSET_DEVICE) {
            poison(&s_st.poison_mmio);
            return;
        }
        if (is_write) {
            // Only the fact of the write is kept; build_shard takes the final value from memory at
            // return.
            if (s_wr_flag[off])
                continue;
            s_wr_flag[off] = 1;
        } else {
            // A byte the call has already written holds the call's own result, not an input, so
            // reading it must not add a condition for replay.
            if (s_rd_flag[off] || s_wr_flag[off])
                continue;
            s_rd_flag[off] = 1;
            // Saved at the first read because the call may overwrite the byte later, and the shard
            // needs the value it started from.
            s_rd_orig[off] = *ds_host(off);
        }
        touch(off);
        if (s_poisoned)
            return;
    }
}

void ds_note_read(uint32_t addr, int32_t size) { note(addr, size, 0); }
void ds_note_write(uint32_t addr, int32_t size) { note(addr, size, 1); }

void ds_note_dma_write(void)
{
    // Memory changed by DMA is not an effect of the call alone, so the recording cannot stand for
    // it.
    if (g_ds_recording)
        poison(&s_st.poison_dma);
}

void ds_note_thread_switch(void)
{
    // After a switch the notes would mix the accesses of another thread into this call.
    if (g_ds_recording)
        poison(&s_st.poison_thread);
}

void ds_note_mmio(void)
{
    if (g_ds_recording)
        poison(&s_st.poison_mmio);
}

/* ---- building a shard ---- */

/* Maximal runs of flagged bytes over the touched pages in ascending order;
 * a run never crosses from RAM into the scratchpad, so every range lies
 * inside one of them. */
static std::vector<DsRange> collect_runs(const uint8_t* flags)
{
    std::vector<DsRange> runs;
    uint32_t prev_page = 0xFFFFFFFFu;
    // Relies on s_pages being sorted; out of order, neighbouring pages would not join and the
    // ranges would not ascend.
    for (uint32_t i = 0; i < s_npages; ++i) {
        uint32_t page = s_pages[i];
        uint32_t lo = page * DS_PAGE_SIZE, hi = std::min(lo + DS_PAGE_SIZE, DS_SPACE_SIZE);
        // Pages 3 and 4 may share a run across 0x4000, but page 512 starts at DS_SCRATCH_BASE and
        // so always opens a new one.
        bool joinable = prev_page != 0xFFFFFFFFu && page == prev_page + 1u && lo != DS_SCRATCH_BASE;
        for (uint32_t off = lo; off < hi; ++off) {
            if (!flags[off])
                continue;
            // Flags at 0x100, 0x101, 0x102 and 0x200 give the ranges {0x100, 3} and {0x200, 1}.
            if (!runs.empty() && runs.back().offset + runs.back().length == off && (off != lo || joinable))
                runs.back().length += 1;
            else
                runs.push_back(DsRange{off, 1});
        }
        prev_page = page;
    }
    return runs;
}

static DataShard* shard_alloc(uint32_t n_read, uint32_t read_len, uint32_t n_write, uint32_t write_len)
{
    // The structure, both range arrays and both byte blobs share one block, so one free releases a
    // shard. Two read ranges with 6 bytes and one write range with 4 need 3 * 8 + 10 = 34 bytes
    // after the structure.
    uint64_t bytes = sizeof(DataShard) + ((uint64_t)n_read + n_write) * sizeof(DsRange) + read_len + write_len;
    DataShard* s = (DataShard*)calloc(1, (size_t)bytes);
    if (s == NULL)
        return NULL;
    // The range arrays come before the byte blobs, whose odd lengths would otherwise break the
    // alignment of the ranges.
    uint8_t* p = (uint8_t*)(s + 1);
    s->read_ranges = (DsRange*)p;
    p += (size_t)n_read * sizeof(DsRange);
    s->write_ranges = (DsRange*)p;
    p += (size_t)n_write * sizeof(DsRange);
    s->read_bytes = p;
    s->write_bytes = p + read_len;
    s->n_read = n_read;
    s->n_write = n_write;
    s->read_len = read_len;
    s->write_len = write_len;
    return s;
}

static uint32_t total_length(const std::vector<DsRange>& runs)
{
    uint32_t t = 0;
    for (const DsRange& r : runs)
        t += r.length;
    return t;
}

static void push_shard(DataShard* s)
{
    // Instructions are word-aligned, so the low two address bits carry nothing. 0x80012344 shifted
    // right by two ends in 0xD1, and its low six bits pick bucket 17.
    uint32_t b = (s->func >> 2) & (DS_BUCKETS - 1u);
    // The list takes ownership until ds_reset, and the newest shard is tried first.
    s->next = s_buckets[b];
    s_buckets[b] = s;
    s_st.shards += 1;
}

static void save_regs(uint32_t* regs, const CPUState* ctx)
{
    // Slots 0 to 14 hold gpr 1 to 15, slots 15 and 16 gpr 24 and 25, then hi and lo, 19 in all.
    // The order is also the file order, so load_regs has to mirror it.
    for (uint32_t r = 1; r <= 15; ++r)
        regs[r - 1] = ctx->gpr[r];
    regs[15] = ctx->gpr[24];
    regs[16] = ctx->gpr[25];
    regs[17] = ctx->hi;
    regs[18] = ctx->lo;
}

static void load_regs(CPUState* ctx, const uint32_t* regs)
{
    for (uint32_t r = 1; r <= 15; ++r)
        ctx->gpr[r] = regs[r - 1];
    ctx->gpr[24] = regs[15];
    ctx->gpr[25] = regs[16];
    ctx->hi = regs[17];
    ctx->lo = regs[18];
}

static void build_shard(const CPUState* ctx)
{
    // collect_runs needs ascending pages, and both calls below use the same list.
    std::sort(s_pages, s_pages + s_npages);
    std::vector<DsRange> reads = collect_runs(s_rd_flag);
    std::vector<DsRange> writes = collect_runs(s_wr_flag);
    DataShard* s = shard_alloc((uint32_t)reads.size(), total_length(reads), (uint32_t)writes.size(),
                               total_length(writes));
    if (s == NULL)
        return;
    s->func = s_arm_key;
    memcpy(s->args, s_arm_args, sizeof s->args);
    s->sp = s_arm_sp;
    uint8_t* rb = s->read_bytes;
    for (uint32_t i = 0; i < s->n_read; ++i) {
        s->read_ranges[i] = reads[i];
        // Comes from the saved originals, since live memory may already hold what the call wrote
        // over its inputs.
        memcpy(rb, s_rd_orig + reads[i].offset, reads[i].length);
        rb += reads[i].length;
    }
    uint8_t* wb = s->write_bytes;
    for (uint32_t i = 0; i < s->n_write; ++i) {
        s->write_ranges[i] = writes[i];
        // Comes from live memory, which at the return holds the last value written to each byte.
        memcpy(wb, ds_host(writes[i].offset), writes[i].length);
        wb += writes[i].length;
    }
    s->crc = crc32_compute(s->read_bytes, s->read_len);
    save_regs(s->regs, ctx);
    // Elapsed time includes everything the call ran, nested functions too.
    s->cycles = psx_get_cycle_count() - s_arm_cyc0;
    s_st.captures_ok += 1;
    // Listed before it is saved, so it can be replayed in this session whatever becomes of the
    // file.
    push_shard(s);
    ds_persist(s);
}

static void clear_recording(void)
{
    // Wipes only the touched pages; on page 512 the length is cut to 0x400, the end of the arrays.
    for (uint32_t i = 0; i < s_npages; ++i) {
        uint32_t page = s_pages[i];
        uint32_t lo = page * DS_PAGE_SIZE, n = std::min(DS_PAGE_SIZE, DS_SPACE_SIZE - lo);
        memset(s_rd_flag + lo, 0, n);
        memset(s_wr_flag + lo, 0, n);
        s_page_touched[page] = 0;
    }
    s_npages = 0;
    s_bytes_touched = 0;
    s_poisoned = 0;
}

/* ---- entry and return ---- */

static int verifies(const DataShard* s)
{
    // The bytes are packed in range order, so one pointer walks them alongside the ranges. A shard
    // without reads matches on its key alone.
    const uint8_t* b = s->read_bytes;
    for (uint32_t i = 0; i < s->n_read; ++i) {
        const DsRange* r = &s->read_ranges[i];
        if (memcmp(ds_host(r->offset), b, r->length) != 0)
            return 0;
        b += r->length;
    }
    return 1;
}

static void replay(CPUState* ctx, DataShard* s)
{
    s->replays += 1;
    s_st.replays += 1;
    const uint8_t* b = s->write_bytes;
    for (uint32_t i = 0; i < s->n_write; ++i) {
        const DsRange* r = &s->write_ranges[i];
        // Goes through the bus write function byte by byte instead of copying into host memory.
        for (uint32_t k = 0; k < r->length; ++k)
            psx_write_byte(ds_guest_address(r->offset + k), b[k]);
        // The replay may have replaced code, so RAM ranges are marked for the native code checks;
        // the scratchpad has no page in those bitmaps.
        if (r->offset < DS_SCRATCH_BASE)
            dirty_ram_mark_executable_range(r->offset, r->length);
        b += r->length;
    }
    load_regs(ctx, s->regs);
    s_st.bytes_replayed += s->write_len;
    // Taken before the loop because the interrupt check is handed ctx; load_regs leaves this
    // register as the caller set it.
    uint32_t ra = ctx->gpr[R_RA];
    uint64_t left = s->cycles;
    // Hands the cycles out in slices so interrupts are checked along the way: 5000 cycles go as
    // 2048, 2048 and 904.
    while (left > 0) {
        uint32_t step = left > DS_REPLAY_STEP ? DS_REPLAY_STEP : (uint32_t)left;
        psx_advance_cycles(step);
        psx_check_interrupts_at(ctx, ra);
        left -= step;
    }
    s_st.cyc_credited += s->cycles;
    // Continues at the caller, as if the function had run and returned.
    ctx->pc = ra;
}

static int arm_recording(CPUState* ctx, uint32_t func)
{
    if (s_rd_flag == NULL) {
        s_rd_flag = (uint8_t*)calloc(DS_SPACE_SIZE, 1);
        s_wr_flag = (uint8_t*)calloc(DS_SPACE_SIZE, 1);
        s_rd_orig = (uint8_t*)calloc(DS_SPACE_SIZE, 1);
        // After a partial failure all three go back to null, because s_rd_flag alone stands for
        // the whole set; a later entry tries again.
        if (s_rd_flag == NULL || s_wr_flag == NULL || s_rd_orig == NULL) {
            free(s_rd_flag);
            free(s_wr_flag);
            free(s_rd_orig);
            s_rd_flag = s_wr_flag = s_rd_orig = NULL;
            return 0;
        }
    }
    // The flags must be empty before the first note, or bytes of an earlier call would enter this
    // shard.
    clear_recording();
    s_arm_sp = ctx->gpr[R_SP];
    s_arm_ra = ctx->gpr[R_RA];
    memcpy(s_arm_args, &ctx->gpr[R_A0], sizeof s_arm_args);
    s_arm_cpu = ctx;
    s_arm_key = func;
    s_arm_cyc0 = psx_get_cycle_count();
    s_poisoned = 0;
    s_st.captures_armed += 1;
    // Raised last, once the key, the context and the start cycle are in place for the notes and
    // the return check.
    g_ds_recording = 1;
    return 1;
}

int32_t psx_datashard_enter(CPUState* ctx, uint32_t func)
{
    // A result of 1 means the call is already done and ctx->pc is at its return address; 0 means
    // the guest function has to run.
    if (!s_enabled)
        return 0;
    s_st.enters += 1;
    s_st.last_key = func;
    if (g_ds_recording) {
        // A nested call to another function in the same context is part of the outer call's
        // effect, so recording goes on and the inner call is not replayed.
        if (func != s_arm_key && ctx == s_arm_cpu)
            return 0;
        // The armed function entered again, or an entry from another context, no longer fits a
        // single recorded call.
        poison(&s_st.poison_stale);
        return 0;
    }
    // Has to precede the bucket walk so that shards from files can match at this very entry.
    ds_load_key(func);
    const uint32_t* args = &ctx->gpr[R_A0];
    for (DataShard* s = s_buckets[(func >> 2) & (DS_BUCKETS - 1u)]; s != NULL; s = s->next) {
        if (s->func != func || memcmp(s->args, args, sizeof s->args) != 0 || s->sp != ctx->gpr[R_SP])
            continue;
        // Several shards can share a key with different memory contents, so a mismatch moves on to
        // the next one; verify_fail counts failed shards, not entries.
        if (!verifies(s)) {
            s_st.verify_fail += 1;
            continue;
        }
        replay(ctx, s);
        return 1;
    }
    arm_recording(ctx, func);
    return 0;
}

void psx_datashard_ret(CPUState* ctx)
{
    // Inner returns are told apart by sp or ra: an inner function without a frame has the same sp
    // as the armed call but a different ra.
    if (!g_ds_recording || ctx != s_arm_cpu || ctx->gpr[R_SP] != s_arm_sp || ctx->gpr[R_RA] != s_arm_ra)
        return;
    // Lowered first, so nothing done while building the shard is noted as part of the call.
    g_ds_recording = 0;
    if (!s_poisoned)
        build_shard(ctx);
    // Needed for poisoned recordings as well, since it also lowers s_poisoned.
    clear_recording();
}

/* ---- files ---- */

static uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

static void wr32(std::vector<uint8_t>& out, uint32_t v)
{
    // Least significant byte first, matching rd32, so files do not depend on the host's byte
    // order.
    for (int i = 0; i < 4; ++i)
        out.push_back((uint8_t)(v >> (8 * i)));
}

/* A range must lie wholly inside RAM or wholly inside the scratchpad, so a
 * replay never reaches I/O registers. */
static int range_ok(uint32_t off, uint32_t len)
{
    if (len == 0)
        return 0;
    // Added in 64 bits: offset 0x100 with length 0xFFFFFFFF would wrap to 0xFF in 32 bits and pass
    // the test.
    uint64_t end = (uint64_t)off + len;
    if (off < DS_SCRATCH_BASE)
        return end <= DS_SCRATCH_BASE;
    return end <= DS_SPACE_SIZE;
}

static int ranges_ok(const uint8_t* p, uint32_t n, uint32_t total)
{
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t off = rd32(p + 8u * i), len = rd32(p + 8u * i + 4u);
        if (!range_ok(off, len))
            return 0;
        sum += len;
    }
    // The lengths must use up the byte blob exactly, because verifies and replay walk it by range
    // length without a bound of their own.
    return sum == total;
}

DataShard* ds_parse_file(const uint8_t* data, uint64_t size, uint32_t func)
{
    // Everything up to the first range is read without further checks, so the fixed part must be
    // there.
    if (data == NULL || size < DS_FIXED_BYTES)
        return NULL;
    const uint8_t* h = data;
    if (rd32(h) != DS_FILE_MAGIC || rd32(h + 4) != func)
        return NULL;
    uint32_t n_read = rd32(h + 16), n_write = rd32(h + 20), read_len = rd32(h + 24), write_len = rd32(h + 28);
    /* A range covers at least one byte, so neither a count nor a length can
     * exceed the space itself. */
    if (n_read > DS_SPACE_SIZE || n_write > DS_SPACE_SIZE || read_len > DS_SPACE_SIZE || write_len > DS_SPACE_SIZE)
        return NULL;
    uint64_t want = (uint64_t)DS_FIXED_BYTES + 8ull * n_read + read_len + 8ull * n_write + write_len;
    // Short files and files with trailing bytes are both refused. One read range of 4 bytes and
    // one write range of 8 need 128 + 8 + 4 + 8 + 8 = 156.
    if (size != want)
        return NULL;
    const uint8_t* rr = data + DS_FIXED_BYTES;
    const uint8_t* rb = rr + 8ull * n_read;
    const uint8_t* wr = rb + read_len;
    const uint8_t* wb = wr + 8ull * n_write;
    // Checked before anything is allocated, so a refusal has nothing to free.
    if (!ranges_ok(rr, n_read, read_len) || !ranges_ok(wr, n_write, write_len))
        return NULL;
    DataShard* s = shard_alloc(n_read, read_len, n_write, write_len);
    if (s == NULL)
        return NULL;
    s->func = func;
    // The 64-bit cycle count is stored as two words, low half first.
    s->cycles = (uint64_t)rd32(h + 8) | (uint64_t)rd32(h + 12) << 32;
    const uint8_t* key = h + DS_HEADER_WORDS * 4u;
    for (uint32_t i = 0; i < 4; ++i)
        s->args[i] = rd32(key + 4u * i);
    s->sp = rd32(key + 16);
    const uint8_t* regs = key + DS_KEY_WORDS * 4u;
    for (uint32_t i = 0; i < DS_REG_COUNT; ++i)
        s->regs[i] = rd32(regs + 4u * i);
    for (uint32_t i = 0; i < n_read; ++i)
        s->read_ranges[i] = DsRange{rd32(rr + 8u * i), rd32(rr + 8u * i + 4u)};
    for (uint32_t i = 0; i < n_write; ++i)
        s->write_ranges[i] = DsRange{rd32(wr + 8u * i), rd32(wr + 8u * i + 4u)};
    memcpy(s->read_bytes, rb, read_len);
    memcpy(s->write_bytes, wb, write_len);
    s->crc = crc32_compute(s->read_bytes, read_len);
    return s;
}

void ds_load_key(uint32_t func)
{
    for (uint32_t i = 0; i < s_loaded_n; ++i)
        if (s_loaded_keys[i] == func)
            return;
    /* Functions past the table are not loaded from files at all, so no
     * entry ever reads their files twice. */
    if (s_loaded_n >= DS_MAX_LOADED_KEYS)
        return;
    // Entered before the folder is looked at, so a key without files, or a run without a cache
    // folder, is not searched again.
    s_loaded_keys[s_loaded_n++] = func;
    if (s_cache_dir.empty())
        return;
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%08X_", func);
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // With ec passed in, a folder that cannot be opened gives an empty loop.
    for (const auto& e : std::filesystem::directory_iterator(s_cache_dir, ec)) {
        std::string name = e.path().filename().string();
        // Eight hex digits, an underscore, eight more and the suffix make 21 characters, as in
        // "80012344_89ABCDEF.dss"; the prefix covers the first nine.
        if (name.size() == 21 && name.compare(0, 9, prefix) == 0 && name.compare(17, 4, ".dss") == 0)
            files.push_back(e.path());
    }
    // Directory order is unspecified; sorting makes the list order repeatable, with the last name
    // tried first because push_shard prepends.
    std::sort(files.begin(), files.end());
    /* The cache folder is writable by others: only a regular file is read
     * (a link is not followed, a FIFO does not block), and one larger than
     * any valid shard is refused before a byte is read. */
    for (const auto& path : files) {
        uint64_t size = 0;
        uint8_t* bytes = platform_read_regular_file_limited(path.c_str(), DS_FILE_MAX_BYTES, &size, NULL);
        if (bytes == NULL)
            continue;
        DataShard* s = ds_parse_file(bytes, size, func);
        // The parsed shard holds its own copies, so the file buffer can go at once.
        free(bytes);
        if (s != NULL)
            push_shard(s);
    }
}

void ds_persist(const DataShard* s)
{
    if (s == NULL || s_cache_dir.empty())
        return;
    std::vector<uint8_t> out;
    out.reserve(DS_FIXED_BYTES + 8ull * (s->n_read + s->n_write) + s->read_len + s->write_len);
    // This order is the file format: ds_parse_file reads the same words from the same places.
    uint32_t header[DS_HEADER_WORDS] = {DS_FILE_MAGIC, s->func, (uint32_t)s->cycles, (uint32_t)(s->cycles >> 32),
                                        s->n_read, s->n_write, s->read_len, s->write_len};
    for (uint32_t w : header)
        wr32(out, w);
    for (uint32_t a : s->args)
        wr32(out, a);
    wr32(out, s->sp);
    for (uint32_t r : s->regs)
        wr32(out, r);
    for (uint32_t i = 0; i < s->n_read; ++i) {
        wr32(out, s->read_ranges[i].offset);
        wr32(out, s->read_ranges[i].length);
    }
    // In the file each blob follows its own ranges, unlike in shard_alloc's block, where both
    // range arrays come first.
    out.insert(out.end(), s->read_bytes, s->read_bytes + s->read_len);
    for (uint32_t i = 0; i < s->n_write; ++i) {
        wr32(out, s->write_ranges[i].offset);
        wr32(out, s->write_ranges[i].length);
    }
    out.insert(out.end(), s->write_bytes, s->write_bytes + s->write_len);
    char name[32];
    // The second number is the checksum of the read bytes, so recordings of one function with
    // different inputs normally get different names.
    snprintf(name, sizeof name, "%08X_%08X.dss", s->func, s->crc);
    std::string path = (std::filesystem::path(s_cache_dir) / name).string();
    (void)platform_write_file_atomic(path.c_str(), out.data(), out.size());
}

int32_t ds_stats_json(char* buf, int32_t size)
{
    if (buf == NULL || size <= 0)
        return 0;
    // Writes the members without enclosing braces, so the caller has to supply the object around
    // them.
    int n = snprintf(buf, (size_t)size,
                     "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
                     "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,"
                     "\"cyc_credited\":%llu,\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\","
                     "\"poison_mmio\":%u,\"poison_dma\":%u,\"poison_thread\":%u,\"poison_budget\":%u,"
                     "\"poison_stale\":%u",
                     s_enabled, (unsigned long long)s_st.enters, (unsigned long long)s_st.replays,
                     (unsigned long long)s_st.captures_armed, (unsigned long long)s_st.captures_ok,
                     (unsigned long long)s_st.captures_poisoned, (unsigned long long)s_st.verify_fail, s_st.shards,
                     (unsigned long long)s_st.bytes_replayed, (unsigned long long)s_st.cyc_credited, g_ds_recording,
                     s_st.last_key, s_st.last_poison_key, s_st.poison_mmio, s_st.poison_dma, s_st.poison_thread,
                     s_st.poison_budget, s_st.poison_stale);
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted; when the text was cut, the length actually stored is
    // reported, 63 for a buffer of 64.
    return n < size ? n : size - 1;
}
