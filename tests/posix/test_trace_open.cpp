// The trace file's open, with real files: a planted symbolic link, a FIFO,
// a device, a directory and a firmware file of the run are refused and left
// as they were; a trace cut short by a failed write says so once, at the end.
#include "platform/platform.h"
#include "protocol/pctrace.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace

TEST(TraceOpen, WhatIsNoRegularFileOfItsOwnIsRefusedAndLeftAlone) {
    support::TempDir dir;
    const std::string victim = dir.file("victim");
    const std::string firmware = dir.file("t1010100.SDL");
    spit(victim, "someone else's file\n");
    spit(firmware, "firmware bytes\n");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nothing").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
    ASSERT_EQ(link(firmware.c_str(), dir.file("hardlink").c_str()), 0);
    // The run's firmware files: one not there, one there.
    const std::string missing = dir.file("st010200.NAC");
    const char* keep_c[] = {missing.c_str(), firmware.c_str()};
    const PlatOutAvoid keep = {keep_c, 2, nullptr, nullptr, 0};

    const struct {
        std::string path;
        const char* reason;  // the start of the reason given
    } cases[] = {
        {dir.file("link"), "it is a symbolic link"},
        {dir.file("dangling"), "it is a symbolic link"},
        {dir.file("fifo"), "it is not a regular file"},
        {"/dev/full", "it is not a regular file"},
        {"/dev/null", "it is not a regular file"},
        {dir.file("subdir"), "it is not a regular file"},
        {firmware, "it is a firmware file of this run"},
        {dir.file("hardlink"), "it is a firmware file of this run"},
    };
    for (auto& c : cases) {
        char why[128] = "";
        EXPECT_EQ(trace_open(c.path.c_str(), why, sizeof why, &keep), -1) << c.path;
        EXPECT_EQ(std::string(why).rfind(c.reason, 0), 0u) << c.path << ": " << why;
        EXPECT_FALSE(trace_is_on()) << c.path;
    }
    // A FIFO that someone reads is refused as well, and gets nothing.
    int reader = open(dir.file("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    char why[128] = "";
    EXPECT_EQ(trace_open(dir.file("fifo").c_str(), why, sizeof why, &keep), -1);
    EXPECT_STREQ(why, "it is not a regular file");
    char b;
    EXPECT_EQ(read(reader, &b, 1), 0);  // no writer left, nothing written
    close(reader);

    EXPECT_EQ(slurp(victim), "someone else's file\n");
    EXPECT_EQ(slurp(firmware), "firmware bytes\n");
    struct stat st;
    EXPECT_NE(lstat(dir.file("nothing").c_str(), &st), 0) << "the dangling link's target was made";

    // An ordinary file of the operator's is emptied and written.
    const std::string mine = dir.file("wire.log");
    spit(mine, "an old trace, longer than the new one will be\n");
    ASSERT_EQ(trace_open(mine.c_str(), why, sizeof why, &keep), 0) << why;
    trace_event("one");
    trace_close();
    const std::string got = slurp(mine);
    EXPECT_NE(got.find("one\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("old trace"), std::string::npos) << got;
}

// A trace that stops being written (a full disk; here the file size limit,
// which also fails the write) keeps what it has, the run goes on, and
// standard error gets one line at the close, however many lines were lost.
TEST(TraceOpen, ATraceCutShortSaysSoOnceAtTheEnd) {
    support::TempDir dir;
    const std::string path = dir.file("wire.log");
    auto o = support::run_in_child([&] {
        dup2(1, 2);
        signal(SIGXFSZ, SIG_DFL);  // as a shell starts the program
        rlimit lim = {300, 300};
        setrlimit(RLIMIT_FSIZE, &lim);
        char why[128];
        if (trace_open(path.c_str(), why, sizeof why) != 0) _exit(10);
        for (int i = 0; i < 50; i++) trace_event("event number %d of the run", i);
        fprintf(stdout, "[before close]\n");
        fflush(stdout);
        trace_close();
        fprintf(stdout, "[closed]\n");
        fflush(stdout);
        _exit(0);
    });
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.out, "[before close]\ncardup: the trace " + path + " is cut short: File too large\n[closed]\n");
    const std::string got = slurp(path);
    EXPECT_LE(got.size(), 300u);
    EXPECT_NE(got.find("event number 0 of the run\n"), std::string::npos) << got;
}
