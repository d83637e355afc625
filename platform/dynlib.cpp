/*
 * Maps a shared library through the same descriptor its checks were made on, then finds symbols
 * either through the dynamic loader or in the file's own ELF tables. Opening checks the folder,
 * then the file, then asks the caller's verify function, and maps last, so a refused file is never
 * mapped. The export walk passes from the library handle to a file mapping to a parser over plain
 * bytes, with callbacks carrying results back up. That walk needs the descriptor, so it has to
 * come before the descriptor is released, while loader lookups need only the handle.
 */
#include "platform/dynlib.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Owns both the loader handle and the descriptor. fd is -1 once released, with handle still
// usable.
struct PlatformLibrary {
    void* handle;
    int fd;
    // Size and time come from the fstat made before mapping, so they can still be asked for after
    // the descriptor is closed.
    uint64_t size;
    uint64_t mtime_ns;
    uintptr_t base;
};

/* A module file larger than this is not walked for its exports. */
static const uint64_t MAX_LIBRARY_BYTES = 256ull << 20;

// fmt has to take exactly one string: fixed messages end in %s and pass null, which prints as
// nothing. A long reason is cut to fit and still terminated.
static void set_why(char* why, uint64_t size, const char* fmt, const char* detail)
{
    if (why && size > 0)
        std::snprintf(why, (size_t)size, fmt, detail ? detail : "");
}

// Compares with the effective user id, not the real one. Root's ownership is accepted for the
// folder but not for the module file, unless the process itself runs as root.
static int owner_ok(uid_t owner, int allow_root)
{
    const uid_t me = geteuid();
    return owner == me || (allow_root && owner == 0);
}

/* The dynamic loader hands back a library it already knows by the same
 * name (or by any name it was once asked for) without looking at the file,
 * and a released descriptor's number is soon reused: mapping a second
 * module through /proc/self/fd/N, once another one was mapped that way,
 * could return the other module. So every mapping goes through a name
 * never used before: the descriptor's folder spelled with a serial number
 * of no-op steps ("/." for a 0 bit, "/../fd" for a 1 bit). A file already
 * mapped is still found by its identity, which is right. */
static std::atomic<uint64_t> s_map_serial{0};

static std::string unique_fd_name(int fd)
{
    std::string name = "/proc/self/fd";
    // Bits are spelled lowest first and the highest is a 1 bit, so no two serials share a
    // spelling. For descriptor 7, serial 1 gives /proc/self/fd/../fd/7 and serial 2 gives
    // /proc/self/fd/./../fd/7. The + 1 skips serial 0, which would add no steps at all.
    for (uint64_t serial = s_map_serial.fetch_add(1) + 1; serial != 0; serial >>= 1)
        name += (serial & 1u) ? "/../fd" : "/.";
    return name + "/" + std::to_string(fd);
}

PlatformLibrary* platform_library_open_checked(const char* path, char* why, uint64_t why_size)
{
    return platform_library_open_verified(path, nullptr, nullptr, why, why_size);
}

PlatformLibrary* platform_library_open_verified(const char* path, PlatformLibraryVerifyFn verify, void* user,
                                                char* why, uint64_t why_size)
{
    // Cleared first, so a verify function that refuses without writing a reason leaves an empty
    // string, not old text.
    if (why && why_size > 0)
        why[0] = '\0';
    if (!path || path[0] == '\0') {
        set_why(why, why_size, "empty path%s", nullptr);
        return nullptr;
    }
    // "/opt/m.so" splits into "/opt" and "m.so", "/m.so" into "/" and "m.so", and a bare "m.so" is
    // looked up in ".". A path ending in a slash has no name and is refused.
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    const std::string folder = !slash ? std::string(".") : slash == path ? std::string("/")
                                                                         : std::string(path, (size_t)(slash - path));
    if (name[0] == '\0') {
        set_why(why, why_size, "no file name%s", nullptr);
        return nullptr;
    }

    // A folder the system cannot take fails to open (its reason said).
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        set_why(why, why_size, "folder cannot be opened: %s", std::strerror(errno));
        return nullptr;
    }
    // The checks read the open folder and openat starts from the same descriptor, so renaming the
    // path in between cannot change which folder the file comes from.
    struct stat st;
    if (fstat(dfd, &st) != 0 || !owner_ok(st.st_uid, 1)) {
        close(dfd);
        set_why(why, why_size, "folder not owned by the user%s", nullptr);
        return nullptr;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        close(dfd);
        set_why(why, why_size, "folder writable by other users%s", nullptr);
        return nullptr;
    }
    // Non-blocking so that a FIFO put in the module's place cannot hang
    // the open; only regular files get past the checks below.
    const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // Saved before close, which may overwrite errno. ELOOP is what O_NOFOLLOW gives for a link in
    // the last component.
    const int open_errno = errno;
    close(dfd);
    if (fd < 0) {
        if (open_errno == ELOOP)
            set_why(why, why_size, "a symbolic link%s", nullptr);
        else
            set_why(why, why_size, "cannot be opened: %s", std::strerror(open_errno));
        return nullptr;
    }
    const char* refusal = nullptr;
    // st is refilled for the file here, replacing the folder's data; the library record takes its
    // size and time from this call.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        refusal = "not a regular file";
    else if (!owner_ok(st.st_uid, 0))
        refusal = "not owned by the user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        refusal = "writable by other users";
    if (refusal) {
        close(fd);
        set_why(why, why_size, "%s", refusal);
        return nullptr;
    }
    // The function only borrows fd: it is closed here on refusal and is needed for the mapping
    // otherwise, so the function must not close it.
    if (verify && verify(user, fd, why, why_size) != 0) {
        close(fd);
        return nullptr;
    }

    // The name leads through fd, which therefore has to be open still. RTLD_NOW makes an
    // unresolved function fail here and not at its first call.
    void* handle = dlopen(unique_fd_name(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read once and kept, because dlerror clears the message it returns.
        const char* err = dlerror();
        close(fd);
        set_why(why, why_size, "%s", err ? err : "cannot be mapped");
        return nullptr;
    }
    // The link map gives the load base, without which stored symbol values could not become
    // addresses.
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        dlclose(handle);
        close(fd);
        set_why(why, why_size, "no link map%s", nullptr);
        return nullptr;
    }
    PlatformLibrary* lib = (PlatformLibrary*)std::calloc(1, sizeof(PlatformLibrary));
    if (!lib) {
        dlclose(handle);
        close(fd);
        set_why(why, why_size, "out of memory%s", nullptr);
        return nullptr;
    }
    lib->handle = handle;
    lib->fd = fd;
    lib->size = (uint64_t)st.st_size;
    // Joined into one count: 2 s and 5 ns become 2000000005.
    lib->mtime_ns = (uint64_t)st.st_mtim.tv_sec * 1000000000ull + (uint64_t)st.st_mtim.tv_nsec;
    lib->base = (uintptr_t)map->l_addr;
    return lib;
}

void* platform_library_symbol(PlatformLibrary* lib, const char* name)
{
    if (!lib || !lib->handle || !name)
        return nullptr;
    return dlsym(lib->handle, name);
}

int32_t platform_library_fd(const PlatformLibrary* lib) { return lib ? lib->fd : -1; }

void platform_library_file_stat(const PlatformLibrary* lib, uint64_t* size, uint64_t* mtime_ns)
{
    if (size)
        *size = lib ? lib->size : 0;
    if (mtime_ns)
        *mtime_ns = lib ? lib->mtime_ns : 0;
}

void platform_library_release_file(PlatformLibrary* lib)
{
    // The -1 makes a second release do nothing and makes platform_library_exports refuse from then
    // on.
    if (lib && lib->fd >= 0) {
        close(lib->fd);
        lib->fd = -1;
    }
}

void platform_library_close(PlatformLibrary* lib)
{
    if (!lib)
        return;
    // Also fine when the descriptor was released earlier. Addresses obtained from the library must
    // not be used after this function, since dlclose may unmap it.
    platform_library_release_file(lib);
    if (lib->handle)
        dlclose(lib->handle);
    std::free(lib);
}

namespace {

// Adapts the parser's callback, which gets stored values, to the library's callback, which gets
// addresses.
struct ExportWalk {
    PlatformLibraryExportFn fn;
    void* user;
    uintptr_t base;
};

int32_t export_at_base(void* user, const char* name, uint64_t value)
{
    const ExportWalk* w = (const ExportWalk*)user;
    // With base 0x7f0000000000 and stored value 0x1140 the caller sees 0x7f0000001140. Its result
    // is passed back, so a nonzero one still stops the walk.
    return w->fn(w->user, name, (void*)(w->base + (uintptr_t)value));
}

} // namespace

int32_t platform_library_exports(PlatformLibrary* lib, PlatformLibraryExportFn fn, void* user)
{
    if (!lib || lib->fd < 0 || !fn)
        return -1;
    ExportWalk walk{fn, user, lib->base};
    return platform_elf_file_exported_functions(lib->fd, export_at_base, &walk);
}

int32_t platform_elf_file_exported_functions(int32_t fd, PlatformElfExportFn fn, void* user)
{
    struct stat st;
    // An empty file is refused because mmap does not take a zero length.
    if (fd < 0 || !fn || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        (uint64_t)st.st_size > MAX_LIBRARY_BYTES)
        return -1;
    // Mapped, not read: a module of tens of megabytes has a symbol table of
    // a few pages, and only the pages the walk touches are ever read.
    const uint64_t size = (uint64_t)st.st_size;
    void* image = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (image == MAP_FAILED)
        return -1;
    const int32_t r = platform_elf_exported_functions((const uint8_t*)image, size, fn, user);
    // The names handed to fn point into this mapping, so a callback that keeps one must copy it.
    munmap(image, (size_t)size);
    return r;
}

namespace {

struct OwnLookup {
    const char* name;
    void* address;
};

int32_t own_symbol_match(void* user, const char* name, void* address)
{
    OwnLookup* l = (OwnLookup*)user;
    if (std::strcmp(name, l->name) != 0)
        return 0;
    // Returning 1 after storing the address ends the walk at the first match.
    l->address = address;
    return 1;
}

} // namespace

void* platform_library_own_symbol(PlatformLibrary* lib, const char* name)
{
    if (!name)
        return nullptr;
    // The address starts null, so a walk without a match gives null just as a failed walk does.
    OwnLookup l{name, nullptr};
    if (platform_library_exports(lib, own_symbol_match, &l) < 0)
        return nullptr;
    return l.address;
}

/* ---- the ELF dynamic symbol table ---- */

namespace {

// A borrowed view of the file's bytes. phdr checks no bounds: the program header table must be
// shown to fit before it, offset_of or executable is called.
struct Image {
    const uint8_t* p;
    uint64_t size;
    uint64_t phoff;
    uint32_t phnum;

    Elf64_Phdr phdr(uint32_t i) const
    {
        // Copied out because a file offset need not be aligned for the structure.
        Elf64_Phdr h;
        std::memcpy(&h, p + phoff + (uint64_t)i * sizeof h, sizeof h);
        return h;
    }

    // Subtracting avoids the wrap that off + len could have. With size 100, off 90 and len 20, 20
    // is more than the 10 left, so it does not fit.
    bool fits(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }

    template <typename T> bool read(uint64_t off, T* out) const
    {
        if (!fits(off, sizeof(T)))
            return false;
        std::memcpy(out, p + off, sizeof(T));
        return true;
    }

    /* File offset of a virtual address inside a loaded segment's file
     * bytes. */
    bool offset_of(uint64_t vaddr, uint64_t* off) const
    {
        // Address 0x2010 in a segment at 0x2000 with file offset 0x1000 gives 0x1010. Addresses
        // past p_filesz have no bytes in the file and are not found. Only the first byte is
        // checked against size; the caller checks the length.
        for (uint32_t i = 0; i < phnum; ++i) {
            const Elf64_Phdr h = phdr(i);
            if (h.p_type != PT_LOAD || vaddr < h.p_vaddr)
                continue;
            const uint64_t d = vaddr - h.p_vaddr;
            if (d < h.p_filesz && h.p_offset <= UINT64_MAX - d) {
                *off = h.p_offset + d;
                return *off < size;
            }
        }
        return false;
    }

    bool executable(uint64_t vaddr) const
    {
        for (uint32_t i = 0; i < phnum; ++i) {
            const Elf64_Phdr h = phdr(i);
            if (h.p_type == PT_LOAD && (h.p_flags & PF_X) && vaddr >= h.p_vaddr && vaddr - h.p_vaddr < h.p_memsz)
                return true;
        }
        return false;
    }
};

/* Number of dynamic symbols as the GNU hash table implies: one past the
 * last symbol any bucket chain reaches. */
bool gnu_hash_count(const Image& im, uint64_t off, uint64_t* count)
{
    uint32_t hdr[4];
    if (!im.read(off, &hdr))
        return false;
    const uint64_t nbuckets = hdr[0], symoffset = hdr[1], bloom = hdr[2];
    // The 16-byte header is followed by 8-byte bloom words, 4-byte buckets and 4-byte chain
    // entries. The factors are 32-bit values, so these products cannot overflow 64 bits.
    const uint64_t buckets = off + 16 + bloom * 8;
    if (bloom > im.size / 8 || nbuckets > im.size / 4 || !im.fits(buckets, nbuckets * 4))
        return false;
    // A bucket holds the index of its chain's first symbol, so the highest one starts the last
    // chain.
    uint64_t last = 0;
    for (uint64_t b = 0; b < nbuckets; ++b) {
        uint32_t v;
        std::memcpy(&v, im.p + buckets + b * 4, 4);
        if (v > last)
            last = v;
    }
    // No bucket leads to a hashed symbol, so only those before symoffset count. This also keeps i
    // - symoffset below from going negative.
    if (last < symoffset) {
        *count = symoffset;
        return true;
    }
    const uint64_t chains = buckets + nbuckets * 4;
    // A set low bit marks a chain's end. With symoffset 5 and last 9, reading starts at entry 4;
    // if entry 6 has the bit, i is 11 and the count 12. A chain without an end stops at the failed
    // read.
    for (uint64_t i = last;; ++i) {
        uint32_t h;
        if (!im.read(chains + (i - symoffset) * 4, &h))
            return false;
        if (h & 1u) {
            *count = i + 1;
            return true;
        }
    }
}

} // namespace

int32_t platform_elf_exported_functions(const uint8_t* image, uint64_t size, PlatformElfExportFn fn, void* user)
{
    if (!image || !fn)
        return -1;
    Elf64_Ehdr eh;
    if (size < sizeof eh)
        return -1;
    std::memcpy(&eh, image, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf64_Phdr))
        return -1;
    const Image im{image, size, eh.e_phoff, eh.e_phnum};
    // Meets the precondition of Image::phdr for the loops below.
    if (!im.fits(eh.e_phoff, (uint64_t)eh.e_phnum * sizeof(Elf64_Phdr)))
        return -1;

    uint64_t dyn_off = 0, dyn_size = 0;
    bool have_dyn = false;
    for (uint32_t i = 0; i < im.phnum && !have_dyn; ++i) {
        const Elf64_Phdr h = im.phdr(i);
        if (h.p_type == PT_DYNAMIC) {
            dyn_off = h.p_offset;
            dyn_size = h.p_filesz;
            have_dyn = true;
        }
    }
    if (!have_dyn || !im.fits(dyn_off, dyn_size))
        return -1;

    uint64_t symtab = 0, strtab = 0, strsz = 0, syment = sizeof(Elf64_Sym), hash = 0, gnu_hash = 0;
    bool has_symtab = false, has_strtab = false, has_hash = false, has_gnu = false;
    // The sum cannot wrap, since the range was shown to fit. Entries may come in any order, so
    // values are gathered first and used after the loop; a partial entry at the end is ignored.
    for (uint64_t at = dyn_off; at + sizeof(Elf64_Dyn) <= dyn_off + dyn_size; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, image + at, sizeof d);
        if (d.d_tag == DT_NULL)
            break;
        switch (d.d_tag) {
        case DT_SYMTAB: symtab = d.d_un.d_ptr; has_symtab = true; break;
        case DT_STRTAB: strtab = d.d_un.d_ptr; has_strtab = true; break;
        case DT_STRSZ: strsz = d.d_un.d_val; break;
        case DT_SYMENT: syment = d.d_un.d_val; break;
        case DT_HASH: hash = d.d_un.d_ptr; has_hash = true; break;
        case DT_GNU_HASH: gnu_hash = d.d_un.d_ptr; has_gnu = true; break;
        default: break;
        }
    }
    uint64_t sym_off, str_off;
    // The table pointers are virtual addresses and need turning into file offsets before use.
    if (!has_symtab || !has_strtab || syment != sizeof(Elf64_Sym) || !im.offset_of(symtab, &sym_off) ||
        !im.offset_of(strtab, &str_off) || !im.fits(str_off, strsz))
        return -1;

    // The dynamic section has no plain symbol count, so a hash table supplies it. The second word
    // of DT_HASH is its chain count, equal to the number of symbols. The GNU table is tried when
    // DT_HASH is absent or its address lies in no segment's file bytes.
    uint64_t count = 0;
    uint64_t hash_off;
    if (has_hash && im.offset_of(hash, &hash_off)) {
        uint32_t nb[2];
        if (!im.read(hash_off, &nb))
            return -1;
        count = nb[1];
    } else if (!(has_gnu && im.offset_of(gnu_hash, &hash_off) && gnu_hash_count(im, hash_off, &count))) {
        return -1;
    }
    // The division comes first, so the multiplication cannot overflow.
    if (count > size / sizeof(Elf64_Sym) || !im.fits(sym_off, count * sizeof(Elf64_Sym)))
        return -1;

    int32_t visited = 0;
    // Entry 0 is the reserved null symbol.
    for (uint64_t i = 1; i < count; ++i) {
        Elf64_Sym s;
        std::memcpy(&s, image + sym_off + i * sizeof s, sizeof s);
        const unsigned bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
        // Leaves out imports, local symbols and data. The s_name test also keeps the strsz
        // subtraction below from wrapping.
        if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK) || type != STT_FUNC ||
            s.st_name >= strsz || !im.executable(s.st_value))
            continue;
        const char* name = (const char*)image + str_off + s.st_name;
        // A name with no terminator inside the string table is skipped, so fn can treat what it
        // gets as a C string.
        if (!std::memchr(name, '\0', (size_t)(strsz - s.st_name)))
            continue;
        // Counted before the call, so the function that stops the walk is included: a stop at the
        // third returns 3.
        visited++;
        if (fn(user, name, s.st_value))
            break;
    }
    return visited;
}
