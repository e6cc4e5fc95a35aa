// The file verification step: the group switch on the loader's header, the
// group of later files, the labels, and the card-list decision.
#include "test_files_fixture.h"

#include "errors/pcermsg.h"

#include <cerrno>

using fwtest::FwTest;
using cardfw::Bytes;
using cardfw::Header;

namespace {

// The rows differ only in software type and file type, so one fixture state can be verified as a
// loader or as either form of the operation code.
const primitive LOADER_ROW = {0, SW_SDL, FILE_TYP_IMAGE, 0, 0};
const primitive OPCODE_RECORDS_ROW = {0, SW_NAC, FILE_TYP_RECORDS, 0, 0};
const primitive OPCODE_IMAGE_ROW = {0, SW_NAC, FILE_TYP_IMAGE, 0, 0};

struct Step {
    // rc starts at 1, so a result that was never assigned cannot pass for the 0 that means
    // success.
    int16_t rc = 1;
    std::string out;
};

Step verify(const primitive& row) {
    Step s;
    // capture returns the printed text while the lambda stores the return code, so a single call
    // of VERIFY_FILE yields both. A second call to get the other half would already meet a fixed
    // group.
    s.out = fwtest::capture([&] { s.rc = VERIFY_FILE(&row); });
    return s;
}

}  // namespace

TEST_F(FwTest, TheLoaderFixesTheGroupAndTheDevice) {
    for (BYTE group : {1, 2, 3, 4}) {
        // The group is fixed by the first file that opens, so each round starts from a fresh
        // state. Otherwise round two would end in ERR_FILE_GROUP_MISMATCH.
        cardupfn_init(groups);
        // For groups 2 to 4 this start value must be overwritten from the header. For group 1 it
        // already matches, and only DevicePtr shows the switch.
        GROUPID = 1;
        put(loader(group), Bytes(3000, 0x42));
        Step s = verify(LOADER_ROW);
        EXPECT_EQ(s.rc, 0) << int(group);
        EXPECT_EQ(GROUPID, group);
        EXPECT_EQ(DevicePtr, &devs[group]);
        EXPECT_EQ(CURFILEHANDLE, 0);
        // rfind with position 0 can match only at the very start, so this checks a prefix and not
        // just that the text occurs.
        EXPECT_EQ(s.out.rfind("\nVerifying Initialization Program File: 0 %", 0), 0u) << s.out;
        EXPECT_NE(s.out.find("100 %"), std::string::npos);
    }
}

TEST_F(FwTest, TheOperationCodeMustBelongToTheLoadersGroup) {
    put(loader(1), Bytes(100, 1));
    put(opcode(2), cardfw::image_to_records(Bytes(100, 2)));
    EXPECT_EQ(verify(LOADER_ROW).rc, 0);
    Step s = verify(OPCODE_RECORDS_ROW);
    EXPECT_EQ(s.rc, ERR_FILE_GROUP_MISMATCH);
    EXPECT_EQ(s.out, "") << "nothing is printed for a file of another group";
    EXPECT_EQ(GROUPID, 1);
    EXPECT_EQ(DevicePtr, &devs[1]);
    EXPECT_EQ(CURFILEHANDLE, 0);

    // No new initialisation here: the refused file must leave group 1 in force, so that a matching
    // file passes straight after it.
    put(opcode(1), cardfw::image_to_records(Bytes(100, 2)));
    s = verify(OPCODE_RECORDS_ROW);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.out.rfind("\nVerifying Operation Program File: 0 %", 0), 0u) << s.out;
}

TEST_F(FwTest, ALaterFileNeverMovesTheGroup) {
    put(loader(2), Bytes(100, 1));
    put(opcode(2, FILE_TYP_IMAGE), Bytes(100, 2));
    EXPECT_EQ(verify(LOADER_ROW).rc, 0);
    EXPECT_EQ(verify(OPCODE_IMAGE_ROW).rc, 0);
    // The same loader row is verified again with another group in its header. Being a loader gives
    // it no right to switch once group 2 is fixed.
    put(loader(3), Bytes(100, 1));
    EXPECT_EQ(verify(LOADER_ROW).rc, ERR_FILE_GROUP_MISMATCH) << "the group was fixed once";
    EXPECT_EQ(GROUPID, 2);
}

TEST_F(FwTest, ALoaderWithABadCrcStillFixesTheGroup) {
    Bytes f = cardfw::pack(loader(3), Bytes(100, 1));
    // The header takes 32 bytes, so byte 40 is data byte 8. The group in the header stays readable
    // and only the CRC fails.
    f[40] ^= 1;
    put_bytes(SW_SDL, f);
    Step s = verify(LOADER_ROW);
    EXPECT_EQ(s.rc, ERR_FILE_CRC);
    EXPECT_EQ(GROUPID, 3);
    EXPECT_EQ(DevicePtr, &devs[3]);
    EXPECT_EQ(CURFILEHANDLE, 0);
}

TEST_F(FwTest, AFileThatDoesNotOpenPrintsNothingAndLeavesTheGroup) {
    // Nothing has been put yet, so the open fails and no header is read that could fix a group.
    Step s = verify(LOADER_ROW);
    EXPECT_EQ(s.rc, ERR_IO_OPEN);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(DevicePtr, nullptr);
    put(loader(4), Bytes(10, 1));
    EXPECT_EQ(verify(LOADER_ROW).rc, 0) << "the first file that opens fixes the group";
    EXPECT_EQ(GROUPID, 4);
}

TEST_F(FwTest, EachSoftwareTypeHasItsLabel) {
    struct Case { BYTE sw; const char* label; };
    const Case cases[] = {{SW_NAC, "Verifying Operation Program File"},
                          {SW_NIC, "Verifying Program File"},
                          {SW_SDL, "Verifying Initialization Program File"}};
    // The loop copies prefix and version from these tables into each header, so the NIC entries
    // must be filled before it starts.
    strcpy(FNPREFIX[SW_NIC], "ni");
    const BYTE nic[3] = {3, 0, 1};
    memcpy(SWVER[SW_NIC], nic, 3);
    for (const Case& c : cases) {
        // Each case is the first file after a fresh start, so the NAC and NIC files also fix the
        // group here, without a loader before them.
        cardupfn_init(groups);
        Header h = loader(3);
        h.sw_typ = c.sw;
        h.prefix = FNPREFIX[c.sw];
        memcpy(h.ver, SWVER[c.sw], 3);
        put(h, Bytes(10, 1));
        const primitive row = {0, c.sw, FILE_TYP_IMAGE, 0, 0};
        Step s = verify(row);
        EXPECT_EQ(s.rc, 0) << c.label;
        EXPECT_EQ(s.out.rfind(std::string("\n") + c.label + ": 0 %", 0), 0u) << s.out;
    }
}

TEST_F(FwTest, AFailedCloseOverridesTheCrcResult) {
    Bytes f = cardfw::pack(loader(3), Bytes(100, 1));
    for (bool corrupt : {false, true}) {
        cardupfn_init(groups);
        Bytes g = f;
        // Byte 33 is the second data byte, just behind the 32-byte header. This damage alone would
        // give a CRC error, but the failed close must win.
        if (corrupt) g[33] ^= 1;
        put_bytes(SW_SDL, g);
        plat_file_fail_at(PLAT_FILE_CLOSE, 1, EIO);
        EXPECT_EQ(verify(LOADER_ROW).rc, ERR_IO_CLOSE) << corrupt;
        // After the failed close the handle stays set, so the test can close it itself. That
        // second close succeeds, which shows that only one failure was armed.
        ASSERT_GT(CURFILEHANDLE, 0);
        EXPECT_EQ(CLOSE_FILE(CURFILEHANDLE), 0);
    }
}

TEST_F(FwTest, TheCardListDecision) {
    memset(CARDLIST, 0, sizeof CARDLIST);
    CARDLIST[0] = 3;
    CARDLIST[1] = 4;
    // Entry 14 lies behind a run of zeros, so finding card 9 proves that the search does not stop
    // at the first zero.
    CARDLIST[14] = 9;
    struct Case { BYTE id; BYTE forced; int16_t rc; bool warns; };
    // A result of 1 lets the download go on and 0 refuses it. Forcing turns the refusal of card 5
    // into 1 with a warning, while card 3 is on the list and gets no warning even when forced.
    const Case cases[] = {
        {3, 0, 1, false}, {4, 0, 1, false}, {9, 0, 1, false}, {5, 0, 0, false},
        {0, 0, 0, false},   // the padding zeros name no card
        {5, 1, 1, true}, {3, 1, 1, false},
    };
    for (const Case& c : cases) {
        FORCEDNLOAD = c.forced;
        int16_t rc = -1;
        const std::string out = fwtest::capture([&] { rc = CONFIRM_DNLOAD(c.id); });
        EXPECT_EQ(rc, c.rc) << int(c.id) << " forced " << int(c.forced);
        EXPECT_EQ(out, c.warns ? "\n**Warning** You may be attempting to download software to the wrong card." : "")
            << int(c.id);
    }
    // The last case leaves this global at 1, so it is put back.
    FORCEDNLOAD = 0;
}
