// The platform calls behind the result record, on the host's own back end
// (this file also runs in the Windows build, under Wine): the appending
// write, the wall clock in UTC, the host name, full paths, file sizes.
#include "platform/platform_seams.h"

#include "support/support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string text_of(const support::TempDir& dir, const std::string& name) {
    const std::vector<unsigned char> b = dir.read(name);
    return std::string(b.begin(), b.end());
}

}  // namespace

TEST(OutputFile, EachRecordIsAppendedWholeBehindWhatIsThere) {
    support::TempDir dir;
    const std::string path = dir.file("r.jsonl");
    char why[128] = "";
    const int mode = PLAT_OUT_APPEND | PLAT_OUT_FIFO | PLAT_OUT_NONBLOCK;
    int h = plat_out_open(path.c_str(), mode, nullptr, why, sizeof why);
    ASSERT_GE(h, 0) << why;
    ASSERT_EQ(plat_out_append(h, "{\"a\":1}\n", 8, why, sizeof why), 0) << why;
    plat_out_close(h);
    EXPECT_EQ(text_of(dir, "r.jsonl"), "{\"a\":1}\n") << "created when missing";
    h = plat_out_open(path.c_str(), mode, nullptr, why, sizeof why);
    ASSERT_GE(h, 0) << why;
    const std::string big(100000, 'x');   // one write, however long
    ASSERT_EQ(plat_out_append(h, big.data(), big.size(), why, sizeof why), 0) << why;
    ASSERT_EQ(plat_out_append(h, "z\n", 2, why, sizeof why), 0) << why;
    plat_out_close(h);
    EXPECT_EQ(text_of(dir, "r.jsonl"), "{\"a\":1}\n" + big + "z\n");
}

TEST(OutputFile, AFileThatCannotBeOpenedGivesTheSystemsReason) {
    support::TempDir dir;
    const std::string path = dir.file("missing-dir/r.jsonl");
    char why[128] = "";
    EXPECT_EQ(plat_out_open(path.c_str(), PLAT_OUT_APPEND, nullptr, why, sizeof why), -1);
    EXPECT_NE(why[0], '\0');
    EXPECT_EQ(strchr(why, '\n'), nullptr) << why;
}

// The rules that need no other user: a firmware file's name in any case
// (refused before anything is made), a directory, and a file that another
// output file of the run already holds, under another spelling and made by
// that other open, which is left as it was (never emptied).
TEST(OutputFile, FirmwareNamesDirectoriesAndTheOtherOutputFileAreRefused) {
    support::TempDir dir;
    char why[256] = "";
    const int held = plat_out_open(dir.file("run.json").c_str(), PLAT_OUT_APPEND, nullptr, why, sizeof why);
    ASSERT_GE(held, 0) << why;
    ASSERT_EQ(plat_out_append(held, "kept\n", 5, why, sizeof why), 0) << why;
    const char* const held_why[] = {"it is the result file of this run"};
    const PlatOutAvoid avoid = {nullptr, 0, &held, held_why, 1};
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir.file("t1010100.SDL"), "it has the name of a firmware file"},
        {dir.file("qm010100.nac"), "it has the name of a firmware file"},
        {dir.file("x.NiC"), "it has the name of a firmware file"},
        {dir.path, ""},
        {dir.path + "/./run.json", "it is the result file of this run"},
    };
    for (const auto& c : cases) {
        why[0] = '\0';
        EXPECT_EQ(plat_out_open(c.path.c_str(), 0, &avoid, why, sizeof why), -1) << c.path;
        EXPECT_EQ(std::string(why).rfind(c.reason, 0), 0u) << c.path << ": " << why;
        EXPECT_NE(why[0], '\0') << c.path;
    }
    for (const char* name : {"t1010100.SDL", "qm010100.nac", "x.NiC"})
        EXPECT_FALSE(std::ifstream(dir.file(name)).good()) << name << " was made";
    plat_out_close(held);
    EXPECT_EQ(text_of(dir, "run.json"), "kept\n");
}

TEST(HostInfo, TheWallClockIsUtcNow) {
    const time_t before = time(nullptr);
    PlatUtc u{};
    plat_utc_now(&u);
    const time_t after = time(nullptr);
    EXPECT_GE(u.month, 1);
    EXPECT_LE(u.month, 12);
    EXPECT_GE(u.day, 1);
    EXPECT_LE(u.day, 31);
    EXPECT_GE(u.msec, 0);
    EXPECT_LE(u.msec, 999);
    // The same second of the day as the C library's UTC, give or take the
    // second the two calls straddle.
    const tm* t = gmtime(&before);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(u.year, t->tm_year + 1900);
    const long day_secs = u.hour * 3600L + u.minute * 60L + u.second;
    const long want = t->tm_hour * 3600L + t->tm_min * 60L + t->tm_sec;
    const long diff = (day_secs - want + 86400) % 86400;
    EXPECT_LE(diff, long(after - before) + 1) << "not UTC, or not now";
}

TEST(HostInfo, TheHostHasAName) {
    char name[256];
    ASSERT_EQ(plat_host_name(name, sizeof name), 0);
    EXPECT_GT(strlen(name), 0u);
    char tiny[1];
    (void)plat_host_name(tiny, sizeof tiny);  // 0 or -1 as the C library cuts a name; either way terminated
    EXPECT_EQ(tiny[0], '\0') << "no room: terminated, empty";
}

TEST(HostInfo, ARelativePathIsMadeFullBehindTheCurrentDirectory) {
    support::TempDir dir;
    char here[PLAT_PATH_MAX], cwd[PLAT_PATH_MAX], out[PLAT_PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const int rel = plat_full_path("fw", out, sizeof out);
    const std::string full = out;
    char small[8];
    const int tight = plat_full_path("fw", small, sizeof small);
    ASSERT_EQ(chdir(here), 0);
    EXPECT_EQ(rel, 0);
    EXPECT_EQ(full, std::string(cwd) + plat_dir_sep() + "fw");
    EXPECT_EQ(tight, -1) << "a full path that does not fit";
    // One that is full already stays as it is.
    ASSERT_EQ(plat_full_path(full.c_str(), out, sizeof out), 0);
    EXPECT_EQ(std::string(out), full);
}

TEST(HostInfo, TheSizeOfAnOpenFile) {
    support::TempDir dir;
    dir.write("f.bin", std::vector<unsigned char>(1234, 7));
    const int h = plat_file_open(dir.file("f.bin").c_str());
    ASSERT_GT(h, 0);
    EXPECT_EQ(plat_file_size(h), 1234);
    EXPECT_EQ(plat_file_close(h), 0);
}

// The SHA-256 of an open file, against the standard's test vectors (the
// million 'a' takes many reads): of the whole file whatever the position,
// which stays where it was, and unseen by the file calls' failure seam.
TEST(HostInfo, TheSha256OfAnOpenFileIsOfTheWholeFile) {
    const struct {
        std::string content;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto& c : cases) {
        support::TempDir dir;
        dir.write("f.bin", std::vector<unsigned char>(c.content.begin(), c.content.end()));
        const int h = plat_file_open(dir.file("f.bin").c_str());
        ASSERT_GT(h, 0);
        const int32_t at = c.content.empty() ? 0 : 1;
        ASSERT_EQ(plat_file_seek(h, at), at);
        plat_file_fail_at(PLAT_FILE_READ, 1, 5);
        BYTE digest[32];
        ASSERT_EQ(plat_file_sha256(h, digest), 0) << c.content.size();
        char hex[65];
        for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_STREQ(hex, c.hex) << c.content.size();
        plat_file_fail_at(PLAT_FILE_READ, 0, 0);
        EXPECT_EQ(plat_file_tell(h), at) << "the position moved";
        EXPECT_EQ(plat_file_close(h), 0);
    }
}
