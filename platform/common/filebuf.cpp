// Read-ahead for the firmware files: a few buffers, each lent to one open
// handle (see filebuf.h).
#include "platform/common/filebuf.h"

#include "platform/common/fileerr.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace filebuf {
namespace {

// The loader file, the operation code file and one more: the steps never
// hold more open at once.
constexpr int BUFFERS = 3;

// Zero-initialised as static data: all free, and nothing runs at start-up.
struct Buffer {
    int h;          // the handle it is lent to, 0 free
    int64_t start;  // the file position of data[0]
    uint32_t len;   // bytes held; the host's position is start + len
    uint32_t off;   // bytes of them handed out
    unsigned char data[BLOCK];
};

Buffer buffers[BUFFERS];

// The buffer lent to `h`, or with 0 a free one; null when there is none.
Buffer* slot(int h) {
    for (Buffer& b : buffers) {
        if (b.h == h) return &b;
    }
    return nullptr;
}

Buffer* buffer_of(int h) { return h > 0 ? slot(h) : nullptr; }

void reset(Buffer* b, int h, int64_t at) {
    b->h = h;
    b->start = at;
    b->len = 0;
    b->off = 0;
}

// Hands the buffer's bytes out up to `n`; returns how many.
uint32_t hand_out(Buffer* b, unsigned char* out, uint32_t n) {
    const uint32_t take = b->len - b->off < n ? b->len - b->off : n;
    memcpy(out, b->data + b->off, take);
    b->off += take;
    return take;
}

}  // namespace

void opened(int h) {
    Buffer* b = buffer_of(h);
    if (!b && h > 0) b = slot(0);
    if (b) reset(b, h, 0);
}

void closing(int h) {
    Buffer* b = buffer_of(h);
    if (b) b->h = 0;
}

int32_t read(const HostCalls& host, int h, void* buf, uint32_t n) {
    Buffer* b = buffer_of(h);
    if (!b) return host.read(h, buf, n);
    if (n > INT32_MAX) n = INT32_MAX;
    unsigned char* out = static_cast<unsigned char*>(buf);
    uint32_t done = 0;
    while (done < n) {
        if (b->off < b->len) {
            done += hand_out(b, out + done, n - done);
            continue;
        }
        reset(b, h, b->start + b->len);
        const uint32_t left = n - done;
        // A read of a block or more goes straight to the caller; the host's
        // read runs to the count or the end.
        int32_t r = left >= BLOCK ? host.read(h, out + done, left) : host.read(h, b->data, BLOCK);
        if (r < 0) {
            b->h = 0;  // where the host's position is now is the host's to say
            return -1;
        }
        if (r == 0) break;
        if (left >= BLOCK) {
            b->start += r;
            done += uint32_t(r);
            break;
        }
        b->len = uint32_t(r);
    }
    return int32_t(done);
}

int32_t seek(const HostCalls& host, int h, int32_t offset) {
    Buffer* b = buffer_of(h);
    if (!b) return host.seek(h, offset);
    if (offset >= 0 && offset >= b->start && offset <= b->start + b->len) {
        b->off = uint32_t(offset - b->start);
        return offset;
    }
    const int32_t r = host.seek(h, offset);
    if (r >= 0) reset(b, h, r);  // a failed seek leaves the host's position alone
    return r;
}

int32_t tell(const HostCalls& host, int h) {
    Buffer* b = buffer_of(h);
    if (!b) return host.tell(h);
    const int64_t at = b->start + b->off;
    if (at > INT32_MAX) return plat_file_fail(EOVERFLOW);
    return int32_t(at);
}

}  // namespace filebuf
