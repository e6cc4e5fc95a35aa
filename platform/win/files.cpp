// Firmware file access on Windows: the C run-time's _open in binary mode
// (no newline or end-of-file translation), _read, _lseek, _close. Its errno
// is mapped by the mapping POSIX uses (platform/common/fileerr.cpp), so that
// a file error prints the same line on both.
#include "platform/platform_seams.h"
#include "platform/common/fileerr.h"
#include "platform/common/filebuf.h"
#include "platform/win/win.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace {

constexpr unsigned long SYS_PATH_NOT_FOUND = 3;   // ERROR_PATH_NOT_FOUND

bool is_directory(const char* path) {
    struct _stat64 st;
    return _stat64(path, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

// A handle of 0 would read as "no file open" above; with standard input
// closed the run-time may hand out 0, so the file is moved up.
int above_zero(int fd) {
    if (fd != 0) return fd;
    int moved = _dup(fd);
    int err = errno;
    _close(fd);
    if (moved < 0) return plat_file_fail(err);
    return moved;
}

// The host's calls behind the read-ahead (platform/common/filebuf.h).
int32_t host_read(int h, void* buf, uint32_t n) {
    if (n > INT32_MAX) n = INT32_MAX;
    // _read takes at most INT_MAX and may return less than asked: keep
    // reading until the count is in or the file ends.
    uint32_t done = 0;
    while (done < n) {
        int r = _read(h, static_cast<char*>(buf) + done, n - done);
        if (r > 0) {
            done += uint32_t(r);
            continue;
        }
        if (r == 0) break;
        return plat_file_fail(errno);
    }
    return int32_t(done);
}

int32_t host_seek(int h, int32_t offset) {
    long r = _lseek(h, offset, SEEK_SET);
    if (r < 0) return plat_file_fail(errno);
    return int32_t(r);
}

int32_t host_tell(int h) {
    // The 64-bit form, so that a position beyond 2 GiB is told as such.
    __int64 r = _lseeki64(h, 0, SEEK_CUR);
    if (r < 0) return plat_file_fail(errno);
    if (r > INT32_MAX) return plat_file_fail(EOVERFLOW);
    return int32_t(r);
}

}  // namespace

const filebuf::HostCalls& filebuf::host_calls() {
    static constexpr HostCalls calls = {host_read, host_seek, host_tell};
    return calls;
}

int plat_file_open(const char* path) {
    plat_break_check();
    if (plat_file_injected(PLAT_FILE_OPEN)) return -1;
    int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        int err = errno;
        // Windows refuses to open a directory with "permission denied"; POSIX
        // opens it and the check below refuses it: the same message on both.
        if (err == EACCES && is_directory(path)) err = EISDIR;
        // The run-time says ENOENT both for a missing file and for a path
        // whose directories are not there (or are files); the system tells
        // them apart ("path not found"), as POSIX's back end does by looking.
        if (err == ENOENT && _doserrno == SYS_PATH_NOT_FOUND) err = ENOTDIR;
        return plat_file_fail(err);
    }
    // Only regular files are firmware files (not NUL, CON or a port).
    struct _stat64 st;
    int err = 0;
    if (_fstat64(fd, &st) != 0) err = errno;
    else if ((st.st_mode & _S_IFMT) == _S_IFDIR) err = EISDIR;
    else if ((st.st_mode & _S_IFMT) != _S_IFREG) err = ENODEV;
    if (err != 0) {
        _close(fd);
        return plat_file_fail(err);
    }
    fd = above_zero(fd);
    if (fd > 0) filebuf::opened(fd);
    return fd;
}

namespace {

bool file_info(const char* path, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, info);
    CloseHandle(h);
    return ok;
}

}  // namespace

bool plat_same_file(const char* a, const char* b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return file_info(a, &ia) && file_info(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

int plat_file_close(int h) {
    plat_break_check();
    if (plat_file_injected(PLAT_FILE_CLOSE)) return -1;
    filebuf::closing(h);
    if (_close(h) != 0) return plat_file_fail(errno);
    return 0;
}

// _fstat64 gives no file number on Windows (st_ino is 0): the handle's own
// information has the volume serial number and the file index. The change
// time is in the basic information only; unlike POSIX ctime a writer can
// set it (SetFileInformationByHandle), so it catches the usual tools
// (touch -r, a copy that keeps times), not one made to defeat it.
int plat_file_identity(int h, PlatFileId* id) {
    plat_break_check();
    HANDLE fh = HANDLE(_get_osfhandle(h));
    BY_HANDLE_FILE_INFORMATION info;
    if (fh == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(fh, &info))
        return plat_file_fail(EBADF);
    id->dev = info.dwVolumeSerialNumber;
    id->ino = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    id->mtime = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) |
                        info.ftLastWriteTime.dwLowDateTime);
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(fh, FileBasicInfo, &basic, sizeof basic)) return plat_file_fail(EBADF);
    id->ctime = int64_t(basic.ChangeTime.QuadPart);
    return 0;
}
