// RD_INTELHEX_BIN_FILE over any file. The input is written to a real file
// and read to its end in pieces of 512 bytes (as the operation code download
// reads it) and, from a second handle, of 259 bytes (the least size in which
// every record fits). The pieces must give back the file exactly, each piece
// of a full read must be whole records, and the file position must stand
// right behind what was returned.
#include "harness.h"
#include "files/pcfile.h"
#include "platform/platform.h"

#include <cstring>
#include <vector>

namespace {

// Length of the whole records at the start of a full buffer.
size_t whole_records(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n && i + p[i] + 4 <= n) i += p[i] + 4;
    return i;
}

void read_all(const std::string& path, const uint8_t* data, size_t size, uint16_t buf_sz) {
    int h = plat_file_open(path.c_str());
    fuzz::check(h > 0, "open the input file");
    std::vector<uint8_t> buf(buf_sz);
    size_t done = 0;
    for (int calls = 0;; calls++) {
        fuzz::check(size_t(calls) <= size + 1, "the reader does not come to an end");
        int16_t got = RD_INTELHEX_BIN_FILE(h, buf.data(), buf_sz);
        fuzz::check(got >= 0, "the reader failed on a plain file");
        if (got == 0) break;
        size_t n = size_t(got);
        fuzz::check(n <= buf_sz && done + n <= size, "the reader returned more than it may");
        fuzz::check(memcmp(buf.data(), data + done, n) == 0, "a piece differs from the file");
        size_t left = size - done;
        if (left >= buf_sz)
            fuzz::check(n == whole_records(data + done, buf_sz), "a full piece is not cut at the last whole record");
        else
            fuzz::check(n == left, "the last piece is not the rest of the file");
        done += n;
        fuzz::check(plat_file_tell(h) == int32_t(done), "the file is not positioned behind the piece");
    }
    fuzz::check(done == size, "the reader stopped before the end of the file");
    fuzz::check(plat_file_close(h) == 0, "close the input file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzz::scratch_dir() + "/records.bin";
    static const int free_fd = fuzz::lowest_free_fd();
    fuzz::write_file(path, data, size);
    read_all(path, data, size, 512);
    read_all(path, data, size, 259);
    fuzz::check(fuzz::lowest_free_fd() == free_fd, "a descriptor was left open");
    return 0;
}
