// Firmware file naming, the header checks of OPEN_FILE, CLOSE_FILE and the
// file error numbers, against real files in a scratch directory.
#include "test_files_fixture.h"

#include "errors/pcermsg.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using fwtest::FwTest;
using cardfw::Bytes;
using cardfw::Header;

namespace {

std::string name_of(const char* dir, const char* prefix, BYTE a, BYTE b, BYTE c, BYTE sw) {
    const BYTE ver[3] = {a, b, c};
    char out[PLAT_PATH_MAX];
    EXPECT_EQ(fw_file_name(out, sizeof out, dir, prefix, ver, sw), 0);
    return out;
}

// rc is the open handle when above 0, otherwise the error code; the other two are OPEN_FILE's
// outputs.
struct Opened {
    int rc;
    DWORD bin_cnt;
    BYTE group;
};

Opened open_as(BYTE sw_typ, BYTE file_typ) {
    // The count of 12345 is a marker: a failed header check must set it to 0, which would go
    // unnoticed if it started at 0.
    Opened o{0, 12345, 0};
    o.rc = OPEN_FILE(sw_typ, file_typ, &o.bin_cnt, &o.group);
    return o;
}

}  // namespace

// With the host's separator ('/' here, '\\' on Windows, where tests/win
// has the drive forms).
const std::string SEP(1, plat_dir_sep());

TEST(FileName, VersionDigitsPrefixAndExtension) {
    EXPECT_EQ(name_of("/fw", "t1", 1, 1, 0, SW_SDL), "/fw" + SEP + "t1010100.SDL");
    EXPECT_EQ(name_of("/fw", "st", 1, 2, 0, SW_NAC), "/fw" + SEP + "st010200.NAC");
    // Each part takes two decimal digits, so 99, 10, 9 becomes 991009, and the prefix keeps its
    // case.
    EXPECT_EQ(name_of("/fw", "Ab", 99, 10, 9, SW_NIC), "/fw" + SEP + "Ab991009.NIC");
    EXPECT_EQ(name_of("/fw", "x", 0, 0, 0, SW_SDL), "/fw" + SEP + "x000000.SDL");
}

TEST(FileName, NoSecondSeparatorAfterARoot) {
    EXPECT_EQ(name_of(SEP.c_str(), "t1", 1, 1, 0, SW_SDL), SEP + "t1010100.SDL");
    EXPECT_EQ(name_of(("/fw" + SEP).c_str(), "t1", 1, 1, 0, SW_SDL), "/fw" + SEP + "t1010100.SDL");
    EXPECT_EQ(name_of("", "t1", 1, 1, 0, SW_SDL), SEP + "t1010100.SDL");
}

TEST(FileName, ANameThatDoesNotFitIsRefused) {
    const BYTE ver[3] = {1, 1, 0};
    char out[20];
    EXPECT_EQ(fw_file_name(out, sizeof out, "/fw", "t1", ver, SW_SDL), 0);   // 16 + terminator
    // /fw, the separator and t1010100.SDL make 3 + 1 + 12 = 16 characters, so a 16-byte buffer
    // lacks room for the terminator. A refusal leaves an empty string, not a cut name.
    EXPECT_EQ(fw_file_name(out, 16, "/fw", "t1", ver, SW_SDL), -1);
    EXPECT_STREQ(out, "");
    // The buffer is large enough here, so the refusal is due to software type 3.
    EXPECT_EQ(fw_file_name(out, sizeof out, "/fw", "t1", ver, 3), -1);
}

TEST(FileName, PackedDecimalVersionParts) {
    const struct { WORD in, out; } cases[] = {{0, 0}, {9, 9}, {10, 0x10}, {12, 0x12}, {50, 0x50}, {99, 0x99}};
    // The tens go in the high four bits and the units in the low four: 12 becomes 0x12, which is
    // 18 as a plain number.
    for (auto c : cases) EXPECT_EQ(CNVT_VER(c.in), c.out) << c.in;
}

TEST_F(FwTest, AGoodLoaderOpensAtTheFirstDataByte) {
    // Filled with 0xEE so that the zeros expected in entries 3 to 14 prove OPEN_FILE writes the
    // whole list, not just the three cards.
    memset(CARDLIST, 0xEE, sizeof CARDLIST);
    Header h = loader(3);
    h.cards = {3, 4, 6};
    put(h, cardfw::fill(cardfw::Fill::Count, 1000));
    Opened o = open_as(SW_SDL, FILE_TYP_IMAGE);
    ASSERT_GT(o.rc, 0);
    EXPECT_EQ(CURFILEHANDLE, o.rc);
    EXPECT_EQ(o.bin_cnt, 1002u);
    EXPECT_EQ(o.group, 3);
    // The header is 32 bytes and is already consumed; the next read starts at the data, which
    // counts up from 0.
    EXPECT_EQ(plat_file_tell(o.rc), 32);
    const BYTE want[15] = {3, 4, 6};
    EXPECT_EQ(memcmp(CARDLIST, want, 15), 0);
    BYTE first[4];
    EXPECT_EQ(rd_bin_file(o.rc, first, 4), 4);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[3], 3);
    EXPECT_EQ(CLOSE_FILE(o.rc), 0);
    EXPECT_EQ(CURFILEHANDLE, 0);
}

// Each header test, in the order OPEN_FILE makes them, with its code.
TEST_F(FwTest, EveryHeaderCheckHasItsCodeAndClosesTheFile) {
    struct Case {
        const char* what;
        std::function<void(Header&)> change;
        BYTE file_typ;
        int16_t code;
    };
    // Each row starts from a good loader header. Group 0 also carries a wrong version yet reports
    // the group, which fixes the order of those two checks. A card list must be a run of nonzero
    // entries from the first one, with only zeros after it: 3, 4, 6 and a full 15 pass, 3, 0, 6
    // does not.
    const Case cases[] = {
        {"good", [](Header&) {}, FILE_TYP_IMAGE, 0},
        {"marker", [](Header& h) { h.marker[2] = 4; }, FILE_TYP_IMAGE, ERR_FILE_INVALID_TYPE},
        {"prefix", [](Header& h) { h.prefix = "t2"; }, FILE_TYP_IMAGE, ERR_FILE_PREFIX},
        {"prefix case", [](Header& h) { h.prefix = "T1"; }, FILE_TYP_IMAGE, 0},
        {"group 0", [](Header& h) { h.group_id = 0; h.ver[0] = 7; }, FILE_TYP_IMAGE, ERR_FILE_GROUP_ID},
        {"group 5", [](Header& h) { h.group_id = 5; h.sw_typ = 0; }, FILE_TYP_IMAGE, ERR_FILE_GROUP_ID},
        {"cards 3 4 6", [](Header& h) { h.cards = {3, 4, 6}; }, FILE_TYP_IMAGE, 0},
        {"cards full", [](Header& h) { h.cards = Bytes(15, 9); }, FILE_TYP_IMAGE, 0},
        {"cards gap", [](Header& h) { h.cards = {3, 0, 6}; }, FILE_TYP_IMAGE, ERR_FILE_CARD_LIST},
        {"cards empty", [](Header& h) { h.cards = {}; }, FILE_TYP_IMAGE, ERR_FILE_CARD_LIST},
        {"cards last only", [](Header& h) { h.cards = Bytes(15, 0); h.cards[14] = 5; }, FILE_TYP_IMAGE,
         ERR_FILE_CARD_LIST},
        {"version", [](Header& h) { h.ver[2] = 7; }, FILE_TYP_IMAGE, ERR_FILE_WRONG_VERSION},
        {"sw type", [](Header& h) { h.sw_typ = SW_NIC; }, FILE_TYP_IMAGE, ERR_FILE_WRONG_SW_TYPE},
        {"file type", [](Header&) {}, FILE_TYP_RECORDS, ERR_FILE_WRONG_FILE_TYPE},
    };
    // A baseline taken before the loop, so a handle leaked by a row shows up; when the result is
    // negative the comparison is skipped.
    const int fds = fwtest::open_fds();
    for (const Case& c : cases) {
        Header h = loader();
        c.change(h);
        put_bytes(SW_SDL, cardfw::pack(h, Bytes(100, 0x5A)));
        Opened o = open_as(SW_SDL, c.file_typ);
        if (c.code == 0) {
            EXPECT_GT(o.rc, 0) << c.what;
            EXPECT_EQ(CLOSE_FILE(o.rc), 0);
        } else {
            EXPECT_EQ(o.rc, c.code) << c.what;
            EXPECT_EQ(o.bin_cnt, 0u) << c.what;
        }
        EXPECT_EQ(CURFILEHANDLE, 0) << c.what;
        if (fds >= 0) {
            EXPECT_EQ(fwtest::open_fds(), fds) << c.what;
        }
    }
}

TEST_F(FwTest, OperationCodeOptionsAreNeededForGroupsOneAndTwoOnly) {
    for (BYTE group : {1, 2, 3, 4}) {
        put(loader(group), Bytes(10, 1));
        // Neither option, then each of the two alone. Groups 1 and 2 need both, so each of these
        // masks must fail there; groups 3 and 4 open with all three.
        for (WORD mask : {WORD(0), ARG_OPCODE_VERSION, ARG_OPCODE_PREFIX}) {
            ARGMSK = ARG_REQUIRED | mask;
            Opened o = open_as(SW_SDL, FILE_TYP_IMAGE);
            if (group <= 2) {
                EXPECT_EQ(o.rc, ERR_FILE_NEED_NA_ARGS) << int(group) << " " << mask;
            } else {
                ASSERT_GT(o.rc, 0) << int(group);
                EXPECT_EQ(CLOSE_FILE(o.rc), 0);
            }
            EXPECT_EQ(CURFILEHANDLE, 0);
        }
    }
}

TEST_F(FwTest, VersionZeroHeaderTakesGroupAndCardFromTheCardType) {
    struct Case {
        const char* prefix;
        BYTE card_typ;
        int16_t code;
        BYTE group, card;
    };
    const Case cases[] = {
        {"qm", 1, 0, 1, 3}, {"QM", 1, 0, 1, 3}, {"t1", 0, 0, 1, 4}, {"nm", 3, 0, 2, 6},
        {"st", 1, ERR_FILE_WRONG_CARD, 0, 0},   // st is no card type prefix
        {"qm", 0, ERR_FILE_WRONG_CARD, 0, 0},   // the header names another card
        {"..", 2, ERR_FILE_WRONG_CARD, 0, 0},   // a placeholder entry has no group
    };
    for (const Case& c : cases) {
        // The expected prefix is set to the header's, so the prefix check passes and a refusal
        // comes from the card type lookup.
        strcpy(FNPREFIX[SW_SDL], c.prefix);
        // 9 is a card value no row expects, so it shows which entries were written: entry 0 only.
        memset(CARDLIST, 9, sizeof CARDLIST);
        Header h = loader();
        h.hdr_version = 0;
        h.card_typ = c.card_typ;
        h.prefix = c.prefix;
        put(h, Bytes(10, 1));
        Opened o = open_as(SW_SDL, FILE_TYP_IMAGE);
        if (c.code != 0) {
            EXPECT_EQ(o.rc, c.code) << c.prefix << int(c.card_typ);
            EXPECT_EQ(CURFILEHANDLE, 0);
            continue;
        }
        ASSERT_GT(o.rc, 0) << c.prefix;
        EXPECT_EQ(o.group, c.group) << c.prefix;
        EXPECT_EQ(CARDLIST[0], c.card) << c.prefix;
        EXPECT_EQ(CARDLIST[1], 9) << "entries 1 to 14 stay";
        EXPECT_EQ(CARDLIST[14], 9);
        EXPECT_EQ(CARDTYPE, c.card_typ);
        EXPECT_EQ(CLOSE_FILE(o.rc), 0);
    }
}

TEST_F(FwTest, AMissingFileIsNoSuchFile) {
    Opened o = open_as(SW_SDL, FILE_TYP_IMAGE);
    EXPECT_EQ(o.rc, ERR_IO_OPEN);
    EXPECT_EQ(CURFILEHANDLE, 0);
    EXPECT_EQ(plat_errno(), 2);
    EXPECT_STREQ(err_text(ERR_IO_OPEN), "No Such File or Directory");
}

TEST_F(FwTest, AMissingDirectoryOnTheWayIsFileIoError) {
    // The host reports both as ENOENT; only the missing file itself is
    // "No Such File or Directory".
    for (const char* sub : {"/no", "/no/such/dir", "/no/"}) {
        snprintf(DIRPATH, sizeof DIRPATH, "%s%s", tmp.path.c_str(), sub);
        plat_errno_set(0);
        EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_OPEN) << sub;
        EXPECT_EQ(plat_errno(), 3) << sub;
        EXPECT_STREQ(err_text(ERR_IO_OPEN), "File I/O Error") << sub;
        EXPECT_EQ(CURFILEHANDLE, 0);
    }
    // A trailing separator on an existing directory must not count as a missing directory: the
    // number is 2 here, not 3.
    snprintf(DIRPATH, sizeof DIRPATH, "%s/", tmp.path.c_str());
    EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_OPEN);
    EXPECT_EQ(plat_errno(), 2);
}

TEST_F(FwTest, NotAFileOnTheWayIsFileIoError) {
    // A regular file where the directory should be (ENOTDIR), and a
    // directory under the firmware file's name.
    const std::string plain = tmp.file("plain");
    cardfw::write_file(plain, Bytes(1, 0));
    snprintf(DIRPATH, sizeof DIRPATH, "%s", plain.c_str());
    EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_OPEN);
    EXPECT_EQ(plat_errno(), 3);
    EXPECT_STREQ(err_text(ERR_IO_OPEN), "File I/O Error");

    snprintf(DIRPATH, sizeof DIRPATH, "%s", tmp.path.c_str());
    plat_errno_set(0);
    // On POSIX a directory can be opened for reading, so a plain read-only open would not refuse
    // this by itself.
    ASSERT_EQ(mkdir(cardfw::cardup_name(DIRPATH, loader()).c_str(), 0700), 0);
    EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_OPEN);
    EXPECT_STREQ(err_text(ERR_IO_OPEN), "File I/O Error");
    EXPECT_EQ(CURFILEHANDLE, 0);
}

TEST_F(FwTest, ADirectoryPathTooLongForANameIsFileIoError) {
    std::string dir = tmp.path + "/";
    // Brings the path to PLAT_PATH_MAX - 8 characters; the separator and the 12-character file
    // name need 13 more, which cannot fit.
    dir.append(PLAT_PATH_MAX - dir.size() - 8, 'd');
    snprintf(DIRPATH, sizeof DIRPATH, "%s", dir.c_str());
    EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_OPEN);
    EXPECT_STREQ(err_text(ERR_IO_OPEN), "File I/O Error");
}

TEST_F(FwTest, AShortHeaderIsAReadErrorWithoutAFailingCall) {
    for (size_t size : {size_t(0), size_t(1), size_t(31)}) {
        Bytes file = cardfw::pack(loader(), Bytes(10, 1));
        file.resize(size);
        put_bytes(SW_SDL, file);
        // A read that comes up short is not a failing call and sets no error number. The message
        // is picked by that number, so without the reset one left from earlier could select
        // another text.
        plat_errno_set(0);
        EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_READ) << size;
        EXPECT_EQ(CURFILEHANDLE, 0);
        EXPECT_STREQ(err_text(ERR_IO_READ), "File I/O Error");
    }
}

TEST_F(FwTest, AFailedCloseReplacesTheCodeOfTheCheck) {
    Header h = loader();
    // This damage makes a header check fail, so OPEN_FILE closes the file itself and meets the
    // failure set below.
    h.marker[0] = 0;
    put(h, Bytes(10, 1));
    plat_file_fail_at(PLAT_FILE_CLOSE, 1, EBADF);
    EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_CLOSE);
    EXPECT_GT(CURFILEHANDLE, 0) << "the file is still open after a failed close";
    EXPECT_STREQ(err_text(ERR_IO_CLOSE), "Bad File Number");
    // The failure was set for the first close only, so this one works and clears the handle.
    EXPECT_EQ(CLOSE_FILE(CURFILEHANDLE), 0);
    EXPECT_EQ(CURFILEHANDLE, 0);
}

TEST_F(FwTest, AFailingHeaderReadIsAReadErrorAndCloses) {
    put(loader(), Bytes(10, 1));
    plat_file_fail_at(PLAT_FILE_READ, 1, EIO);
    EXPECT_EQ(open_as(SW_SDL, FILE_TYP_IMAGE).rc, ERR_IO_READ);
    EXPECT_EQ(CURFILEHANDLE, 0);
    EXPECT_STREQ(err_text(ERR_IO_READ), "File I/O Error");
}

TEST_F(FwTest, CloseOfABadHandleKeepsTheCurrentHandle) {
    // 77 stands for another open file, which a failed close of a different handle must not forget.
    CURFILEHANDLE = 77;
    const int bad = 1000;   // far above anything this test opened
    EXPECT_EQ(CLOSE_FILE(bad), ERR_IO_CLOSE);
    EXPECT_EQ(CURFILEHANDLE, 77);
    EXPECT_EQ(plat_errno(), 6);
    EXPECT_STREQ(err_text(ERR_IO_CLOSE), "Bad File Number");
    CURFILEHANDLE = 0;
}

TEST(FileErrno, HostNumbersMapByMeaning) {
    // Host errors without a number of their own, such as EIO and EISDIR, become 3, which err_text
    // reports as File I/O Error.
    const struct { int host, dos; } cases[] = {
        {0, 0}, {ENOENT, 2}, {EMFILE, 4}, {ENFILE, 4}, {EACCES, 5}, {EPERM, 5}, {EBADF, 6},
        {EINVAL, 19}, {ENOTDIR, 3}, {EIO, 3}, {EISDIR, 3}, {ENAMETOOLONG, 3},
    };
    for (auto c : cases) EXPECT_EQ(plat_errno_from_host(c.host), c.dos) << c.host;
}

TEST(FileErrno, MessagesFollowTheMappedNumber) {
    const struct { int host; const char* text; } cases[] = {
        {ENOENT, "No Such File or Directory"}, {EMFILE, "Too Many Open Files"},
        {EACCES, "Permission Denied"}, {EBADF, "Bad File Number"}, {EINVAL, "Invalid Argument"},
        {ENOTDIR, "File I/O Error"},
    };
    for (auto c : cases) {
        plat_file_fail_at(PLAT_FILE_OPEN, 1, c.host);
        // The path does not matter: the open is made to fail with the given host error, which must
        // be mapped and stored before err_text reads it.
        EXPECT_EQ(plat_file_open("/"), -1);
        EXPECT_STREQ(err_text(ERR_IO_OPEN), c.text) << c.host;
    }
    plat_errno_set(0);
}

TEST(FileHandles, AreNeverZero) {
    support::TempDir tmp;
    cardfw::write_file(tmp.file("f"), Bytes(4, 1));
    const int saved = dup(0);
    // POSIX hands out the lowest free descriptor, so with 0 freed a plain open would return 0.
    // Such a handle would look like no open file, the value CURFILEHANDLE has after a close.
    close(0);
    const int h = plat_file_open(tmp.file("f").c_str());
    // Standard input is restored before the checks, so it is back whatever they find.
    dup2(saved, 0);
    close(saved);
    EXPECT_GT(h, 0);
    EXPECT_EQ(plat_file_close(h), 0);
}

