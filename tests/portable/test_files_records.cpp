// The record reader: full reads cut back to whole records, the last piece
// whole with its trailer, 0 at the end of the file.
#include "test_files_fixture.h"

#include "errors/pcermsg.h"

#include <cerrno>

using fwtest::FwTest;
using cardfw::Bytes;

namespace {

// Records of `data_len` data bytes each, `count` of them.
Bytes records_of(size_t count, BYTE data_len) {
    Bytes out;
    for (size_t i = 0; i < count; i++) {
        const Bytes r = cardfw::record(0, uint16_t(i * data_len), Bytes(data_len, BYTE(i)));
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

struct Reader : FwTest {
    int h = 0;
    DWORD bin_cnt = 0;
    Bytes file;

    void open_records(const Bytes& records) {
        file = cardfw::pack(opcode(), records);
        put_bytes(SW_NAC, file);
        BYTE group = 0;
        h = OPEN_FILE(SW_NAC, FILE_TYP_RECORDS, &bin_cnt, &group);
        ASSERT_GT(h, 0);
    }
    // Reads pieces until the reader gives less than 1; returns their sizes.
    std::vector<int> sizes(Bytes* all = nullptr, WORD buf_sz = 512) {
        std::vector<int> out;
        BYTE buf[1024];
        for (int guard = 0; guard < 10000; guard++) {
            const int16_t n = RD_INTELHEX_BIN_FILE(h, buf, buf_sz);
            out.push_back(n);
            if (n < 1) break;
            if (all) all->insert(all->end(), buf, buf + n);
        }
        return out;
    }
    void TearDown() override {
        if (h > 0) {
            EXPECT_EQ(CLOSE_FILE(h), 0);
        }
        FwTest::TearDown();
    }
};

}  // namespace

TEST_F(Reader, TwentyByteRecordsComeBackTwentyFiveAtATime) {
    open_records(records_of(60, 16));   // 1200 bytes + 2
    BYTE buf[512];
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), 500);
    EXPECT_EQ(plat_file_tell(h), 32 + 500) << "12 bytes back from where the read stopped";
    EXPECT_EQ(memcmp(buf, file.data() + 32, 500), 0);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), 500);
    EXPECT_EQ(buf[0], 16) << "the next piece begins with a whole record";
    EXPECT_EQ(buf[1] << 8 | buf[2], 25 * 16);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), 202) << "the last piece, trailer included";
    EXPECT_EQ(memcmp(buf, file.data() + 32 + 1000, 202), 0);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), 0);
}

TEST_F(Reader, PiecesFollowTheRecordBoundaries) {
    struct Case {
        const char* what;
        Bytes records;
        std::vector<int> sizes;
    };
    // 32-byte records (28 data bytes) fill 512 exactly; 0xFF records take 259.
    Bytes big = records_of(3, 0xFF);
    const Case cases[] = {
        {"exact 512", records_of(16, 28), {512, 2, 0}},
        {"ends at a multiple of 512", [] { Bytes r = records_of(31, 28); r.insert(r.end(), 30, 0); return r; }(),
         {512, 512, 0}},
        {"length 0xFF", big, {259, 259, 261, 0}},
        {"one short piece", records_of(3, 16), {62, 0}},
        {"records of 4", records_of(200, 0), {512, 290, 0}},
        {"empty file", {}, {2, 0}},
    };
    for (const Case& c : cases) {
        open_records(c.records);
        Bytes all;
        EXPECT_EQ(sizes(&all), c.sizes) << c.what;
        EXPECT_EQ(all, Bytes(file.begin() + 32, file.end())) << c.what;
        EXPECT_EQ(CLOSE_FILE(h), 0);
        h = 0;
    }
}

TEST_F(Reader, ALengthRunningPastTheBufferEndsThePieceThere) {
    // A count byte near the end of a full buffer claims more than is left;
    // the piece stops before it and the next call starts with it.
    Bytes r = records_of(25, 16);          // 500 bytes
    r.insert(r.end(), {0xF0, 0, 0, 0});    // claims 244 bytes: runs past 512
    r.resize(r.size() + 300, 0x33);
    open_records(r);
    BYTE buf[512];
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), 500);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), 306);
    EXPECT_EQ(buf[0], 0xF0);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), 0);
}

TEST_F(Reader, GarbageLengthsNeverReadPastTheBuffer) {
    // Every count byte 0xFF in a long file: pieces of 259 (two per full
    // buffer would be 518), all within the buffer, and an end.
    open_records(Bytes(5000, 0xFF));
    Bytes all;
    std::vector<int> got = sizes(&all);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), 0);
    for (size_t i = 0; i + 2 < got.size(); i++) EXPECT_EQ(got[i], 259);
    EXPECT_EQ(all.size(), 5002u);
}

TEST_F(Reader, SystemFailuresAreReadAndSeekErrors) {
    open_records(records_of(60, 16));
    BYTE buf[512];
    plat_file_fail_at(PLAT_FILE_READ, 1, EIO);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), ERR_IO_READ);
    plat_file_fail_at(PLAT_FILE_SEEK, 1, EINVAL);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), ERR_IO_SEEK);
    plat_file_fail_at(PLAT_FILE_TELL, 1, EINVAL);
    EXPECT_EQ(RD_INTELHEX_BIN_FILE(h, buf, 512), ERR_IO_SEEK);
}

TEST_F(Reader, PlainReadsGiveTheCountAndZeroAtTheEnd) {
    open_records(Bytes(1000, 0x20));
    BYTE buf[600];
    EXPECT_EQ(rd_bin_file(h, buf, 600), 600);
    EXPECT_EQ(rd_bin_file(h, buf, 600), 402);
    EXPECT_EQ(rd_bin_file(h, buf, 600), 0);
    plat_file_fail_at(PLAT_FILE_READ, 1, EIO);
    EXPECT_EQ(rd_bin_file(h, buf, 600), -1);
}
