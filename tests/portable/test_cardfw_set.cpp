// cardfw's fixture builders, judged by the system itself: the options of a
// set read by CMD_LINE, its files checked by VERIFY_FILE as a run checks
// them, the operation code read back through the file layer and laid out
// as a card programs it, which must give the set's flash_expected.
#include "test_files_fixture.h"

#include "errors/pcermsg.h"

#include <map>

using cardfw::Bytes;
using fwtest::FwTest;

namespace {

const primitive LOADER_ROW = {0, SW_SDL, FILE_TYP_IMAGE, 0, 0};

// Runs CMD_LINE over a run's command line with the set's options.
int16_t parse(const cardfw::Set& set, const std::string& dir) {
    std::vector<std::string> args = {"cardup", "-p1", "-r38400"};
    args.insert(args.end(), set.options.begin(), set.options.end());
    args.push_back("-d" + dir);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pcui_reset();
    return CMD_LINE(int(args.size()), argv.data());
}

// The operation code file's data and trailer as the download reads them:
// pieces of whole records (the record form) or plain reads (the block form).
Bytes read_as_downloaded(BYTE form) {
    DWORD bin_cnt = 0;
    BYTE group = 0;
    const int h = OPEN_FILE(SW_NAC, form, &bin_cnt, &group);
    EXPECT_GT(h, 0);
    if (h <= 0) return {};
    Bytes out;
    BYTE buf[512];
    for (int16_t n; (n = form == FILE_TYP_RECORDS ? RD_INTELHEX_BIN_FILE(h, buf, sizeof buf)
                                                  : rd_bin_file(h, buf, sizeof buf)) > 0;)
        out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(CLOSE_FILE(h), 0);
    EXPECT_EQ(out.size(), bin_cnt);
    return out;
}

// What a card programs from raw records (data records at their addresses,
// extended linear addresses applied, up to the end-of-file record): the
// bytes from the lowest address on, or nothing when they leave a gap.
struct Programmed {
    uint32_t base = 0;
    Bytes flash;
};
Programmed program_records(const Bytes& data) {
    std::map<uint32_t, uint8_t> at;
    uint32_t upper = 0;
    for (size_t i = 0; i + 4 <= data.size();) {
        const size_t count = data[i];
        const uint32_t addr = uint32_t(data[i + 1]) << 8 | data[i + 2];
        const BYTE type = data[i + 3];
        const uint8_t* p = data.data() + i + 4;
        if (type == cardfw::REC_EOF) break;
        if (type == cardfw::REC_EXT_LINEAR) upper = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16;
        if (type == cardfw::REC_DATA)
            for (size_t k = 0; k < count; k++) at[upper + addr + uint32_t(k)] = p[k];
        i += 4 + count;
    }
    Programmed out;
    if (at.empty()) return out;
    out.base = at.begin()->first;
    for (const auto& [addr, byte] : at) {
        if (addr != out.base + out.flash.size()) return {};
        out.flash.push_back(byte);
    }
    return out;
}

struct SetCase {
    const char* name;
    cardfw::SetSpec spec;
    int16_t opcode_verified;  // what VERIFY_FILE says of the operation code
};
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

cardfw::SetSpec records_across_64k() {
    cardfw::SetSpec s;
    s.loader_prefix = "ab";
    s.opcode_prefix = "cd";
    s.loader_cards = {4, 9};
    s.opcode = {cardfw::Fill::Random, 3000, 5};
    s.rec_len = 27;
    s.base = 0x1FF00;  // the records cross into the next 64 KiB
    return s;
}

cardfw::SetSpec blocks_of_group_two() {
    cardfw::SetSpec s;
    s.group = 2;
    s.loader = {cardfw::Fill::Count, 700, 1};
    s.opcode_form = FILE_TYP_IMAGE;
    s.opcode = {cardfw::Fill::Random, 5000, 3};
    return s;
}

cardfw::SetSpec loader_alone() {
    cardfw::SetSpec s;
    s.group = 4;
    s.with_opcode = false;
    return s;
}

cardfw::SetSpec opcode_of_another_group() {
    cardfw::SetSpec s;
    s.opcode_group = 2;
    s.opcode = {cardfw::Fill::Zero, 100, 1};
    return s;
}

class CardfwSet : public FwTest, public ::testing::WithParamInterface<SetCase> {};

}  // namespace

TEST_P(CardfwSet, IsWhatTheSystemReadsAndWhatTheCardIsLeftHolding) {
    const SetCase& c = GetParam();
    const cardfw::Set set = cardfw::write_set(tmp.path, c.spec);
    ASSERT_EQ(parse(set, tmp.path), 0);
    cardupfn_init(groups);

    int16_t rc = -1;
    fwtest::capture([&] { rc = VERIFY_FILE(&LOADER_ROW); });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(GROUPID, c.spec.group);
    Bytes cards(CARDLIST, CARDLIST + 15);
    cards.resize(c.spec.loader_cards.size());
    EXPECT_EQ(cards, c.spec.loader_cards);
    EXPECT_EQ(std::string(fw_seen_of(SW_SDL)->path), set.loader_path);
    EXPECT_EQ(size_t(fw_seen_of(SW_SDL)->size), 32 + c.spec.loader.size + 2);
    EXPECT_TRUE(cardfw::inspect(cardfw::read_file(set.loader_path)).ok);

    if (!c.spec.with_opcode) {
        EXPECT_EQ(set.opcode_path, "");
        EXPECT_EQ(set.options.size(), 2u) << "no operation code options";
        EXPECT_TRUE(set.flash_expected.empty());
        return;
    }
    const BYTE form = c.spec.opcode_form;
    const primitive opcode_row = {0, SW_NAC, form, 0, 0};
    fwtest::capture([&] { rc = VERIFY_FILE(&opcode_row); });
    EXPECT_EQ(rc, c.opcode_verified);
    EXPECT_EQ(std::string(fw_seen_of(SW_NAC)->path), set.opcode_path);
    const cardfw::Inspection in = cardfw::inspect(cardfw::read_file(set.opcode_path));
    EXPECT_TRUE(in.ok) << in.reason;
    EXPECT_EQ(in.hdr.group_id, c.spec.opcode_group ? c.spec.opcode_group : c.spec.group);
    EXPECT_EQ(set.opcode_image, cardfw::fill(c.spec.opcode));
    if (rc != 0) return;

    const Bytes sent = read_as_downloaded(form);
    if (form == FILE_TYP_RECORDS) {
        const Programmed p = program_records(sent);
        EXPECT_EQ(p.base, set.flash_base);
        EXPECT_EQ(p.flash, set.flash_expected);
        ASSERT_TRUE(in.walk.has_value());
        EXPECT_EQ(in.walk->lo, c.spec.base);
    } else {
        // The blocks one after the other, the trailer too, from 0.
        EXPECT_EQ(set.flash_base, 0u);
        EXPECT_EQ(sent, set.flash_expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CardfwSet,
    ::testing::Values(SetCase{"GroupOneRecordsAcross64KiB", records_across_64k(), 0},
                      SetCase{"GroupTwoBlocks", blocks_of_group_two(), 0}, SetCase{"LoaderAlone", loader_alone(), 0},
                      SetCase{"OperationCodeOfAnotherGroup", opcode_of_another_group(), ERR_FILE_GROUP_MISMATCH}),
    [](const ::testing::TestParamInfo<SetCase>& i) { return std::string(i.param.name); });

// The headers of the builders, field by field on disk: the layout a
// loader or operation code file of another build must share.
TEST(CardfwSet, HeadersCarryTheFixturesVersionsTypesAndLists) {
    const Bytes loader = cardfw::pack(cardfw::loader_header(3, "Zq", {5, 6}), {});
    EXPECT_EQ(Bytes(loader.begin() + 7, loader.begin() + 32),
              support::hex("00 01 01 00 02 01 01 03 5A 71 05 06 00 00 00 00 00 00 00 00 00 00 00 00 00"));
    const Bytes opcode = cardfw::pack(cardfw::opcode_header(2, FILE_TYP_IMAGE, "st", {4}), {});
    EXPECT_EQ(Bytes(opcode.begin() + 7, opcode.begin() + 32),
              support::hex("00 01 02 00 00 01 01 02 73 74 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}
