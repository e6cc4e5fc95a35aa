// What the result record says of the host: the wall clock in UTC, the
// host's name, full paths and the sizes of the firmware files.
#include "platform/platform.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

void plat_utc_now(PlatUtc* out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    *out = PlatUtc{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                   int(ts.tv_nsec / 1000000)};
}

int plat_host_name(char* out, size_t size) {
    if (size == 0) return -1;
    if (gethostname(out, size) != 0) {
        out[0] = '\0';
        return -1;
    }
    out[size - 1] = '\0';   // a name cut to the buffer is not terminated
    return 0;
}

int plat_full_path(const char* path, char* out, size_t size) {
    if (path[0] == '/') {
        if (strlen(path) >= size) return -1;
        strcpy(out, path);
        return 0;
    }
    char cwd[PLAT_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return -1;
    const bool root = strcmp(cwd, "/") == 0;
    const int w = snprintf(out, size, "%s%s%s", cwd, root ? "" : "/", path);
    return w < 0 || size_t(w) >= size ? -1 : 0;
}

int64_t plat_file_size(int h) {
    struct stat st;
    return fstat(h, &st) == 0 ? int64_t(st.st_size) : -1;
}
