// The whole-file CRC check: pieces of at most 4096 bytes, the percent
// counter, the residue, and the position left at the first data byte.
#include "test_files_fixture.h"

#include "errors/pcermsg.h"

#include <cerrno>

using fwtest::FwTest;
using cardfw::Bytes;
using cardfw::Header;

namespace {

// Spinner steps in the captured output: one per PUT_PERCENT, so one per piece.
size_t spinner_steps(const std::string& out) {
    // Counts runs of four bytes: a space, a spinner character and two backspaces. Only the first
    // byte of a run is a space, so two matches can't overlap.
    size_t n = 0;
    for (size_t i = 0; i + 3 < out.size(); i++) {
        // strchr also finds the terminating zero of its string, so a zero byte in the output would
        // pass as a spinner character without the second test.
        const bool spin_char = strchr("\xB3/-\\", out[i + 1]) != nullptr && out[i + 1] != '\0';
        if (out[i] == ' ' && spin_char && out[i + 2] == '\b' && out[i + 3] == '\b') n++;
    }
    return n;
}

// The starting values differ from the 0 and 32 of a good check, so a loader that did not open
// can't look like a pass.
struct Checked {
    int16_t rc = 1;
    int32_t pos = -2;
    std::string out;
};

// Opens the loader, runs the CRC check, notes the position, closes.
Checked check_loader() {
    Checked c;
    DWORD bin_cnt = 0;
    BYTE group = 0;
    const int h = OPEN_FILE(SW_SDL, FILE_TYP_IMAGE, &bin_cnt, &group);
    EXPECT_GT(h, 0);
    // The ASSERT macros return without a value and can't be used in a function that returns one,
    // so a failed open is noted above and left here.
    if (h <= 0) return c;
    c.out = fwtest::capture([&] { c.rc = VERIFY_FILE_CRC(h, bin_cnt); });
    // Must come before the close, while the handle still has a position.
    c.pos = plat_file_tell(h);
    EXPECT_EQ(CLOSE_FILE(h), 0);
    return c;
}

}  // namespace

TEST_F(FwTest, CrcIsReadInPiecesOfAtMost4096) {
    // bin_cnt counts the data and the two trailer bytes. With 4097 the first piece ends between
    // the two trailer bytes, so the CRC has to carry over from one piece to the next.
    const struct { DWORD bin_cnt; size_t pieces; const char* last; } cases[] = {
        {2, 1, "100 %"}, {4096, 1, "100 %"}, {4097, 2, "100 %"}, {8192, 2, "100 %"}, {8193, 3, "100 %"},
    };
    for (auto c : cases) {
        put(loader(), cardfw::fill(cardfw::Fill::Random, c.bin_cnt - 2, c.bin_cnt));
        Checked r = check_loader();
        EXPECT_EQ(r.rc, 0) << c.bin_cnt;
        EXPECT_EQ(r.pos, 32) << c.bin_cnt;
        EXPECT_EQ(spinner_steps(r.out), c.pieces) << c.bin_cnt;
        EXPECT_NE(r.out.find(c.last), std::string::npos) << c.bin_cnt;
    }
}

TEST_F(FwTest, ThreePiecesShowTheirTruncatedPercentages) {
    put(loader(), Bytes(8191, 0x11));   // BinCnt 8193: 4096 -> 49, 8192 -> 99, 8193 -> 100
    Checked r = check_loader();
    EXPECT_EQ(r.rc, 0);
    const size_t p49 = r.out.find("49 %"), p99 = r.out.find("99 %"), p100 = r.out.find("100 %");
    // A missing figure gives npos, the largest size_t, and would pass as the right side of
    // EXPECT_LT. So each one must be found before the order is compared.
    ASSERT_NE(p49, std::string::npos);
    ASSERT_NE(p99, std::string::npos);
    ASSERT_NE(p100, std::string::npos);
    EXPECT_LT(p49, p99);
    EXPECT_LT(p99, p100);
}

TEST_F(FwTest, AChangedByteIsACrcErrorAndAMissingOneAReadError) {
    // 32 header bytes, 5000 data bytes and 2 trailer bytes. The changes below are made after
    // packing, so the header still claims 5000: one byte short leaves 5001 of the 5002 to be read,
    // and 700 extra bytes lie beyond the count. Data byte 4321 falls in the second piece.
    const Bytes good = cardfw::pack(loader(), cardfw::fill(cardfw::Fill::Count, 5000));
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        int16_t code;
    };
    const Case cases[] = {
        {"as packed", [](Bytes&) {}, 0},
        {"one data byte changed", [](Bytes& f) { f[32 + 4321] ^= 0x40; }, ERR_FILE_CRC},
        {"trailer changed", [](Bytes& f) { f.back() ^= 1; }, ERR_FILE_CRC},
        {"one byte short", [](Bytes& f) { f.pop_back(); }, ERR_IO_READ},
        {"no data at all", [](Bytes& f) { f.resize(32); }, ERR_IO_READ},
        {"bytes behind the trailer", [](Bytes& f) { f.insert(f.end(), 700, 0xAB); }, 0},
    };
    for (const Case& c : cases) {
        Bytes f = good;
        c.change(f);
        put_bytes(SW_SDL, f);
        // The text for a read error depends on the stored system error. A file that merely ends
        // early sets none, so an old value must not linger when the general text is expected
        // below.
        plat_errno_set(0);
        Checked r = check_loader();
        EXPECT_EQ(r.rc, c.code) << c.what;
        if (c.code == 0) {
            EXPECT_EQ(r.pos, 32) << c.what;
        }
        if (c.code == ERR_IO_READ) {
            EXPECT_STREQ(err_text(ERR_IO_READ), "File I/O Error") << c.what;
        }
        EXPECT_EQ(CURFILEHANDLE, 0);
    }
}

TEST_F(FwTest, AnEmptyProgramHasOnlyItsTrailer) {
    put(loader(), Bytes());
    Checked r = check_loader();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.pos, 32);
    EXPECT_EQ(spinner_steps(r.out), 1u);
}

TEST_F(FwTest, AHugeClaimEndsInAReadErrorAtTheEndOfTheFile) {
    // BinCnt 0xFFFFFFFF, the largest count that fits: the read runs out.
    Header h = loader();
    // Adding the trailer gives 0xFFFFFFFF without wrapping. The 9000 data bytes fill two pieces of
    // 4096, and the third comes up short.
    h.byte_cnt = 0xFFFFFFFDu;
    put(h, Bytes(9000, 7));
    Checked r = check_loader();
    EXPECT_EQ(r.rc, ERR_IO_READ);
}

TEST_F(FwTest, ACountThatWrapsRoundIsACrcError) {
    // byte_cnt + 2 wraps to 0 or 1: the file opens, and the check over no
    // byte or one byte cannot meet the residue, whatever the data.
    struct Case { DWORD byte_cnt, bin_cnt; };
    for (const Case c : {Case{0xFFFFFFFEu, 0}, Case{0xFFFFFFFFu, 1}}) {
        // With a count of 1 only the first data byte is checked, so these 256 values cover every
        // possible input.
        for (int b = 0; b < 256; b++) {
            Header h = loader();
            h.byte_cnt = c.byte_cnt;
            put(h, Bytes(40, BYTE(b)));
            // Neither expected count is 7, so the comparison below shows that OPEN_FILE stored the
            // wrapped value.
            DWORD bin_cnt = 7;
            BYTE group = 0;
            const int fh = OPEN_FILE(SW_SDL, FILE_TYP_IMAGE, &bin_cnt, &group);
            ASSERT_GT(fh, 0) << c.byte_cnt;
            EXPECT_EQ(bin_cnt, c.bin_cnt);
            int16_t rc = 1;
            fwtest::capture([&] { rc = VERIFY_FILE_CRC(fh, bin_cnt); });
            EXPECT_EQ(rc, ERR_FILE_CRC) << c.byte_cnt << " byte " << b;
            EXPECT_EQ(CLOSE_FILE(fh), 0);
        }
    }
}

TEST_F(FwTest, FailuresOfTheSystemCallsKeepTheirCodes) {
    put(loader(), Bytes(5000, 3));
    struct Case { int op, nth, host; int16_t code; const char* text; };
    const Case cases[] = {
        {PLAT_FILE_READ, 2, EBADF, ERR_IO_READ, "Bad File Number"},   // 1st read is the header
        {PLAT_FILE_READ, 3, EIO, ERR_IO_READ, "File I/O Error"},
        {PLAT_FILE_SEEK, 1, EINVAL, ERR_IO_SEEK, "Invalid Argument"},
    };
    for (const Case& c : cases) {
        DWORD bin_cnt = 0;
        BYTE group = 0;
        // Armed before the open, so the open's own header read counts as the first. The 5002 bytes
        // then take reads 2 and 3, one for each piece.
        plat_file_fail_at(c.op, c.nth, c.host);
        const int h = OPEN_FILE(SW_SDL, FILE_TYP_IMAGE, &bin_cnt, &group);
        ASSERT_GT(h, 0);
        int16_t rc = 0;
        fwtest::capture([&] { rc = VERIFY_FILE_CRC(h, bin_cnt); });
        EXPECT_EQ(rc, c.code);
        // EBADF and EIO share the code ERR_IO_READ but differ in text, so the host's error must
        // survive until err_text is called.
        EXPECT_STREQ(err_text(rc), c.text);
        EXPECT_EQ(CLOSE_FILE(h), 0);
    }
}

TEST_F(FwTest, ASeekThatCannotBeMadeIsASeekError) {
    // A pipe reads like a file but has no position.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const Bytes data = cardfw::fill(cardfw::Fill::Count, 100);
    const Bytes t = cardfw::trailer(data);
    // These 102 bytes fit in the pipe's buffer, so writing them before anyone reads does not
    // block.
    ASSERT_EQ(write(p[1], data.data(), data.size()), ssize_t(data.size()));
    ASSERT_EQ(write(p[1], t.data(), 2), 2);
    int16_t rc = 0;
    // The count and the trailer are both right, which leaves the seek back to the data as the step
    // that fails.
    fwtest::capture([&] { rc = VERIFY_FILE_CRC(p[0], 102); });
    EXPECT_EQ(rc, ERR_IO_SEEK);
    close(p[0]);
    close(p[1]);
}

// The check keeps the trailer it read and OPEN_FILE the file's SHA-256 for
// the record, a trailer split over two pieces too (4097 bytes: the last
// piece is one byte).
TEST_F(FwTest, TheCheckKeepsTheTrailerAndTheOpenTheDigest) {
    for (size_t data : {size_t(5000), size_t(4095)}) {
        const std::string path = put(loader(), cardfw::fill(cardfw::Fill::Random, data, 3));
        Checked r = check_loader();
        EXPECT_EQ(r.rc, 0) << data;
        const fw_seen* s = fw_seen_of(SW_SDL);
        ASSERT_NE(s, nullptr);
        const Bytes bytes = cardfw::read_file(path);
        EXPECT_TRUE(s->trailer_read) << data;
        EXPECT_EQ(s->trailer, WORD(bytes[bytes.size() - 2] | bytes[bytes.size() - 1] << 8)) << data;
        EXPECT_TRUE(s->hashed) << data;
    }
}
