/* A library the tests preload into a program to stand for what the machine
 * or a developer's tools do to it, chosen by KV_PRELOAD_READER:
 *   exit   a start as the TOML reader ends at once with status 0, no reply
 *          sent (as a reader the machine ended before it could answer)
 *   kill   a start as the reader is killed (SIGKILL, as the memory killer
 *          would)
 *   stall  a start as the reader waits without end, using no processor
 *          time (a stalled or swapping machine)
 *   hold   a start as the reader waits KV_PRELOAD_HOLD_MS milliseconds,
 *          using no processor time, then reads as it would (a machine that
 *          stalled a while). With KV_PRELOAD_HOLD_DIR set (a folder), each
 *          held reader marks itself there while it waits ("held-" and its
 *          pid) and, as its wait ends, leaves "seen-N-" and its pid, N the
 *          readers then held, itself included: how many were read at once.
 *   limit  a start as the reader finds the machine's data limit (ulimit -d)
 *          already reached: the limit is set to the data it has mapped,
 *          so no reading it makes can have more memory
 *   print  every start prints one line on standard output before anything
 *          of the program runs (a library that greets as it loads)
 *   reap   every start reaps whatever child of its own ends, from a SIGCHLD
 *          handler and from a thread that keeps asking, with waitpid(-1),
 *          as a game's own code might
 * It acts in the constructor, which runs before the program's own. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static void reader_preload_reap(int sig)
{
    (void)sig;
    while (waitpid(-1, 0, WNOHANG) > 0) {
    }
}

/* The data this process has mapped, in bytes (VmData), or 0. */
static unsigned long long reader_preload_data_bytes(void)
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmData:", 7) == 0)
            kib = strtoull(line + 7, 0, 10);
    fclose(f);
    return kib << 10;
}

static void* reader_preload_reaper(void* arg)
{
    (void)arg;
    const struct timespec pause = {0, 200 * 1000};
    for (;;) {
        while (waitpid(-1, 0, WNOHANG) > 0) {
        }
        nanosleep(&pause, 0);
    }
    return 0;
}

__attribute__((constructor)) static void reader_preload_act(int argc, char** argv, char** envp)
{
    (void)envp;
    const char* how = getenv("KV_PRELOAD_READER");
    if (!how)
        return;
    if (strcmp(how, "print") == 0) {
        fputs("preloaded library: hello from a constructor\n", stdout);
        fflush(stdout);
        return;
    }
    if (strcmp(how, "reap") == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = reader_preload_reap;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &sa, 0);
        pthread_t t;
        if (pthread_create(&t, 0, reader_preload_reaper, 0) == 0)
            pthread_detach(t);
        return;
    }
    const int reader = argc >= 2 && argv && argv[1] && strcmp(argv[1], "--kestrovan-toml-reader") == 0;
    if (!reader)
        return;
    if (strcmp(how, "exit") == 0)
        _exit(0);
    if (strcmp(how, "kill") == 0)
        raise(SIGKILL);
    if (strcmp(how, "limit") == 0) {
        const unsigned long long data = reader_preload_data_bytes();
        struct rlimit r = {(rlim_t)data, (rlim_t)data};
        if (data)
            setrlimit(RLIMIT_DATA, &r);
        return;
    }
    if (strcmp(how, "stall") == 0)
        for (;;)
            pause();
    if (strcmp(how, "hold") == 0) {
        const char* ms = getenv("KV_PRELOAD_HOLD_MS");
        const char* dir = getenv("KV_PRELOAD_HOLD_DIR");
        const long n = ms ? atol(ms) : 0;
        char mark[4096] = "";
        if (dir) {
            snprintf(mark, sizeof mark, "%s/held-%ld", dir, (long)getpid());
            close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
        struct timespec t = {n / 1000, (n % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0) {
        }
        if (dir) {
            int held = 0;
            DIR* d = opendir(dir);
            for (struct dirent* e; d && (e = readdir(d));)
                held += strncmp(e->d_name, "held-", 5) == 0;
            if (d)
                closedir(d);
            char seen[4096];
            snprintf(seen, sizeof seen, "%s/seen-%d-%ld", dir, held, (long)getpid());
            close(open(seen, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            unlink(mark);
        }
    }
}
