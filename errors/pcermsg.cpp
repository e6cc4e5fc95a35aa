// PCERMSG: every message text of the system, and the printers.
#include "errors/pcermsg.h"

#include "platform/platform.h"

namespace {

// Which printer a row belongs to. The file I/O rows are keyed by the error
// number of the run-time library, not by the error code.
enum Kind : BYTE { K_NAC, K_FILE_IO, K_FILE, K_SDL, K_COM, K_CMD };

// A row is found by kind and key together, because the key spaces overlap: 5 is "Invalid Control
// Byte" under K_NAC but "Permission Denied" under K_FILE_IO.
struct Msg {
    Kind kind;
    bool fallback;  // the range's message for a code without a row
    // Not compared in a fallback row, so the 0 written there is a filler and matches nothing.
    int32_t key;
    const char* text;
};

// Each kind needs one fallback row, and its place among the rows does not matter. If a key
// occurred twice within a kind, the first row would win; of two fallback rows, the last.
const Msg MESSAGES[] = {
    {K_NAC, false, ERR_NAC_CONTROL_BYTE, "Invalid Control Byte"},
    {K_NAC, false, ERR_NAC_INDICATOR, "Indicator Unknown"},
    {K_NAC, false, ERR_NAC_FLASH_ID, "Invalid Flash ROM ID for This Card"},
    {K_NAC, false, ERR_NAC_ERASE, "Problem Erasing Flash ROM"},
    {K_NAC, false, ERR_NAC_ERASE_SEQUENCE, "Flash ROM Erase Sequence Error"},
    {K_NAC, false, ERR_NAC_ERASE_CODE, "Invalid Code Returned from Flash ROM Erase"},
    {K_NAC, false, ERR_NAC_WS_OVERFLOW, "Work Space Buffer Overflow"},
    {K_NAC, false, ERR_NAC_BAD_ADDRESS, "Bad Address in Downloaded Data"},
    {K_NAC, false, ERR_NAC_VPP_LOW, "VPP Programming Voltage Low"},
    {K_NAC, false, ERR_NAC_PROGRAM, "Programming Flash ROM Error"},
    {K_NAC, false, ERR_NAC_PROGRAM_CODE, "Invalid Code Returned from Flash ROM Programming"},
    {K_NAC, false, ERR_NAC_INTEL_RECORD, "Invalid Intel Record Found"},
    {K_NAC, false, ERR_NAC_ROM_CRC, "Bad CRC on Downloaded Code in ROM"},
    {K_NAC, false, ERR_NAC_NEED_EXEC, "Need Download of Executable Code"},
    {K_NAC, false, ERR_NAC_RAM_CRC, "Bad CRC on Program Loaded in RAM"},
    {K_NAC, false, ERR_NAC_DEVICE_ID, "Invalid Device/Manufacturing ID in Flash ROM"},
    {K_NAC, true, 0, "Unknow Error Returned from NAC"},

    {K_FILE_IO, false, 2, "No Such File or Directory"},
    {K_FILE_IO, false, 4, "Too Many Open Files"},
    {K_FILE_IO, false, 5, "Permission Denied"},
    {K_FILE_IO, false, 6, "Bad File Number"},
    {K_FILE_IO, false, 12, "Invalid Access Code"},
    {K_FILE_IO, false, 19, "Invalid Argument"},
    {K_FILE_IO, true, 0, "File I/O Error"},

    {K_FILE, false, ERR_FILE_INVALID_TYPE, "Invalid File Type"},
    {K_FILE, false, ERR_FILE_WRONG_CARD, "Wrong Card Type"},
    {K_FILE, false, ERR_FILE_WRONG_VERSION, "Wrong Software Version"},
    {K_FILE, false, ERR_FILE_WRONG_SW_TYPE, "Wrong Software Type"},
    {K_FILE, false, ERR_FILE_WRONG_FILE_TYPE, "Wrong File Type"},
    {K_FILE, false, ERR_FILE_CRC, "File CRC Error"},
    {K_FILE, false, ERR_FILE_PREFIX, "Incorrect Filename Prefix"},
    {K_FILE, false, ERR_FILE_NEED_NA_ARGS, "Must Specifcy \"-vna\" and \"-nna\" Parameters"},
    {K_FILE, false, ERR_FILE_GROUP_ID, "Invalid Group ID"},
    {K_FILE, false, ERR_FILE_CARD_LIST, "Invalid Card List"},
    {K_FILE, false, ERR_FILE_GROUP_MISMATCH, ".SDL and .NAC Files Belong to Different Groups"},
    {K_FILE, true, 0, "File Error"},

    {K_SDL, false, ERR_SDL_UNKNOWN_INFO, "Unknown Information Received from NAC"},
    {K_SDL, false, ERR_SDL_WRONG_CARD, "Wrong Card Type for Software Download"},
    {K_SDL, false, ERR_SDL_WORK_SPACE, "Insufficient Work Space to Download Program"},
    {K_SDL, true, 0, "Software Download Error"},

    // ERR_COM_BAD_TYP has no row: it gets the range's message.
    {K_COM, false, ERR_COM_BAD_BUFFER, "Bad Message Buffer"},
    {K_COM, false, ERR_COM_TIMEOUT, "No Response from NAC within the Time-out Period"},
    {K_COM, false, ERR_COM_BAD_CRC, "Bad Message CRC"},
    {K_COM, false, ERR_COM_BAD_STX, "Bad Start of Text Characters"},
    {K_COM, false, ERR_COM_BAD_LENGTH, "Bad Message Length"},
    {K_COM, false, ERR_COM_BAD_PORT, "Invalid COM Port Handler"},
    {K_COM, true, 0, "Communication Error"},

    {K_CMD, false, ERR_CMD_COM_PORT, "Invalid COM Port"},
    {K_CMD, false, ERR_CMD_BAUD_RATE, "Invalid Baud Rate"},
    {K_CMD, false, ERR_CMD_VERSION, "Invalid Software Version"},
    {K_CMD, false, ERR_CMD_CARD_TYPE, "Invalid Card Type"},
    {K_CMD, false, ERR_CMD_DIRECTORY, "Invalid Directory Path"},
    {K_CMD, false, ERR_CMD_PREFIX, "Invalid Filename Prefix"},
    {K_CMD, false, ERR_CMD_MISSING, "Missing Required Argument"},
    {K_CMD, false, ERR_CMD_TOO_FEW, "Insufficient Number of Arguments"},
    {K_CMD, false, ERR_CMD_INVALID, "Invalid Argument"},
    {K_CMD, true, 0, "Command Line Error"},
};

// Kept as an array, not a pointer, because print_usage takes its length from sizeof.
const char USAGE[] =
    "\n"
    "Command Line Options:\n"
    "cardup -pPort -rRate -vSDn.n.n -v<NA/NI>n.n.n -nSD?? -n<NA/NI>??\n"
    "      [-dDirectory]\n"
    " -pPort <Required> = COM Port: 1, 2, 3 or 4\n"
    " -rRate <Required> = Baud Rate: 2400, 9600, 19200, 38400 or 57600 (Except T1)\n"
    " -vSDn.n.n <Required> = Software Download Version: n = 0-99\n"
    " -v<NA/NI>n.n.n <Required> = NAC/NIC Operation Code Version: n = 0-99\n"
    " -nSD?? <Required> = Software Download Filename Prefix: ? = ASCII\n"
    " -n<NA/NI>?? <Required> = NAC/NIC Operation Code Filename Prefix: ? = ASCII\n"
    " -dDirectory [Optional] = DOS Directory Path Name: default = current directory\n"
    "\n"
    "Example:\n"
    "      cardup -p1 -r38400 -vSD1.1.0 -vNA1.2.0 -nSDt1 -nNAst\n";

const char ERROR_WORD[] = "**Error**";

// The row of `key` in the rows of `kind`, else that kind's fallback.
const char* lookup(Kind kind, int32_t key) {
    // Stands only for a kind without a fallback row, so that the callers' %s still gets a string.
    const char* fallback = "";
    for (const Msg& m : MESSAGES) {
        if (m.kind != kind) continue;
        // Only remembered here: the scan goes on, since a later row may hold the exact key. For
        // K_COM and -57 no key matches, and the result is "Communication Error".
        if (m.fallback) fallback = m.text;
        else if (m.key == key) return m.text;
    }
    return fallback;
}

// Writes no line break ahead of the text; ERMSG adds its own first, the range printers do not.
void print_line(const char* text) {
    plat_con_printf("%s %s\n", ERROR_WORD, text);
}

}  // namespace

void NAC_ERMSG(int16_t er) { print_line(lookup(K_NAC, er)); }
// Takes the run-time library's error number, not a code of the -1 to -10 range; given -1 it would
// find no row and print "File I/O Error".
void FILE_IO_ERMSG(int dos_errno) { print_line(lookup(K_FILE_IO, dos_errno)); }
void FILE_ERMSG(int16_t err) { print_line(lookup(K_FILE, err)); }
void SDL_ERMSG(int16_t err) { print_line(lookup(K_SDL, err)); }
void COM_ERMSG(int16_t err) { print_line(lookup(K_COM, err)); }

// The ranges join without gaps from -1 down to -70. A code inside one but without a row, such as
// -25, gets that range's fallback.
const char* err_text(int16_t err) {
    if (err > 0) return lookup(K_NAC, err);
    // The code only selects the range; the text hangs on the error number at the time of this
    // call. With number 2, both -1 and -3 give "No Such File or Directory", so ask before another
    // file operation can change the number.
    if (err >= -10 && err <= -1) return lookup(K_FILE_IO, plat_errno());
    if (err >= -21 && err <= -11) return lookup(K_FILE, err);
    if (err >= -50 && err <= -22) return lookup(K_SDL, err);
    if (err >= -70 && err <= -51) return lookup(K_COM, err);
    return "";
}

void ERMSG(int16_t err) {
    plat_con_write("\n", 1);
    // These bounds must agree with the ranges in err_text: a code let through here that err_text
    // does not cover would print the error word with nothing after it.
    if (err > 0 || (err <= -1 && err >= -70)) {
        print_line(err_text(err));
        return;
    }
    plat_con_printf("%s %d\n", ERROR_WORD, err);
}

// Compares the whole value and does not split it into bits: 5 is not read as 1 plus 4 but gives
// "Command Line Error". These codes must not go to err_text, which would take 8 for a card status.
const char* cmd_err_text(int16_t arg) { return lookup(K_CMD, arg); }

// The length leaves out the terminating null, which sizeof counts.
void print_usage(void) { plat_con_write(USAGE, sizeof USAGE - 1); }

void CMD_LINE_ERMSG(int16_t arg) {
    print_line(cmd_err_text(arg));
    print_usage();
}
