// The SHA-256 of a firmware file, from nettle. pread leaves the position
// of the file where the download has it.
#include "platform/platform.h"

#include <cerrno>
#include <nettle/sha2.h>
#include <unistd.h>

int plat_file_sha256(int h, BYTE digest[32]) {
    plat_break_check();
    sha256_ctx ctx;
    sha256_init(&ctx);
    BYTE buf[8192];
    off_t at = 0;
    for (;;) {
        const ssize_t r = pread(h, buf, sizeof buf, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        sha256_update(&ctx, size_t(r), buf);
        at += r;
    }
    sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    return 0;
}
