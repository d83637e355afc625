/* Background autocompile. A run starts the configured compile command as a
 * child (argument vector, own process group, lower priority, output and
 * errors on one pipe); the watcher thread reads its lines, the publisher
 * thread prepares every module the child publishes, and the main thread
 * commits them one per frame and judges the run. Failed runs back off
 * exponentially; nothing here ever stops the game. */
#include "overlays/autocompile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "overlays/overlay_loader.h"
#include "platform/crash.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace {

// Bound of the captured output: once the buffer is full, take_output pushes the oldest bytes out,
// so what stays is the newest 8192 bytes of the run.
constexpr size_t kOutCap = 8192;
/* A published module path is any path the system opens: a line past one
 * and its prefix is no publication. */
constexpr size_t kLineCap = PLATFORM_PATH_BYTES + 64;
// Ten minutes. It also comes back when autocompile_set_run_limit_ms is given 0.
constexpr uint64_t kDefaultRunLimitMs = 10ull * 60ull * 1000ull;
// The trailing space belongs to the prefix: the path starts right after it, at sizeof - 1 bytes.
const char kPublishedPrefix[] = "PSX_SHARD_PUBLISHED ";
/* Publications waiting to be prepared. A run has no more modules to publish
 * than the capture store has entries (4096); a compiler that prints more
 * is not to cost a node each (some 3 MiB at this bound). */
constexpr uint32_t kPublishQueueCap = 4096;
/* What the compiler published gets this long after its exit to be prepared
 * and committed (one commit a frame: a full queue takes about 70 s at 60
 * frames a second); what still waits then is dropped and the run judged. */
constexpr uint64_t kPublishAfterExitMs = 120000;

// A node waits first in the raw list with just its path, then in the ready list with prepared set.
// Whoever unlinks it under the lock owns it. Deleting a node does not release prepared, so a
// publication that is not committed has to go through overlay_loader_discard_prepared first.
struct PublishNode {
    PublishNode* next = nullptr;
    OverlayPublication* prepared = nullptr;
    std::string path;
};

/* Configuration. */
std::vector<std::string> s_argv;
std::string s_cwd;
std::string s_cache_dir;
std::string s_captures;
// Sticky: one refused path keeps every later autocompile_configure_argv from storing a command,
// until autocompile_reset clears the flag.
bool s_paths_refused = false;

/* Synchronisation. */
std::mutex s_out_lock;
// Only the prepare thread waits here, for work as well as for a free ready slot, so notify_one is
// enough when a path is queued.
std::condition_variable s_publish_cv;
// Set by the first configuration. Until then polling and shutdown return at once, and the status
// report leaves its locked counters at zero.
std::atomic<bool> s_out_lock_init{false};
// 0 idle, 1 running, 2 done, the order of kNames. The main thread moves 0 to 1 when it starts a
// run and 2 to 0 when it judges it; the prepare thread moves 1 to 2 when no input is left.
std::atomic<int32_t> s_state{0};

/* Child and threads. */
int64_t s_proc = 0;  /* the running child, under the lock */
int64_t s_group = 0; /* the run's process group, main thread */
std::thread s_watch_thread;
std::thread s_prepare_thread;
// Set when the watch is told to stop, by the time limit or by a shutdown. It fails the run
// whatever the exit code says.
std::atomic<bool> s_run_timed_out{false};
/* Set by shutdown: the watcher ends the run within a bounded time. */
std::atomic<bool> s_watch_stop{false};

/* Output (under the lock). */
char s_out[kOutCap];
size_t s_out_len = 0;
// The line being put together. It outlives a single read because a chunk from the pipe can end in
// the middle of a line.
char s_child_line[kLineCap];
size_t s_child_line_len = 0;
bool s_child_line_overflow = false;

/* Run accounting. */
uint32_t s_runs = 0;
uint32_t s_fails = 0;
uint32_t s_rescans = 0;
// Drives the back-off and the one-time warning. A good run sets it back to 0; count_failure stops
// raising it at 31.
uint32_t s_consecutive_fails = 0;
std::atomic<int32_t> s_exit_code{-1};
// Clock value in milliseconds before which no run starts; 0 means no back-off is in force.
uint64_t s_retry_not_before_ms = 0;
// Numbers of the newest result line of this run. Just s_shard_fail_total, below, adds up over
// runs.
uint32_t s_shard_ok = 0, s_shard_fail = 0, s_shard_skipped = 0;
bool s_shard_result_seen = false;
uint32_t s_shard_fail_total = 0;

/* Publication (under the lock). */
PublishNode* s_publish_raw_head = nullptr;
PublishNode* s_publish_raw_tail = nullptr;
PublishNode* s_publish_ready_head = nullptr;
PublishNode* s_publish_ready_tail = nullptr;
// 0 or 1: the prepare thread fills the slot only when it is empty, and the main thread empties it.
uint32_t s_publish_ready_count = 0;
uint32_t s_publish_ready_highwater = 0;
uint32_t s_publish_preparing = 0;
// Raised while the main thread commits a module it has already unlinked. The lists no longer show
// that module, so this count is what tells the others it is still in work.
uint32_t s_publish_commit_active = 0;
bool s_publish_stop = false;
bool s_publish_input_done = false;
uint64_t s_publish_input_done_ms = 0;
uint32_t s_publish_raw_count = 0;
uint32_t s_publish_raw_most = 0;
/* Publications dropped past the queue bound, and past the time bound. */
uint32_t s_publish_overflow_run = 0;
uint32_t s_publish_late_run = 0;
uint32_t s_publish_drops_run = 0;
uint32_t s_publish_parse_fail_run = 0;
uint32_t s_publish_load_fail_run = 0;
uint32_t s_publish_prepare_count = 0;
uint32_t s_publish_prepare_fail = 0;
uint32_t s_publish_prepare_retry = 0;
uint32_t s_publish_prepare_giveup = 0;
// These times cover the last attempt for each module, without earlier attempts or the pauses
// between them.
uint64_t s_publish_prepare_total_us = 0;
uint64_t s_publish_prepare_max_us = 0;
uint64_t s_publish_prepare_last_us = 0;

/* Diagnostics. */
char s_degraded[600] = "";
bool s_reported_broken = false;
// Answer of autocompile_toolchain_available: -1 not looked up yet, 0 no compiler found, 1 found.
int32_t s_cached = -1;

// Replacement clock for back-off, run limit and late drop; null uses the platform's monotonic
// clock. Preparation times do not go through it.
uint64_t (*s_now_ms)(void) = nullptr;
uint64_t s_run_limit_ms = kDefaultRunLimitMs;

const char* const kNames[] = {"idle", "running", "done"};

uint64_t now_ms(void) { return s_now_ms ? s_now_ms() : platform_monotonic_ms(); }

int32_t state_read()
{
    // The exchange swaps 0 for 0, so it cannot change the state. When the state is not 0 the
    // exchange fails and writes the actual value into v, which makes this a plain read.
    int32_t v = 0;
    s_state.compare_exchange_strong(v, 0);
    return v;
}

/* ---- words of a command line ---- */

std::vector<std::string> split_words(const char* cmd)
{
    // Splits at blanks and removes quotes; a backslash has no special meaning. Quoted parts join
    // what touches them, so a"b c"d is the one word ab cd. A pair of quotes with nothing inside
    // gives an empty word, and a quote left open runs to the end of the text. cmd must not be
    // null.
    std::vector<std::string> words;
    const char* p = cmd;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        if (!*p)
            break;
        std::string w;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
            if (*p == '"' || *p == '\'') {
                const char q = *p++;
                while (*p && *p != q)
                    w += *p++;
                if (*p)
                    ++p;
            } else {
                w += *p++;
            }
        }
        words.push_back(w);
    }
    return words;
}

/* ---- back-off ---- */

void count_failure()
{
    ++s_fails;
    uint64_t delay = 300000;
    // The bound stops the counter at 31. Past it the delay stays at the five minutes set above.
    if (s_consecutive_fails <= 30) {
        const uint32_t n = ++s_consecutive_fails;
        // The first failure waits 1 s, the second 2 s, the ninth 256 s (1000 << 8). From the tenth
        // on it is 300 s, and testing n - 1 first also keeps the shift small.
        delay = n - 1 >= 9 ? 300000 : 1000ull << (n - 1);
        if (delay > 300000)
            delay = 300000;
    }
    s_retry_not_before_ms = now_ms() + delay;
    // Called after the counter went up, so the third failure in a row is the one that prints the
    // warning. It takes the output lock, so no caller may hold that lock here.
    autocompile_report_broken_once();
}

/* ---- result lines ---- */

bool shard_result_values(const char* line, uint32_t* ok, uint32_t* failed, uint32_t* skipped)
{
    unsigned a = 0, b = 0, c = 0;
    int used = 0;
    // The %n is not counted in sscanf's result, so 3 means that all three numbers were read. The
    // text has to stand at the very start of the line.
    if (std::sscanf(line, "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u%n", &a, &b, &c, &used) != 3 || used == 0)
        return false;
    const char* p = line + used;
    // Further name=digits fields may follow, so "ok=3 failed=0 skipped=1 jobs=4" passes after the
    // marker word. Any other trailing text rejects the line, and the outputs stay untouched.
    while (*p) {
        if (*p == ' ' || *p == '\t' || *p == '\r') {
            ++p;
            continue;
        }
        const char* name = p;
        while (std::isalnum((unsigned char)*p) || *p == '_')
            ++p;
        if (p == name || *p != '=')
            return false;
        ++p;
        const char* digits = p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (p == digits)
            return false;
    }
    *ok = a;
    *failed = b;
    *skipped = c;
    return true;
}

/* The last result line anywhere in the captured output (caller holds the
 * lock, or the watcher has ended). */
void parse_shard_result()
{
    // Copied with its length because the buffer has no terminating NUL. Unlike child_line_end this
    // search also finds a result that follows other text on its line, or one whose newline has not
    // arrived.
    const std::string out(s_out, s_out_len);
    const size_t at = out.rfind("PSX_SHARD_RESULT");
    if (at == std::string::npos)
        return;
    size_t end = out.find('\n', at);
    if (end == std::string::npos)
        end = out.size();
    std::string line = out.substr(at, end - at);
    // Just the first 255 characters are parsed; a longer line is judged by that part.
    if (line.size() > 255)
        line.resize(255);
    uint32_t ok = 0, failed = 0, skipped = 0;
    if (shard_result_values(line.c_str(), &ok, &failed, &skipped)) {
        s_shard_ok = ok;
        s_shard_fail = failed;
        s_shard_skipped = skipped;
        s_shard_result_seen = true;
    }
}

/* A complete line of the child (lock held). */
void child_line_end()
{
    // There is room for the NUL because take_output stores a character only while the length is at
    // most kLineCap - 2.
    s_child_line[s_child_line_len] = '\0';
    // A line that was too long is not looked at, since its kept front could pass for a shorter,
    // different path. It counts as a parse failure, which fails the run.
    if (s_child_line_overflow) {
        ++s_publish_parse_fail_run;
    } else {
        uint32_t ok = 0, failed = 0, skipped = 0;
        const size_t plen = sizeof kPublishedPrefix - 1;
        // A later result line replaces an earlier one, so the last complete one counts.
        if (shard_result_values(s_child_line, &ok, &failed, &skipped)) {
            s_shard_result_seen = true;
            s_shard_ok = ok;
            s_shard_fail = failed;
            s_shard_skipped = skipped;
        } else if (s_child_line_len > plen && std::strncmp(s_child_line, kPublishedPrefix, plen) == 0) {
            const char* path = s_child_line + plen;
            // A non-null answer is the reason why the path cannot be used. Like a full queue or a
            // failed allocation below, it costs this one module and makes the run fail, while
            // reading goes on.
            if (platform_path_refusal(path)) {
                ++s_publish_parse_fail_run;
            } else if (s_publish_raw_count >= kPublishQueueCap) {
                ++s_publish_overflow_run;
            } else if (PublishNode* n = new (std::nothrow) PublishNode()) {
                n->path = path;
                if (s_publish_raw_tail)
                    s_publish_raw_tail->next = n;
                else
                    s_publish_raw_head = n;
                s_publish_raw_tail = n;
                if (++s_publish_raw_count > s_publish_raw_most)
                    s_publish_raw_most = s_publish_raw_count;
                s_publish_cv.notify_one();
            } else {
                ++s_publish_drops_run;
            }
        }
    }
    s_child_line_len = 0;
    s_child_line_overflow = false;
}

// Feeds both consumers of the output: the line under construction and the tail kept for reports.
// At most 1024 bytes are taken per call, so longer output has to come through take_output_pieces.
// The lock must be held.
void take_output(const char* buf, size_t n)
{
    if (n > 1024)
        n = 1024;
    for (size_t i = 0; i < n; ++i) {
        const char c = buf[i];
        // Carriage returns are left out of the line, so CR LF endings parse like LF. The tail
        // below keeps them.
        if (c == '\r')
            continue;
        if (c == '\n') {
            child_line_end();
        } else if (s_child_line_len <= kLineCap - 2) {
            s_child_line[s_child_line_len++] = c;
        } else {
            // The rest of the line is swallowed up to its newline; the flag tells child_line_end
            // to reject it.
            s_child_line_overflow = true;
        }
    }
    /* Chunks are at most 1024 bytes, far below the tail's size. */
    if (s_out_len + n > kOutCap) {
        // With 8000 bytes held and 1000 coming, 808 go: the newest 7192 move to the front and the
        // tail ends up exactly full at 8192.
        const size_t drop = s_out_len + n - kOutCap;
        std::memmove(s_out, s_out + drop, s_out_len - drop);
        s_out_len -= drop;
    }
    std::memcpy(s_out + s_out_len, buf, n);
    s_out_len += n;
}

/* Output of any length, in the pieces take_output expects (lock held). */
void take_output_pieces(const char* bytes, uint64_t n)
{
    while (n > 0) {
        const size_t k = n < 1024 ? (size_t)n : 1024;
        take_output(bytes, k);
        bytes += k;
        n -= k;
    }
}

/* ---- threads of a run ---- */

struct WatchRun {
    // In now_ms() time, fixed when the watcher starts, so a later change of the limit does not
    // move it for a run under way.
    uint64_t deadline;
};

int32_t watch_take_output(void*, const char* bytes, uint64_t n)
{
    std::lock_guard<std::mutex> lock(s_out_lock);
    take_output_pieces(bytes, n);
    return 1;
}

// Asked by the watch until it answers yes: on the time limit or a shutdown
// the run's whole group goes.
int32_t watch_should_stop(void* user)
{
    const WatchRun* run = (const WatchRun*)user;
    // Read once, so that the decision to stop and the decision to print rest on the same answer. A
    // shutdown ends the run without the time limit message.
    const bool shutting_down = s_watch_stop.load();
    if (!shutting_down && now_ms() < run->deadline)
        return 0;
    s_run_timed_out.store(true);
    if (!shutting_down) {
        // A hung compiler would hold the run (and every later one)
        // forever: the whole group goes and the run fails.
        std::printf("kestrovan: overlay autocompile run exceeded %llu s; its processes were killed\n",
                    (unsigned long long)(s_run_limit_ms / 1000));
        std::fflush(stdout);
    }
    return 1;
}

// The run is the compiler's: it ends with the compiler's exit (what it left
// behind is killed, and a descendant that escaped the group cannot hold the
// pipe past a short grace), at the time limit, or at shutdown, and is then
// judged by the compiler's exit status and what was read.
void watch_thread(int32_t fd, int64_t pid)
{
    platform_crash_thread_init();
    WatchRun run{now_ms() + s_run_limit_ms};
    const PlatformChildWatch watch{pid, fd, watch_take_output, watch_should_stop, &run};
    // Stays -1 when the watch itself fails, and a run with that code is judged as failed.
    int32_t code = -1;
    if (platform_process_watch(&watch, &code, nullptr) != 0)
        code = -1;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        // Text without a final newline counts as a parse failure: a path cut off in the middle
        // must not be loaded as if it were whole.
        if (s_child_line_len > 0 || s_child_line_overflow) {
            ++s_publish_parse_fail_run;
            s_child_line_len = 0;
            s_child_line_overflow = false;
        }
        if (s_proc == pid)
            s_proc = 0;
    }
    // Stored before the end of input is announced. The prepare thread sets state 2 after it has
    // seen that announcement, so the main thread finds the final code when it judges the run.
    s_exit_code.exchange(code);
    std::lock_guard<std::mutex> lock(s_out_lock);
    s_publish_input_done = true;
    s_publish_input_done_ms = now_ms();
    s_publish_cv.notify_all();
}

// Takes one path at a time from the raw list, loads it without holding the lock and puts it in the
// ready slot for the main thread. It ends when the input is done and the list is empty, or on a
// stop. While it is busy loading, the watcher can go on queueing paths.
void publish_prepare_thread_main()
{
    platform_crash_thread_init();
    std::unique_lock<std::mutex> lock(s_out_lock);
    for (;;) {
        // The end of input alone does not end the thread: with paths still queued the test below
        // lets it carry on.
        s_publish_cv.wait(lock, [] {
            return s_publish_raw_head != nullptr || s_publish_input_done || s_publish_stop;
        });
        if (s_publish_stop || !s_publish_raw_head)
            break;
        s_publish_cv.wait(lock, [] {
            return s_publish_stop || (s_publish_ready_count == 0 && s_publish_commit_active == 0);
        });
        if (s_publish_stop)
            break;
        PublishNode* n = s_publish_raw_head;
        s_publish_raw_head = n->next;
        if (!s_publish_raw_head)
            s_publish_raw_tail = nullptr;
        n->next = nullptr;
        --s_publish_raw_count;
        // Raised in the same locked stretch that unlinks the node, so publish_discard_all can tell
        // that a module is still in work.
        ++s_publish_preparing;
        lock.unlock();

        OverlayPublication* pub = nullptr;
        uint64_t last_us = 0;
        // Up to three attempts, 100 ms apart. A stop is looked for before each pause, so shutdown
        // does not have to sit through the remaining attempts.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                bool stop = false;
                {
                    std::lock_guard<std::mutex> g(s_out_lock);
                    ++s_publish_prepare_retry;
                    stop = s_publish_stop;
                }
                if (stop)
                    break;
                platform_sleep_ns(100000000ull);
            }
            const uint64_t t0 = platform_monotonic_ns();
            pub = overlay_loader_prepare_published(n->path.c_str());
            last_us = (platform_monotonic_ns() - t0) / 1000u;
            if (pub)
                break;
        }

        lock.lock();
        --s_publish_preparing;
        ++s_publish_prepare_count;
        s_publish_prepare_total_us += last_us;
        s_publish_prepare_last_us = last_us;
        if (last_us > s_publish_prepare_max_us)
            s_publish_prepare_max_us = last_us;
        // One module that cannot be loaded does not stop the others: the failure is counted
        // against the run and the loop goes on.
        if (!pub) {
            ++s_publish_prepare_fail;
            ++s_publish_prepare_giveup;
            ++s_publish_load_fail_run;
            delete n;
            s_publish_cv.notify_all();
            continue;
        }
        // On a stop the finished publication has no taker any more. It is discarded here, after
        // the lock is released, because it is in neither list and publish_discard_all would not
        // find it.
        if (s_publish_stop) {
            lock.unlock();
            overlay_loader_discard_prepared(pub);
            delete n;
            return;
        }
        s_publish_cv.wait(lock, [] { return s_publish_stop || s_publish_ready_count == 0; });
        if (s_publish_stop) {
            lock.unlock();
            overlay_loader_discard_prepared(pub);
            delete n;
            return;
        }
        n->prepared = pub;
        if (s_publish_ready_tail)
            s_publish_ready_tail->next = n;
        else
            s_publish_ready_head = n;
        s_publish_ready_tail = n;
        s_publish_ready_count = 1;
        if (s_publish_ready_highwater == 0)
            s_publish_ready_highwater = 1;
    }
    // Just a natural end reports state 2. After a stop the thread that joins this one sets the
    // state itself, and a 2 from here would ask for a judgement of an abandoned run.
    const bool stopped = s_publish_stop;
    lock.unlock();
    if (!stopped)
        s_state.exchange(2);
}

void free_nodes(PublishNode* n)
{
    while (n) {
        PublishNode* next = n->next;
        delete n;
        n = next;
    }
}

// Returns 0 without touching anything while a module is being prepared or committed, since that
// one is in neither list. Otherwise both lists are detached under the lock and freed after it, so
// the loader is not called with the lock held.
int32_t publish_discard_all()
{
    PublishNode* raw = nullptr;
    PublishNode* ready = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        if (s_publish_preparing > 0 || s_publish_commit_active > 0)
            return 0;
        raw = s_publish_raw_head;
        ready = s_publish_ready_head;
        s_publish_raw_head = s_publish_raw_tail = nullptr;
        s_publish_raw_count = 0;
        s_publish_ready_head = s_publish_ready_tail = nullptr;
        s_publish_ready_count = 0;
        s_publish_cv.notify_all();
    }
    free_nodes(raw);
    // Ready nodes carry a loaded publication that has to be handed back before the node goes; raw
    // nodes have none.
    while (ready) {
        PublishNode* next = ready->next;
        overlay_loader_discard_prepared(ready->prepared);
        delete ready;
        ready = next;
    }
    return 1;
}

/* Once the compiler has been gone for the time bound, what it published and
 * is not yet being prepared is dropped, so the run can be judged. */
void publish_drop_late()
{
    PublishNode* raw = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        if (!s_publish_input_done || !s_publish_raw_head)
            return;
        const uint64_t now = now_ms();
        // The first test keeps the unsigned subtraction from wrapping to a huge value if the clock
        // now reads earlier than the recorded end, for example after the clock was replaced.
        if (now < s_publish_input_done_ms || now - s_publish_input_done_ms < kPublishAfterExitMs)
            return;
        raw = s_publish_raw_head;
        s_publish_raw_head = s_publish_raw_tail = nullptr;
        // Added before the count is cleared. Every path dropped here makes the run fail, so a
        // later run can try again.
        s_publish_late_run += s_publish_raw_count;
        s_publish_raw_count = 0;
        s_publish_cv.notify_all();
    }
    free_nodes(raw);
}

void join_run_threads()
{
    // A thread that was not started, or was joined before, is not joinable, so this can be called
    // with no run under way.
    if (s_prepare_thread.joinable())
        s_prepare_thread.join();
    if (s_watch_thread.joinable())
        s_watch_thread.join();
    // The watcher ended the group before it reaped the leader.
    s_group = 0;
}

void check_paths_fit(const char* what, const char* value)
{
    // An unset path is not a refusal; just a non-empty one is tested.
    const char* why = value && value[0] ? platform_path_refusal(value) : nullptr;
    if (why) {
        s_paths_refused = true;
        autocompile_set_degraded("overlay autocompile cannot pass the %s path (%zu bytes) to the compile command: %s; "
                                 "autocompile stays off and overlay execution stays in the interpreter.",
                                 what, std::strlen(value), why);
        std::printf("kestrovan: overlay autocompile refused: the %s path (%zu bytes) cannot be used: %s\n", what,
                    std::strlen(value), why);
        std::fflush(stdout);
    }
}

// Follows links and is true for a folder as well as a file, which suits options that name either.
bool file_exists(const std::string& p)
{
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

/* The child of a fork has neither the run's threads nor its compiler. */
void forget_run_after_fork()
{
    // New objects are built over the old ones without destroying them: the destructor of a
    // joinable std::thread ends the process, and the mutex may have been held by a thread that
    // does not exist in the child.
    new (&s_watch_thread) std::thread();
    new (&s_prepare_thread) std::thread();
    new (&s_out_lock) std::mutex();
    new (&s_publish_cv) std::condition_variable();
    s_proc = s_group = 0;
    // The lists are let go, not freed: their nodes may have been half changed by a parent thread
    // at the moment of the fork.
    s_publish_raw_head = s_publish_raw_tail = nullptr;
    s_publish_raw_count = 0;
    s_publish_ready_head = s_publish_ready_tail = nullptr;
    s_publish_ready_count = s_publish_preparing = s_publish_commit_active = 0;
    s_state.store(0);
}

void note_lock_ready()
{
    // The flag outlives autocompile_reset, so configuring again does not register the hook a
    // second time.
    static bool s_fork_hook = false;
    if (!s_fork_hook) {
        s_fork_hook = true;
        platform_on_fork_child(forget_run_after_fork);
    }
    s_out_lock_init.store(true);
}

} // namespace

/* ---- configuration ---- */

void autocompile_set_cache_paths(const char* cache_dir, const char* captures)
{
    check_paths_fit("module cache", cache_dir);
    check_paths_fit("capture store", captures);
    // One bad path drops both, and an earlier refusal counts too. The flag then makes
    // autocompile_configure_argv leave the command empty.
    if (s_paths_refused) {
        s_cache_dir.clear();
        s_captures.clear();
        return;
    }
    s_cache_dir = cache_dir ? cache_dir : "";
    s_captures = captures ? captures : "";
}

void autocompile_configure_argv(const char* const* argv, const char* cwd)
{
    // argv may be null, otherwise it ends with a null pointer. The words are copied, so the
    // caller's array and strings may go away after the call; autocompile_configure relies on that
    // for its local words.
    s_argv.clear();
    for (const char* const* a = argv; a && *a; ++a)
        s_argv.emplace_back(*a);
    note_lock_ready();
    check_paths_fit("working folder", cwd);
    if (s_paths_refused) {
        s_argv.clear();
        return;
    }
    // Stored before the two reports below, because they resolve relative paths against this
    // folder.
    s_cwd = cwd ? cwd : "";
    if (s_argv.empty())
        return;
    autocompile_report_interpreter();
    autocompile_check_path_args();
}

void autocompile_configure(const char* cmd, const char* cwd)
{
    const char* c = cmd ? cmd : "";
    const std::vector<std::string> words = split_words(c);
    std::vector<const char*> argv;
    for (const std::string& w : words)
        argv.push_back(w.c_str());
    argv.push_back(nullptr);
    autocompile_configure_argv(argv.data(), cwd);
}

int32_t autocompile_configured(void) { return s_argv.empty() ? 0 : 1; }

// A finished run that has not been judged yet still counts as busy, so no new run can start over
// its results.
int32_t autocompile_busy(void) { return state_read() != 0 ? 1 : 0; }

/* ---- runs ---- */

int32_t autocompile_request(void)
{
    // Returns 1 only when compiler and both threads are running. While a run is active, a back-off
    // is in force or no command is set it returns 0 and changes nothing.
    if (s_argv.empty() || state_read() != 0)
        return 0;
    if (s_retry_not_before_ms != 0 && now_ms() < s_retry_not_before_ms)
        return 0;
    // Clears what an earlier run may have left, before the counters of the new run start at zero.
    if (!publish_discard_all())
        return 0;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        s_publish_drops_run = s_publish_parse_fail_run = s_publish_load_fail_run = 0;
        s_publish_overflow_run = s_publish_late_run = 0;
        s_publish_raw_most = 0;
        s_publish_prepare_count = s_publish_prepare_fail = s_publish_prepare_retry = s_publish_prepare_giveup = 0;
        s_publish_prepare_total_us = s_publish_prepare_max_us = s_publish_prepare_last_us = 0;
        s_publish_ready_highwater = 0;
        s_publish_commit_active = 0;
        // Has to be cleared before the prepare thread starts: left over from the last run it would
        // make the thread find no work, end at once and report the run as done.
        s_publish_input_done = false;
        s_publish_stop = false;
        s_child_line_len = 0;
        s_child_line_overflow = false;
        s_out_len = 0;
        s_exit_code.exchange(-1);
        s_shard_ok = s_shard_fail = s_shard_skipped = 0;
        s_shard_result_seen = false;
    }
    s_run_timed_out.store(false);
    s_watch_stop.store(false);

    std::vector<std::string> env;
    if (!s_cache_dir.empty())
        env.push_back("PSX_OVERLAY_CACHE_DIR=" + s_cache_dir);
    if (!s_captures.empty())
        env.push_back("PSX_OVERLAY_CAPTURES=" + s_captures);
    env.emplace_back("PSX_OVERLAY_LIVE_AUTOCOMPILE=1");
    env.emplace_back("PSX_OVERLAY_FLAVOR=0");
    // The pointers are taken once env is complete; adding a string later could move the others and
    // leave earlier pointers dangling.
    std::vector<const char*> envp;
    for (const std::string& e : env)
        envp.push_back(e.c_str());
    envp.push_back(nullptr);
    std::vector<const char*> argv;
    for (const std::string& a : s_argv)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);

    int32_t fd = -1;
    int64_t pid = 0;
    const int32_t rc = platform_process_start_piped(argv.data(), envp.data(), s_cwd.c_str(), &fd, &pid);
    // The result is an errno value, as strerror below expects. A command that does not start
    // counts as a failed run for the back-off, but not in s_runs.
    if (rc != 0) {
        std::printf("kestrovan: overlay autocompile could not start %s: %s\n", s_argv[0].c_str(), std::strerror(rc));
        std::fflush(stdout);
        count_failure();
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        s_proc = pid;
    }
    s_group = pid;
    // Set before the threads exist. A very short run could otherwise reach state 2 first, have it
    // overwritten with 1 here, and then wait forever to be judged.
    s_state.exchange(1);
    ++s_runs;
    try {
        s_prepare_thread = std::thread(publish_prepare_thread_main);
    } catch (const std::system_error&) {
        // Without this thread the run cannot go on. The group is killed before the wait, which
        // would otherwise last as long as the compiler.
        platform_process_kill_group(pid);
        int32_t code = 0;
        platform_process_wait(pid, &code);
        ::close(fd);
        s_group = 0;
        {
            std::lock_guard<std::mutex> lock(s_out_lock);
            s_proc = 0;
        }
        s_state.exchange(0);
        count_failure();
        return 0;
    }
    try {
        s_watch_thread = std::thread(watch_thread, fd, pid);
    } catch (const std::system_error&) {
        platform_process_kill_group(pid);
        int32_t code = 0;
        platform_process_wait(pid, &code);
        ::close(fd);
        {
            std::lock_guard<std::mutex> lock(s_out_lock);
            s_proc = 0;
            // No watcher will announce the end of input now, so the stop is what lets the prepare
            // thread leave its wait; without it the join below would hang.
            s_publish_stop = true;
            s_publish_cv.notify_all();
        }
        // Joined after the lock is released, because the thread needs the lock to wake up. It
        // leaves the state alone after a stop, so it is set here.
        s_prepare_thread.join();
        s_group = 0;
        s_state.exchange(0);
        count_failure();
        return 0;
    }
    return 1;
}

// Called once a frame on the main thread. It commits at most one ready module, drops late ones,
// and judges the run once state 2 is reached and nothing is in work.
void autocompile_poll_main(void)
{
    if (!s_out_lock_init.load())
        return;
    PublishNode* n = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        if (s_publish_ready_head) {
            n = s_publish_ready_head;
            s_publish_ready_head = n->next;
            if (!s_publish_ready_head)
                s_publish_ready_tail = nullptr;
            if (s_publish_ready_count > 0)
                --s_publish_ready_count;
            // Raised under the same lock that unlinks the node. The prepare thread does not start
            // on another module until the commit below is over.
            ++s_publish_commit_active;
        }
    }
    if (n) {
        // Done without the lock, so the watcher can go on reading the compiler's output and the
        // pipe does not fill up behind a slow commit.
        const int32_t r = overlay_loader_commit_published(n->prepared);
        delete n;
        std::lock_guard<std::mutex> lock(s_out_lock);
        if (r <= 0)
            ++s_publish_load_fail_run;
        if (s_publish_commit_active > 0)
            --s_publish_commit_active;
        s_publish_cv.notify_all();
        ++s_rescans;
    }
    publish_drop_late();
    if (state_read() != 2)
        return;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        // State 2 can come while the last module still sits in the ready slot, as the prepare
        // thread ends right after putting it there. The judgement then waits for a later call that
        // has committed it.
        if (s_publish_raw_head || s_publish_ready_head || s_publish_preparing > 0 || s_publish_commit_active > 0)
            return;
    }
    // With both threads gone the output and the result fields can be read without the lock.
    join_run_threads();
    // Fallback for a result that was not recognised as a complete line of its own.
    if (!s_shard_result_seen)
        parse_shard_result();
    if (s_shard_result_seen)
        s_shard_fail_total += s_shard_fail;
    s_state.exchange(0);
    overlay_loader_rescan();
    ++s_rescans;
    uint32_t overflow = 0, late = 0;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        overflow = s_publish_overflow_run;
        late = s_publish_late_run;
    }
    if (overflow + late > 0) {
        std::printf("kestrovan: overlay autocompile dropped %u published modules (%u past the %u that may wait, %u not "
                    "loaded within %llu s of the compiler's exit); the run fails\n",
                    overflow + late, overflow, kPublishQueueCap, late,
                    (unsigned long long)(kPublishAfterExitMs / 1000));
        std::fflush(stdout);
    }
    // Everything has to hold at once: exit code 0 without a result line is a failure, and so is a
    // good result with a single lost, late or unloadable module.
    const bool ok = s_shard_result_seen && s_shard_fail == 0 && s_publish_drops_run == 0 && overflow == 0 &&
                    late == 0 && s_publish_load_fail_run == 0 && s_publish_parse_fail_run == 0 &&
                    s_exit_code.load() == 0 && !s_run_timed_out.load();
    if (ok) {
        s_consecutive_fails = 0;
        s_retry_not_before_ms = 0;
    } else {
        count_failure();
    }
}

void autocompile_shutdown(void)
{
    if (!s_out_lock_init.load())
        return;
    {
        std::lock_guard<std::mutex> lock(s_out_lock);
        // Wakes the prepare thread from any of its waits. The flag stays set until the next
        // request clears it.
        s_publish_stop = true;
        s_publish_cv.notify_all();
    }
    // The watcher kills the group (it alone reaps the leader, so the
    // signal can never reach a reused id) and stops within a bounded time.
    s_watch_stop.store(true);
    // Both threads have to be gone before the lists are emptied, since publish_discard_all refuses
    // to work while a module is being prepared.
    join_run_threads();
    s_watch_stop.store(false);
    publish_discard_all();
    s_state.exchange(0);
}

/* ---- diagnostics ---- */

void autocompile_set_degraded(const char* fmt, ...)
{
    // The first reason wins: later ones are dropped until autocompile_reset, so the status names
    // the earliest cause and not what followed from it. Text past 599 characters is cut.
    if (s_degraded[0] != '\0')
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s_degraded, sizeof s_degraded, fmt, ap);
    va_end(ap);
}

const char* autocompile_degraded_reason(void) { return s_degraded[0] ? s_degraded : nullptr; }

void autocompile_report_interpreter(void)
{
    if (s_argv.empty() || s_argv[0].empty())
        return;
    const std::string& token = s_argv[0];
    std::string found;
    // A name with a slash is taken relative to the working folder, so tools/cc with the folder
    // /game is tested as /game/tools/cc; a bare name is looked up on PATH.
    if (token.find('/') != std::string::npos) {
        const std::string p = token[0] == '/' || s_cwd.empty() ? token : s_cwd + "/" + token;
        if (::access(p.c_str(), X_OK) == 0)
            found = p;
    } else {
        std::string on_path;
        if (platform_find_program(token.c_str(), on_path) == 0)
            found = on_path;
    }
    // This only reports. The command stays configured and runs are still tried, with the back-off
    // spacing them out.
    if (found.empty()) {
        autocompile_set_degraded("overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run "
                                 "will fail and overlay execution will stay in the interpreter.",
                                 token.c_str());
        std::printf("kestrovan: overlay autocompile interpreter '%s' does not resolve on PATH — every compile run "
                    "will fail.\n",
                    token.c_str());
    } else {
        std::printf("kestrovan: overlay autocompile interpreter: %s\n", found.c_str());
    }
    std::fflush(stdout);
}

void autocompile_check_path_args(void)
{
    static const char* const flags[] = {"--recompiler", "--runtime-include"};
    for (const char* flag : flags) {
        const size_t fl = std::strlen(flag);
        std::string value;
        bool seen = false;
        // Starts behind the program name and takes the first occurrence of the flag. Both
        // "--recompiler path" and "--recompiler=path" are understood; in the second form the value
        // starts at index 13, after the 12 characters of the flag and the equals sign.
        for (size_t i = 1; i < s_argv.size() && !seen; ++i) {
            const std::string& a = s_argv[i];
            if (a == flag) {
                seen = true;
                if (i + 1 < s_argv.size())
                    value = s_argv[i + 1];
            } else if (a.compare(0, fl, flag) == 0 && a.size() > fl && a[fl] == '=') {
                seen = true;
                value = a.substr(fl + 1);
            }
        }
        // A flag that is absent, or is the last word with nothing after it, is not reported.
        if (value.empty())
            continue;
        const std::string tested = value[0] == '/' || s_cwd.empty() ? value : s_cwd + "/" + value;
        if (file_exists(tested))
            continue;
        // When both paths are missing both are printed, but the status keeps the reason of the
        // first.
        autocompile_set_degraded("overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). "
                                 "Every compile will fail and overlay execution will stay in the interpreter. Fix the "
                                 "path in [runtime] overlay_autocompile_cmd, or build the recompiler where it points.",
                                 flag, value.c_str(), tested.c_str());
        std::printf("kestrovan: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                    "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                    "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a "
                    "console.\n",
                    flag, value.c_str(), tested.c_str());
        std::fflush(stdout);
    }
}

int32_t autocompile_toolchain_available(void)
{
    if (s_cached == 0 || s_cached == 1)
        return s_cached;
    // Set before the search, so each early return is a remembered "no". PATH is read once per
    // process unless autocompile_reset clears the answer.
    s_cached = 0;
    const char* path = platform_env_get("PATH");
    if (!path || !path[0])
        return s_cached;
    static const char* const exes[] = {"gcc", "cc", "clang"};
    const char* p = path;
    while (s_cached == 0) {
        const char* end = std::strchr(p, ':');
        const size_t len = end ? (size_t)(end - p) : std::strlen(p);
        // Empty entries of PATH are skipped, so the current folder is not searched for them.
        if (len >= 1) {
            for (const char* exe : exes) {
                const std::string cand = std::string(p, len) + "/" + exe;
                struct stat st;
                // The file type is tested too, because a folder with that name can also pass the
                // X_OK test.
                if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) {
                    s_cached = 1;
                    break;
                }
            }
        }
        if (!end)
            break;
        p = end + 1;
    }
    return s_cached;
}

void autocompile_report_broken_once(void)
{
    // Prints once, from the third failure in a row. A good run resets the count but not the flag,
    // so a later series of failures stays silent.
    if (s_reported_broken || s_consecutive_fails < 3)
        return;
    s_reported_broken = true;
    const int32_t code = s_exit_code.load();
    autocompile_set_degraded(
        "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native code, so "
        "overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in game.toml: every path "
        "in it must resolve from the process working directory.",
        s_consecutive_fails, code);
    std::string tail;
    if (s_out_lock_init.load()) {
        std::lock_guard<std::mutex> lock(s_out_lock);
        const size_t n = s_out_len < 8191 ? s_out_len : 8191;
        tail.assign(s_out + s_out_len - n, n);
    }
    const char* text = tail.empty() ? "    (no output captured)\n" : tail.c_str();
    const char* nl = !tail.empty() && tail.back() != '\n' ? "\n" : "";
    std::printf("kestrovan: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
                "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
                "  frame times will be far worse than this build is capable of.\n"
                "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
                "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
                "  Last compiler output:\n%s%s",
                s_consecutive_fails, code, text, nl);
    std::fflush(stdout);
}

void json_escape_into(char* out, int32_t cap, const char* in, int32_t n)
{
    if (!out || cap <= 0)
        return;
    // Leaves room for the longest step: for 720 bytes the limit is 712, a six-character escape
    // begun at 711 ends at 717, and the NUL goes there. Buffers of eight bytes or less get an
    // empty string.
    const int32_t limit = cap >= 2048 ? 2040 : (cap >= 720 ? 712 : (cap > 8 ? cap - 8 : 0));
    int32_t o = 0;
    for (int32_t i = 0; in && i < n && o < limit; ++i) {
        const unsigned char c = (unsigned char)in[i];
        if (c == '"' || c == '\\') {
            out[o++] = '\\';
            out[o++] = (char)c;
        } else if (c == '\n') {
            out[o++] = '\\';
            out[o++] = 'n';
        } else if (c == '\t') {
            out[o++] = '\\';
            out[o++] = 't';
        } else if (c == '\r') {
            continue;
        } else if (c < 0x20 || c >= 0x80) {
            // Each byte from 0x80 up becomes an escape of its own, so a tail that starts or ends
            // inside a multi-byte character still gives valid JSON.
            o += std::snprintf(out + o, (size_t)(cap - o), "\\u%04x", c);
        } else {
            out[o++] = (char)c;
        }
    }
    out[o] = '\0';
}

int32_t autocompile_status_json(char* out, int32_t size)
{
    // Static buffers, filled anew by each call, so two threads must not ask for the report at the
    // same time.
    static char reason[720];
    static char tail[2048];
    json_escape_into(reason, (int32_t)sizeof reason, s_degraded, (int32_t)std::strlen(s_degraded));
    uint32_t ready = 0, highwater = 0, preparing = 0, pcount = 0, pfail = 0, pretry = 0, pgiveup = 0;
    uint64_t ptotal = 0, pmax = 0, plast = 0;
    tail[0] = '\0';
    if (s_out_lock_init.load()) {
        std::lock_guard<std::mutex> lock(s_out_lock);
        ready = s_publish_ready_count;
        highwater = s_publish_ready_highwater;
        preparing = s_publish_preparing;
        pcount = s_publish_prepare_count;
        pfail = s_publish_prepare_fail;
        pretry = s_publish_prepare_retry;
        pgiveup = s_publish_prepare_giveup;
        ptotal = s_publish_prepare_total_us;
        pmax = s_publish_prepare_max_us;
        plast = s_publish_prepare_last_us;
        // The last 900 bytes are escaped under the lock, because the watcher may move the buffer's
        // content at any time. Escapes can make them longer, and the text then ends at the limit
        // of json_escape_into.
        const size_t n = s_out_len < 900 ? s_out_len : 900;
        json_escape_into(tail, (int32_t)sizeof tail, s_out + s_out_len - n, (int32_t)n);
    }
    const uint64_t now = now_ms();
    const uint64_t retry = s_retry_not_before_ms > now ? s_retry_not_before_ms - now : 0;
    const int32_t st = state_read();
    // Returns the length the whole report needs, as snprintf does. A result of size or more means
    // that the text in out was cut and is not complete JSON.
    return std::snprintf(
        out, (size_t)(size > 0 ? size : 0),
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,\"shard_fail\":%u,"
        "\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,\"publish_ready\":%u,"
        "\"publish_ready_highwater\":%u,\"publish_preparing\":%u,\"publish_prepare_count\":%u,"
        "\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,\"publish_prepare_giveup\":%u,"
        "\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,\"publish_prepare_last_us\":%llu,"
        "\"output_tail\":\"%s\"}",
        s_degraded[0] ? 1 : 0, reason, autocompile_configured(), kNames[st >= 0 && st <= 2 ? st : 0], s_runs,
        s_fails, s_rescans, s_exit_code.load(), s_consecutive_fails, (unsigned long long)retry, s_shard_ok,
        s_shard_fail, s_shard_skipped, s_shard_fail_total, s_shard_result_seen ? 1 : 0, ready, highwater, preparing,
        pcount, pfail, pretry, pgiveup, (unsigned long long)ptotal, (unsigned long long)pmax,
        (unsigned long long)plast, tail);
}

void autocompile_set_clock(uint64_t (*now)(void)) { s_now_ms = now; }

void autocompile_set_run_limit_ms(uint64_t ms) { s_run_limit_ms = ms ? ms : kDefaultRunLimitMs; }

void autocompile_take_output(const char* bytes, uint64_t n)
{
    // Feeds text through the same path as the child's pipe, so result lines and publications in it
    // take effect. The extra parse picks up a result without a closing newline.
    std::lock_guard<std::mutex> lock(s_out_lock);
    take_output_pieces(bytes, n);
    if (!s_shard_result_seen)
        parse_shard_result();
}

void autocompile_publish_backlog(uint32_t* queued, uint32_t* most, uint32_t* dropped)
{
    // Each pointer may be null. The dropped number covers the queue and time bounds, not refused
    // paths or failed allocations, and stays readable until the next request clears it.
    std::lock_guard<std::mutex> lock(s_out_lock);
    if (queued)
        *queued = s_publish_raw_count;
    if (most)
        *most = s_publish_raw_most;
    if (dropped)
        *dropped = s_publish_overflow_run + s_publish_late_run;
}

void autocompile_reset(void)
{
    // Comes first: it ends both threads, so the fields below can be cleared without the lock.
    autocompile_shutdown();
    publish_discard_all();
    s_cwd.clear();
    s_cache_dir.clear();
    s_captures.clear();
    s_argv.clear();
    s_paths_refused = false;
    // From here polling does nothing until the next configuration sets the flag again.
    s_out_lock_init.store(false);
    s_state.store(0);
    s_proc = s_group = 0;
    s_out_len = 0;
    s_child_line_len = 0;
    s_child_line_overflow = false;
    s_runs = s_fails = s_rescans = s_consecutive_fails = 0;
    s_exit_code.store(-1);
    s_retry_not_before_ms = 0;
    s_shard_ok = s_shard_fail = s_shard_skipped = s_shard_fail_total = 0;
    s_shard_result_seen = false;
    s_publish_ready_count = s_publish_ready_highwater = s_publish_preparing = s_publish_commit_active = 0;
    s_publish_stop = s_publish_input_done = false;
    s_publish_drops_run = s_publish_parse_fail_run = s_publish_load_fail_run = 0;
    s_publish_overflow_run = s_publish_late_run = 0;
    s_publish_raw_count = s_publish_raw_most = 0;
    s_publish_input_done_ms = 0;
    s_publish_prepare_count = s_publish_prepare_fail = s_publish_prepare_retry = s_publish_prepare_giveup = 0;
    s_publish_prepare_total_us = s_publish_prepare_max_us = s_publish_prepare_last_us = 0;
    s_degraded[0] = '\0';
    s_reported_broken = false;
    s_cached = -1;
    s_now_ms = nullptr;
    s_run_limit_ms = kDefaultRunLimitMs;
    s_run_timed_out.store(false);
}
