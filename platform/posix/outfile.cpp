// The output files of the run (--trace, --result, --progress) on POSIX.
//
// Their paths come from the operator and may lead through directories that
// others write to (/tmp, a shared results folder), and the program often
// runs as root, so the path is walked one component at a time with openat:
// a symbolic link on the way is read and followed here, and only when
// nobody else could have planted it. That is the kernel's protected-symlinks
// rule, kept whether or not the host has it switched on
// (fs.protected_symlinks): in a sticky world-writable directory a link is
// followed only when its owner is the caller or the directory's owner.
#include "platform/platform.h"
#include "platform/common/outname.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace {

// As the kernel's limit on the links followed in one path.
constexpr int LINKS_MAX = 40;
constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The path still to walk: the operator's path, with the target of each link
// followed put in front of what followed the link.
struct Walk {
    char rest[2 * PLAT_PATH_MAX];
    size_t at;       // the next component starts here
    int dir;         // the directory reached so far
    int links;
};

// The next component of the walk into `name`. Returns its length (0 when the
// path is used up), or -1 when it does not fit.
int next_component(Walk* w, char* name, size_t size) {
    while (w->rest[w->at] == '/') w->at++;
    size_t len = 0;
    while (w->rest[w->at + len] != '\0' && w->rest[w->at + len] != '/') len++;
    if (len >= size) return -1;
    memcpy(name, w->rest + w->at, len);
    name[len] = '\0';
    w->at += len;
    return int(len);
}

bool more_components(const Walk& w) {
    for (size_t i = w.at; w.rest[i] != '\0'; i++)
        if (w.rest[i] != '/') return true;
    return false;
}

// The protected-symlinks rule for the link `link` found in the directory `dir`.
bool may_follow(int dir, const struct stat& link) {
    struct stat d;
    if (fstat(dir, &d) != 0) return false;
    const bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared || link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

int restart_at(Walk* w, int dir) {
    close(w->dir);
    w->dir = dir;
    return dir < 0 ? -1 : 0;
}

// Follows the link `name` in the walk's directory: its target goes in front
// of the rest. Returns 0, or -1 with the reason in `why`.
int follow(Walk* w, const char* name, char* why, size_t whysz) {
    struct stat st;
    if (fstatat(w->dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return plat_out_refuse(why, whysz, strerror(errno));
    if (!may_follow(w->dir, st)) {
        char text[256];
        snprintf(text, sizeof text, "the directory %.160s on its path is a symbolic link another user could have planted",
                 name);
        return plat_out_refuse(why, whysz, text);
    }
    if (++w->links > LINKS_MAX) return plat_out_refuse(why, whysz, strerror(ELOOP));
    char target[PLAT_PATH_MAX];
    const ssize_t n = readlinkat(w->dir, name, target, sizeof target - 1);
    if (n < 0) return plat_out_refuse(why, whysz, strerror(errno));
    target[n] = '\0';
    const size_t tail = strlen(w->rest + w->at);
    if (size_t(n) + 1 + tail >= sizeof w->rest) return plat_out_refuse(why, whysz, strerror(ENAMETOOLONG));
    memmove(w->rest + n + 1, w->rest + w->at, tail + 1);
    memcpy(w->rest, target, size_t(n));
    w->rest[n] = '/';
    w->at = 0;
    if (target[0] == '/' && restart_at(w, open("/", DIR_FLAGS)) != 0)
        return plat_out_refuse(why, whysz, strerror(errno));
    return 0;
}

// Walks every directory of `path`; leaves the directory that holds the file
// open in w->dir and the file's name in `leaf`. Returns 0, or -1 with the
// reason in `why` (w->dir then closed).
int walk_to_leaf(Walk* w, const char* path, char* leaf, size_t leafsz, char* why, size_t whysz) {
    snprintf(w->rest, sizeof w->rest, "%s", path);
    w->at = 0;
    w->links = 0;
    w->dir = open(path[0] == '/' ? "/" : ".", DIR_FLAGS);
    if (w->dir < 0) return plat_out_refuse(why, whysz, strerror(errno));
    for (;;) {
        char name[PLAT_PATH_MAX];
        const int len = next_component(w, name, sizeof name);
        int err = len < 0 ? ENAMETOOLONG : 0;
        if (len == 0) err = EISDIR;  // the path ends in a directory
        if (err == 0 && !more_components(*w)) {
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) err = EISDIR;
            else {
                snprintf(leaf, leafsz, "%s", name);
                return 0;
            }
        }
        if (err == 0 && strcmp(name, ".") == 0) continue;
        int next = err == 0 ? openat(w->dir, name, DIR_FLAGS) : -1;
        if (err == 0 && next < 0) err = errno;
        // O_NOFOLLOW on a link fails with ELOOP (ENOTDIR with O_PATH on some
        // kernels): the link is looked at and perhaps followed by hand.
        struct stat st;
        if (next < 0 && (err == ELOOP || err == ENOTDIR) && fstatat(w->dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
            if (follow(w, name, why, whysz) != 0) break;
            continue;
        }
        if (next < 0) {
            plat_out_refuse(why, whysz, strerror(err));
            break;
        }
        restart_at(w, next);
    }
    close(w->dir);
    w->dir = -1;
    return -1;
}

bool same_stat(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The reason why the open file `st` is one of `avoid`, or null.
const char* avoided(const struct stat& st, const PlatOutAvoid* avoid) {
    if (avoid == nullptr) return nullptr;
    struct stat k;
    for (int i = 0; i < avoid->npaths; i++)
        if (avoid->paths[i] && stat(avoid->paths[i], &k) == 0 && same_stat(k, st))
            return PLAT_OUT_RUN_FILE;
    for (int i = 0; i < avoid->nhandles; i++)
        if (avoid->handles[i] >= 0 && fstat(avoid->handles[i], &k) == 0 && same_stat(k, st))
            return avoid->handle_why ? avoid->handle_why[i] : "it is another output file of this run";
    return nullptr;
}

bool kind_allowed(mode_t m, int mode) {
    return S_ISREG(m) || ((mode & PLAT_OUT_FIFO) && S_ISFIFO(m));
}

const char* kind_refusal(int mode) {
    return (mode & PLAT_OUT_FIFO) ? "it is neither a regular file nor a FIFO" : "it is not a regular file";
}

// The open of the leaf, after a look that keeps devices (the port) from
// being opened at all: opening a serial device may change its lines.
int open_leaf(int dir, const char* leaf, int mode, char* why, size_t whysz) {
    struct stat st;
    if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return plat_out_refuse(why, whysz, "it is a symbolic link");
        if (!kind_allowed(st.st_mode, mode)) return plat_out_refuse(why, whysz, kind_refusal(mode));
    }
    // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of
    // stalling the start.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                      ((mode & PLAT_OUT_APPEND) ? O_APPEND : 0);
    int fd;
    do {
        fd = openat(dir, leaf, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno == ELOOP) return plat_out_refuse(why, whysz, "it is a symbolic link");
    if (errno == ENXIO)
        return plat_out_refuse(why, whysz, (mode & PLAT_OUT_FIFO) ? "it is a FIFO that nobody reads" : kind_refusal(mode));
    return plat_out_refuse(why, whysz, strerror(errno));
}

int refuse_fd(int fd, char* why, size_t whysz, const char* reason) {
    close(fd);
    return plat_out_refuse(why, whysz, reason);
}

// A part of a record that a full disk (or a file size limit) cut short
// would have the next record glued onto it: it is taken back, unless
// another writer has appended behind it.
void take_back(int fd, ssize_t written) {
    const off_t end = lseek(fd, 0, SEEK_CUR);
    struct stat st;
    if (written > 0 && end >= written && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == end)
        while (ftruncate(fd, end - written) != 0 && errno == EINTR) {
        }
}

}  // namespace

int plat_out_open(const char* path, int mode, const PlatOutAvoid* avoid, char* why, size_t whysz) {
    plat_break_check();
    if (path == nullptr || path[0] == '\0') return plat_out_refuse(why, whysz, strerror(EINVAL));
    if (plat_out_run_file(path, avoid)) return plat_out_refuse(why, whysz, PLAT_OUT_RUN_FILE);
    if (plat_out_firmware_name(path, strlen(path)))
        return plat_out_refuse(why, whysz, "it has the name of a firmware file (.SDL, .NAC, .NIC)");
    if (path[strlen(path) - 1] == '/') return plat_out_refuse(why, whysz, strerror(EISDIR));
    Walk w;
    char leaf[PLAT_PATH_MAX];
    if (walk_to_leaf(&w, path, leaf, sizeof leaf, why, whysz) != 0) return -1;
    const int fd = open_leaf(w.dir, leaf, mode, why, whysz);
    close(w.dir);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return refuse_fd(fd, why, whysz, strerror(errno));
    if (!kind_allowed(st.st_mode, mode)) return refuse_fd(fd, why, whysz, kind_refusal(mode));
    if (const char* reason = avoided(st, avoid)) return refuse_fd(fd, why, whysz, reason);
    if (!(mode & PLAT_OUT_APPEND) && S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)
        return refuse_fd(fd, why, whysz, strerror(errno));
    if (!(mode & PLAT_OUT_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A file size limit (ulimit -f) would end the process at the limit, the
    // port left raw, and a FIFO's reader that goes away would end it by
    // SIGPIPE: the write fails instead.
    signal(SIGXFSZ, SIG_IGN);
    if (S_ISFIFO(st.st_mode)) signal(SIGPIPE, SIG_IGN);
    return fd;
}

int plat_out_append(int h, const char* bytes, size_t n, char* why, size_t whysz) {
    plat_break_check();
    // Up to PIPE_BUF bytes go into a pipe whole or not at all; a longer
    // write could leave part of a line there for the reader.
    struct stat st;
    if (n > PIPE_BUF && fstat(h, &st) == 0 && S_ISFIFO(st.st_mode))
        return plat_out_refuse(why, whysz, "the line is longer than a FIFO takes in one piece");
    ssize_t w;
    while ((w = write(h, bytes, n)) < 0 && errno == EINTR) {
    }
    const int err = errno;
    if (w >= 0 && size_t(w) < n) take_back(h, w);
    if (w == ssize_t(n)) return 0;
    return plat_out_refuse(why, whysz, w < 0 ? strerror(err) : "the write fell short (disk full?)");
}

bool plat_out_same(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && same_stat(sa, sb);
}

void plat_out_close(int h) {
    if (h >= 0) close(h);
}
