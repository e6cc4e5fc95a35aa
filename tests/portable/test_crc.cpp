// CRC-16 (CRCGENN): the table against one built bit by bit, the check value
// and residue, a zero count, chaining at every split (every host).
#include "crc/pccrc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The array also holds a terminating NUL, so the tests pass a length of 9 rather than its size.
const char DIGITS[] = "123456789";

// The table built bit by bit, to compare the fixed data against.
WORD table_entry(int i) {
    WORD c = (WORD)i;
    // Bits leave at the low end, and each 1 shifted out folds in 0x8408. Entry 1 goes 0x8408,
    // 0x4204, 0x2102, 0x1081, 0x8C48, 0x4624, 0x2312, 0x1189.
    for (int k = 0; k < 8; k++) c = (c & 1) ? (WORD)((c >> 1) ^ 0x8408) : (WORD)(c >> 1);
    return c;
}

std::vector<BYTE> sample(size_t n) {
    std::vector<BYTE> v(n);
    // 131 is odd, so 256 successive bytes are all different; the first are 7, 138 and 13.
    for (size_t i = 0; i < n; i++) v[i] = (BYTE)(i * 131 + 7);
    return v;
}

TEST(Crc, TableIsTheReflectedCcittTable) {
    for (int i = 0; i < 256; i++) ASSERT_EQ(CRCTABLE[i], table_entry(i)) << "entry " << i;
    const WORD first[8] = {0x0000, 0x1189, 0x2312, 0x329B, 0x4624, 0x57AD, 0x6536, 0x74BF};
    for (int i = 0; i < 8; i++) EXPECT_EQ(CRCTABLE[i], first[i]);
    EXPECT_EQ(CRCTABLE[255], 0x0F78);
}

TEST(Crc, CheckValueAndResidueOverTheNineDigits) {
    WORD crc = CRCGENN(CRC_START, DIGITS, 9);
    EXPECT_EQ(crc, 0x6F91);
    WORD stored = crc ^ 0xFFFF;
    EXPECT_EQ(stored, 0x906E);
    BYTE framed[11];
    memcpy(framed, DIGITS, 9);
    // The complement goes in low byte first, the order in which a right-shifting register takes
    // its bits; swapped bytes would not give the residue.
    framed[9] = (BYTE)(stored & 0xFF);
    framed[10] = (BYTE)(stored >> 8);
    EXPECT_EQ(framed[9], 0x6E);
    EXPECT_EQ(framed[10], 0x90);
    EXPECT_EQ(CRCGENN(CRC_START, framed, 11), CRC_RESIDUE);
    // One flipped bit anywhere is caught.
    for (int i = 0; i < 11 * 8; i++) {
        BYTE bad[11];
        memcpy(bad, framed, 11);
        // Bit 77, for example, is bit 5 of byte 9, so the stored CRC is damaged as well as the
        // digits.
        bad[i / 8] ^= (BYTE)(1 << (i % 8));
        EXPECT_NE(CRCGENN(CRC_START, bad, 11), CRC_RESIDUE) << "bit " << i;
    }
}

TEST(Crc, ZeroCountLeavesTheRegister) {
    for (WORD start : {WORD(0), WORD(0xFFFF), WORD(0x1234)}) {
        EXPECT_EQ(CRCGENN(start, DIGITS, 0), start);
        EXPECT_EQ(CRCGENR(start, 0xAA, 0), start);
    }
}

TEST(Crc, ChainingAtEverySplitEqualsOneRun) {
    std::vector<BYTE> buf = sample(300);
    WORD whole = CRCGENN(CRC_START, buf.data(), (DWORD)buf.size());
    // Both ends are included, so at cut 0 and cut 300 one of the two calls gets a zero count.
    for (size_t cut = 0; cut <= buf.size(); cut++) {
        WORD a = CRCGENN(CRC_START, buf.data(), (DWORD)cut);
        ASSERT_EQ(CRCGENN(a, buf.data() + cut, (DWORD)(buf.size() - cut)), whole) << "cut " << cut;
    }
}

TEST(Crc, ByteByByteEqualsBuffer) {
    std::vector<BYTE> buf = sample(1000);
    WORD crc = CRC_START;
    for (BYTE b : buf) crc = CRCGEN(crc, b);
    EXPECT_EQ(crc, CRCGENN(CRC_START, buf.data(), (DWORD)buf.size()));
}

TEST(Crc, RepeatedByteEqualsFilledBufferBeyond16Bits) {
    // A count cut to 16 bits would turn 65536 into 0 and 70001 into 4465.
    for (DWORD n : {DWORD(1), DWORD(65535), DWORD(65536), DWORD(70001)}) {
        for (BYTE b : {BYTE(0x00), BYTE(0xFF), BYTE(0x5A)}) {
            std::vector<BYTE> buf(n, b);
            EXPECT_EQ(CRCGENR(CRC_START, b, n), CRCGENN(CRC_START, buf.data(), n)) << n << " x " << int(b);
        }
    }
    // The whole 32-bit count is used: 65536 bytes are not 0 bytes.
    std::vector<BYTE> big(65536, 0x5A);
    // The loop above would still pass if both functions cut the count alike; this line would not,
    // since a zero count returns the start value.
    EXPECT_NE(CRCGENN(CRC_START, big.data(), 65536), CRC_START);
}

}  // namespace
