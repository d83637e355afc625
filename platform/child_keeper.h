/* How every child of this program is started and waited for (inside
 * platform/; the public calls are in platform/process.h).
 *
 * A child's exit status belongs to whoever reaps it first, and whether the
 * kernel keeps it at all is up to the parent's SIGCHLD disposition: a
 * program started with SIGCHLD ignored (an ignore survives exec, and
 * nothing resets it) has its children reaped by the kernel, and a handler
 * anywhere in the process that reaps with waitpid(-1) takes statuses that
 * were not its own. Either way a compiler's, a dialog's or the TOML
 * reader's end could no longer be read, and a success would read as a
 * failure.
 *
 * So no child is ours directly. Each is started by a keeper: a process of
 * its own that shares our memory (nothing of this process is copied, however
 * large the game) and whose end raises no signal, which no waitpid(-1) or
 * waitpid(pid) without __WCLONE can see, nor the kernel reap for an ignored
 * SIGCHLD. (The program cannot be that child itself: its exec makes it an
 * ordinary one.) The keeper resets its own SIGCHLD, starts the program
 * (sharing our memory until its exec, as a vfork), waits for it, and
 * reports its start and its end on a pipe only we read. Once the program
 * has ended it stays a zombie, its process id (and the id of the group it
 * leads) still its own, until we release the keeper: a kill of the group
 * never reaches a reused id.
 *
 * The keeper and the program up to its exec run code of ours that makes
 * only system calls, by its own hand, with every signal blocked: no C
 * library call, whose wrapper (a signal-chaining library, a sanitizer) may
 * take a lock another thread holds. The first report comes once the
 * program has exec'd or failed, or the pipe ends as the keeper dies: no
 * start waits on anything else. The keeper dies with the thread that
 * started it, and a program tied to us dies with the keeper. */
#ifndef KESTROVAN_PLATFORM_CHILD_KEEPER_H
#define KESTROVAN_PLATFORM_CHILD_KEEPER_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

namespace child_keeper {

/* A descriptor of ours that the program gets as descriptor `target`. */
struct FdPlace {
    int fd;
    int target;
};

/* One resource limit set in the program before its first instruction. */
struct Limit {
    int resource;
    struct rlimit value;
};

enum class Group : uint8_t {
    Own,     // it leads a process group of its own
    Session, // it leads a session of its own (and so a group)
    Ours     // it stays in our group
};

struct Start {
    const char* program = nullptr; // path taken as it stands
    int exec_fd = -1;              // or the program's open file (the path is then ignored)
    const char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;     // null or empty: ours
    /* Descriptors the program gets; descriptor 0 is /dev/null unless one is
     * placed there. No other descriptor of ours reaches it. */
    FdPlace fds[4] = {};
    int nfds = 0;
    Limit limits[2] = {};
    int nlimits = 0;
    Group group = Group::Own;
    bool tied = true;           // it dies (SIGKILL) with its keeper, which dies with the starting thread
    bool lower_priority = false; // ten steps below ours
};

/* How a program ended, as its keeper saw it. */
struct End {
    bool known = false;  // false: its keeper was gone before it could say
    bool exited = false; // exited by itself, with code
    int code = 0;
    int signal = 0;      // the signal that ended it
};

/* Starts the program. 0 with *pid (the program's process id) set once it
 * runs, or the errno of what failed (a keeper that could not be made, a
 * descriptor past the limit, an exec that failed): nothing then runs. A
 * tied program is in the table the crash path kills from before this
 * returns. */
int start(const Start& s, pid_t* pid);

/* Waits at most ms milliseconds (negative: without limit) for the program
 * to end; it is not reaped. 0 ended (or its keeper is gone), 1 still runs,
 * -1 not a program started here. */
int wait_end(pid_t pid, int64_t ms);

/* Whether the program has ended, without waiting; its end then in *end. */
bool ended(pid_t pid, End* end);

/* Waits for the program's end, then lets its keeper reap it and end, and
 * forgets it. 0 with *end filled, or -1 for a program not started here. */
int reap(pid_t pid, End* end);

/* Kills the group of every tied program not reaped yet, for an exit or a
 * crash that must not leave them behind. Async-signal-safe: it reads the
 * table without a lock and only calls kill. */
void kill_tied_groups();

/* The descriptor that is readable once the program has ended (or its
 * keeper is gone), for a caller that waits on it with others, or -1. */
int end_fd(pid_t pid);

} // namespace child_keeper

#endif
