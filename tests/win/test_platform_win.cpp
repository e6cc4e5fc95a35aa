// The Windows back end of the platform layer, run under Wine.
#include "files/pcfile.h"
#include "platform/platform_seams.h"
#include "platform/win/win.h"
#include "ui/pcui.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <direct.h>
#include <string>

namespace {

// The captured text must equal the input byte for byte. The child's standard output is a file
// opened in text mode and read back in binary, so a line feed that passed through the run-time's
// translation would come back as CR LF and fail here.
TEST(WinConsole, BytesGoOutAsTheyStandWithoutCarriageReturns) {
    // Mixes a bare line feed, a ready CR LF pair, bytes above 0x7F and backspaces, so that both an
    // added and a dropped carriage return would show.
    const std::string bytes = "a\nb\r\n\xF9\xB0\xB2\xB3\x08\x08\n";
    auto o = support::run_in_child([&] {
        plat_con_write(bytes.data(), bytes.size());
        plat_con_printf("%s|%d\n", "x", 7);
    });
    EXPECT_EQ(o.out, bytes + "x|7\n");
}

TEST(WinDirs, DefaultDirIsDriveColonBackslashAndTheDirectory) {
    EXPECT_EQ(plat_dir_sep(), '\\');
    support::TempDir tmp;
    char here[PLAT_PATH_MAX];
    // The current directory belongs to the whole process, so it is kept here and put back before
    // the results are compared: a failed ASSERT returns from the test at once and would leave
    // later tests in the wrong place.
    ASSERT_NE(_getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(_chdir(tmp.path.c_str()), 0);
    char dir[PLAT_PATH_MAX];
    char want[PLAT_PATH_MAX];
    int r = plat_default_dir(dir, sizeof dir);
    // The expected text comes from the run-time's own full path for the current drive, taken while
    // the scratch directory is still current.
    char* w = _getdcwd(_getdrive(), want, sizeof want);
    // A lone backslash is the root of the current drive, so the drive letter stays the one seen in
    // dir.
    ASSERT_EQ(_chdir("\\"), 0);
    char root[PLAT_PATH_MAX];
    int rr = plat_default_dir(root, sizeof root);
    char small[4];
    int rs = plat_default_dir(small, sizeof small);   // "X:\" and the terminator fit
    // One byte short: "X:\" takes three characters and the terminator a fourth, so the call must
    // fail rather than cut the path.
    char tiny[3];
    int rt = plat_default_dir(tiny, sizeof tiny);
    ASSERT_EQ(_chdir(here), 0);
    ASSERT_EQ(r, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(dir, want);
    EXPECT_EQ(dir[1], ':');
    EXPECT_EQ(dir[2], '\\');
    EXPECT_EQ(strchr(dir, '/'), nullptr);
    ASSERT_EQ(rr, 0);
    EXPECT_EQ(std::string(root), std::string(1, dir[0]) + ":\\");
    EXPECT_EQ(rs, 0);
    EXPECT_EQ(rt, -1);
}

TEST(WinFiles, FileNamesAreBuiltWithABackslashAsTheOriginalBuiltThem) {
    struct { const char* dir; const char* want; } cases[] = {
        {"C:\\FW", "C:\\FW\\t1010100.SDL"},
        {"C:\\", "C:\\t1010100.SDL"},            // a root: no second backslash
        {"C:\\FW\\", "C:\\FW\\t1010100.SDL"},
        {"", "\\t1010100.SDL"},                  // empty counts as not ending in one
    };
    // Each version byte becomes two digits after the card name: "t1" with 1, 1, 0 gives "t1" +
    // "010100" + ".SDL".
    const BYTE ver[3] = {1, 1, 0};
    for (auto c : cases) {
        char out[PLAT_PATH_MAX];
        ASSERT_EQ(fw_file_name(out, sizeof out, c.dir, "t1", ver, SW_SDL), 0) << c.dir;
        EXPECT_STREQ(out, c.want) << c.dir;
    }
}

TEST(WinFiles, ErrorNumbersMappedByMeaning) {
    // Several host errors share one number: EMFILE and ENFILE both give 4, EACCES and EPERM both
    // give 5, and EIO ends at 3 together with ENOTDIR.
    struct { int host, dos; } cases[] = {
        {0, 0},      {ENOENT, 2}, {EMFILE, 4},  {ENFILE, 4}, {EACCES, 5},
        {EPERM, 5},  {EBADF, 6},  {EINVAL, 19}, {ENOTDIR, 3}, {EIO, 3},
    };
    for (auto c : cases) EXPECT_EQ(plat_errno_from_host(c.host), c.dos) << c.host;
}

TEST(WinFiles, MissingFileAndDirectoryGiveTheirNumbers) {
    support::TempDir tmp;
    // Cleared first, so that the 2 read below can only come from the failed open.
    plat_errno_set(0);
    EXPECT_EQ(plat_file_open(tmp.file("t1010100.SDL").c_str()), -1);
    EXPECT_EQ(plat_errno(), 2);
    // As on POSIX: a directory missing on the way, or a file where a
    // directory should be, is the catch-all number ("path not found").
    EXPECT_EQ(plat_file_open((tmp.path + "\\nodir\\t1010100.SDL").c_str()), -1);
    EXPECT_EQ(plat_errno(), 3);
    // The same case with forward slashes and two missing levels: the number must not depend on the
    // separator.
    EXPECT_EQ(plat_file_open((tmp.path + "/nodir/deeper/t1010100.SDL").c_str()), -1);
    EXPECT_EQ(plat_errno(), 3);
    tmp.write("plain", {1});
    EXPECT_EQ(plat_file_open((tmp.path + "\\plain\\t1010100.SDL").c_str()), -1);
    EXPECT_EQ(plat_errno(), 3);
    EXPECT_EQ(plat_file_open((tmp.path + "/plain/sub/t1010100.SDL").c_str()), -1);
    EXPECT_EQ(plat_errno(), 3);
    ASSERT_EQ(_mkdir(tmp.file("sub").c_str()), 0);
    EXPECT_EQ(plat_file_open(tmp.file("sub").c_str()), -1);
    EXPECT_EQ(plat_errno(), 3);   // the same line as POSIX gives for a directory
}

TEST(WinFiles, ReadsUntranslatedAndSeeks) {
    support::TempDir tmp;
    // Text mode would betray itself on these bytes: it turns CR LF into a single line feed and
    // takes 0x1A as the end of the file.
    const std::vector<unsigned char> bytes = {'a', '\r', '\n', 0x1A, 'b', '\n', 0};
    tmp.write("f.bin", bytes);
    int h = plat_file_open(tmp.file("f.bin").c_str());
    ASSERT_GT(h, 0);
    unsigned char buf[16] = {};
    EXPECT_EQ(plat_file_read(h, buf, sizeof buf), int32_t(bytes.size()));
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + bytes.size()), bytes);
    // At the end of the file a read returns 0, which keeps it apart from an error.
    EXPECT_EQ(plat_file_read(h, buf, sizeof buf), 0);
    // Offset 3 is the 0x1A, after 'a', CR and LF; the offset counts raw bytes, so the CR counts
    // too.
    EXPECT_EQ(plat_file_seek(h, 3), 3);
    EXPECT_EQ(plat_file_tell(h), 3);
    EXPECT_EQ(plat_file_read(h, buf, 2), 2);
    EXPECT_EQ(buf[0], 0x1A);   // no end-of-file mark in binary mode
    EXPECT_EQ(plat_file_close(h), 0);
}

TEST(WinPort, NamesAndTheDeviceFormOfDashP) {
    char out[PLAT_PATH_MAX];
    ASSERT_EQ(plat_port_name(1, out, sizeof out), 0);
    EXPECT_STREQ(out, "\\\\.\\COM1");
    ASSERT_EQ(plat_port_name(4, out, sizeof out), 0);
    EXPECT_STREQ(out, "\\\\.\\COM4");
    EXPECT_EQ(plat_port_name(0, out, sizeof out), -1);
    EXPECT_EQ(plat_port_name(5, out, sizeof out), -1);
    // A result of 1 means the argument names a device and its path is in out; 0 means it does not.
    // The prefix is added only where it is absent, and the letter case is kept as typed.
    struct { const char* arg; int r; const char* path; } cases[] = {
        {"COM12", 1, "\\\\.\\COM12"}, {"com3", 1, "\\\\.\\com3"},
        {"\\\\.\\COM7", 1, "\\\\.\\COM7"}, {"\\\\.\\", 0, nullptr},
        {"1", 0, nullptr}, {"COM", 0, nullptr}, {"COMx", 0, nullptr},
        {"COM1x", 0, nullptr}, {"", 0, nullptr}, {"/dev/ttyS0", 0, nullptr},
    };
    for (auto c : cases) {
        out[0] = '\0';
        EXPECT_EQ(plat_port_arg(c.arg, out, sizeof out), c.r) << c.arg;
        if (c.path) {
            EXPECT_STREQ(out, c.path) << c.arg;
        }
    }
    char small[8];
    // A device name whose path does not fit is an error, not a 0: the four-character prefix and
    // "COM1234" need 12 bytes with the terminator, and small has 8. The buffer is left as an empty
    // string.
    EXPECT_EQ(plat_port_arg("COM1234", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
    EXPECT_NE(strstr(plat_port_help(), "\\\\.\\COM1"), nullptr);
}

TEST(WinPort, ANamedPortThatIsNoDeviceGivesTheSystemsReasonOnOneLine) {
    for (const char* path : {"\\\\.\\COM200", "\\\\.\\NUL"}) {
        // The marker text shows whether the failed open wrote a reason at all.
        char why[256] = "unchanged";
        EXPECT_EQ(plat_port_open(path, 38400, why, sizeof why), -1) << path;
        size_t n = strlen(why);
        ASSERT_GT(n, 0u) << path;
        EXPECT_STRNE(why, "unchanged");
        // Windows message texts usually end in a line break, which would split the line the reason
        // is printed on.
        EXPECT_EQ(strpbrk(why, "\r\n"), nullptr) << why;
        EXPECT_NE(why[n - 1], ' ') << why;
    }
}

TEST(WinTicks, ManualSeamMovesOnlyByHandAndWraps) {
    plat_tick_manual(true, 0);
    plat_tick_set(0xFFFE);
    EXPECT_EQ(plat_tick_now(), 0xFFFE);
    // The counter is 16 bits wide: 0xFFFE + 3 is 0x10001, which leaves 1.
    plat_tick_advance(3);
    EXPECT_EQ(plat_tick_now(), 1);
    plat_tick_manual(false, 0);
    WORD a = plat_tick_now();
    WORD b = plat_tick_now();
    // The cast keeps the difference right across a wrap: 0xFFFF followed by 0 gives 1.
    EXPECT_LE(WORD(b - a), 1);
}

// The handler is a plain function without a context argument, so its count lives at file level and
// the test resets it.
int breaks_seen = 0;
int count_break(void) {
    breaks_seen++;
    return 0;
}

TEST(WinBreak, RaisedBreakRunsTheHandlerOnceOnTheMainLine) {
    breaks_seen = 0;
    plat_break_install(count_break);
    EXPECT_FALSE(plat_break_pending());
    // With nothing raised, a check must not run the handler.
    plat_break_check();
    EXPECT_EQ(breaks_seen, 0);
    plat_break_raise();
    EXPECT_TRUE(plat_break_pending());
    EXPECT_EQ(breaks_seen, 0);   // only at the next call into the layer
    plat_break_check();
    EXPECT_EQ(breaks_seen, 1);
    EXPECT_FALSE(plat_break_pending());
    plat_break_raise();
    plat_break_check();
    EXPECT_EQ(breaks_seen, 1);   // at most once
}

// A named pipe is the FIFO of Windows: --result takes one that a collector
// serves, and the record arrives whole; without a reader it is refused at
// once, as is a device name (the port is never opened).
TEST(WinOutputFile, ANamedPipeThatIsServedGetsTheRecordAndDevicesAreRefused) {
    // The process number keeps test runs at the same time from meeting on one pipe name.
    char name[64];
    snprintf(name, sizeof name, "\\\\.\\pipe\\cardup-test-%lu", (unsigned long)GetCurrentProcessId());
    const int mode = PLAT_OUT_APPEND | PLAT_OUT_FIFO | PLAT_OUT_NONBLOCK;
    char why[256] = "";
    EXPECT_EQ(plat_out_open(name, mode, nullptr, why, sizeof why), -1) << "no server yet";
    // The server end only reads, and one instance is allowed. Its 4096-byte buffer holds the
    // 8-byte record, so this single thread can append first and read afterwards.
    HANDLE server = CreateNamedPipeA(name, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const int h = plat_out_open(name, mode, nullptr, why, sizeof why);
    ASSERT_GE(h, 0) << why;
    // With the client connected beforehand this call returns FALSE with ERROR_PIPE_CONNECTED, so
    // its result is not checked.
    ConnectNamedPipe(server, nullptr);  // the client is there already
    ASSERT_EQ(plat_out_append(h, "{\"a\":1}\n", 8, why, sizeof why), 0) << why;
    char got[16] = "";
    ULONG n = 0;
    EXPECT_TRUE(ReadFile(server, got, sizeof got, &n, nullptr));
    EXPECT_EQ(std::string(got, n), "{\"a\":1}\n");
    plat_out_close(h);
    CloseHandle(server);
    EXPECT_EQ(plat_out_open(name, 0, nullptr, why, sizeof why), -1) << "a trace takes no pipe";
    // Device names are refused in each spelling: bare, with the device prefix, and in lower case.
    // The reason compared below shows that the kind of file was the ground, not a failed open.
    for (const char* device : {"COM1", "\\\\.\\COM1", "NUL", "con"}) {
        EXPECT_EQ(plat_out_open(device, mode, nullptr, why, sizeof why), -1) << device;
        EXPECT_STREQ(why, "it is neither a regular file nor a FIFO") << device;
    }
}

}  // namespace
