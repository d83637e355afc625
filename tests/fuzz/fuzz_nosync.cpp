// Fuzz programs only: fsync and fdatasync do no more than check the file
// descriptor. The readers under test replace their files with a synced
// write (temporary file, fsync, rename, folder fsync); the harness hands
// every input through such files and needs none of them to survive a power
// cut, while a real sync costs milliseconds an input. Linked into the fuzz
// programs alone, these definitions come before the C library's; the
// product keeps its syncs.
#include <fcntl.h>
#include <unistd.h>

extern "C" int fsync(int fd) { return fcntl(fd, F_GETFD) < 0 ? -1 : 0; }

extern "C" int fdatasync(int fd) { return fcntl(fd, F_GETFD) < 0 ? -1 : 0; }
