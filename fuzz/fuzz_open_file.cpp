// The firmware file checks over any file. The input is written to a real
// file under the name that a row of run settings builds, and OPEN_FILE is
// run for each row. Its result, CARDLIST, CARDTYPE and the open handle are
// compared with the header checks written apart from the system's; a file
// that opens is then CRC-checked, read through as records where it is of
// that type, and closed. No descriptor may be left open on any path.
#include "harness.h"
#include "errors/pcermsg.h"
#include "files/pcfile.h"
#include "platform/platform.h"
#include "ui/pcui.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <fcntl.h>

namespace {

// prefix must be exactly two characters: run_row copies three bytes of it, the closing zero
// included.
struct Row {
    const char* prefix;
    BYTE sw_typ;
    BYTE file_typ;
    BYTE ver[3];
    WORD argmsk;
};

constexpr WORD ALL_ARGS = ARG_REQUIRED | ARG_OPCODE_VERSION | ARG_OPCODE_PREFIX | ARG_SDL_VERSION | ARG_SDL_PREFIX;

// The last two rows leave out opcode arguments, so a header of group 1 or 2 is refused under them
// while group 3 or 4 can still pass. The upper-case T1 exercises the prefix comparison that
// ignores case.
const Row ROWS[] = {
    {"t1", SW_SDL, FILE_TYP_IMAGE, {1, 1, 0}, ALL_ARGS},
    {"t1", SW_NAC, FILE_TYP_RECORDS, {1, 2, 0}, ALL_ARGS},
    {"qm", SW_NIC, FILE_TYP_IMAGE, {2, 10, 99}, ALL_ARGS},
    {"nm", SW_NAC, FILE_TYP_RECORDS, {1, 1, 0}, ALL_ARGS},
    {"st", SW_SDL, FILE_TYP_IMAGE, {0, 0, 0}, ARG_REQUIRED},
    {"T1", SW_NIC, FILE_TYP_RECORDS, {1, 1, 0}, WORD(ALL_ARGS & ~ARG_OPCODE_PREFIX)},
};

constexpr BYTE UNTOUCHED = 0xEE;

// The other fields count only when code is 0; a refused file is judged by its code and
// CURFILEHANDLE alone.
struct Expect {
    int16_t code;        // 0: the file opens
    BYTE group;
    BYTE cardlist[15];
    BYTE cardtype;       // for a header of version 0
};

int prefix_card_type(const char* prefix) {
    for (int i = 0; i < 6; i++)
        if (strcasecmp(prefix, CARDTYPPREFIX[i]) == 0) return i;
    return 6;
}

// The order of the checks is part of what is tested, because the first one that fails decides the
// code: a file with both a wrong version and a wrong sw_typ must give ERR_FILE_WRONG_VERSION.
Expect reference(const Row& r, const uint8_t* d, size_t size) {
    Expect e{};
    memset(e.cardlist, UNTOUCHED, sizeof e.cardlist);
    if (size < 32) { e.code = ERR_IO_READ; return e; }
    tFileHdr h;
    memcpy(&h, d, sizeof h);
    if (h.marker[0] != 1 || h.marker[1] != 2 || h.marker[2] != 3) { e.code = ERR_FILE_INVALID_TYPE; return e; }
    if (h.hdr_version != 0) {
        if (strncasecmp(h.file_prefix, r.prefix, 2) != 0) { e.code = ERR_FILE_PREFIX; return e; }
        e.group = h.group_id;
        if (e.group == 0 || e.group > 4) { e.code = ERR_FILE_GROUP_ID; return e; }
        memcpy(e.cardlist, h.card_list, 15);
        // Zeros may only fill the tail of the list. With 4, 5 and then zeros, last is 1 and the
        // list passes; with 4, 0, 5 and then zeros, last is 2 and the zero at index 1 gives
        // ERR_FILE_CARD_LIST.
        int last = 14;
        while (last >= 0 && h.card_list[last] == 0) last--;
        if (last < 0) { e.code = ERR_FILE_CARD_LIST; return e; }
        for (int i = 0; i < last; i++)
            if (h.card_list[i] == 0) { e.code = ERR_FILE_CARD_LIST; return e; }
    } else {
        e.cardtype = BYTE(prefix_card_type(r.prefix));
        if (e.cardtype == 6 || e.cardtype != h.card_typ) { e.code = ERR_FILE_WRONG_CARD; return e; }
        // Only entry 0 is set; the other 14 keep UNTOUCHED, so run_row also notices when OPEN_FILE
        // writes to them. Types 2, 4 and 5 are refused even when the header names them.
        switch (e.cardtype) {
            case 0: e.group = 1; e.cardlist[0] = 4; break;
            case 1: e.group = 1; e.cardlist[0] = 3; break;
            case 3: e.group = 2; e.cardlist[0] = 6; break;
            default: e.code = ERR_FILE_WRONG_CARD; return e;
        }
    }
    if ((e.group == 1 || e.group == 2) &&
        (r.argmsk & (ARG_OPCODE_VERSION | ARG_OPCODE_PREFIX)) != (ARG_OPCODE_VERSION | ARG_OPCODE_PREFIX)) {
        e.code = ERR_FILE_NEED_NA_ARGS;
        return e;
    }
    if (memcmp(h.sw_ver, r.ver, 3) != 0) { e.code = ERR_FILE_WRONG_VERSION; return e; }
    if (h.sw_typ != r.sw_typ) { e.code = ERR_FILE_WRONG_SW_TYPE; return e; }
    if (h.file_typ != r.file_typ) { e.code = ERR_FILE_WRONG_FILE_TYPE; return e; }
    return e;
}

int16_t expected_crc_check(const uint8_t* d, size_t size, DWORD bin_cnt) {
    // size is at least 32 here, since reference refuses shorter files, so the subtraction cannot
    // wrap. bin_cnt includes the two CRC bytes: running the CRC over the data and its complemented
    // CRC, low byte first, leaves 0xF0B8. Bytes behind bin_cnt are ignored.
    if (size - 32 < bin_cnt) return ERR_IO_READ;
    return fuzz::crc_bitwise(0xFFFF, d + 32, bin_cnt) == 0xF0B8 ? 0 : ERR_FILE_CRC;
}

void read_records(int h, size_t size) {
    BYTE buf[512];
    // A positive result should stand for at least one byte read, so a file of size bytes cannot
    // give more than size of them.
    for (size_t calls = 0;; calls++) {
        fuzz::check(calls <= size, "the record reader does not come to an end");
        if (RD_INTELHEX_BIN_FILE(h, buf, sizeof buf) <= 0) return;
    }
}

void run_row(const Row& r, const uint8_t* d, size_t size) {
    pcui_reset();
    snprintf(DIRPATH, sizeof DIRPATH, "%s", fuzz::scratch_dir().c_str());
    memcpy(FNPREFIX[r.sw_typ], r.prefix, 3);
    memcpy(SWVER[r.sw_typ], r.ver, 3);
    ARGMSK = r.argmsk;
    memset(CARDLIST, UNTOUCHED, sizeof CARDLIST);
    CARDTYPE = UNTOUCHED;

    char name[PLAT_PATH_MAX];
    fuzz::check(fw_file_name(name, sizeof name, DIRPATH, r.prefix, r.ver, r.sw_typ) == 0, "file name");
    fuzz::write_file(name, d, size);

    Expect want = reference(r, d, size);
    DWORD bin_cnt = 0xDEADBEEF;
    BYTE group = 0;
    int got = OPEN_FILE(r.sw_typ, r.file_typ, &bin_cnt, &group);
    if (want.code != 0) {
        fuzz::check_eq(got, want.code, "OPEN_FILE result differs from the header checks");
        fuzz::check(CURFILEHANDLE == 0, "a refused file is still marked open");
        return;
    }
    // Any positive handle is accepted. Inside this call got is 0 or less, so the comparison with 1
    // must fail and puts the returned code in the message.
    if (got <= 0) fuzz::check_eq(got, 1, "OPEN_FILE refused a file that passes the header checks");
    fuzz::check(CURFILEHANDLE == got, "CURFILEHANDLE is not the open handle");
    fuzz::check_eq(group, want.group, "wrong group");
    fuzz::check(memcmp(CARDLIST, want.cardlist, 15) == 0, "wrong CARDLIST");
    tFileHdr h;
    memcpy(&h, d, sizeof h);
    if (h.hdr_version == 0) fuzz::check(CARDTYPE == want.cardtype, "wrong CARDTYPE");
    fuzz::check_eq(bin_cnt, h.byte_cnt + 2, "wrong BinCnt");
    fuzz::check(plat_file_tell(got) == 32, "not positioned at the first data byte");

    int16_t crc = VERIFY_FILE_CRC(got, bin_cnt);
    fuzz::check_eq(crc, expected_crc_check(d, size, bin_cnt), "VERIFY_FILE_CRC result is wrong");
    if (crc == 0) fuzz::check(plat_file_tell(got) == 32, "not back at the first data byte after the check");
    if (crc == 0 && r.file_typ == FILE_TYP_RECORDS) read_records(got, size);
    fuzz::check(CLOSE_FILE(got) == 0, "CLOSE_FILE failed");
    fuzz::check(CURFILEHANDLE == 0, "CURFILEHANDLE not cleared by the close");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The percent counter of the CRC check writes to standard output.
    fuzz::quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Taken once, before the first row opens its file. open returns the lowest free number, so a
    // leaked descriptor takes this one and the later probe comes out higher.
    static const int free_fd = fuzz::lowest_free_fd();
    for (const Row& r : ROWS) run_row(r, data, size);
    fuzz::check(fuzz::lowest_free_fd() == free_fd, "a descriptor was left open");
    return 0;
}
