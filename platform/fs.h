/* Files and paths. */
#ifndef KESTROVAN_PLATFORM_FS_H
#define KESTROVAN_PLATFORM_FS_H

#include "machine/psx_abi.h"

#include <stdio.h>

PSX_EXTERN_C_BEGIN

/* Replace path with the given bytes so that readers see the old or the new
 * file, never a partial one: temporary file in the same folder (a marked
 * name, see platform_remove_dead_temp_files, whose sweep the run's first
 * write into that folder makes), flushed, fsynced, renamed over the
 * target. A symbolic link is followed to its
 * final target (relative links against their own folder; a link to a
 * missing file writes that file), which is the file replaced in its own
 * folder, so the link stays a link. The new file keeps the permission
 * bits, the group, the access ACL and the user.* extended attributes of
 * the file it replaces (where the file system has them), and its owner
 * where the writer may set one (root); a file that did not exist gets the usual mode
 * (0666 less the umask). A hard-linked file is replaced, not written
 * through. Returns 0, or -1 with errno set and the target untouched. */
int32_t platform_write_file_atomic(const char* path, const void* data, uint64_t size);
/* The same without the fsync: for status files rewritten many times a
 * second, where readers need a whole file but not one that survives a
 * power cut. */
int32_t platform_write_file_atomic_unsynced(const char* path, const void* data, uint64_t size);
/* Creates a new empty file for writing named base + "." + an unpredictable
 * suffix + ".tmp" (so in base's folder), with O_CREAT|O_EXCL|O_NOFOLLOW:
 * nothing already there, link or file, is ever opened. Mode 0600. Returns
 * the descriptor (close-on-exec) with the name in path, or -1 with errno
 * set. Signal-safe (no allocation, no stdio). */
int32_t platform_create_temp_file(const char* base, char* path, uint64_t size);
/* The same, held: an exclusive lock rides on the descriptor for as long as
 * it stays open, so platform_remove_unheld_file can tell a file still being
 * written from one whose writer died before it could remove it. */
int32_t platform_create_held_temp_file(const char* base, char* path, uint64_t size);
/* Removes the regular file at path (never through a link) unless a live
 * descriptor from platform_create_held_temp_file holds it. Returns 1
 * removed, 0 held (left alone), -1 with errno when it is no regular file
 * or cannot be opened or removed. */
int32_t platform_remove_unheld_file(const char* path);
/* The temporary files of the atomic store and the report writer are named
 * "." + the target's last name + ".kestrovan-" + 12 letters or digits +
 * ".tmp", beside the target: a mark no player gives a file. The first
 * write of a run into a folder (store or report) removes every file with
 * that mark there that no live writer holds, what writers killed mid-write
 * left; later writes into that folder do not read it again. Nothing else is
 * ever touched, not even the unmarked names earlier versions gave. This
 * sweeps path's folder the same way (once a run): a writer that publishes
 * through platform_create_report_file, which sweeps nothing, calls it where
 * no signal handler runs. Signal-safe. */
void platform_remove_dead_temp_files(const char* path);
/* Forgets which folders this run has swept: the next write into each
 * sweeps it again. A run's start calls it (tests start the runtime more
 * than once in one process). */
void platform_forget_swept_folders(void);
/* A new folder name inside the folder open as dir_fd (mode 0777 less the
 * umask), held the same way for as long as the returned descriptor (the
 * folder's own, close-on-exec) stays open, also across a rename of the
 * folder. Returns the descriptor, or -1 with errno set (EEXIST when
 * something already stands at name). */
int32_t platform_create_held_dir_at(int32_t dir_fd, const char* name);
/* Removes the folder name inside the folder open as dir_fd, with all it
 * holds, unless a live descriptor from platform_create_held_dir_at holds
 * it. A link there is never followed. Returns 1 removed, 0 held (left
 * alone), -1 with errno (ENOENT nothing there, ENOTDIR no folder, or the
 * error of the removal). */
int32_t platform_remove_unheld_dir_at(int32_t dir_fd, const char* name);
/* The same, naming on failure what could not be removed (as
 * platform_remove_tree_at_naming does). */
int32_t platform_remove_unheld_dir_at_naming(int32_t dir_fd, const char* name, char** failed);
/* Files the program alone writes in its working folder (the run report,
 * the exit trace, the freeze heartbeat and dumps). Unlike the atomic
 * replace above, the name itself is replaced: a link found there is
 * replaced, never written through, and what is there is never opened (a
 * FIFO or a device cannot stall the writer). The text goes to a new
 * temporary file beside path, fsynced when sync is set, then renamed over
 * path. The new file keeps the owner, group, mode and kept attributes of a
 * regular file it replaces; otherwise it is made as open() makes it (0666
 * less the umask). The temporary file is held while it is written, and
 * what writers killed mid-write left in path's folder is removed first, at
 * the run's first write there (see platform_remove_dead_temp_files).
 * Returns 0, or -1 with errno set and nothing left behind. Signal-safe. */
int32_t platform_write_report_file(const char* path, const void* data, uint64_t size, int32_t sync);
/* The same for a report written piece by piece: create gives a descriptor
 * (close-on-exec) of a new temporary file for path with its name in temp,
 * or -1; publish renames that file over path when ok is set and the rename
 * works (0), else removes it (-1). The descriptor may stay open and be
 * written on after the rename. Signal-safe. */
int32_t platform_create_report_file(const char* path, char* temp, uint64_t size);
int32_t platform_publish_report_file(const char* temp, const char* path, int32_t ok);
/* A new folder named base + "." + an unpredictable suffix, mode 0700.
 * Returns 0 with the name in path, or -1 with errno set. */
int32_t platform_create_temp_dir(const char* base, char* path, uint64_t size);
/* The folder holding the running executable (no trailing slash). Returns 0,
 * or -1 when it cannot be found or does not fit. */
int32_t platform_exe_dir(char* buf, uint64_t size);
/* 1 when name is a plain file name: non-empty, no '/' or '\\', not "." or
 * "..", no control characters. */
int32_t platform_is_bare_file_name(const char* name);
/* Reads a whole regular file of 1 to max_bytes bytes into a malloc'd
 * buffer the caller frees. Null when it is missing, not a regular file, out
 * of that size range or cannot be read; *why (when not null) then names the
 * reason. */
uint8_t* platform_read_file_limited(const char* path, uint64_t max_bytes, uint64_t* size, const char** why);
/* The same for files found by listing a folder others can write: a
 * symbolic link is refused instead of followed. */
uint8_t* platform_read_regular_file_limited(const char* path, uint64_t max_bytes, uint64_t* size, const char** why);
/* Reads a whole regular file of 0 to max_bytes bytes (links followed,
 * opened without blocking, so a FIFO or device never stalls the reader)
 * into a malloc'd buffer the caller frees, not null even when the file is
 * empty. Null with *err set when it cannot: ENOENT missing, EISDIR a
 * folder, ENODEV not a regular file, EFBIG larger than max_bytes, or the
 * error of the open or the read. */
uint8_t* platform_read_file_bounded(const char* path, uint64_t max_bytes, uint64_t* size, int32_t* err);
/* Opens a file the player or another program named, links followed, only
 * when it is a regular file: the open itself never waits (O_NONBLOCK, so a
 * FIFO or a device cannot stall it), the open file's own type decides, and
 * O_NONBLOCK is then cleared for ordinary reads and writes. For reading, or
 * with for_append for appending (a missing file is created, 0666 less the
 * umask). Returns the descriptor (close-on-exec) with the file's size in
 * *size when size is not null, or -1 with errno ENOENT (missing), EISDIR (a
 * folder), ENODEV (a FIFO, device or socket) or the open's own error. */
int32_t platform_open_regular_file(const char* path, int32_t for_append, uint64_t* size);
/* The same as a stdio stream ("rb", or "ab" with for_append). */
FILE* platform_fopen_regular_file(const char* path, int32_t for_append, uint64_t* size);
/* Opens a file the program keeps in a folder of its own, an append-only
 * log or a lock file, for reading and writing (with append set, every
 * write goes to the end), creating it when missing (0666 less the umask).
 * Its last name is never followed as a symbolic link (ELOOP: the program
 * makes none there, and one planted there would send the writes into
 * another file), the open never waits (O_NONBLOCK, cleared afterwards)
 * and anything but a regular file is refused: EISDIR a folder, ENODEV a
 * FIFO, device or socket. Returns the descriptor (close-on-exec) with the
 * file's size in *size when size is not null, or -1 with errno set. */
int32_t platform_open_own_file(const char* path, int32_t append, uint64_t* size);
/* The same as a stdio stream ("ab" with append, else "r+b"). */
FILE* platform_fopen_own_file(const char* path, int32_t append, uint64_t* size);
/* /dev/null for reading and writing (close-on-exec), to hand to a child as
 * the output it should not show: -1 with errno ENODEV when what stands
 * there is no longer a character device (writing into a regular file
 * left in its place would fill it and the disk). */
int32_t platform_open_null_device(void);
/* Words that finish a sentence naming a file that could not be used, for an
 * errno from the calls above: "does not exist", "is a folder, not a file",
 * "is not a regular file (a pipe, socket or device)", ... */
const char* platform_file_refusal(int32_t err);
/* The longest path the system opens, with its NUL (PATH_MAX), and the
 * longest name between two slashes (NAME_MAX). */
#define PLATFORM_PATH_BYTES 4096u
#define PLATFORM_NAME_MAX 255u
/* Null when the system can take path whole, else the words that finish
 * "<path> cannot be used: ..." ("its name is too long (at most 4095
 * bytes)", or a name in it longer than 255 bytes). A path is used whole or
 * refused with this reason, never cut. */
const char* platform_path_refusal(const char* path);
/* The same for a file saved by platform_write_file_atomic: null when such a
 * save can land, else the words that finish the sentence. A save writes a
 * temporary file beside the target first, whose name is longer than the
 * target's (up to 28 bytes more), so a path a little short of the limit
 * opens but never saves. The words live until this thread's next call. */
const char* platform_saved_path_refusal(const char* path);
/* Creates path and every missing parent; trailing slashes are ignored.
 * Only '/' separates names ('\\' is a letter of the name it stands in). A
 * path the system cannot take whole (platform_path_refusal) makes nothing.
 * Returns 0 when the folder is there, else -1 with errno (ENAMETOOLONG for
 * such a path, or the error of the last folder's creation); callers may
 * ignore it and find out when they use the folder. */
int32_t platform_make_dirs(const char* path);
/* Join folder and name into buf; -1 when it does not fit. */
int32_t platform_path_join(char* buf, uint64_t size, const char* dir, const char* name);

/* Reads at most max bytes from the start of a regular file (never waits on
 * a pipe or device). Returns the count read, or -1. */
int64_t platform_read_file_head(const char* path, void* buf, uint64_t max);
/* One entry of a folder listing. */
typedef enum PlatformDirEntryType {
    PLATFORM_DIR_OTHER = 0,
    PLATFORM_DIR_FILE = 1,
    PLATFORM_DIR_FOLDER = 2,
    PLATFORM_DIR_LINK = 3
} PlatformDirEntryType;
typedef struct PlatformDirEntry {
    char name[256];
    uint64_t size;
    uint64_t mtime_ns; /* last modification, ns since the epoch */
    int32_t type;      /* PlatformDirEntryType, of the entry itself (links not followed) */
} PlatformDirEntry;
/* Lists a folder without "." and "..", sorted by name (byte order) so that
 * results never depend on the file system. Returns the count with *out a
 * malloc'd array the caller frees (null when empty), or -1 with errno when
 * the folder cannot be read or an entry of it cannot be looked at (a folder
 * that may be read but not searched gives EACCES, never an empty list). */
int32_t platform_list_dir(const char* dir, PlatformDirEntry** out);
/* 1 when something exists at path (a link counts as itself). */
int32_t platform_path_exists(const char* path);
/* Which folder path names (links followed): its device and inode, the same
 * for every spelling of one folder ("d", "d/.", "./d", "x/../d", a link to
 * it). Returns 0, or -1 with errno (ENOTDIR when what is there is no
 * folder, or the error of the look). */
typedef struct PlatformFolderId {
    uint64_t device;
    uint64_t inode;
} PlatformFolderId;
int32_t platform_folder_id(const char* path, PlatformFolderId* id);
/* The canonical absolute path of an existing file or folder (links and
 * "." / ".." resolved), or of the file open on fd. Returns 0, or -1 when it
 * does not exist or does not fit in size bytes. */
int32_t platform_canonical_path(const char* path, char* buf, uint64_t size);
int32_t platform_canonical_path_fd(int32_t fd, char* buf, uint64_t size);

/* Walking a folder tree one name at a time, so that no symbolic link on
 * the way is ever followed (unpacking archives beneath a folder).
 * platform_dir_open opens an existing folder (links in path followed: the
 * caller chose it); platform_dir_step opens the folder name, a bare name,
 * inside the folder open as dir_fd, creating it first (mode 0777 less the
 * umask) when create is set and it is missing. A link there fails with
 * errno ELOOP. Both return a descriptor for platform_fd_close, or -1 with
 * errno set. */
int32_t platform_dir_open(const char* path);
int32_t platform_dir_step(int32_t dir_fd, const char* name, int32_t create);
/* Creates or truncates the regular file name inside the folder open as
 * dir_fd for writing, never through a link (ELOOP); mode 0666, or 0777 when
 * executable, less the umask. Returns the descriptor or -1 with errno. */
int32_t platform_file_create_at(int32_t dir_fd, const char* name, int32_t executable);
/* A symbolic link name, inside the folder open as dir_fd, holding target
 * as it stands. Returns 0, or -1 with errno (EEXIST when name exists). */
int32_t platform_symlink_at(const char* target, int32_t dir_fd, const char* name);
/* Reads up to size bytes at offset (retrying short reads): fewer only at
 * the end of the file. Returns the count, or -1 with errno. */
int64_t platform_fd_pread(int32_t fd, void* buf, uint64_t size, uint64_t offset);
/* Removes name inside the folder open as dir_fd and, when it is a folder,
 * everything below it, one name at a time through descriptors: no link is
 * followed, and no path is ever formed, so a tree of any depth goes. A
 * folder of the caller's own that its owner may not list or change (a
 * read-only folder of an unpacked archive) is given its owner's
 * permissions first, as the owner may. A missing name counts as removed.
 * Returns 0, or -1 with errno at the first entry that cannot be removed. */
int32_t platform_remove_tree_at(int32_t dir_fd, const char* name);
/* The same; on failure *failed is that entry's path below dir_fd (name
 * first), to be released with free(), or null when it cannot be formed. */
int32_t platform_remove_tree_at_naming(int32_t dir_fd, const char* name, char** failed);
/* The same for a path, whose own folder is opened as the caller named it. */
int32_t platform_remove_tree(const char* path);
/* Gives the folder name inside the folder open as dir_fd its owner's
 * permissions when it is the caller's own and its owner may not list or
 * change it, as the removals above do for each folder they remove: for a
 * folder that is moved away before its removal. A link is never followed;
 * anything else is left as it is. */
void platform_let_owner_remove_at(int32_t dir_fd, const char* name);
/* Copies the folder from (links in the path followed: the caller chose it)
 * into the folder to, made when missing, one name at a time through
 * descriptors: folders, regular files with their permission bits, and
 * symbolic links as links; a file already at to is replaced, never written
 * through a link. Other kinds of entry are left out. Returns 0, or -1 with
 * errno at the first entry that cannot be copied. */
int32_t platform_copy_tree(const char* from, const char* to);
/* Writes all size bytes (retrying short writes). Returns 0 or -1 with errno. */
int32_t platform_fd_write_all(int32_t fd, const void* data, uint64_t size);
/* Closes a descriptor; -1 with errno when the close reports an error (a
 * write that failed late). */
int32_t platform_fd_close(int32_t fd);
/* Writes all size bytes at offset (retrying short writes), leaving the
 * descriptor's position alone: text rewritten in place reads whole again.
 * Returns 0 or -1 with errno. Signal-safe. */
int32_t platform_fd_write_at(int32_t fd, const void* data, uint64_t size, uint64_t offset);
/* Cuts the file open as fd to size bytes and, when sync is set, flushes it
 * to disk. Returns 0 or -1 with errno. Signal-safe. */
int32_t platform_fd_finish(int32_t fd, uint64_t size, int32_t sync);

PSX_EXTERN_C_END

#ifdef __cplusplus
#include <string>
/* The folder holding the running executable (no trailing slash), whole,
 * into out: 0, or -1 with errno when it cannot be read. */
int32_t platform_exe_folder(std::string& out);
/* dir, a '/' unless dir is empty or ends in one, and name: whole. */
std::string platform_path_joined(const std::string& dir, const std::string& name);
/* The text of the symbolic link, whole, into out: 0, or -1 with errno. */
int32_t platform_read_link(const char* link, std::string& out);
/* The running executable's path, whole: 0, or -1 with errno. */
int32_t platform_exe_path(std::string& out);
/* platform_canonical_path and platform_canonical_path_fd, their answer
 * whole into out: 0, or -1 (out empty). */
int32_t platform_canonical_path(const char* path, std::string& out);
int32_t platform_canonical_path_fd(int32_t fd, std::string& out);
/* platform_create_held_temp_file, the new file's name whole into path. */
int32_t platform_create_held_temp_file(const char* base, std::string& path);
#endif

#endif
