// The firmware files' read-ahead (platform/common/filebuf.h), on real files
// and the host's own calls (this file also runs in the Windows build, under
// Wine): what the file calls give is what a file read straight gives, and
// the record form's read, tell and seek back cost a host read a buffer, not
// three calls a block.
#include "platform/common/filebuf.h"
#include "platform/platform_seams.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<unsigned char> pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xFF);
    return v;
}

// What a file read straight gives: its bytes, and a position that a read
// moves by what it got and a seek sets (beyond the end too).
struct Model {
    const std::vector<unsigned char>* bytes;
    int64_t pos = 0;
    int32_t read(unsigned char* out, uint32_t n) {
        const int64_t size = int64_t(bytes->size());
        const int64_t got = pos >= size ? 0 : std::min<int64_t>(n, size - pos);
        if (got > 0) memcpy(out, bytes->data() + pos, size_t(got));
        pos += got;
        return int32_t(got);
    }
};

// The host's calls on a real descriptor, counted; the `fail_read`-th read
// fails with EIO.
struct Counted {
    int reads = 0, seeks = 0, tells = 0;
    int fail_read = 0;
};
Counted counted;

int32_t counted_read(int h, void* buf, uint32_t n) {
    if (++counted.reads == counted.fail_read) {
        errno = EIO;
        return -1;
    }
    uint32_t done = 0;
    while (done < n) {
        const auto r = ::read(h, static_cast<char*>(buf) + done, n - done);
        if (r <= 0) break;
        done += uint32_t(r);
    }
    return int32_t(done);
}

int32_t counted_seek(int h, int32_t offset) {
    ++counted.seeks;
    return int32_t(::lseek(h, offset, SEEK_SET));
}

int32_t counted_tell(int h) {
    ++counted.tells;
    return int32_t(::lseek(h, 0, SEEK_CUR));
}

constexpr filebuf::HostCalls COUNTED = {counted_read, counted_seek, counted_tell};

// One file call on `h` and the same on the model: the results and the
// bytes must agree.
enum Kind { READ, SEEK, TELL };
struct Op {
    Kind kind;
    int64_t value;  // the count to read, or the position to seek to
};

void check(int h, Model& m, Op op) {
    static std::vector<unsigned char> got(1 << 16), want(1 << 16);
    if (op.kind == READ) {
        const uint32_t n = uint32_t(op.value);
        const int32_t expect = m.read(want.data(), n);
        ASSERT_EQ(plat_file_read(h, got.data(), n), expect) << "read " << n;
        ASSERT_EQ(memcmp(got.data(), want.data(), size_t(expect)), 0) << "read " << n;
    } else if (op.kind == SEEK) {
        ASSERT_EQ(plat_file_seek(h, int32_t(op.value)), int32_t(op.value));
        m.pos = op.value;
    } else {
        ASSERT_EQ(plat_file_tell(h), int32_t(m.pos));
    }
}

}  // namespace

// Seeks to the edges of what one read took in: its first byte, its end, a
// byte either side, and the file's end after a short last block.
TEST(FileBuffer, SeeksToTheEdgesOfTheBufferedBytes) {
    support::TempDir dir;
    const std::vector<unsigned char> content = pattern(2 * filebuf::BLOCK + 300);
    dir.write("f.bin", content);
    const int64_t B = filebuf::BLOCK, END = int64_t(content.size());
    const std::vector<Op> scripts[] = {
        {{READ, 1}, {SEEK, B - 1}, {READ, 10}, {TELL, 0}},
        {{READ, 1}, {SEEK, B}, {READ, 10}, {TELL, 0}},
        {{READ, 1}, {SEEK, B + 1}, {READ, 10}, {TELL, 0}},
        {{READ, 100}, {SEEK, 0}, {READ, 10}, {SEEK, 99}, {READ, 2}},
        {{SEEK, 5000}, {READ, 1}, {SEEK, 4999}, {READ, 2}, {TELL, 0}},
        {{SEEK, END - 10}, {READ, 1}, {SEEK, END}, {READ, 5}, {SEEK, END + 1}, {READ, 5}, {TELL, 0}},
        {{SEEK, END - 10}, {READ, 1}, {SEEK, END - 1}, {READ, 5}, {SEEK, END - 11}, {READ, 5}},
        {{READ, 1}, {READ, B}, {TELL, 0}, {SEEK, 1}, {READ, 3}},
    };
    for (const auto& script : scripts) {
        const int h = plat_file_open(dir.file("f.bin").c_str());
        ASSERT_GT(h, 0);
        Model m{&content};
        for (size_t k = 0; k < script.size(); ++k) {
            SCOPED_TRACE("script " + std::to_string(&script - scripts) + " call " + std::to_string(k));
            check(h, m, script[k]);
        }
        EXPECT_EQ(plat_file_close(h), 0);
    }
}

// The file calls against the model, on four handles of one file at once (the
// fourth has no buffer: there are three), with reads of every size around
// the buffer's, seeks inside the buffer, behind it, before it and beyond the
// end, and tells; a fixed seed, so that a failure can be replayed.
TEST(FileBuffer, ReadsSeeksAndTellsGiveWhatAStraightReadGives) {
    support::TempDir dir;
    const std::vector<unsigned char> content = pattern(3 * filebuf::BLOCK + 1234);
    dir.write("f.bin", content);
    constexpr int HANDLES = 4;
    int h[HANDLES];
    Model model[HANDLES];
    for (int i = 0; i < HANDLES; ++i) {
        h[i] = plat_file_open(dir.file("f.bin").c_str());
        ASSERT_GT(h[i], 0);
        model[i].bytes = &content;
    }
    const uint32_t sizes[] = {0, 1, 9, 511, 512, 4096, filebuf::BLOCK - 1, filebuf::BLOCK, filebuf::BLOCK + 1, 40000};
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int step = 0; step < 3000; ++step) {
        const int i = int(next(HANDLES));
        const uint32_t what = next(10);
        SCOPED_TRACE("step " + std::to_string(step) + " handle " + std::to_string(i));
        if (what < 6) {
            check(h[i], model[i], {READ, sizes[next(10)]});
        } else if (what < 9) {
            // Near where it is (in the buffer, mostly); a step off where a
            // buffer would end; anywhere; or beyond the end.
            const int64_t edges[] = {-1, 1, filebuf::BLOCK - 1, filebuf::BLOCK, filebuf::BLOCK + 1};
            const int64_t to = what == 6   ? model[i].pos + int64_t(next(2000)) - 1000
                               : what == 7 ? model[i].pos + edges[next(5)]
                               : next(2)   ? int64_t(next(uint32_t(content.size())))
                                           : int64_t(content.size()) + next(100);
            check(h[i], model[i], {SEEK, std::max<int64_t>(0, to)});
        } else {
            check(h[i], model[i], {TELL, 0});
        }
        if (HasFatalFailure()) return;
    }
    for (int i = 0; i < HANDLES; ++i) EXPECT_EQ(plat_file_close(h[i]), 0);
}

// A block, the position, and a seek back to where the records read end, a
// block at a time through the file: the host is read once a buffer (and
// once more to find the end), and never asked for or set to a position.
TEST(FileBuffer, TheRecordFormsReadTellAndSeekBackCostAHostReadABuffer) {
    support::TempDir dir;
    const std::vector<unsigned char> content = pattern(64 * 1024);
    dir.write("f.bin", content);
    const int h = plat_file_open(dir.file("f.bin").c_str());
    ASSERT_GT(h, 0);
    counted = {};
    std::vector<unsigned char> block(512), read_back;
    for (;;) {
        const int32_t at = filebuf::tell(COUNTED, h);
        const int32_t got = filebuf::read(COUNTED, h, block.data(), 512);
        ASSERT_GE(got, 0);
        if (got == 0) break;
        const int32_t used = got > 500 ? 500 : got;  // the whole records in it
        read_back.insert(read_back.end(), block.begin(), block.begin() + used);
        ASSERT_EQ(filebuf::seek(COUNTED, h, at + used), at + used);
    }
    EXPECT_EQ(read_back, content);
    EXPECT_LE(counted.reads, int(content.size() / filebuf::BLOCK) + 2);
    EXPECT_EQ(counted.seeks, 0);
    EXPECT_EQ(counted.tells, 0);
    EXPECT_EQ(plat_file_close(h), 0);
}

// A host read that fails is the caller's failure, and the handle goes on
// unbuffered where the host's position is: no byte is handed out twice or
// skipped.
TEST(FileBuffer, AFailedHostReadLeavesTheHandleUnbuffered) {
    support::TempDir dir;
    const std::vector<unsigned char> content = pattern(2 * filebuf::BLOCK + 100);
    dir.write("f.bin", content);
    const int h = plat_file_open(dir.file("f.bin").c_str());
    ASSERT_GT(h, 0);
    counted = {};
    counted.fail_read = 2;
    std::vector<unsigned char> got(filebuf::BLOCK);
    ASSERT_EQ(filebuf::read(COUNTED, h, got.data(), 100), 100);
    ASSERT_EQ(filebuf::read(COUNTED, h, got.data(), filebuf::BLOCK - 100), int32_t(filebuf::BLOCK - 100));
    EXPECT_EQ(filebuf::read(COUNTED, h, got.data(), 10), -1) << "the second host read fails";
    const int tells = counted.tells;
    EXPECT_EQ(filebuf::tell(COUNTED, h), int32_t(filebuf::BLOCK));
    EXPECT_EQ(counted.tells, tells + 1) << "asked of the host now";
    ASSERT_EQ(filebuf::read(COUNTED, h, got.data(), 10), 10);
    EXPECT_EQ(memcmp(got.data(), content.data() + filebuf::BLOCK, 10), 0);
    EXPECT_EQ(plat_file_close(h), 0);
}
