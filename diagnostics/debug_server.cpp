#include "diagnostics/debug_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "devices/sio.h"
#include "devices/spu.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_server_internal.h"
#include "gpu/gpu_diag.h"
#include "machine/event_ring.h"
#include "machine/latency_ring.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/socket.h"

CPUState* debug_cpu_ptr = nullptr;
int32_t g_ram_read_watch_active = 0;

namespace {

constexpr size_t kReqSize = 8192;
constexpr size_t kRespStart = 65536;
constexpr size_t kRespMax = 67108864;
/* Kept free below the cap so that an overflowing reply can still end with
 * its error line. */
constexpr size_t kRespReserve = 256;
constexpr size_t kSendPiece = 1048576;
constexpr int32_t kSendTimeoutMs = 2000;
constexpr int64_t kSendBudgetMs = 15000;
/* A client that has not sent its whole line by then is dropped. */
constexpr int32_t kRecvTimeoutMs = 30000;

enum IoState : int { kIdle = 0, kPending = 1, kRunning = 2, kReady = 3, kAbandoned = 4 };

int32_t s_port = 4370;
int32_t s_listen = -1;
int32_t s_listen_err = 0;
std::atomic<int32_t> s_conn{-1};
std::mutex* s_io_mutex = nullptr;
std::condition_variable* s_io_cv = nullptr;
std::thread* s_io_thread = nullptr;
std::atomic<int> s_io_running{0};
/* The hand-off: the I/O thread posts (kPending); the poll takes it
 * (kRunning) and finishes it (kReady), or throws the reply away when the
 * I/O thread gave up on it meanwhile (kAbandoned); the I/O thread sends a
 * ready reply without the lock and only then returns to kIdle. */
std::atomic<int> s_io_state{kIdle};
uint64_t s_io_gen = 0;
uint64_t s_run_gen = 0;
char s_io_req[kReqSize];
std::atomic<uint32_t> s_busy_timeout_ms{30000};
std::atomic<uint64_t> s_tcp_send_stall_ms{0};

char* s_resp_buf = nullptr;
size_t s_resp_len = 0;
size_t s_resp_cap = 0;
int s_resp_overflow = 0;
int s_in_command = 0;
/* Set by the quit command; the poll acts on it once the reply has left. */
int s_quit_after_reply = 0;

std::string s_file_dir;
/* Files requests name go here, under the working directory, unless a
 * folder was set. */
constexpr char kDefaultFileDir[] = "diagnostics";

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void send_all(int32_t conn, const char* data, size_t len)
{
    const int64_t start = now_ms();
    size_t off = 0;
    while (off < len && now_ms() - start < kSendBudgetMs) {
        const size_t piece = len - off < kSendPiece ? len - off : kSendPiece;
        const int64_t n = platform_tcp_send(conn, data + off, piece);
        if (n <= 0)
            break;
        off += (size_t)n;
        starvation_watchdog_heartbeat();
    }
    s_tcp_send_stall_ms.fetch_add((uint64_t)(now_ms() - start), std::memory_order_relaxed);
}

/* A connection waiting for its request line. Several are held at once so
 * that one that sends nothing delays nobody; one that stays silent is
 * dropped after a while, or sooner when a newcomer needs its place. */
struct Client {
    int32_t fd;
    size_t have;
    int64_t since_ms;
    uint64_t order; /* accept order: the smallest is the oldest */
    char buf[kReqSize];
};
constexpr int32_t kMaxClients = 32;
constexpr int32_t kWaitSliceMs = 100;
Client s_clients[kMaxClients];
int32_t s_client_count = 0;
uint64_t s_accepted = 0;

/* Ends the line in c->buf once complete: 1 with a line, 0 while it is
 * still arriving. */
int line_complete(Client* c)
{
    char* buf = c->buf;
    char* lf = static_cast<char*>(std::memchr(buf, '\n', c->have));
    if (lf) {
        *lf = '\0';
        if (lf > buf && lf[-1] == '\r')
            lf[-1] = '\0';
        return 1;
    }
    if (c->have == kReqSize - 1) {
        if (buf[c->have - 1] == '\r')
            buf[c->have - 1] = '\0';
        return 1;
    }
    return 0;
}

void client_drop(int32_t i)
{
    platform_tcp_close(s_clients[i].fd);
    s_clients[i].fd = -1;
    if (i != s_client_count - 1)
        std::swap(s_clients[i], s_clients[s_client_count - 1]);
    --s_client_count;
}

const char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
const char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";

void serve(int32_t conn, char* line)
{
    if (std::strstr(line, "\"ping\"")) {
        send_all(conn, kPong, sizeof kPong - 1);
        return;
    }
    std::unique_lock<std::mutex> lock(*s_io_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s_busy_timeout_ms.load());
    /* An abandoned request may still be running: wait for the poll to end it
     * before posting, so its reply can never reach this connection. */
    while (s_io_state.load() != kIdle && s_io_running.load()) {
        if (s_io_cv->wait_until(lock, deadline) == std::cv_status::timeout && s_io_state.load() != kIdle)
            break;
    }
    if (s_io_state.load() != kIdle) {
        lock.unlock();
        send_all(conn, kBusy, sizeof kBusy - 1);
        return;
    }
    std::memcpy(s_io_req, line, kReqSize);
    const uint64_t gen = ++s_io_gen;
    s_io_state.store(kPending, std::memory_order_release);
    while (s_io_running.load() && !(s_io_state.load() == kReady && s_run_gen == gen)) {
        if (s_io_cv->wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    if (s_io_state.load() == kReady && s_run_gen == gen) {
        /* The emulation thread touches the reply buffer only after a new
         * request is posted, which this thread does after sending. */
        const size_t len = s_resp_len;
        lock.unlock();
        if (len)
            send_all(conn, s_resp_buf, len);
        lock.lock();
        s_io_state.store(kIdle);
        s_io_cv->notify_all();
        return;
    }
    /* Not taken in time: withdraw it, or let the poll drop its reply. */
    if (s_io_state.load() == kPending)
        s_io_state.store(kIdle);
    else if (s_io_state.load() == kRunning)
        s_io_state.store(kAbandoned);
    lock.unlock();
    send_all(conn, kBusy, sizeof kBusy - 1);
}

void io_thread_main()
{
    platform_crash_thread_init();
    int32_t fds[kMaxClients + 1];
    uint8_t ready[kMaxClients + 1];
    while (s_io_running.load()) {
        fds[0] = s_listen;
        for (int32_t i = 0; i < s_client_count; ++i)
            fds[1 + i] = s_clients[i].fd;
        /* The listener is always watched: clients that never finish a line
         * must not be able to keep everyone else in the backlog. */
        const int32_t r = platform_tcp_wait_readable(fds, 1 + s_client_count, kWaitSliceMs, ready);
        if (!s_io_running.load())
            break;
        if (r < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        const int64_t now = now_ms();
        /* Every client whose line is complete is served, one request per
         * connection. */
        const int32_t count = s_client_count;
        for (int32_t i = count - 1; i >= 0; --i) {
            Client* c = &s_clients[i];
            if (r > 0 && ready[1 + i]) {
                const int64_t n = platform_tcp_recv(c->fd, c->buf + c->have, kReqSize - 1 - c->have);
                if (n <= 0) {
                    client_drop(i);
                    continue;
                }
                c->have += (size_t)n;
                c->buf[c->have] = '\0';
                if (line_complete(c)) {
                    s_conn.store(c->fd);
                    if (s_io_running.load())
                        serve(c->fd, c->buf);
                    s_conn.store(-1);
                    client_drop(i);
                    continue;
                }
            }
            if (now - c->since_ms >= kRecvTimeoutMs)
                client_drop(i);
        }
        if (r > 0 && ready[0]) {
            const int32_t conn = platform_tcp_accept(s_listen);
            if (conn >= 0) {
                /* Every held client is still short of its line: the one
                 * waiting longest gives up its place. */
                if (s_client_count == kMaxClients) {
                    int32_t oldest = 0;
                    for (int32_t i = 1; i < s_client_count; ++i)
                        if (s_clients[i].order < s_clients[oldest].order)
                            oldest = i;
                    client_drop(oldest);
                }
                platform_tcp_set_timeouts(conn, kSendTimeoutMs, kSendTimeoutMs);
                Client* c = &s_clients[s_client_count++];
                c->fd = conn;
                c->have = 0;
                c->since_ms = now_ms();
                c->order = ++s_accepted;
                c->buf[0] = '\0';
            }
        }
    }
    while (s_client_count > 0)
        client_drop(s_client_count - 1);
}

int resp_reserve(size_t extra, size_t limit)
{
    if (s_resp_len + extra + 2 <= s_resp_cap)
        return 1;
    size_t cap = s_resp_cap ? s_resp_cap : kRespStart;
    while (cap < s_resp_len + extra + 2)
        cap *= 2;
    if (cap > limit) {
        if (s_resp_len + extra + 2 > limit)
            return 0;
        cap = limit;
    }
    char* p = static_cast<char*>(std::realloc(s_resp_buf, cap));
    if (!p)
        return 0;
    s_resp_buf = p;
    s_resp_cap = cap;
    return 1;
}

void resp_append(const char* text, size_t n, size_t limit)
{
    if (!resp_reserve(n, limit)) {
        s_resp_overflow = 1;
        return;
    }
    std::memcpy(s_resp_buf + s_resp_len, text, n);
    s_resp_len += n;
    s_resp_buf[s_resp_len++] = '\n';
    s_resp_buf[s_resp_len] = '\0';
}

/* The parsed request of the last json_get_* call: handlers read several
 * keys of one line, and every handler runs on the emulation thread. */
std::string s_json_text;
nlohmann::json s_json_doc;
bool s_json_cached = false;

const nlohmann::json* json_lookup(const char* text, const char* key)
{
    if (!text || !key)
        return nullptr;
    if (!s_json_cached || s_json_text != text) {
        s_json_text = text;
        s_json_doc = nlohmann::json::parse(s_json_text, nullptr, false);
        s_json_cached = true;
    }
    if (!s_json_doc.is_object())
        return nullptr;
    auto it = s_json_doc.find(key);
    return it == s_json_doc.end() ? nullptr : &*it;
}

int32_t clamp_int(long long v)
{
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : (int32_t)v;
}

}  // namespace

int32_t json_get_int(const char* text, const char* key, int32_t fallback)
{
    const nlohmann::json* v = json_lookup(text, key);
    if (!v)
        return fallback;
    if (v->is_number_unsigned()) {
        const uint64_t u = v->get<uint64_t>();
        return u > (uint64_t)INT_MAX ? INT_MAX : (int32_t)u;
    }
    if (v->is_number_integer())
        return clamp_int(v->get<int64_t>());
    if (v->is_number_float()) {
        const double d = v->get<double>();
        return d >= (double)INT_MAX ? INT_MAX : d <= (double)INT_MIN ? INT_MIN : (int32_t)d;
    }
    if (v->is_string()) {
        const std::string& s = v->get_ref<const std::string&>();
        if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '-'))
            return fallback;
        errno = 0;
        return clamp_int(std::strtoll(s.c_str(), nullptr, 0));
    }
    return fallback;
}

int debug_get_hex(const char* req, const char* key, uint32_t* out)
{
    char buf[32];
    if (!json_get_str(req, key, buf, sizeof buf))
        return 0;
    const char* p = buf;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    *out = (uint32_t)std::strtoul(p, nullptr, 16);
    return 1;
}

int debug_get_range(int32_t id, const char* req, uint32_t* lo, uint32_t* hi)
{
    if (!debug_get_hex(req, "lo", lo)) {
        reply_error(id, "missing lo");
        return 0;
    }
    if (!debug_get_hex(req, "hi", hi)) {
        reply_error(id, "missing hi");
        return 0;
    }
    return 1;
}

int32_t json_get_text(const char* text, const char* key, std::string& s)
{
    s.clear();
    const nlohmann::json* v = json_lookup(text, key);
    if (!v)
        return 0;
    if (v->is_string()) {
        s = v->get_ref<const std::string&>();
    } else if (v->is_number_unsigned()) {
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, "0x%llX", (unsigned long long)v->get<uint64_t>());
        s = tmp;
    } else {
        s = v->dump();
    }
    return 1;
}

char* json_get_str(const char* text, const char* key, char* out, int32_t cap)
{
    if (!out || cap <= 0)
        return nullptr;
    std::string s;
    if (!json_get_text(text, key, s))
        return nullptr;
    const size_t n = std::min(s.size(), (size_t)cap - 1);
    std::memcpy(out, s.data(), n);
    out[n] = '\0';
    return out;
}

void json_escape_string(char* out, const char* text)
{
    constexpr size_t kOut = 1024;
    size_t o = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
        if (*p < 0x20) {
            if (o + 6 >= kOut)
                break;
            std::snprintf(out + o, 7, "\\u00%02X", *p);
            o += 6;
        } else if (*p == '"' || *p == '\\') {
            if (o + 2 >= kOut)
                break;
            out[o++] = '\\';
            out[o++] = (char)*p;
        } else {
            if (o + 1 >= kOut)
                break;
            out[o++] = (char)*p;
        }
    }
    out[o] = '\0';
}

void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, int32_t count)
{
    size_t p = *pos;
    if (p + 2 > size)
        return;
    buf[p++] = '[';
    for (int32_t i = 0; i < count && size - p >= 16; ++i)
        p += (size_t)std::snprintf(buf + p, size - p, i ? ",\"0x%08X\"" : "\"0x%08X\"", words[i]);
    if (p + 2 <= size)
        buf[p++] = ']';
    buf[p] = '\0';
    *pos = p;
}

void debug_server_send_line(const char* line)
{
    if (!s_in_command || !line)
        return;
    resp_append(line, std::strlen(line), kRespMax - kRespReserve);
}

void debug_server_send_fmt(const char* fmt, ...)
{
    if (!s_in_command || !fmt)
        return;
    static char work[65536];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(work, sizeof work, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof work) {
        resp_append(work, (size_t)n, kRespMax - kRespReserve);
        return;
    }
    char* big = static_cast<char*>(std::malloc((size_t)n + 1));
    if (!big) {
        s_resp_overflow = 1;
        return;
    }
    va_start(ap, fmt);
    std::vsnprintf(big, (size_t)n + 1, fmt, ap);
    va_end(ap);
    resp_append(big, (size_t)n, kRespMax - kRespReserve);
    std::free(big);
}

void debug_server_set_cpu(CPUState* cpu) { debug_cpu_ptr = cpu; }
uint32_t debug_guest_ra(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[31] : 0; }
uint32_t debug_guest_sp(void) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[29] : 0; }

void debug_server_parse_request(const char* line, char* name, size_t name_size, int32_t* id)
{
    if (!json_get_str(line, "cmd", name, (int32_t)name_size)) {
        size_t n = std::strlen(line);
        if (n > name_size - 1)
            n = name_size - 1;
        std::memcpy(name, line, n);
        while (n && (name[n - 1] == ' ' || name[n - 1] == '\t' || name[n - 1] == '\r'))
            --n;
        name[n] = '\0';
    }
    *id = json_get_int(line, "id", 0);
}

size_t debug_server_reply_line_max(void) { return kRespMax - kRespReserve - 2; }

void debug_server_reply_begin(void)
{
    s_resp_len = 0;
    s_resp_overflow = 0;
    if (s_resp_buf)
        s_resp_buf[0] = '\0';
    s_quit_after_reply = 0;
    s_in_command = 1;
}

void debug_server_request_quit(void) { s_quit_after_reply = 1; }

void debug_server_reply_end(int32_t id)
{
    /* Lines that did not fit were dropped; say so rather than end the reply
     * short (or empty) as if it were complete. */
    if (s_resp_overflow) {
        char tail[128];
        const int n = std::snprintf(tail, sizeof tail, "{\"id\":%d,\"ok\":false,\"error\":\"reply too large\"}", id);
        resp_append(tail, (size_t)n, kRespMax);
    }
    s_in_command = 0;
}

void debug_server_run_line(const char* line)
{
    debug_server_reply_begin();
    int32_t id = 0;
    if (line[0]) {
        char name[64];
        debug_server_parse_request(line, name, sizeof name, &id);
        const DebugCommand* cmd = debug_server_find_command(name);
        if (cmd)
            cmd->handler(id, line);
        else
            debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, "unknown command");
    }
    debug_server_reply_end(id);
}

const char* debug_server_reply_text(size_t* len)
{
    if (len)
        *len = s_resp_len;
    return s_resp_buf ? s_resp_buf : "";
}

void debug_server_poll(void)
{
    if (PSX_LIKELY(s_io_state.load(std::memory_order_acquire) != kPending) || s_in_command)
        return;
    starvation_watchdog_heartbeat();
    static char line[kReqSize];
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(*s_io_mutex);
        if (s_io_state.load() != kPending)
            return;
        std::memcpy(line, s_io_req, kReqSize);
        line[kReqSize - 1] = '\0';
        gen = s_io_gen;
        s_io_state.store(kRunning);
    }
    debug_server_run_line(line);
    const int quit = s_quit_after_reply;
    s_quit_after_reply = 0;
    {
        std::unique_lock<std::mutex> lock(*s_io_mutex);
        if (s_io_state.load() == kRunning) {
            s_run_gen = gen;
            s_io_state.store(kReady);
        } else {
            s_io_state.store(kIdle);
        }
        s_io_cv->notify_all();
        if (!quit)
            return;
        /* The client is owed its reply before the process goes: wait (at
         * most 2 s) until the I/O thread has sent it. */
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        while (s_io_state.load() == kReady && s_io_running.load()) {
            if (s_io_cv->wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
    }
    psx_crash_trace_set_exit_origin("tcp_quit");
    debug_server_shutdown();
    std::fflush(stdout);
    // A halt served for inspection ends as the halt would have.
    std::exit(psx_crash_trace_exit_status());
}

int32_t debug_server_init(int32_t port)
{
    if (s_listen >= 0)
        return 1;
    if (port > 0)
        s_port = port;
    debug_server_init_services();
    int32_t err = 0, step = 0;
    const int32_t fd = platform_tcp_listen_loopback(s_port, 16, &err, &step);
    if (fd < 0) {
        s_listen_err = err;
        if (step == 0)
            std::printf("kestrovan: debug server socket() FAILED\n");
        else
            std::printf("kestrovan: debug server bind(%d) FAILED\n", (int)s_port);
        std::fflush(stdout);
        return 0;
    }
    s_listen = fd;
    s_listen_err = 0;
    debug_server_wtrace_update_live();
    debug_server_mmio_update_live();
    /* The device rings only this server reads record from now on. */
    sio_traces_switch_on();
    spu_traces_switch_on();
    /* The frame dump names the callers of every VRAM-to-VRAM copy. */
    gpu_gp0_ring_set_stack_scan(1);
    std::printf("kestrovan: debug server LISTENING on 127.0.0.1:%d\n", (int)s_port);
    std::fflush(stdout);
    debug_server_sampler_start();
    if (!s_io_mutex)
        s_io_mutex = new std::mutex;
    if (!s_io_cv)
        s_io_cv = new std::condition_variable;
    if (!s_resp_buf) {
        s_resp_buf = static_cast<char*>(std::malloc(kRespStart));
        s_resp_cap = s_resp_buf ? kRespStart : 0;
    }
    s_io_state.store(kIdle);
    s_io_running.store(1);
    try {
        s_io_thread = new std::thread(io_thread_main);
        pthread_setname_np(s_io_thread->native_handle(), "psx-dbg-io");
    } catch (...) {
        s_io_thread = nullptr;
        s_io_running.store(0);
    }
    return 1;
}

void debug_server_shutdown(void)
{
    s_io_running.store(0);
    if (s_listen >= 0)
        platform_tcp_shutdown(s_listen);
    const int32_t conn = s_conn.load();
    if (conn >= 0)
        platform_tcp_shutdown(conn);
    if (s_io_thread) {
        {
            std::lock_guard<std::mutex> lock(*s_io_mutex);
            s_io_cv->notify_all();
        }
        s_io_thread->join();
        delete s_io_thread;
        s_io_thread = nullptr;
    }
    platform_tcp_close(s_listen);
    s_listen = -1;
    debug_server_sampler_stop();
    debug_server_wtrace_update_live();
    debug_server_mmio_update_live();
    gpu_gp0_ring_set_stack_scan(0);
    /* A request left posted or abandoned is forgotten with its server. */
    if (s_io_mutex && !s_in_command)
        s_io_state.store(kIdle);
}

int32_t debug_server_get_status(int32_t* port)
{
    if (port)
        *port = s_port;
    return s_listen >= 0 ? 1 : 0;
}

int32_t debug_server_is_running(void) { return s_listen >= 0 ? 1 : 0; }

int32_t debug_server_get_last_error(void) { return s_listen_err; }
int32_t debug_server_is_connected(void) { return 0; }
uint64_t debug_server_get_tcp_stall_ms(void) { return s_tcp_send_stall_ms.load(std::memory_order_relaxed); }
uint32_t debug_server_get_tcp_drops(void) { return 0; }

void debug_server_set_busy_timeout_ms(uint32_t ms) { s_busy_timeout_ms.store(ms ? ms : 1); }

void debug_server_set_file_dir(const char* dir)
{
    s_file_dir = dir ? dir : "";
    /* One diagnostics folder for every file a request names. */
    event_ring_set_dump_dir(debug_server_file_dir());
}

const char* debug_server_file_dir(void)
{
    /* Never the working directory itself: that is where the player's
     * config.ini, input.ini, BIOS and cards live. */
    return s_file_dir.empty() ? kDefaultFileDir : s_file_dir.c_str();
}

int32_t debug_server_request_path(const char* name, std::string& out)
{
    out.clear();
    if (!name || !platform_is_bare_file_name(name))
        return 0;
    const char* dir = debug_server_file_dir();
    out = std::string(dir) + "/" + name;
    if (s_file_dir.empty())
        platform_make_dirs(dir);
    return 1;
}

int32_t ce_profile_json(char* buf, int32_t size)
{
    static const char kEmpty[] = "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,"
                                 "\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}";
    const int32_t n = (int32_t)sizeof kEmpty - 1;
    if (!buf || size <= n)
        return 0;
    std::memcpy(buf, kEmpty, sizeof kEmpty);
    return n;
}
