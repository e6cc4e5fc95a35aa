// cardfw's library: packing, Intel HEX, inspection (every host).
#include "cardfw/cardfw.h"

#include "crc/pccrc.h"
#include "platform/platform.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>

using cardfw::Bytes;
using cardfw::Header;

namespace {

// The version parts, prefix letters and card numbers all differ, so two of them swapped in the
// header would show up in the byte comparison.
Header every_field() {
    Header h;
    h.sw_typ = 0;
    h.file_typ = FILE_TYP_RECORDS;
    h.ver[0] = 12; h.ver[1] = 34; h.ver[2] = 56;
    h.prefix = "Qz";
    h.group_id = 2;
    h.cards = {7, 8, 9, 10, 11};
    return h;
}

}  // namespace

// Packs a full header with records, checks the bytes on disk against literals, then has inspect
// read the same file back. Checking both ways matters: a mistake made alike in pack and inspect
// would survive the round trip alone.
TEST(CardfwPack, HeaderDataAndTrailerRoundTrip) {
    const Bytes records = cardfw::image_to_records(cardfw::fill(cardfw::Fill::Random, 777), 0x20000, 32);
    const Bytes file = cardfw::pack(every_field(), records);
    // 32 header bytes in front and the two CRC bytes behind.
    ASSERT_EQ(file.size(), 32 + records.size() + 2);
    // The header on disk, byte by byte.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 3), support::hex("01 02 03"));
    const uint32_t n = uint32_t(records.size());
    // The byte count is stored low byte first and covers the records without the trailer. The two
    // high bytes are 0 because the data is far below 64 KiB.
    EXPECT_EQ(Bytes(file.begin() + 3, file.begin() + 7), Bytes({uint8_t(n), uint8_t(n >> 8), 0, 0}));
    // From offset 7: card type 0, version 12 34 56 as 0C 22 38, software type 0, file type 2,
    // header version 1, group 2, "Qz" as 51 7A, then the card list padded with zeros to the end of
    // the header.
    EXPECT_EQ(Bytes(file.begin() + 7, file.begin() + 32),
              support::hex("00 0C 22 38 00 02 01 02 51 7A 07 08 09 0A 0B 00 00 00 00 00 00 00 00 00 00"));
    // Running the CRC over the data and its stored trailer ends in one fixed residue whatever the
    // data is. The header lies outside the CRC.
    EXPECT_EQ(CRCGENN(CRC_START, file.data() + 32, DWORD(records.size() + 2)), CRC_RESIDUE);

    const cardfw::Inspection in = cardfw::inspect(file);
    EXPECT_TRUE(in.ok) << in.reason;
    EXPECT_EQ(memcmp(&in.hdr, file.data(), 32), 0);
    EXPECT_TRUE(in.crc_ok);
    ASSERT_TRUE(in.walk.has_value());
    // 777 bytes at 32 a record make 24 full records and one of 9, so 25; address and end records
    // are not counted here.
    EXPECT_EQ(in.walk->data_records, 25u);
    EXPECT_EQ(in.walk->lo, 0x20000u);
    // hi is the address of the last byte, not the one after it.
    EXPECT_EQ(in.walk->hi, 0x20000u + 776);
    EXPECT_TRUE(in.walk->ends_with_eof);
}

TEST(CardfwPack, VersionZeroHeaderCarriesOnlyTheCardType) {
    Header h;
    h.hdr_version = 0;
    h.card_typ = 3;
    const Bytes file = cardfw::pack(h, Bytes(5, 1));
    EXPECT_EQ(file[7], 3);
    EXPECT_EQ(file[13], 0);
    // Group, prefix and card list stay zero in a version 0 header, and inspect must still accept
    // it although the list is empty.
    EXPECT_EQ(Bytes(file.begin() + 14, file.begin() + 32), Bytes(18, 0));
    EXPECT_TRUE(cardfw::inspect(file).ok);
}

TEST(CardfwPack, TrailerIsTheStoredComplement) {
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The CRC is 0x906E, stored low byte first; it is the well-known CRC-16/X-25 check value for
    // these nine digits. With no data the complement of the start value remains, which is 0.
    EXPECT_EQ(cardfw::trailer(digits), support::hex("6E 90"));
    EXPECT_EQ(cardfw::trailer({}), support::hex("00 00"));
}

TEST(CardfwPack, FilesAreWrittenUnderTheNameCardupOpens) {
    support::TempDir tmp;
    Header h;
    h.ver[0] = 1; h.ver[1] = 1; h.ver[2] = 0;
    // cardup's own name builder decides: the host's separator, none added
    // after a root.
    const std::string sep(1, plat_dir_sep());
    const std::string path = cardfw::write_to_dir(tmp.path, h, Bytes(3, 9));
    // Version 1.1.0 becomes 010100, two digits a part, behind the prefix t1. The test sets just
    // the version, so the prefix and the extension come from Header's defaults.
    EXPECT_EQ(path, tmp.path + sep + "t1010100.SDL");
    EXPECT_EQ(tmp.read("t1010100.SDL"), cardfw::pack(h, Bytes(3, 9)));
    EXPECT_EQ(cardfw::cardup_name(sep, h), sep + "t1010100.SDL");
}

TEST(CardfwHex, TextRecordsBecomeRawRecordsWithoutChecksums) {
    const std::string text =
        ":020000021000EC\r\n"
        ":10010000214601360121470136007EFE09D2190140\r\n"
        "\r\n"
        ":00000001FF\r\n";
    const Bytes raw = cardfw::ihex_to_records(text);
    // The colon and the checksum go, the count, address, type and data stay, and the blank line is
    // skipped.
    EXPECT_EQ(raw, support::hex("02 00 00 02 10 00 "
                                "10 01 00 00 21 46 01 36 01 21 47 01 36 00 7E FE 09 D2 19 01 "
                                "00 00 00 01"));
    const cardfw::RecordWalk w = cardfw::walk_records(raw.data(), raw.size());
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.count, 3u);
    // Segment 0x1000 times 16 is 0x10000; adding the record's offset 0x0100 gives 0x10100, and 16
    // bytes end at 0x1010F.
    EXPECT_EQ(w.lo, 0x10100u) << "extended segment address applied";
    EXPECT_EQ(w.hi, 0x1010Fu);
}

TEST(CardfwHex, BadTextIsRefusedWithItsLine) {
    // The rows about type, count and address length carry correct checksums, so the refusal must
    // come from the fault they name. For type 6, 01 + 06 + AA is B1, and B1 + 4F is 0 modulo 256.
    const struct { const char* text; const char* why; } cases[] = {
        {":10010000214601360121470136007EFE09D2190141\n:00000001FF\n", "line 1: checksum"},
        {":00000001FF\n:00000001FF\n", "line 2: record after the end-of-file"},
        {":0100000000FF\n", "no end-of-file record"},
        {"10010000\n", "line 1: does not begin"},
        {":0G00000001FF\n", "not a hex digit"},
        {":0300000001FC\n", "count 3 does not match"},
        {":020000040001F9\n:01000006AA4F\n:00000001FF\n", "line 2: unknown record type 6"},
        {":0100000401FA\n:00000001FF\n", "address record needs 2"},
    };
    for (auto c : cases) {
        try {
            cardfw::ihex_to_records(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const cardfw::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
        }
    }
}

TEST(CardfwHex, ImagesCrossing64KiBGetALinearAddressRecord) {
    const Bytes image = cardfw::fill(cardfw::Fill::Count, 16);
    // The 16 bytes would fit one record, but a record's offset has 16 bits. Eight bytes reach
    // 0xFFFF, an address record then sets the upper half to 1, and the other eight start again at
    // offset 0.
    const Bytes raw = cardfw::image_to_records(image, 0xFFF8, 16);
    EXPECT_EQ(raw, support::hex("08 FF F8 00 00 01 02 03 04 05 06 07 "
                                "02 00 00 04 00 01 "
                                "08 00 00 00 08 09 0A 0B 0C 0D 0E 0F "
                                "00 00 00 01"));
    const std::string text = cardfw::image_to_ihex(image, 0xFFF8, 16);
    EXPECT_EQ(cardfw::ihex_to_records(text), raw);
    const cardfw::RecordWalk w = cardfw::walk_records(raw.data(), raw.size());
    EXPECT_EQ(w.lo, 0xFFF8u);
    EXPECT_EQ(w.hi, 0x10007u);
}

TEST(CardfwInspect, EachFaultHasItsReason) {
    const Bytes good = cardfw::pack(every_field(), cardfw::image_to_records(Bytes(100, 5)));
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        const char* reason;
    };
    // The CRC does not cover the header, so the group and card list rows are caught by their own
    // checks. The huge claim is 0xFFFFFFFF: with 34 bytes of header and trailer added it would
    // wrap to 33 in 32-bit arithmetic and look small enough.
    const Case cases[] = {
        {"empty", [](Bytes& f) { f.clear(); }, "truncated header (0 bytes)"},
        {"short header", [](Bytes& f) { f.resize(31); }, "truncated header (31 bytes)"},
        {"marker", [](Bytes& f) { f[0] = 9; }, "wrong marker 09 02 03"},
        {"short data", [](Bytes& f) { f.pop_back(); }, "truncated data"},
        {"huge claim", [](Bytes& f) { f[3] = f[4] = f[5] = f[6] = 0xFF; }, "truncated data"},
        {"data byte", [](Bytes& f) { f[40] ^= 0x10; }, "bad CRC"},
        {"group", [](Bytes& f) { f[14] = 5; }, "invalid group 5"},
        {"card list", [](Bytes& f) { f[18] = 0; }, "invalid card list"},
    };
    for (const Case& c : cases) {
        Bytes f = good;
        c.change(f);
        const cardfw::Inspection in = cardfw::inspect(f);
        EXPECT_FALSE(in.ok) << c.what;
        // rfind from position 0 tests for a prefix, so a reason may go on with further detail.
        EXPECT_EQ(in.reason.rfind(c.reason, 0), 0u) << c.what << ": " << in.reason;
    }
}

TEST(CardfwInspect, RecordWalksFindBadLengthsAndAMissingEnd) {
    // A bad length is reported where its record starts. In the third row 5 bytes are claimed and 4
    // follow, so offset 0; in the fourth a good record of 6 bytes comes first, and the 2 bytes
    // left cannot hold a record head.
    const struct { const char* raw; bool ok; const char* reason; } cases[] = {
        {"00 00 00 01", true, ""},
        {"02 00 00 00 AA BB 00 00 00 01", true, ""},
        {"05 00 00 00 AA BB 00 00", false, "bad record length at data offset 0"},
        {"02 00 00 00 AA BB 00 00", false, "bad record length at data offset 6"},
        {"02 00 00 00 AA BB", false, "no end-of-file record"},
        {"00 00 00 01 00 00 00 01", false, "records after the end-of-file record"},
        {"", false, "no end-of-file record"},
    };
    for (auto c : cases) {
        const Bytes raw = support::hex(c.raw);
        const cardfw::RecordWalk w = cardfw::walk_records(raw.data(), raw.size());
        EXPECT_EQ(w.ok, c.ok) << c.raw;
        // An empty expected reason matches whatever comes, so the good rows are judged by ok.
        EXPECT_EQ(w.reason.rfind(c.reason, 0), 0u) << c.raw << ": " << w.reason;
    }
}

TEST(CardfwInspect, DescribesEveryField) {
    // 40 bytes from 0x100 end at 0x127. They take three data records, and the end-of-file record
    // makes four; below 64 KiB no address record is added.
    const std::string text = cardfw::describe(cardfw::inspect(cardfw::pack(every_field(),
                                                  cardfw::image_to_records(Bytes(40, 1), 0x100))), "f");
    for (const char* want : {"marker:        01 02 03", "byte_cnt:      ", "card_typ:      0", "sw_ver:        12.34.56",
                             "sw_typ:        0 (NAC", "file_typ:      2 (hex-record", "hdr_version:   1",
                             "group_id:      2", "file_prefix:   \"Qz\"", "card_list:     7 8 9 10 11 0",
                             "holds", "records:       4 (3 data), addresses 00000100-00000127",
                             "last is the end-of-file record", "result:        OK"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}
