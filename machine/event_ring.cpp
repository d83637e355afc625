#include "machine/event_ring.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine/cpu_state.h"
#include "machine/interrupts.h"
#include "machine/psx_cycles.h"
#include "overlays/dirty_ram_interp.h"
#include "overlays/overlay_loader.h"
#include "platform/fs.h"

#include <string>

#define EVENT_RING_MASK (EVENT_RING_SIZE - 1u)
/* Longest text of one formatted entry, terminator excluded. */
#define EVENT_RING_ENTRY_MAX 511
/* The JSON dump stops adding entries once less than this is left, so an
 * entry, the separator and the closing brackets always fit. */
#define EVENT_RING_JSON_RESERVE 600

static EventRingEntry s_ring[EVENT_RING_SIZE];
static uint64_t s_seq = 0;

/* Empty means the working directory. */
static std::string s_dump_dir;
static int s_dump_dir_valid = 1;

static inline void event_ring_fill(uint16_t kind, uint8_t detail, uint32_t aux)
{
    uint64_t n = s_seq;
    s_seq = n + 1;
    EventRingEntry* e = &s_ring[n & EVENT_RING_MASK];
    uint32_t ovl = overlay_loader_get_inprogress();
    e->seq = n;
    e->cycle = psx_get_cycle_count();
    e->pc = g_debug_last_store_pc;
    e->func = g_debug_current_func_addr;
    e->ovl = ovl;
    e->istat = i_stat;
    e->imask = i_mask;
    e->aux = aux;
    e->kind = kind;
    if (ovl != 0)
        e->mode = EVENT_RING_MODE_NATIVE_OVERLAY;
    else if (dirty_ram_interp_is_active())
        e->mode = EVENT_RING_MODE_INTERP;
    else
        e->mode = EVENT_RING_MODE_STATIC;
    e->detail = detail;
}

void event_ring_record(uint16_t kind, uint8_t detail)
{
    event_ring_fill(kind, detail, 0);
}

void event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux)
{
    event_ring_fill(kind, detail, aux);
}

void event_ring_clear(void)
{
    /* Readers stop at the counter: the entries need no rewriting. */
    s_seq = 0;
}

uint64_t event_ring_total(void)
{
    return s_seq;
}

const EventRingEntry* event_ring_get(uint64_t seq)
{
    if (seq >= s_seq || s_seq - seq > EVENT_RING_SIZE)
        return nullptr;
    return &s_ring[seq & EVENT_RING_MASK];
}

static const char* event_ring_kind_name(uint16_t kind)
{
    switch (kind) {
    case EVENT_RING_IRQ_DELIVER: return "IRQ_DELIVER";
    case EVENT_RING_IRQ_GATE: return "IRQ_GATE";
    case EVENT_RING_ISTAT_RAISE: return "ISTAT_RAISE";
    case EVENT_RING_ISTAT_CHANGE: return "ISTAT_CHANGE";
    case EVENT_RING_DMA_KICK: return "DMA_KICK";
    case EVENT_RING_DMA_DONE: return "DMA_DONE";
    case EVENT_RING_MODE: return "MODE";
    case EVENT_RING_DMA_SCHED: return "DMA_SCHED";
    case EVENT_RING_ENQ: return "ENQ";
    case EVENT_RING_DEQ: return "DEQ";
    default: return "NONE";
    }
}

static const char* event_ring_mode_name(uint8_t mode)
{
    switch (mode) {
    case EVENT_RING_MODE_STATIC: return "STATIC";
    case EVENT_RING_MODE_NATIVE_OVERLAY: return "NATIVE_OVERLAY";
    case EVENT_RING_MODE_INTERP: return "INTERP";
    default: return "UNKNOWN";
    }
}

/* Formats one entry into out (at least EVENT_RING_ENTRY_MAX + 1 bytes);
 * returns the text length. */
static int event_ring_format_entry(char* out, const EventRingEntry* e)
{
    int len = std::snprintf(out, EVENT_RING_ENTRY_MAX + 1,
                            "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\","
                            "\"func\":\"0x%08X\",\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\","
                            "\"detail\":%u,\"aux\":\"0x%08X\"}",
                            (unsigned long long)e->seq, (unsigned long long)e->cycle,
                            event_ring_kind_name(e->kind), event_ring_mode_name(e->mode), e->pc, e->func, e->ovl,
                            e->istat, e->imask, (unsigned)e->detail, e->aux);
    if (len < 0)
        return 0;
    return len > EVENT_RING_ENTRY_MAX ? EVENT_RING_ENTRY_MAX : len;
}

/* Appends text to buf[0..size) at *len, keeping a terminator; text that does
 * not fit is cut. Returns 0 when it was cut. */
static int event_ring_append(char* buf, int32_t size, int32_t* len, const char* text)
{
    size_t room = (size_t)(size - *len); /* includes the terminator */
    size_t tlen = std::strlen(text);
    if (room == 0)
        return 0;
    if (tlen >= room) {
        std::memcpy(buf + *len, text, room - 1);
        *len += (int32_t)(room - 1);
        buf[*len] = '\0';
        return 0;
    }
    std::memcpy(buf + *len, text, tlen + 1);
    *len += (int32_t)tlen;
    return 1;
}

int32_t event_ring_dump_json(char* buf, int32_t size, int32_t n)
{
    if (!buf || size <= 0)
        return 0;
    if (n <= 0)
        n = 256;
    if ((uint32_t)n > EVENT_RING_SIZE)
        n = (int32_t)EVENT_RING_SIZE; /* older slots have been overwritten */

    uint64_t total = s_seq;
    int32_t len = 0;
    buf[0] = '\0';
    char header[64];
    std::snprintf(header, sizeof header, "{\"total\":%llu,\"events\":[", (unsigned long long)total);
    if (!event_ring_append(buf, size, &len, header))
        return len;

    uint64_t first = total > (uint64_t)n ? total - (uint64_t)n : 0;
    char entry[EVENT_RING_ENTRY_MAX + 1];
    for (uint64_t i = first; i < total && (int64_t)len < (int64_t)size - EVENT_RING_JSON_RESERVE; ++i) {
        if (i != first)
            event_ring_append(buf, size, &len, ",");
        event_ring_format_entry(entry, &s_ring[i & EVENT_RING_MASK]);
        event_ring_append(buf, size, &len, entry);
    }
    event_ring_append(buf, size, &len, "]}");
    return len;
}

void event_ring_set_dump_dir(const char* dir)
{
    if (!dir || dir[0] == '\0') {
        s_dump_dir.clear();
        s_dump_dir_valid = 1;
        return;
    }
    if (platform_path_refusal(dir)) {
        /* Never fall back to another folder: dumps fail until a usable one is set. */
        s_dump_dir.clear();
        s_dump_dir_valid = 0;
        return;
    }
    s_dump_dir = dir;
    s_dump_dir_valid = 1;
}

int32_t event_ring_dump_file(const char* path)
{
    /* The name may come from a debug client: only a plain file name inside
     * the diagnostics folder is accepted, never a path. */
    const char* name = path ? path : "event_ring.json";
    if (!platform_is_bare_file_name(name) || !s_dump_dir_valid)
        return -1;
    const std::string target = platform_path_joined(s_dump_dir, name);

    uint64_t total = s_seq;
    uint64_t first = total > EVENT_RING_SIZE ? total - EVENT_RING_SIZE : 0;
    uint64_t count = total - first;
    /* "[", per entry ",\n" plus the entry, "]\n" and a terminator. */
    size_t cap = 1 + (size_t)count * (EVENT_RING_ENTRY_MAX + 2) + 3;
    char* text = (char*)std::malloc(cap);
    if (!text)
        return -1;
    size_t len = 0;
    text[len++] = '[';
    for (uint64_t i = first; i < total; ++i) {
        if (i != first) {
            text[len++] = ',';
            text[len++] = '\n';
        }
        len += (size_t)event_ring_format_entry(text + len, &s_ring[i & EVENT_RING_MASK]);
    }
    text[len++] = ']';
    text[len++] = '\n';
    int32_t rc = platform_write_file_atomic(target.c_str(), text, len);
    std::free(text);
    return rc == 0 ? (int32_t)count : -1;
}
