// The shared pieces of the fuzz targets (harness.h): the checks that keep an
// input, the scratch directory, the oracles' bitwise CRC and frame builder.
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fuzz {

// abort() runs no exit handlers, so after a failed check remove_scratch does not run and the
// scratch directory stays.
void check(bool ok, const char* what) {
    if (ok) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

void check_eq(long got, long want, const char* what) {
    if (got == want) return;
    fprintf(stderr, "fuzz check failed: %s (got %ld, want %ld)\n", what, got, want);
    abort();
}

// Kept in plain storage: the exit handler runs after static strings are gone.
static char scratch[64];

static void remove_scratch() {
    // With an error_code a failed removal is not thrown; an exception leaving an exit handler
    // would end the process through std::terminate.
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
}

const std::string& scratch_dir() {
    static const std::string dir = [] {
        snprintf(scratch, sizeof scratch, "/tmp/cardup-fuzz-XXXXXX");
        // mkdtemp replaces the X's in place, so scratch then holds the real name that
        // remove_scratch needs.
        check(mkdtemp(scratch) != nullptr, "mkdtemp");
        atexit(remove_scratch);
        return std::string(scratch);
    }();
    return dir;
}

void write_file(const std::string& path, const uint8_t* data, size_t n) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    check(fd >= 0, "open scratch file");
    size_t done = 0;
    // write may take fewer bytes than asked, so each pass goes on from done; with n of 0 the file
    // is just left empty.
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        check(w > 0, "write scratch file");
        done += size_t(w);
    }
    close(fd);
}

void quiet_stdout() {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
}

int lowest_free_fd() {
    // POSIX open returns the lowest unused number; closing it at once leaves the table as it was.
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

uint16_t crc_bitwise(uint16_t crc, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // Low bit first, hence the reflected polynomial; start value and final complement are left
        // to the caller.
        for (int k = 0; k < 8; k++) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    }
    return crc;
}

std::vector<uint8_t> frame_bytes(uint16_t des, uint16_t src, const std::vector<uint8_t>& msg) {
    std::vector<uint8_t> f = {0x32, 0x32, 0x02, uint8_t(des), uint8_t(des >> 8), uint8_t(src),
                              uint8_t(src >> 8), uint8_t(msg.size()), uint8_t(msg.size() >> 8)};
    f.insert(f.end(), msg.begin(), msg.end());
    // The CRC skips the three start bytes. Message 03 80 B0 00 has length 04 00 and c = 0x609B,
    // sent as 9B 60.
    uint16_t c = uint16_t(~crc_bitwise(0xFFFF, f.data() + 3, f.size() - 3));
    f.push_back(uint8_t(c));
    f.push_back(uint8_t(c >> 8));
    return f;
}

}  // namespace fuzz
