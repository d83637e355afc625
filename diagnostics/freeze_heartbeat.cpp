#include "diagnostics/freeze_heartbeat.h"

#include <semaphore.h>
#include <time.h>

#include <atomic>

/* The heartbeat thread is not started in this build, so a request finds
 * nobody to serve it and returns at once; the hand-off below is the one
 * that thread will answer. */
static std::atomic<int32_t> s_fatal_requested{0};
static std::atomic<int32_t> s_fatal_done{0};
static std::atomic<int32_t> s_started{0};
static sem_t s_fatal_sem;
static const bool s_sem_ready = sem_init(&s_fatal_sem, 0, 0) == 0;

void freeze_heartbeat_fatal_dump(const char*)
{
    if (s_fatal_requested.exchange(1) != 0)
        return;
    if (!s_started.load() || !s_sem_ready)
        return;
    sem_post(&s_fatal_sem);
    for (int i = 0; i < 2000 && !s_fatal_done.load(); ++i) {
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
}
