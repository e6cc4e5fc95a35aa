// The command line: CMD_LINE's options, rates, ports, directories and names,
// and host_args's `--` options (--tag, --wait, --help, --version), each run
// from the state at program start (every host).
#include "errors/pcermsg.h"
#include "ui/pcui.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs CMD_LINE on `args` (argv[0] is added) from the state at program start.
int16_t parse(std::vector<std::string> args) {
    // Without the reset, option bits and values from the previous call would still count in this
    // one.
    pcui_reset();
    args.insert(args.begin(), "cardup");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so they are taken after the insert, which may
    // move the strings, and args must not change until CMD_LINE returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return CMD_LINE((int)args.size(), argv.data());
}

// The smallest complete line: port, rate, loader version and loader prefix. Tests add one option
// to it, so that a refusal can be put down to that option.
const std::vector<std::string> GOOD = {"-p1", "-r38400", "-vSD1.1.0", "-nSDt1"};

std::vector<std::string> good_with(const std::string& extra) {
    auto v = GOOD;
    v.push_back(extra);
    return v;
}

std::string cwd() {
    char buf[PLAT_PATH_MAX];
    return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(CmdLine, CompleteCommandLineFillsTheSettings) {
    ASSERT_EQ(parse(GOOD), 0);
    EXPECT_EQ(COMPORT, 1);
    EXPECT_EQ(BAUDDIV, 3);
    // The row of SWVER and FNPREFIX is the software type: 2 for the SD options, 0 for the NA ones.
    EXPECT_EQ(SWVER[2][0], 1);
    EXPECT_EQ(SWVER[2][1], 1);
    EXPECT_EQ(SWVER[2][2], 0);
    EXPECT_STREQ(FNPREFIX[2], "t1");
    EXPECT_EQ(CARDTYPE, 0);
    EXPECT_EQ(ARGMSK, ARG_COM_PORT | ARG_BAUD_RATE | ARG_SDL_VERSION | ARG_SDL_PREFIX);
    EXPECT_EQ(std::string(DIRPATH), cwd());
    EXPECT_EQ(port_path[0], '\0');
    EXPECT_EQ(FORCEDNLOAD, 0);
}

TEST(CmdLine, FullCommandLineWithOperationCode) {
    // Mixes upper and lower case in the option letters and the type letters; -ignoreCardID has to
    // be spelled exactly so, as the table of bad options shows.
    ASSERT_EQ(parse({"-P2", "-R9600", "-Vsd1.2.3", "-vNA4.5.6", "-nSDab", "-nNAst", "-ignoreCardID", "-d/tmp/fw"}), 0);
    EXPECT_EQ(COMPORT, 2);
    EXPECT_EQ(BAUDDIV, 12);
    EXPECT_EQ(SWVER[0][0], 4);
    EXPECT_EQ(SWVER[0][2], 6);
    EXPECT_EQ(SWVER[2][2], 3);
    EXPECT_STREQ(FNPREFIX[0], "st");
    EXPECT_STREQ(FNPREFIX[2], "ab");
    EXPECT_EQ(CARDTYPE, 0);  // "st" marks the T1 type
    EXPECT_EQ(FORCEDNLOAD, 1);
    // Eight different options were given and eight bits are set: 0x1F7 is 1 1111 0111 in binary.
    EXPECT_EQ(ARGMSK, 0x01F7);
    EXPECT_STREQ(DIRPATH, "/tmp/fw");
}

TEST(CmdLine, TooFewAndMissing) {
    EXPECT_EQ(parse({}), ERR_CMD_TOO_FEW);
    EXPECT_EQ(parse({"-p1", "-r38400", "-vSD1.1.0"}), ERR_CMD_TOO_FEW);
    // Four options satisfy the count, yet the prefix is not among them, so the missing-option code
    // comes instead of the too-few one.
    EXPECT_EQ(parse({"-p1", "-r38400", "-vSD1.1.0", "-vNA1.1.0"}), ERR_CMD_MISSING);
    // The repeated port brings the count to four while the rate is absent: the count does not look
    // at which options they are.
    EXPECT_EQ(parse({"-p1", "-p2", "-vSD1.1.0", "-nSDab"}), 323);
}

struct Bad {
    std::vector<std::string> args;
    int16_t code;
};

TEST(CmdLine, EachBadOptionGivesItsCode) {
    // The slash makes the path PLAT_PATH_MAX + 1 characters long, too long even before the
    // terminating zero. The Directories test holds the longest path that fits.
    const std::string too_long_dir = "-d/" + std::string(PLAT_PATH_MAX, 'a');
    const std::string too_long_port = "-p/" + std::string(PLAT_PATH_MAX, 'a');
    // Each bad option follows a complete good line, so nothing is missing and the code can come
    // just from the last argument. The port and rate rows also show that a good value given
    // earlier does not rescue a bad later one.
    const Bad cases[] = {
        {good_with("-p0"), ERR_CMD_COM_PORT},
        {good_with("-p5"), ERR_CMD_COM_PORT},
        {good_with("-p"), ERR_CMD_COM_PORT},
        {good_with("-px"), ERR_CMD_COM_PORT},
        {good_with("-p-1"), ERR_CMD_COM_PORT},
        {good_with(too_long_port), ERR_CMD_COM_PORT},
        {good_with("-r115200"), ERR_CMD_BAUD_RATE},
        {good_with("-r1200"), ERR_CMD_BAUD_RATE},
        {good_with("-r"), ERR_CMD_BAUD_RATE},
        {good_with("-r0038400"), ERR_CMD_BAUD_RATE},  // six digits at most
        {good_with("-vSD1.2.100"), ERR_CMD_VERSION},
        {good_with("-vSD1.2"), ERR_CMD_VERSION},
        {good_with("-vSD-1.2.3"), ERR_CMD_VERSION},
        {good_with("-vXY1.2.3"), ERR_CMD_VERSION},
        {good_with("-v"), ERR_CMD_VERSION},
        {good_with("-vS"), ERR_CMD_VERSION},
        {good_with("-nSD"), ERR_CMD_PREFIX},
        {good_with("-nXYab"), ERR_CMD_PREFIX},
        {good_with("-n"), ERR_CMD_PREFIX},
        {good_with("-dC:\\F W"), ERR_CMD_DIRECTORY},
        {good_with("-d/tmp/\xC3\xA9"), ERR_CMD_DIRECTORY},
        {good_with("-d/a*b"), ERR_CMD_DIRECTORY},
        {good_with(too_long_dir), ERR_CMD_DIRECTORY},
        {good_with("-c"), ERR_CMD_CARD_TYPE},
        {good_with("-CT1"), ERR_CMD_CARD_TYPE},
        {good_with("-IgnoreCardID"), ERR_CMD_INVALID},
        {good_with("-ignorecardid"), ERR_CMD_INVALID},
        {good_with("-ignoreCardIDx"), ERR_CMD_INVALID},
        {good_with("p1"), ERR_CMD_INVALID},
        {good_with("-"), ERR_CMD_INVALID},
        {good_with("-x"), ERR_CMD_INVALID},
        {good_with("-I"), ERR_CMD_INVALID},
    };
    for (const Bad& b : cases) EXPECT_EQ(parse(b.args), b.code) << b.args.back();
}

TEST(CmdLine, FirstBadOptionWins) {
    // Several arguments are bad here; the code must belong to the leftmost.
    EXPECT_EQ(parse({"-p9", "-r1", "-vXX", "-nXX"}), ERR_CMD_COM_PORT);
    EXPECT_EQ(parse({"-p1", "-c", "-r1", "x"}), ERR_CMD_CARD_TYPE);
}

TEST(CmdLine, Rate57600RefusedForT1TypePrefixInEitherOrder) {
    // The rate and the prefix can arrive in either order, so a check made while reading just one
    // of them would miss half of these cases.
    for (const char* pfx : {"-nSDT1", "-nSDt1", "-nSDST", "-nSDst"}) {
        EXPECT_EQ(parse({"-p1", "-r57600", "-vSD1.1.0", pfx}), ERR_CMD_BAUD_RATE) << pfx;
        EXPECT_EQ(parse({pfx, "-p1", "-vSD1.1.0", "-r57600"}), ERR_CMD_BAUD_RATE) << pfx;
    }
    // The loader prefix ab is harmless, but the operation code prefix st is enough to refuse the
    // rate.
    EXPECT_EQ(parse({"-p1", "-r57600", "-vSD1.1.0", "-nSDab", "-nNAst"}), ERR_CMD_BAUD_RATE);
    ASSERT_EQ(parse({"-p1", "-r57600", "-vSD1.1.0", "-nSDab"}), 0);
    EXPECT_EQ(BAUDDIV, 2);
    // 255 stays when no prefix names a known card type.
    EXPECT_EQ(CARDTYPE, 255);
}

TEST(CmdLine, RatesAndDivisors) {
    // An accepted rate gives 115200 divided by it, such as 115200 / 9600 = 12. Dividing evenly is
    // not enough: 4800 would give 24 and is still refused.
    const struct {
        unsigned long rate;
        int16_t div;
    } rates[] = {{2400, 48}, {9600, 12}, {19200, 6}, {38400, 3}, {57600, 2},
                 {0, -1},    {1200, -1}, {4800, -1}, {115200, -1}, {38401, -1}};
    for (auto& r : rates) EXPECT_EQ(VERIFY_BAUD_RATE(r.rate), r.div) << r.rate;
    // A refused rate leaves -1 behind.
    EXPECT_EQ(parse(good_with("-r4800")), ERR_CMD_BAUD_RATE);
    EXPECT_EQ(BAUDDIV, -1);
}

TEST(CmdLine, TrailingCharactersAreIgnored) {
    // Covers a leading zero in the port, a letter after the rate, a fourth version part and a
    // third prefix letter; the surplus is dropped without an error.
    ASSERT_EQ(parse({"-p01", "-r38400x", "-vSD1.1.0.4", "-nSDabc", "-vNA1.2.3.4"}), 0);
    EXPECT_EQ(COMPORT, 1);
    EXPECT_EQ(BAUDDIV, 3);
    EXPECT_STREQ(FNPREFIX[2], "ab");
    EXPECT_EQ(SWVER[0][0], 1);
    EXPECT_EQ(SWVER[0][1], 2);
    EXPECT_EQ(SWVER[0][2], 3);
    // A prefix may be a single character; an empty one is refused, as -nSD shows above.
    ASSERT_EQ(parse({"-p1", "-r38400", "-vSD1.1.0", "-nSDx"}), 0);
    EXPECT_STREQ(FNPREFIX[2], "x");
    EXPECT_EQ(CARDTYPE, 255);
}

TEST(CmdLine, LastValueCountsAndBitsStay) {
    // Seven options with three repeats: the later port, rate and version overwrite the earlier
    // ones.
    ASSERT_EQ(parse({"-p1", "-r38400", "-vSD1.1.0", "-nSDab", "-p3", "-r2400", "-vSD2.0.0"}), 0);
    EXPECT_EQ(COMPORT, 3);
    EXPECT_EQ(BAUDDIV, 48);
    EXPECT_EQ(SWVER[2][0], 2);
}

// A device in the host's own form, and the path it names.
#ifdef _WIN32
const char DEVICE_ARG[] = "-pCOM7";
// With the C++ escapes undone this reads \\.\COM7, so on Windows the expected path is longer than
// the argument.
const char DEVICE_PATH[] = "\\\\.\\COM7";
#else
const char DEVICE_ARG[] = "-p/dev/pts/7";
const char DEVICE_PATH[] = "/dev/pts/7";
#endif

TEST(CmdLine, DevicePathStandsForPortOne) {
    ASSERT_EQ(parse({DEVICE_ARG, "-r38400", "-vSD1.1.0", "-nSDab"}), 0);
    // The port number becomes 1 although the device name ends in 7; the name itself is kept in
    // port_path.
    EXPECT_EQ(COMPORT, 1);
    EXPECT_STREQ(port_path, DEVICE_PATH);
    EXPECT_TRUE(ARGMSK & ARG_COM_PORT);
    // A later port number replaces the path.
    ASSERT_EQ(parse({DEVICE_ARG, "-r38400", "-vSD1.1.0", "-nSDab", "-p2"}), 0);
    EXPECT_EQ(COMPORT, 2);
    EXPECT_STREQ(port_path, "");
}

TEST(CmdLine, PortTakesTheDeviceFormOfTheHost) {
    // /dev/... on POSIX, COMn and \\.\NAME on Windows: whatever the host
    // takes as a device stands for port 1; the rest follows the number rule.
    for (const char* arg : {"/dev/pts/7", "COM12", "com3", "\\\\.\\COM12", "COM", "2"}) {
        char want[PLAT_PATH_MAX];
        // The platform's own function decides what counts as a device, so the same list of
        // arguments serves both hosts.
        const int dev = plat_port_arg(arg, want, sizeof want);
        const int16_t rc = parse({std::string("-p") + arg, "-r38400", "-vSD1.1.0", "-nSDab"});
        if (dev == 1) {
            EXPECT_EQ(rc, 0) << arg;
            EXPECT_EQ(COMPORT, 1) << arg;
            EXPECT_STREQ(port_path, want) << arg;
        } else {
            // The result code is not checked here, because 2 is a good port number while COM12 on
            // a POSIX host is a bad one. Both must leave the path empty.
            EXPECT_STREQ(port_path, "") << arg;
        }
    }
    // COM without a number is neither a device nor a port number.
    EXPECT_EQ(parse({"-pCOM", "-r38400", "-vSD1.1.0", "-nSDab"}), ERR_CMD_COM_PORT);
}

TEST(CmdLine, Directories) {
    ASSERT_EQ(parse(good_with("-dC:\\FW")), 0);
    EXPECT_STREQ(DIRPATH, "C:\\FW");
    // A bare -d sets an empty path, which is different from leaving -d out: then the current
    // directory is filled in.
    ASSERT_EQ(parse(good_with("-d")), 0);
    EXPECT_STREQ(DIRPATH, "");
    // The slash and PLAT_PATH_MAX - 2 letters make PLAT_PATH_MAX - 1 characters, which with the
    // terminating zero fill a buffer of that size exactly.
    const std::string longest = "-d/" + std::string(PLAT_PATH_MAX - 2, 'a');
    ASSERT_EQ(parse(good_with(longest)), 0);
    EXPECT_EQ(std::string(DIRPATH), longest.substr(2));
}

TEST(CmdLine, ACurrentDirectoryThatCannotBeReadIsADirectoryError) {
    // Without -d the default is the current directory; one that has been
    // removed under the program cannot be read.
#ifdef _WIN32
    // Windows keeps a directory that a process stands in, and the in-process
    // child there would leave the test run standing in it.
    GTEST_SKIP() << "Windows does not remove the current directory";
#else
    // Runs in a child because removing the current directory would leave the later tests standing
    // in a directory that is gone. Exit status 3 means the setup failed, 1 that CMD_LINE gave
    // another result.
    support::Output o = support::run_in_child([] {
        support::TempDir gone;
        const std::string dir = gone.file("here");
        if (mkdir(dir.c_str(), 0700) != 0 || chdir(dir.c_str()) != 0 || rmdir(dir.c_str()) != 0) _exit(3);
        _exit(parse(GOOD) == ERR_CMD_DIRECTORY ? 0 : 1);
    });
    EXPECT_EQ(o.status, 0);
#endif
}

TEST(CmdLine, VerifyDosNameAllowedSet) {
    const std::string allowed =
        "!#$%&`()-@{}~_'0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.:\\/";
    EXPECT_EQ(VERIFY_DOS_NAME(allowed.c_str()), 0);
    EXPECT_EQ(VERIFY_DOS_NAME(""), 0);
    int refused = 0;
    // Starts at 1, since a zero byte would just make the empty string tested above.
    for (int c = 1; c < 256; c++) {
        char s[2] = {(char)c, 0};
        if (VERIFY_DOS_NAME(s) != 0) refused++;
        else EXPECT_NE(allowed.find((char)c), std::string::npos) << c;
    }
    // The allowed set has 81 characters, so 174 must be refused. Together with the check in the
    // loop this proves both directions: nothing outside the set is accepted, and nothing inside it
    // is refused.
    EXPECT_EQ(refused, 255 - 81);
    EXPECT_EQ(VERIFY_DOS_NAME("ab cd"), -1);
}

TEST(CmdLine, SoftwareAndCardTypeLookups) {
    EXPECT_EQ(GET_SW_TYP("NA"), 0);
    // The first two letters decide, in either case, and what follows them is left alone; 3 means
    // no known type.
    EXPECT_EQ(GET_SW_TYP("ni1.2.3"), 1);
    EXPECT_EQ(GET_SW_TYP("sD"), 2);
    EXPECT_EQ(GET_SW_TYP("S"), 3);
    EXPECT_EQ(GET_SW_TYP(""), 3);
    EXPECT_EQ(GET_SW_TYP("XY"), 3);
    EXPECT_EQ(GET_CARD_TYP("t1"), 0);
    EXPECT_EQ(GET_CARD_TYP("QM"), 1);
    EXPECT_EQ(GET_CARD_TYP("nm"), 3);
    EXPECT_EQ(GET_CARD_TYP(".."), 2);
    // Unlike the software type, the card type needs exactly two characters: T and T1X both give 6.
    EXPECT_EQ(GET_CARD_TYP("T"), 6);
    EXPECT_EQ(GET_CARD_TYP("T1X"), 6);
}

// host_args on `args`; returns the result and what is left of argv.
std::pair<int, std::vector<std::string>> host(std::vector<std::string> args, std::string* out = nullptr) {
    pcui_reset();
    args.insert(args.begin(), "cardup");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int argc = (int)args.size();
    // A child's exit status holds 8 bits, hence the mask; a caller that passes out gets the result
    // in that form and an empty argument list.
    if (out != nullptr) {
        // --help and --version print: run them where the output is caught.
        auto r = support::run_in_child([&] { _exit(host_args(&argc, argv.data()) & 0xFF); });
        *out = r.out;
        return {r.status, {}};
    }
    // host_args shortens argv in place and lowers argc to match.
    int result = host_args(&argc, argv.data());
    std::vector<std::string> left;
    for (int i = 0; i < argc; i++) left.push_back(argv[i]);
    // The null pointer that ends argv must move down with the arguments, because CMD_LINE is given
    // the same array form.
    EXPECT_EQ(argv[argc], nullptr);
    return {result, left};
}

TEST(HostArgs, TakesOutDoubleDashOptionsKeepingOrder) {
    auto [r, left] = host({"-p1", "--trace=/tmp/t.log", "-r38400", "-vSD1.1.0"});
    EXPECT_EQ(r, HOST_GO_ON);
    EXPECT_EQ(left, (std::vector<std::string>{"cardup", "-p1", "-r38400", "-vSD1.1.0"}));
    EXPECT_STREQ(trace_file, "/tmp/t.log");
    EXPECT_EQ(no_flow, 0) << "flow control stays on unless asked";
    // The second call starts from a reset as well, so no_flow is 1 because of this line's own
    // option.
    std::tie(r, left) = host({"-p1", "--no-flow", "-r38400"});
    EXPECT_EQ(r, HOST_GO_ON);
    EXPECT_EQ(left, (std::vector<std::string>{"cardup", "-p1", "-r38400"}));
    EXPECT_EQ(no_flow, 1);
}

TEST(HostArgs, UnknownOrEmptyIsInvalid) {
    for (const char* a : {"--", "--helpme", "--trace", "--trace=", "--x", "--no-flow=1", "--list-port", "--noflow",
                          "--progress", "--progress="})
        EXPECT_EQ(host({"-p1", a}).first, ERR_CMD_INVALID) << a;
}

// --tag at the edges of its rules: taken in order, or the whole command
// line refused.
TEST(HostArgs, TagsAreTakenInOrderWithinTheirRules) {
    const std::string key32(32, 'K'), value200(200, 'v');
    std::vector<std::string> sixteen;
    for (int i = 0; i < 16; i++) sixteen.push_back("--tag=k" + std::to_string(i) + "=" + std::to_string(i));
    const struct {
        std::vector<std::string> args;
        bool taken;
    } cases[] = {
        {{"--tag=serial=SN4711", "--tag=a.b_c-D9=x y"}, true},
        {{"--tag=" + key32 + "=" + value200}, true},
        {{"--tag=k="}, true},
        {{"--tag=k=v=w"}, true},                        // the first '=' ends the key
        {{"--tag=k=\xc3\xb6\xe2\x82\xac\xf0\x9f\x98\x80"}, true},  // two-, three-, four-byte UTF-8
        {{"--tag=k=\xc2\xa0"}, true},                  // U+00A0, the first after the C1 controls
        {sixteen, true},
        {{"--tag=" + key32 + "K=v"}, false},
        {{"--tag=" + key32.substr(1) + "=" + value200 + "v"}, false},
        {{"--tag=k=\t"}, false},
        {{"--tag=k=\x7f"}, false},
        {{"--tag=k=\xc2\x9f"}, false},                 // C1 control
        {{"--tag=k=\xc0\xaf"}, false},                 // overlong
        {{"--tag=k=\xed\xa0\x80"}, false},            // surrogate
        {{"--tag=k=\xe2\x82"}, false},                 // cut short
        {{"--tag=k/x=v"}, false},
        {{"--tag=k=1", "--tag=k=2"}, false},
        {{"--tag="}, false},
        {{"--tag"}, false},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"-p1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const int r = host(args).first;
        EXPECT_EQ(r, c.taken ? HOST_GO_ON : ERR_CMD_INVALID) << c.args[0];
        if (!c.taken) continue;
        ASSERT_EQ(host_line().tag_count, c.args.size()) << c.args[0];
        for (size_t i = 0; i < c.args.size(); i++) {
            const std::string& a = c.args[i];
            const size_t eq = a.find('=', 6);
            EXPECT_EQ(host_line().tags[i].key, a.substr(6, eq - 6));
            EXPECT_EQ(host_line().tags[i].value, a.substr(eq + 1));
        }
    }
    auto [r, left] = host({"--tag=a=1", "-p1"});
    EXPECT_EQ(left, (std::vector<std::string>{"cardup", "-p1"})) << "a tag is no option of the original";
}

TEST(HostArgs, WaitIsZeroOrOneTo86400Seconds) {
    EXPECT_EQ(host({"-p1"}).first, HOST_GO_ON);
    EXPECT_EQ(host_line().wait_s, WAIT_TABLE);
    const struct {
        const char* arg;
        long wait;  // -2: refused
    } cases[] = {{"--wait=0", WAIT_FOREVER}, {"--wait=1", 1}, {"--wait=86400", 86400}, {"--wait=007", 7},
                 {"--wait=86401", -2}, {"--wait=-5", -2}, {"--wait=+5", -2}, {"--wait=5s", -2},
                 {"--wait=", -2}, {"--wait=1000000", -2}, {"--wait= 5", -2}, {"--wait", -2}};
    for (auto& c : cases) {
        const int r = host({"-p1", c.arg}).first;
        EXPECT_EQ(r, c.wait == -2 ? ERR_CMD_INVALID : HOST_GO_ON) << c.arg;
        if (c.wait != -2) {
            EXPECT_EQ(host_line().wait_s, c.wait) << c.arg;
        }
    }
}

TEST(HostArgs, HelpAndVersionPrintAndStop) {
    std::string out;
    EXPECT_EQ(host({"-p1", "--help"}, &out).first, HOST_DONE);
    EXPECT_EQ(out.rfind("\nCommand Line Options:\n", 0), 0u);
    EXPECT_NE(out.find("--trace=FILE"), std::string::npos);
    EXPECT_NE(out.find("--no-flow"), std::string::npos);
    EXPECT_NE(out.find("--list-ports"), std::string::npos);
    for (const char* opt : {"--tag=KEY=VALUE", "--wait=SECONDS", "--progress=FILE"})
        EXPECT_NE(out.find(opt), std::string::npos) << opt;
    EXPECT_NE(out.find(plat_port_help()), std::string::npos);
    EXPECT_EQ(host({"--version"}, &out).first, HOST_DONE);
    EXPECT_EQ(out, std::string("cardup ") + cardup_version + "\n");
    // --list-ports prints the list and stops; --help comes first.
    EXPECT_EQ(host({"-p1", "--list-ports"}, &out).first, HOST_DONE);
    EXPECT_EQ(out.find("Command Line Options"), std::string::npos);
    EXPECT_EQ(host({"--list-ports", "--help"}, &out).first, HOST_DONE);
    EXPECT_EQ(out.rfind("\nCommand Line Options:\n", 0), 0u);
}

}  // namespace
