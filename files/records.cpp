// Reading the data of the open firmware file: plain pieces, and pieces cut
// back to whole records for the hex-record form.
#include "files/pcfile.h"

#include "errors/pcermsg.h"
#include "platform/platform.h"

namespace {

// A count must fit the 16-bit result, so one call reads at most this much.
constexpr WORD MAX_PIECE = 0x7FFF;

WORD fit(WORD n) {
    return n > MAX_PIECE ? MAX_PIECE : n;
}

// Length of the whole records at the start of a full buffer. A record is
// its count byte, two address bytes, the type and count data bytes.
WORD whole_records(const BYTE* buf, WORD buf_sz) {
    DWORD i = 0;
    while (i < buf_sz) {
        const DWORD next = i + buf[i] + 4;
        if (next > buf_sz) break;
        i = next;
    }
    return WORD(i);
}

}  // namespace

int16_t rd_bin_file(int h, BYTE* buf, WORD n) {
    int32_t got = plat_file_read(h, buf, fit(n));
    return got < 0 ? int16_t(-1) : int16_t(got);
}

int16_t RD_INTELHEX_BIN_FILE(int h, BYTE* buf, WORD buf_sz) {
    buf_sz = fit(buf_sz);
    const int32_t cur_fil_ofs = plat_file_tell(h);
    if (cur_fil_ofs < 0) return ERR_IO_SEEK;
    const int32_t got = plat_file_read(h, buf, buf_sz);
    if (got < 0) return ERR_IO_READ;
    if (got < int32_t(buf_sz)) return int16_t(got);
    const WORD i = whole_records(buf, buf_sz);
    if (i < buf_sz) {
        const int64_t back = int64_t(cur_fil_ofs) + i;
        if (back > INT32_MAX || plat_file_seek(h, int32_t(back)) != int32_t(back)) return ERR_IO_SEEK;
    }
    return int16_t(i);
}
