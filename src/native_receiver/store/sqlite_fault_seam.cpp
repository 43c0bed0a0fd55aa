/*
 * Puts a layer between SQLite and its default VFS, so that writes and syncs of database files pass
 * through the sys functions, where they can be counted and made to fail. seam_open places a small
 * header in front of each real file, and the other file functions find that real file behind the
 * header and pass the call on. The routing function sets the shared pointers once, before
 * registering the layer. Connections opened earlier keep the VFS they had, so it has to run first.
 */
#include "native_receiver/store/sqlite_fault_seam.hpp"

#include <mutex>

#include <sqlite3.h>
#include <sys/mman.h>

#include "common/fault_injection.hpp"

namespace kestrova::sqlite {
namespace {

// The VFS being wrapped, owned by SQLite; it is set before any seam function can be reached.
sqlite3_vfs* real_vfs = nullptr;
// What a sync through the seam counts on: an anonymous memory file, whose fsync does nothing.
// Not a descriptor of the database itself: closing any descriptor of a file drops every POSIX
// lock this process holds on it, those of other connections included.
int probe_fd = -1;

// Our header, followed in the same allocation by the wrapped layer's own file.
struct SeamFile {
    // Must stay the first member, because SQLite treats a pointer to the whole allocation as a
    // pointer to this.
    sqlite3_file base;
    bool counts_syncs;  // files with a name; SQLite's nameless temporary files do not count
};

// Adding 1 steps over the whole header. With a 16-byte header, a file at address 1000 has its real
// file at 1016.
sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<SeamFile*>(file) + 1); }
const sqlite3_io_methods* methods_of(sqlite3_file* file) { return real_of(file)->pMethods; }

// Closes the real file and frees nothing, since SQLite allocated the memory for both parts.
int seam_close(sqlite3_file* file) { return methods_of(file)->xClose(real_of(file)); }
int seam_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return methods_of(file)->xRead(real_of(file), buffer, amount, offset);
}
// The fault comes before the real write, so a write made to fail leaves the file as it was.
int seam_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    // A zero-byte write through the seam counts as one write and fails when armed to.
    if (!sys::pwrite_all(-1, nullptr, 0, 0)) return SQLITE_IOERR_WRITE;
    return methods_of(file)->xWrite(real_of(file), buffer, amount, offset);
}
int seam_truncate(sqlite3_file* file, sqlite3_int64 size) {
    return methods_of(file)->xTruncate(real_of(file), size);
}
// Without the probe descriptor, or for a nameless file, the sync goes straight to the real file.
// When the counted sync fails, the real one is skipped.
int seam_sync(sqlite3_file* file, int flags) {
    const bool counts = reinterpret_cast<SeamFile*>(file)->counts_syncs && probe_fd >= 0;
    if (counts && !sys::fsync(probe_fd)) return SQLITE_IOERR_FSYNC;
    return methods_of(file)->xSync(real_of(file), flags);
}
int seam_file_size(sqlite3_file* file, sqlite3_int64* size) {
    return methods_of(file)->xFileSize(real_of(file), size);
}
int seam_lock(sqlite3_file* file, int level) { return methods_of(file)->xLock(real_of(file), level); }
int seam_unlock(sqlite3_file* file, int level) { return methods_of(file)->xUnlock(real_of(file), level); }
int seam_check_reserved(sqlite3_file* file, int* out) {
    return methods_of(file)->xCheckReservedLock(real_of(file), out);
}
int seam_file_control(sqlite3_file* file, int op, void* arg) {
    return methods_of(file)->xFileControl(real_of(file), op, arg);
}
int seam_sector_size(sqlite3_file* file) { return methods_of(file)->xSectorSize(real_of(file)); }
int seam_device_characteristics(sqlite3_file* file) {
    return methods_of(file)->xDeviceCharacteristics(real_of(file));
}
int seam_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return methods_of(file)->xShmMap(real_of(file), page, size, extend, out);
}
int seam_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return methods_of(file)->xShmLock(real_of(file), offset, n, flags);
}
void seam_shm_barrier(sqlite3_file* file) { methods_of(file)->xShmBarrier(real_of(file)); }
int seam_shm_unmap(sqlite3_file* file, int remove) {
    return methods_of(file)->xShmUnmap(real_of(file), remove);
}
int seam_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return methods_of(file)->xFetch(real_of(file), offset, amount, out);
}
int seam_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return methods_of(file)->xUnfetch(real_of(file), offset, page);
}

// The entries follow the order of sqlite3_io_methods. Version 3 tells SQLite that the shared
// memory and fetch functions at the end may be called.
const sqlite3_io_methods seam_methods = {
    3, seam_close, seam_read, seam_write, seam_truncate, seam_sync, seam_file_size, seam_lock,
    seam_unlock, seam_check_reserved, seam_file_control, seam_sector_size,
    seam_device_characteristics, seam_shm_map, seam_shm_lock, seam_shm_barrier, seam_shm_unmap,
    seam_fetch, seam_unfetch,
};

int seam_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* seam = reinterpret_cast<SeamFile*>(file);
    // Stays null until the open has succeeded: SQLite calls xClose on a file whose methods are
    // set, even after a failed open.
    seam->base.pMethods = nullptr;
    seam->counts_syncs = name != nullptr;
    const int code = real_vfs->xOpen(real_vfs, name, real_of(file), flags, out_flags);
    if (code != SQLITE_OK || real_of(file)->pMethods == nullptr) return code;
    // A lower version may lack the shared memory or fetch functions that the seam's table promises
    // to SQLite.
    if (real_of(file)->pMethods->iVersion < 3) {
        // Nothing to wrap safely: hand back an unusable file rather than guess.
        real_of(file)->pMethods->xClose(real_of(file));
        return SQLITE_CANTOPEN;
    }
    // From here on SQLite reaches the real file through the seam functions.
    seam->base.pMethods = &seam_methods;
    return SQLITE_OK;
}

// This and the functions below pass real_vfs in place of the seam's own VFS, because the wrapped
// functions may read their own fields from that argument.
int seam_delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }
int seam_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return real_vfs->xAccess(real_vfs, name, flags, out);
}
int seam_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* seam_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void seam_dl_error(sqlite3_vfs*, int size, char* out) { real_vfs->xDlError(real_vfs, size, out); }
void (*seam_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void seam_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int seam_randomness(sqlite3_vfs*, int size, char* out) { return real_vfs->xRandomness(real_vfs, size, out); }
int seam_sleep(sqlite3_vfs*, int micros) { return real_vfs->xSleep(real_vfs, micros); }
int seam_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int seam_get_last_error(sqlite3_vfs*, int size, char* out) {
    return real_vfs->xGetLastError(real_vfs, size, out);
}
int seam_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
    return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

// SQLite keeps a pointer to this after registration, so it has to live as long as the process uses
// SQLite.
sqlite3_vfs seam_vfs;

}  // namespace

// Repeated or concurrent calls do the work once. A second run would find the seam itself as the
// default VFS and make it call itself without end.
void route_sqlite_io_through_fault_seam() {
    static std::once_flag once;
    std::call_once(once, [] {
        sqlite3_initialize();
        real_vfs = sqlite3_vfs_find(nullptr);
        // With no default VFS there is nothing to wrap, and nothing is registered.
        if (real_vfs == nullptr) return;
        // A failure leaves -1 here, and seam_sync then passes syncs on without counting them.
        probe_fd = ::memfd_create("kestrova-fault-seam", MFD_CLOEXEC);
        seam_vfs = sqlite3_vfs{};
        // Version 2 covers the 64-bit time function set below; the system call entries of version
        // 3 stay null and are not offered.
        seam_vfs.iVersion = 2;
        // SQLite allocates this many bytes for each file, so it must cover both parts: a 16-byte
        // header and a real file of 120 bytes need 136.
        seam_vfs.szOsFile = static_cast<int>(sizeof(SeamFile)) + real_vfs->szOsFile;
        // SQLite sizes its path buffers by this, and the real VFS is the one that fills them.
        seam_vfs.mxPathname = real_vfs->mxPathname;
        seam_vfs.zName = "kestrova-fault-seam";
        seam_vfs.xOpen = seam_open;
        seam_vfs.xDelete = seam_delete;
        seam_vfs.xAccess = seam_access;
        seam_vfs.xFullPathname = seam_full_pathname;
        seam_vfs.xDlOpen = seam_dl_open;
        seam_vfs.xDlError = seam_dl_error;
        seam_vfs.xDlSym = seam_dl_sym;
        seam_vfs.xDlClose = seam_dl_close;
        seam_vfs.xRandomness = seam_randomness;
        seam_vfs.xSleep = seam_sleep;
        seam_vfs.xCurrentTime = seam_current_time;
        seam_vfs.xGetLastError = seam_get_last_error;
        seam_vfs.xCurrentTimeInt64 = seam_current_time_int64;
        // The 1 makes the seam the default, which is how Connection::open, naming no VFS, gets it.
        // Registering comes last because another thread may open a file right after.
        sqlite3_vfs_register(&seam_vfs, 1);
    });
}

}  // namespace kestrova::sqlite
