// A pass-through view of a folder, served from user space: every call is
// made on the same path below the folder, with the caller's open flags as
// they come (O_DIRECT too) and reads into the library's own buffers. Like
// bindfs and similar views, it has no device of this computer behind it.
//
//   vq_fuse_view FOLDER MOUNTPOINT [SUBTYPE SOURCE]
//
// SUBTYPE and SOURCE show the view to the system as a file system of type
// "fuse.SUBTYPE" mounted from SOURCE (as sshfs shows "user@host:/path").
// Mounts and returns once the view answers; the daemon goes with the mount.
#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_folder;

std::string real(const char* path) { return g_folder + path; }

int fail() { return -errno; }

void* view_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->use_ino = 1;
    return nullptr;
}

int view_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    const int rc = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st);
    return rc == 0 ? 0 : fail();
}

int view_readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
    if (n < 0) return fail();
    buf[n] = '\0';
    return 0;
}

int view_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return fail();
    while (dirent* e = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = e->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
        if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    ::closedir(dir);
    return 0;
}

int view_mkdir(const char* path, mode_t mode) { return ::mkdir(real(path).c_str(), mode) == 0 ? 0 : fail(); }
int view_unlink(const char* path) { return ::unlink(real(path).c_str()) == 0 ? 0 : fail(); }
int view_rmdir(const char* path) { return ::rmdir(real(path).c_str()) == 0 ? 0 : fail(); }
int view_symlink(const char* to, const char* path) { return ::symlink(to, real(path).c_str()) == 0 ? 0 : fail(); }

int view_rename(const char* from, const char* to, unsigned int flags) {
    return ::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags) == 0 ? 0 : fail();
}

int view_chmod(const char* path, mode_t mode, fuse_file_info*) {
    return ::chmod(real(path).c_str(), mode) == 0 ? 0 : fail();
}

int view_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return ::lchown(real(path).c_str(), uid, gid) == 0 ? 0 : fail();
}

int view_truncate(const char* path, off_t size, fuse_file_info* fi) {
    const int rc = fi ? ::ftruncate(static_cast<int>(fi->fh), size) : ::truncate(real(path).c_str(), size);
    return rc == 0 ? 0 : fail();
}

int view_utimens(const char* path, const struct timespec tv[2], fuse_file_info*) {
    return ::utimensat(AT_FDCWD, real(path).c_str(), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

int view_open(const char* path, fuse_file_info* fi) {
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

int view_create(const char* path, mode_t mode, fuse_file_info* fi) {
    const int fd = ::open(real(path).c_str(), fi->flags, mode);
    if (fd < 0) return fail();
    fi->fh = static_cast<uint64_t>(fd);
    return 0;
}

// Reads land in buffers of no set alignment, as in such views: a handle
// opened with O_DIRECT then refuses them (EINVAL) whatever the allocator
// gives (a sanitizer's aligns large buffers, glibc's does not).
int view_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    if (::fcntl(fd, F_GETFL) & O_DIRECT) {
        if (size > (size_t{1} << 30)) return -EINVAL;  // the kernel asks a few pages at a time
        std::vector<char> unaligned(size + 1);
        const ssize_t n = ::pread(fd, unaligned.data() + 1, size, off);
        if (n < 0) return fail();
        std::memcpy(buf, unaligned.data() + 1, static_cast<size_t>(n));
        return static_cast<int>(n);
    }
    const ssize_t n = ::pread(fd, buf, size, off);
    return n < 0 ? fail() : static_cast<int>(n);
}

int view_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, off);
    return n < 0 ? fail() : static_cast<int>(n);
}

int view_statfs(const char* path, struct statvfs* st) {
    return ::statvfs(real(path).c_str(), st) == 0 ? 0 : fail();
}

int view_release(const char*, fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int view_fsync(const char*, int datasync, fuse_file_info* fi) {
    const int fd = static_cast<int>(fi->fh);
    return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: %s FOLDER MOUNTPOINT [SUBTYPE SOURCE]\n", argv[0]);
        return 2;
    }
    char* folder = ::realpath(argv[1], nullptr);
    if (!folder) {
        std::perror(argv[1]);
        return 1;
    }
    g_folder = folder;
    std::free(folder);

    fuse_operations ops {};
    ops.init = view_init;
    ops.getattr = view_getattr;
    ops.readlink = view_readlink;
    ops.readdir = view_readdir;
    ops.mkdir = view_mkdir;
    ops.unlink = view_unlink;
    ops.rmdir = view_rmdir;
    ops.symlink = view_symlink;
    ops.rename = view_rename;
    ops.chmod = view_chmod;
    ops.chown = view_chown;
    ops.truncate = view_truncate;
    ops.utimens = view_utimens;
    ops.open = view_open;
    ops.create = view_create;
    ops.read = view_read;
    ops.write = view_write;
    ops.statfs = view_statfs;
    ops.release = view_release;
    ops.fsync = view_fsync;

    // Single-threaded, in the background once mounted; the fs name is the
    // folder, as pass-through views show it.
    std::string fsname = "fsname=" + (argc == 5 ? std::string(argv[4]) : g_folder);
    std::string subtype = "subtype=" + std::string(argc == 5 ? argv[3] : "vq_view") + ",allow_other";
    char* args[] = {argv[0], const_cast<char*>("-s"), const_cast<char*>("-o"), subtype.data(),
                    const_cast<char*>("-o"), fsname.data(), argv[2], nullptr};
    return fuse_main(7, args, &ops, nullptr);
}
