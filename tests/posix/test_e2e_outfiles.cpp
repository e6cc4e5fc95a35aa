// End-to-end: the output files (--result, --trace) of a run started as root
// in folders others write to. A link another user planted (the file itself,
// or a directory on the way in a sticky world-writable folder) is never
// followed, whatever fs.protected_symlinks says; links nobody else could
// have planted are (a symlinked home directory); the port, a FIFO nobody
// reads and a firmware file of another version are refused; a refused file
// is left as it was. A --result that is refused stops the run before the
// port; a --trace that is refused is warned of and the run goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_e2e.h"

using namespace e2e;

namespace {

constexpr uid_t OTHER_USER = 65534;  // nobody
const std::string NOT_YOURS = "not yours\n";

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The folders of the cases, in the firmware's scratch directory:
//   shared/  sticky, world-writable, the caller's (as /tmp)
//   others/  sticky, world-writable, another user's
//   shared/planted   -> secret          (the other user's link)
//   shared/dplanted  -> secretdir       (the other user's directory link)
//   shared/mine      -> mydir           (the caller's own link)
//   others/theirs    -> theirdir        (the directory owner's link)
//   home             -> homedir         (the other user's link, not in a shared folder)
struct Folders {
    bool ok = false;
    std::string secret, secret_in_dir;
};

bool plant(const std::string& target, const std::string& link, uid_t owner) {
    return symlink(target.c_str(), link.c_str()) == 0 && lchown(link.c_str(), owner, owner) == 0;
}

Folders make_folders(const support::TempDir& d) {
    Folders f;
    f.secret = d.file("secret");
    f.secret_in_dir = d.file("secretdir/x.json");
    std::ofstream(f.secret) << NOT_YOURS;
    for (const char* sub : {"shared", "others", "secretdir", "mydir", "theirdir", "homedir"})
        if (mkdir(d.file(sub).c_str(), 0700) != 0) return f;
    std::ofstream(f.secret_in_dir) << NOT_YOURS;
    if (chmod(d.file("shared").c_str(), 01777) != 0 || chmod(d.file("others").c_str(), 01777) != 0 ||
        chown(d.file("others").c_str(), OTHER_USER, OTHER_USER) != 0)
        return f;
    f.ok = plant(f.secret, d.file("shared/planted"), OTHER_USER) &&
           plant(d.file("secretdir"), d.file("shared/dplanted"), OTHER_USER) &&
           plant(d.file("mydir"), d.file("shared/mine"), geteuid()) &&
           plant(d.file("theirdir"), d.file("others/theirs"), OTHER_USER) &&
           plant(d.file("homedir"), d.file("home"), OTHER_USER) && mkfifo(d.file("fifo").c_str(), 0600) == 0;
    return f;
}

std::unique_ptr<Firmware> small_firmware() { return make_firmware(firmware_spec(1, 1000, 3000)); }

// The firmware and the folders of the cases; root only (another user's links).
class SharedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
        if (geteuid() != 0) GTEST_SKIP() << "making another user's links needs root";
        fw = small_firmware();
        f = make_folders(fw->dir);
        ASSERT_TRUE(f.ok);
    }
    std::unique_ptr<Firmware> fw;
    Folders f;
};

const std::string PLANTED_DIR = ": the directory dplanted on its path is a symbolic link another user could have planted";

}  // namespace

// --result: refused at the start with status 100 (the card never sees a
// trigger), or taken and the record written where the link leads.
TEST_F(SharedFolders, AResultThroughAPlantedLinkThePortOrAnIdleFifoIsRefused) {
    const support::TempDir& d = fw->dir;
    const struct {
        std::string file;
        std::string refusal;  // empty: taken
        std::string record;   // where the record lands when taken
    } cases[] = {
        {d.file("shared/planted"), ": it is a symbolic link", ""},
        {d.file("shared/dplanted/x.json"), PLANTED_DIR, ""},
        {"shared/dplanted/../secretdir/x.json", PLANTED_DIR, ""},
        {PORT_MARK, ": it is neither a regular file nor a FIFO", ""},
        {d.file("fifo"), ": it is a FIFO that nobody reads", ""},
        {d.file("shared/mine/r.json"), "", d.file("mydir/r.json")},
        {d.file("others/theirs/r.json"), "", d.file("theirdir/r.json")},
        {"home/r.json", "", d.file("homedir/r.json")},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.cardup_extra = {"--result=" + c.file};
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(slurp(f.secret), NOT_YOURS) << c.file;
        EXPECT_EQ(slurp(f.secret_in_dir), NOT_YOURS) << c.file;
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << c.file << "\n" << joined(r);
            EXPECT_EQ(r.flash, fw->flash_expected) << c.file;
            EXPECT_NE(slurp(c.record).find("\"class\":\"success\""), std::string::npos) << c.file;
            continue;
        }
        EXPECT_EQ(r.status, 100) << c.file << "\n" << joined(r);
        EXPECT_NE(r.err.find(c.refusal + "\n"), std::string::npos) << c.file << ": " << r.err;
        EXPECT_EQ(r.err.rfind("cardup: cannot write the result to ", 0), 0u) << r.err;
        const Json& sessions = r.report["sessions"];
        for (size_t i = 0; i < sessions.size(); i++)
            EXPECT_EQ(sessions[i]["triggers"].size(), 0u) << c.file << ": the card was woken";
    }
}

// A collector that reads a FIFO gets the record.
TEST(EndToEndOutputFiles, AResultFifoThatACollectorReadsGetsTheRecord) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    auto fw = small_firmware();
    const std::string fifo = fw->dir.file("collector");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunOptions o;
    o.cardup_extra = {"--result=" + fifo};
    Outcome r = run_download(*fw, o);
    EXPECT_EQ(r.status, 0) << joined(r);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(reader);
    EXPECT_EQ(got.rfind("{\"program\":\"cardup\"", 0), 0u) << got;
    EXPECT_EQ(got.find('\n'), got.size() - 1) << got;
}

// --trace: a path the rules refuse gives the warning, the run programs the
// card, and the file there is never emptied.
TEST_F(SharedFolders, ATraceThatTheRulesRefuseIsWarnedOfAndNeverEmptied) {
    const support::TempDir& d = fw->dir;
    const std::string other_version = d.file("qm010100.NAC");
    std::ofstream(other_version) << NOT_YOURS;
    const struct {
        std::string file;
        std::string reason;
        std::string kept;  // a file that must keep NOT_YOURS
    } cases[] = {
        {d.file("shared/dplanted/x.json"), PLANTED_DIR.substr(2), f.secret_in_dir},
        {d.file("shared/planted"), "it is a symbolic link", f.secret},
        {other_version, "it has the name of a firmware file (.SDL, .NAC, .NIC)", other_version},
        {PORT_MARK, "it is not a regular file", ""},
    };
    for (const auto& c : cases) {
        RunOptions o;
        o.cardup_extra = {"--trace=" + c.file};
        Outcome r = run_download(*fw, o);
        EXPECT_EQ(r.status, 0) << c.file << "\n" << joined(r);
        EXPECT_EQ(r.flash, fw->flash_expected) << c.file;
        const std::string shown = c.file == PORT_MARK ? "" : c.file;
        EXPECT_NE(r.out.find("**Warning** Cannot open " + shown), std::string::npos) << joined(r);
        EXPECT_NE(r.out.find(": " + c.reason), std::string::npos) << joined(r);
        if (!c.kept.empty()) {
            EXPECT_EQ(slurp(c.kept), NOT_YOURS) << c.file << ": emptied";
        }
    }
}
