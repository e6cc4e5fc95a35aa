// The output files of the run (--trace, --result, --progress) on Windows.
//
// Windows has no sticky directories; the nearest form of the POSIX rule: a
// junction can be made by anyone who may write to the directory that holds
// it, so a directory on the way that is a reparse point (junction or
// symbolic link) is followed only when its owner is the caller, SYSTEM or
// the Administrators (the owners of the system's own junctions, such as
// "Documents and Settings"). The directories are looked at before the file
// is opened by its full path; the system offers no open relative to a
// directory handle to close that gap, which needs a writer of a directory
// on the way who is trusted here by the rule anyway.
#include "platform/platform.h"
#include "platform/common/outname.h"
#include "platform/win/win.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

namespace {

// Room for an owner SID or a token's user: a SID is at most 68 bytes.
constexpr size_t SECURITY_ROOM = 1024;

int refuse_handle(HANDLE h, char* why, size_t whysz, const char* reason) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return plat_out_refuse(why, whysz, reason);
}

int refuse_error(HANDLE h, char* why, size_t whysz) {
    char text[128];
    win_error_text(GetLastError(), text, sizeof text);
    return refuse_handle(h, why, whysz, text);
}

bool is_caller(PSID owner) {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(8) BYTE room[SECURITY_ROOM];
    ULONG got = 0;
    const bool ok = GetTokenInformation(token, TokenUser, room, sizeof room, &got) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(room)->User.Sid, owner);
    CloseHandle(token);
    return ok;
}

bool trusted_owner(const char* dir) {
    HANDLE h = CreateFileA(dir, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    alignas(8) BYTE room[SECURITY_ROOM];
    ULONG got = 0;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    bool ok = GetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION, room, sizeof room, &got) &&
              GetSecurityDescriptorOwner(room, &owner, &defaulted) && owner != nullptr;
    CloseHandle(h);
    return ok && (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
                  is_caller(owner));
}

// Every directory of the full path `full` after its root. Returns 0, or -1
// with the reason when one is a reparse point nobody trusted made.
int check_directories(const char* full, char* why, size_t whysz) {
    char prefix[PLAT_PATH_MAX];
    const size_t n = strlen(full);
    // Past the root: "C:\" or "\\server\share\".
    size_t i = (full[0] == '\\' && full[1] == '\\') ? 2 : 3;
    for (int seps = full[0] == '\\' ? 2 : 0; seps > 0 && i < n; i++)
        if (full[i] == '\\' && --seps == 0) break;
    for (; i < n; i++) {
        if (full[i] != '\\') continue;
        memcpy(prefix, full, i);
        prefix[i] = '\0';
        const ULONG attrs = GetFileAttributesA(prefix);
        if (attrs == INVALID_FILE_ATTRIBUTES) return 0;  // the open says what is missing
        if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !trusted_owner(prefix)) {
            char text[256];
            snprintf(text, sizeof text,
                     "the directory %.160s on its path is a link another user could have planted", prefix);
            return plat_out_refuse(why, whysz, text);
        }
    }
    return 0;
}

// The length of `path` without the dots and blanks at its end, which the
// system drops from a file name ("x.SDL." opens x.SDL).
size_t name_len(const char* path) {
    size_t n = strlen(path);
    while (n > 0 && (path[n - 1] == '.' || path[n - 1] == ' ')) n--;
    return n;
}

bool is_pipe_name(const char* full) {
    return _strnicmp(full, "\\\\.\\pipe\\", 9) == 0;
}

const char* kind_refusal(int mode) {
    return (mode & PLAT_OUT_FIFO) ? "it is neither a regular file nor a FIFO" : "it is not a regular file";
}

// Why the open file `h` is one of `avoid`, or null.
const char* avoided(const char* path, HANDLE h, const PlatOutAvoid* avoid) {
    if (avoid == nullptr) return nullptr;
    for (int i = 0; i < avoid->npaths; i++)
        if (avoid->paths[i] && plat_same_file(path, avoid->paths[i])) return PLAT_OUT_RUN_FILE;
    for (int i = 0; i < avoid->nhandles; i++) {
        if (avoid->handles[i] < 0) continue;
        if (plat_out_same_handle(h, HANDLE(_get_osfhandle(avoid->handles[i]))))
            return avoid->handle_why ? avoid->handle_why[i] : "it is another output file of this run";
    }
    return nullptr;
}

}  // namespace

bool plat_out_same_handle(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION ia, ib;
    return a != INVALID_HANDLE_VALUE && b != INVALID_HANDLE_VALUE && GetFileInformationByHandle(a, &ia) &&
           GetFileInformationByHandle(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

int plat_out_open(const char* path, int mode, const PlatOutAvoid* avoid, char* why, size_t whysz) {
    plat_break_check();
    if (path == nullptr || path[0] == '\0') return plat_out_refuse(why, whysz, strerror(EINVAL));
    if (plat_out_run_file(path, avoid)) return plat_out_refuse(why, whysz, PLAT_OUT_RUN_FILE);
    if (plat_out_firmware_name(path, name_len(path)))
        return plat_out_refuse(why, whysz, "it has the name of a firmware file (.SDL, .NAC, .NIC)");
    char full[PLAT_PATH_MAX];
    const ULONG n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) return plat_out_refuse(why, whysz, strerror(ENAMETOOLONG));
    const bool pipe = is_pipe_name(full);
    // "\\.\" names a device (COM1, NUL, CON become that too): never opened,
    // so that the port's lines are never touched, but for a named pipe.
    if (strncmp(full, "\\\\.\\", 4) == 0 && !(pipe && (mode & PLAT_OUT_FIFO)))
        return plat_out_refuse(why, whysz, kind_refusal(mode));
    if (!pipe && check_directories(full, why, whysz) != 0) return -1;
    // Append: FILE_APPEND_DATA without FILE_WRITE_DATA, so that the system
    // places every write at the end in one step (the run-time's _O_APPEND
    // seeks and writes in two, which two processes can interleave).
    // Shared for writing too, so that a file another output file of the run
    // holds opens here and is refused for what it is, not for the sharing.
    // A pipe has no end to append at, and on a pipe the bit of
    // FILE_APPEND_DATA means "create a pipe instance": it gets GENERIC_WRITE.
    const bool append = (mode & PLAT_OUT_APPEND) != 0 && !pipe;
    HANDLE h = CreateFileA(full, append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           pipe ? OPEN_EXISTING : OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return refuse_error(h, why, whysz);
    const ULONG type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info{};
    if (type == FILE_TYPE_DISK) {
        if (!GetFileInformationByHandle(h, &info)) return refuse_error(h, why, whysz);
        if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            return refuse_handle(h, why, whysz, "it is a symbolic link");
    } else if (!(type == FILE_TYPE_PIPE && (mode & PLAT_OUT_FIFO))) {
        return refuse_handle(h, why, whysz, kind_refusal(mode));
    } else if (mode & PLAT_OUT_WHOLE) {
        // A write to a byte-mode pipe waits for its reader, or without waiting
        // goes in part: neither may happen to these writes.
        return refuse_handle(h, why, whysz, "a named pipe cannot take every write whole without waiting");
    } else if (mode & PLAT_OUT_NONBLOCK) {
        // A write to a full pipe then fails at once instead of waiting for
        // the reader (the nearest to POSIX O_NONBLOCK the system has).
        ULONG nowait = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!SetNamedPipeHandleState(h, &nowait, nullptr, nullptr)) return refuse_error(h, why, whysz);
    }
    if (const char* reason = avoided(full, h, avoid)) return refuse_handle(h, why, whysz, reason);
    if (!append && type == FILE_TYPE_DISK && !SetEndOfFile(h)) return refuse_error(h, why, whysz);
    const int fd = _open_osfhandle(intptr_t(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) return refuse_handle(h, why, whysz, strerror(errno));
    return fd;
}

int plat_out_append(int h, const char* bytes, size_t n, char* why, size_t whysz) {
    plat_break_check();
    // Straight to the handle: one WriteFile, no run-time buffering. A part
    // written to a full disk stays (the system does not say how much of an
    // appending write went in reliably enough to take it back).
    HANDLE f = HANDLE(_get_osfhandle(h));
    ULONG put = 0;
    const BOOL ok = f != INVALID_HANDLE_VALUE && WriteFile(f, bytes, ULONG(n), &put, nullptr);
    if (ok && put == n) return 0;
    if (!ok) {
        win_error_text(GetLastError(), why, whysz);
        return -1;
    }
    return plat_out_refuse(why, whysz, "the write fell short (disk full?)");
}

bool plat_out_same(int a, int b) {
    return plat_out_same_handle(HANDLE(_get_osfhandle(a)), HANDLE(_get_osfhandle(b)));
}

void plat_out_close(int h) {
    if (h >= 0) _close(h);
}
