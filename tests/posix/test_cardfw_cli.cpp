// cardfw's command line: the program run as a user runs it (POSIX: it
// starts the built program).
#include "cardfw/cardfw.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using cardfw::Bytes;

// Packs a good file, reads it back, then damages a copy, so that the only difference between the
// OK and the failing file is one byte.
TEST(CardfwCli, PackThenInfoThenACorruptedByte) {
    NEED_PROGRAMS(CARDFW_BIN);
    support::TempDir tmp;
    auto pack = support::run_program({CARDFW_BIN, "pack", "--sw-type=NAC", "--file-type=records",
                                      "--version=1.2.0", "--prefix=st", "--group=1", "--cards=4,3",
                                      "--fill=random", "--size=3000", "--rec-len=32", "--base=0x8000",
                                      "--dir=" + tmp.path});
    ASSERT_EQ(pack.status, 0) << pack.out;
    EXPECT_EQ(pack.out, tmp.path + "/st010200.NAC\n");
    auto info = support::run_program({CARDFW_BIN, "info", tmp.path + "/st010200.NAC"});
    EXPECT_EQ(info.status, 0) << info.out;
    // 3000 bytes at 32 a record are 93 full records and one of 24, so 94 with data, plus one
    // without. The last address is 0x8000 + 3000 - 1 = 0x8BB7.
    EXPECT_NE(info.out.find("records:       95 (94 data), addresses 00008000-00008BB7"), std::string::npos)
        << info.out;

    Bytes f = tmp.read("st010200.NAC");
    // Offset 100 lies behind the 32-byte header, so the header still reads well and the fault is
    // left for the CRC to find.
    f[100] ^= 0xFF;
    tmp.write("bad.NAC", f);
    // The good file comes first: one bad file among several is enough for exit status 1.
    info = support::run_program({CARDFW_BIN, "info", tmp.path + "/st010200.NAC", tmp.path + "/bad.NAC"});
    EXPECT_EQ(info.status, 1);
    EXPECT_NE(info.out.find("FAIL: bad CRC"), std::string::npos) << info.out;
}

TEST(CardfwCli, PacksIntelHexTextAndTheVersionZeroHeader) {
    NEED_PROGRAMS(CARDFW_BIN);
    support::TempDir tmp;
    auto hex = support::run_program({CARDFW_BIN, "ihex", "--fill=count", "--size=100", "--rec-len=20",
                                     "--out=" + tmp.file("app.hex")});
    ASSERT_EQ(hex.status, 0);
    auto pack = support::run_program({CARDFW_BIN, "pack", "--sw-type=NAC", "--file-type=records",
                                      "--version=2.0.1", "--prefix=qm", "--hdr-version=0", "--card-type=QM",
                                      "--out=" + tmp.file("x.NAC"), tmp.file("app.hex")});
    ASSERT_EQ(pack.status, 0) << pack.out;
    const cardfw::Inspection in = cardfw::inspect(tmp.read("x.NAC"));
    EXPECT_TRUE(in.ok) << in.reason;
    EXPECT_EQ(in.hdr.hdr_version, 0);
    EXPECT_EQ(in.hdr.card_typ, 1);
    // 100 bytes at 20 a record make 5 data records.
    EXPECT_EQ(in.walk->data_records, 5u);
    const Bytes hexfile = tmp.read("app.hex"), packed = tmp.read("x.NAC");
    // Without the 32-byte header and the 2-byte trailer, the packed file must equal what the
    // library makes of the same hex text, so the program and the library are held to one
    // conversion.
    EXPECT_EQ(Bytes(packed.begin() + 32, packed.end() - 2),
              cardfw::ihex_to_records(std::string(hexfile.begin(), hexfile.end())));
}

TEST(CardfwCli, RefusesWhatItCannotDo) {
    NEED_PROGRAMS(CARDFW_BIN);
    support::TempDir tmp;
    // Each command line is meant to have one fault, so that a refusal can be put down to it: the
    // first names no data source, and 1.100.0 has a part too long for the two digits that a file
    // name gives it. When adding a row, keep the rest of its options valid, or the test passes for
    // the wrong reason.
    const std::vector<std::vector<std::string>> bad = {
        {CARDFW_BIN, "pack", "--sw-type=SDL", "--version=1.1.0", "--prefix=t1", "--group=1", "--cards=4"},
        {CARDFW_BIN, "pack", "--sw-type=XYZ", "--version=1.1.0", "--prefix=t1", "--group=1", "--cards=4", "--fill=zero",
         "--size=1"},
        {CARDFW_BIN, "pack", "--sw-type=SDL", "--version=1.100.0", "--prefix=t1", "--group=1", "--cards=4",
         "--fill=zero", "--size=1"},
        {CARDFW_BIN, "pack", "--sw-type=SDL", "--version=1.1.0", "--prefix=t1", "--group=1", "--cards=4", "--fill=zero",
         "--size=1", "--colour=blue"},
        {CARDFW_BIN, "info", tmp.file("none")},
        {CARDFW_BIN, "frobnicate"},
        {CARDFW_BIN, "set", "--group=5"},
        {CARDFW_BIN, "set", "--form=hex"},
        {CARDFW_BIN, "set", "--loader-prefix=abc"},
        {CARDFW_BIN, "set", "--rec-len=0"},
        {CARDFW_BIN, "set", "INPUT"},
    };
    for (const auto& argv : bad) {
        auto r = support::run_program(argv, tmp.path);
        EXPECT_NE(r.status, 0) << argv[1] << " " << argv.back();
    }
}

TEST(CardfwCli, DeliberateFaultsForErrorPathFixtures) {
    NEED_PROGRAMS(CARDFW_BIN);
    support::TempDir tmp;
    // The marker's last byte and the byte count are set against the real contents: 64 bytes of
    // data, but a header that says 100. The cut to 90 counts from the start of the file, header
    // included.
    auto r = support::run_program({CARDFW_BIN, "pack", "--sw-type=SDL", "--version=1.1.0", "--prefix=t1",
                                   "--group=1", "--cards=4", "--fill=zero", "--size=64", "--marker=010204",
                                   "--byte-cnt=100", "--bad-crc", "--truncate=90", "--dir=" + tmp.path});
    ASSERT_EQ(r.status, 0) << r.out;
    const Bytes f = tmp.read("t1010100.SDL");
    EXPECT_EQ(f.size(), 90u);
    EXPECT_EQ(f[2], 4);
    EXPECT_EQ(f[3], 100);
    // The name command only prints, so /fw need not exist. The slash at the end of the directory
    // must not be doubled.
    auto name = support::run_program({CARDFW_BIN, "name", "--sw-type=NAC", "--version=1.2.0", "--prefix=st",
                                      "--dir=/fw/"});
    EXPECT_EQ(name.out, "/fw/st010200.NAC\n");
}

TEST(CardfwCli, InfoShowsEveryFieldThatPackWrote) {
    NEED_PROGRAMS(CARDFW_BIN);
    support::TempDir tmp;
    // The values differ from field to field, so that two fields swapped between pack and info
    // would show. Each version part takes two digits in the name: 9.87.6 gives 098706. The size is
    // 32 + 4321 + 2 = 4355 bytes, and the three cards are filled up with zeros to 15 entries.
    auto pack = support::run_program({CARDFW_BIN, "pack", "--sw-type=NIC", "--file-type=image", "--version=9.87.6",
                                      "--prefix=Zq", "--group=4", "--cards=5,6,7", "--fill=ff", "--size=4321",
                                      "--dir=" + tmp.path});
    ASSERT_EQ(pack.status, 0) << pack.out;
    EXPECT_EQ(pack.out, tmp.path + "/Zq098706.NIC\n");
    auto info = support::run_program({CARDFW_BIN, "info", tmp.path + "/Zq098706.NIC"});
    EXPECT_EQ(info.status, 0) << info.out;
    for (const char* want : {"size:          4355 bytes", "marker:        01 02 03", "byte_cnt:      4321 data",
                             "sw_ver:        9.87.6", "sw_typ:        1 (NIC", "file_typ:      1 (program image)",
                             "hdr_version:   1\n", "group_id:      4\n", "file_prefix:   \"Zq\"\n",
                             "card_list:     5 6 7 0 0 0 0 0 0 0 0 0 0 0 0\n", "trailer CRC:", "holds",
                             "result:        OK"})
        EXPECT_NE(info.out.find(want), std::string::npos) << want << "\n" << info.out;
}

namespace {

struct SetCliCase {
    const char* name;
    std::vector<std::string> options;  // of cardfw set
    size_t files;                      // it writes, beside the flash it names
};
// GoogleTest finds this by the argument's type, so it has to stay in the namespace of SetCliCase.
// Failures then show the case's name instead of the bytes of the struct.
void PrintTo(const SetCliCase& c, std::ostream* os) { *os << c.name; }

class CardfwSetCli : public ::testing::TestWithParam<SetCliCase> {};

}  // namespace

// What `cardfw set` prints names its files for cardup, and a download of
// them against cardsim leaves the card's flash holding what --flash-out
// says.
TEST_P(CardfwSetCli, PrintsOptionsOfADownloadThatLeavesTheFlashItNames) {
    NEED_PROGRAMS(CARDFW_BIN, CARDUP_BIN, CARDSIM_BIN);
    const SetCliCase& c = GetParam();
    // Two directories, because the files in fw are counted below: the flash images and the report
    // would spoil the count.
    support::TempDir fw, card_out;
    std::vector<std::string> argv = {CARDFW_BIN, "set", "--dir=" + fw.path, "--flash-out=" + card_out.file("want")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const support::Output set = support::run_program(argv);
    ASSERT_EQ(set.status, 0) << set.out;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(fw.path)) files += e.is_regular_file();
    EXPECT_EQ(files, c.files);

    // The simulator has to run before cardup does, since the first line it prints is the port that
    // cardup is given.
    support::Child card = support::start_program(
        {CARDSIM_BIN, "--work-space=32", "--flash-out=" + card_out.file("flash"), "--report=" + card_out.file("r")});
    const std::string port = card.read_line();
    ASSERT_FALSE(port.empty()) << card.out;
    std::vector<std::string> up = {CARDUP_BIN, "-p" + port, "-r38400", "-d" + fw.path};
    // The output is split at white space, one option to a word, and passed on unchanged. The
    // directory is given apart with -d, so the test fails if set prints options that cardup does
    // not accept.
    std::istringstream names(set.out);
    for (std::string o; names >> o;) up.push_back(o);
    const support::Output run = support::run_program(up);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\nSoftware Download Successful!\n"), std::string::npos) << run.out;
    // The simulator is finished before its flash file is read.
    card.finish(5000);
    // A set of one file is a loader alone, with no operation code to compare in the flash. For
    // that case the success message and the exit status are the whole check.
    if (c.files > 1) {
        EXPECT_EQ(card_out.read("flash"), card_out.read("want"));
    }
}

// The third case uses sizes that test the record split: 900 bytes at 7 a record leave a last one
// of 4. The name of a case becomes part of the test's name, so it must be unique and hold no
// spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, CardfwSetCli,
    ::testing::Values(SetCliCase{"GroupOneRecords", {"--opcode-size=5000", "--base=0x18000"}, 2},
                      SetCliCase{"GroupTwoBlocks", {"--group=2", "--opcode-size=5000", "--opcode-prefix=ab"}, 2},
                      SetCliCase{"GroupOneShortRecords", {"--rec-len=7", "--loader-size=700", "--opcode-size=900"}, 2},
                      SetCliCase{"GroupFourLoaderAlone", {"--group=4", "--loader-prefix=ld"}, 1}),
    [](const ::testing::TestParamInfo<SetCliCase>& i) { return std::string(i.param.name); });
