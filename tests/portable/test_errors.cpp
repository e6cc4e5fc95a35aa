// The error printer: every code's message, the ranges' last messages, the
// file messages by error number, the command-line codes and the usage text
// (every host; output caught from a child).
#include "errors/pcermsg.h"
#include "platform/platform.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The expected usage text is written out in full rather than taken from the program, so a change
// to a single space or line in the printed text fails both tests that compare with it. It begins
// with a newline, which puts a blank line between an error message and the usage.
const std::string USAGE =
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

// Returns just what ERMSG printed. The error number is set inside the child, directly before the
// call, so that nothing run in between can alter it; the default of 0 keeps a number left by
// earlier work from choosing the message.
std::string ermsg(int16_t err, int dos_errno = 0) {
    return support::run_in_child([&] {
        plat_errno_set(dos_errno);
        ERMSG(err);
    }).out;
}

// The text is the bare message: each test adds the "**Error** " prefix and the newlines its
// printer puts round it.
struct Case {
    int16_t code;
    const char* text;
};

TEST(Errors, EveryCodeWithARowPrintsItsMessage) {
    // The texts are compared letter for letter, spelling included, so a reworded message has to be
    // changed here too.
    const Case cases[] = {
        {5, "Invalid Control Byte"},
        {19, "Indicator Unknown"},
        {60, "Invalid Flash ROM ID for This Card"},
        {62, "Problem Erasing Flash ROM"},
        {63, "Flash ROM Erase Sequence Error"},
        {64, "Invalid Code Returned from Flash ROM Erase"},
        {65, "Work Space Buffer Overflow"},
        {66, "Bad Address in Downloaded Data"},
        {67, "VPP Programming Voltage Low"},
        {68, "Programming Flash ROM Error"},
        {69, "Invalid Code Returned from Flash ROM Programming"},
        {70, "Invalid Intel Record Found"},
        {71, "Bad CRC on Downloaded Code in ROM"},
        {72, "Need Download of Executable Code"},
        {73, "Bad CRC on Program Loaded in RAM"},
        {74, "Invalid Device/Manufacturing ID in Flash ROM"},
        {-11, "Invalid File Type"},
        {-12, "Wrong Card Type"},
        {-13, "Wrong Software Version"},
        {-14, "Wrong Software Type"},
        {-15, "Wrong File Type"},
        {-16, "File CRC Error"},
        {-17, "Incorrect Filename Prefix"},
        {-18, "Must Specifcy \"-vna\" and \"-nna\" Parameters"},
        {-19, "Invalid Group ID"},
        {-20, "Invalid Card List"},
        {-21, ".SDL and .NAC Files Belong to Different Groups"},
        {-22, "Unknown Information Received from NAC"},
        {-23, "Wrong Card Type for Software Download"},
        {-24, "Insufficient Work Space to Download Program"},
        {-51, "Bad Message Buffer"},
        {-52, "No Response from NAC within the Time-out Period"},
        {-53, "Bad Message CRC"},
        {-54, "Bad Start of Text Characters"},
        {-55, "Bad Message Length"},
        {-56, "Invalid COM Port Handler"},
    };
    // Each message is checked by both routes: printed by ERMSG with its framing, and returned bare
    // by err_text. The second call runs in the test's own process, where no error number is set,
    // which does no harm because codes -1 to -10 are not in this list.
    for (const Case& c : cases) {
        EXPECT_EQ(ermsg(c.code), std::string("\n**Error** ") + c.text + "\n") << c.code;
        EXPECT_STREQ(err_text(c.code), c.text);
    }
}

TEST(Errors, CodesWithoutARowGetTheirRangesLastMessage) {
    // The codes are picked at gaps and edges. 61 lies between two codes that have rows, 60 and 62,
    // so the fallback must work inside a range and not just past its last row; 75 and 32767 are
    // the first code after the rows and the largest int16_t. On the negative side -25 and -50
    // bound one fallback, -57 and -70 the next.
    const Case cases[] = {
        {1, "Unknow Error Returned from NAC"},
        {61, "Unknow Error Returned from NAC"},
        {75, "Unknow Error Returned from NAC"},
        {32767, "Unknow Error Returned from NAC"},
        {-25, "Software Download Error"},
        {-30, "Software Download Error"},
        {-50, "Software Download Error"},
        {-57, "Communication Error"},
        {-70, "Communication Error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ermsg(c.code), std::string("\n**Error** ") + c.text + "\n") << c.code;
}

TEST(Errors, ZeroAndBelowMinus70PrintTheNumber) {
    EXPECT_EQ(ermsg(0), "\n**Error** 0\n");
    // -71 is the first code below the communication range and -32768 the smallest int16_t, so the
    // number must print correctly where negating it in 16 bits would overflow.
    EXPECT_EQ(ermsg(-71), "\n**Error** -71\n");
    EXPECT_EQ(ermsg(-32768), "\n**Error** -32768\n");
    EXPECT_STREQ(err_text(0), "");
}

TEST(Errors, FileRangeMessageComesFromTheErrorNumberAlone) {
    const struct {
        int dos;
        const char* text;
    } cases[] = {
        {0, "File I/O Error"},       {2, "No Such File or Directory"},
        {3, "File I/O Error"},       {4, "Too Many Open Files"},
        {5, "Permission Denied"},    {6, "Bad File Number"},
        {12, "Invalid Access Code"}, {19, "Invalid Argument"},
        {7, "File I/O Error"},
    };
    // Each error number is tried with four codes from -1 to -10, both ends included, and must give
    // the same text for all four. Numbers without a text of their own, such as 3 and 7, give the
    // same message as 0.
    for (auto& c : cases)
        for (int16_t code : {int16_t(-1), int16_t(-3), int16_t(-5), int16_t(-10)})
            EXPECT_EQ(ermsg(code, c.dos), std::string("\n**Error** ") + c.text + "\n")
                << code << " errno " << c.dos;
    // Outside the range the error number plays no part.
    EXPECT_EQ(ermsg(-11, 6), "\n**Error** Invalid File Type\n");
}

TEST(Errors, CommandLineCodesPrintMessageThenUsage) {
    // These codes are numbered apart from those of ERMSG: 64 is a flash ROM message there, but
    // here it has no row and gets the general text, as 0 does.
    const Case cases[] = {
        {ERR_CMD_COM_PORT, "Invalid COM Port"},
        {ERR_CMD_BAUD_RATE, "Invalid Baud Rate"},
        {ERR_CMD_VERSION, "Invalid Software Version"},
        {ERR_CMD_CARD_TYPE, "Invalid Card Type"},
        {ERR_CMD_DIRECTORY, "Invalid Directory Path"},
        {ERR_CMD_PREFIX, "Invalid Filename Prefix"},
        {ERR_CMD_MISSING, "Missing Required Argument"},
        {ERR_CMD_TOO_FEW, "Insufficient Number of Arguments"},
        {ERR_CMD_INVALID, "Invalid Argument"},
        {64, "Command Line Error"},
        {0, "Command Line Error"},
    };
    for (const Case& c : cases) {
        auto o = support::run_in_child([&] { CMD_LINE_ERMSG(c.code); });
        // Unlike ERMSG, this printer puts no newline before the prefix.
        EXPECT_EQ(o.out, std::string("**Error** ") + c.text + "\n" + USAGE) << c.code;
        EXPECT_STREQ(cmd_err_text(c.code), c.text);
    }
    EXPECT_EQ(ERR_CMD_MISSING, 323);
    // The code is held in an int16_t, where 0x8001 is -32767. Without the cast it would be widened
    // to a negative int and never equal 0x8001, which is 32769.
    EXPECT_EQ((uint16_t)ERR_CMD_TOO_FEW, 0x8001);
    EXPECT_EQ((uint16_t)ERR_CMD_INVALID, 0x8002);
}

TEST(Errors, UsageIsPrintedUnchanged) {
    auto o = support::run_in_child([] { print_usage(); });
    EXPECT_EQ(o.out, USAGE);
    // This still fails if the option is added to both the program's text and USAGE, a change the
    // comparison above would let through.
    EXPECT_EQ(o.out.find("ignoreCardID"), std::string::npos);
}

}  // namespace
