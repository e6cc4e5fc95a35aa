// The verification rows through the real program: files made by cardfw,
// the "Verifying" lines, and every file error with its line and exit
// status before anything goes to the card.
#include "cardfw/cardfw.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <unistd.h>

using cardfw::Bytes;
using cardfw::Header;

namespace {

Header sdl(BYTE group = 1) { return cardfw::loader_header(group, "t1"); }

BYTE nac_form(BYTE group) { return group == 2 ? FILE_TYP_IMAGE : FILE_TYP_RECORDS; }

Header nac(BYTE group = 1) { return cardfw::opcode_header(group, nac_form(group), "st"); }

// The operation code of every case: in records at NAC_BASE but in group 2.
const cardfw::Image NAC_IMAGE = {cardfw::Fill::Random, 6000, 7};
constexpr uint32_t NAC_BASE = 0x10000;

// The pair of a run of `group`: a loader of 9000 bytes and that operation
// code.
cardfw::SetSpec pair_of(BYTE group) {
    cardfw::SetSpec s;
    s.group = group;
    s.loader = {cardfw::Fill::Count, 9000, 1};
    s.opcode_form = nac_form(group);
    s.opcode = NAC_IMAGE;
    s.base = NAC_BASE;
    return s;
}

Bytes nac_data(const Header& h) {
    const Bytes image = cardfw::fill(NAC_IMAGE);
    return h.file_typ == FILE_TYP_RECORDS ? cardfw::image_to_records(image, NAC_BASE, 32) : image;
}

struct Run : ::testing::Test {
    support::TempDir dir;
    support::Pty card;

    std::vector<std::string> args(bool opcode_args = true) const {
        std::vector<std::string> a = {CARDUP_BIN, "-p" + card.path, "-r38400", "-vSD1.1.0", "-nSDt1",
                                      "-d" + dir.path};
        if (opcode_args) {
            a.push_back("-vNA1.2.0");
            a.push_back("-nNAst");
        }
        return a;
    }
    std::string put(const Header& h, const Bytes& data) const {
        return cardfw::write_to_dir(dir.path, h, data);
    }
    void put_pair(BYTE group) const { cardfw::write_set(dir.path, pair_of(group)); }
    // Nothing reached the card's side of the line.
    void expect_silent_line() const {
        EXPECT_TRUE(card.read(200).empty()) << "bytes went to the card";
    }
};

// Reads the child's output until `text` is in it, the output ends, or
// `ms` pass.
bool wait_for(support::Child& c, const std::string& text, int ms) {
    // The text is searched for in all output so far, so text that came in during an earlier wait
    // is found at once. Each pass adds 20 to the count and waits at most 20 ms.
    for (int waited = 0; c.out.find(text) == std::string::npos; waited += 20) {
        if (waited > ms || c.out_fd < 0) return false;
        pollfd pf{c.out_fd, POLLIN, 0};
        if (poll(&pf, 1, 20) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(c.out_fd, buf, sizeof buf);
        if (n <= 0) return c.out.find(text) != std::string::npos;
        c.out.append(buf, size_t(n));
    }
    return true;
}

// The leading line break ties the match to the start of a line, and "File: 0 %" is the counter's
// first value; a later "File: 100 %" would not match.
const char SDL_LINE[] = "\nVerifying Initialization Program File: 0 %";
const char NAC_LINE[] = "\nVerifying Operation Program File: 0 %";

}  // namespace

// Both files of groups 1 and 2 are verified with their lines and counters
// before the run goes on to the card.
TEST_F(Run, BothFilesOfGroupsOneAndTwoAreVerified) {
    NEED_PROGRAMS(CARDUP_BIN);
    // The two groups cover both forms of operation code: nac gives records for group 1 and an
    // image for group 2.
    for (BYTE group : {1, 2}) {
        put_pair(group);
        support::Child c = support::start_program(args());
        EXPECT_TRUE(wait_for(c, NAC_LINE, 20000)) << c.out;
        // The run goes on past the verification: let the program say what
        // comes next, then stop it.
        wait_for(c, "\n", 1000);
        // The result is not checked, since the word need not come. Reading meanwhile gathers the
        // counter's further output in c.out.
        wait_for(c, "Establishing", 2000);
        c.kill_now(SIGTERM);
        c.finish(10000);
        const size_t sdl_at = c.out.find(SDL_LINE), nac_at = c.out.find(NAC_LINE);
        ASSERT_NE(sdl_at, std::string::npos) << c.out;
        ASSERT_NE(nac_at, std::string::npos) << c.out;
        EXPECT_LT(sdl_at, nac_at);
        // Cut at the second line, so that a "100 %" found here can only come from the loader's
        // counter and not from the operation code's.
        const std::string sdl_part = c.out.substr(sdl_at, nac_at - sdl_at);
        EXPECT_NE(sdl_part.find("100 %"), std::string::npos) << sdl_part;
        EXPECT_EQ(sdl_part.find("**Error**"), std::string::npos) << sdl_part;
        const std::string rest = c.out.substr(nac_at);
        EXPECT_NE(rest.find("100 %"), std::string::npos) << rest;
        EXPECT_EQ(rest.find("File"), rest.find("File: 0 %")) << "no file error: " << rest;
    }
}

// Groups 3 and 4 verify the loader alone and need no operation code options.
TEST_F(Run, GroupsThreeAndFourVerifyTheLoaderAlone) {
    NEED_PROGRAMS(CARDUP_BIN);
    for (BYTE group : {3, 4}) {
        put(sdl(group), cardfw::fill(cardfw::Fill::Count, 1000));
        support::Child c = support::start_program(args(false));
        EXPECT_TRUE(wait_for(c, SDL_LINE, 20000)) << c.out;
        // Gives the counter time to reach its end before the signal; the check itself follows
        // below, on the complete output.
        wait_for(c, "100 %", 5000);
        wait_for(c, "Establishing", 2000);
        c.kill_now(SIGTERM);
        c.finish(10000);
        EXPECT_NE(c.out.find("100 %"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("Verifying Operation"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("**Error**"), std::string::npos) << c.out;
    }
}

// Each row prepares a directory, runs the program to its end and checks the exit status, the error
// line, the closing message, the number of "Verifying" lines and that the port stayed silent.
TEST_F(Run, EachFileErrorHasItsLineAndStatusBeforeAnyContact) {
    NEED_PROGRAMS(CARDUP_BIN);
    // The count of "Verifying" lines shows how far the run got: 0 when it fails before the
    // loader's data is checked, 1 when it fails during or after that check, 2 when the operation
    // code's check was reached too.
    struct Case {
        const char* what;
        std::function<void(const Run&)> make;
        bool opcode_args;
        int status;
        const char* line;
        int verifying_lines;
    };
    // Takes f by value and copies it into the returned function, because that one is called later
    // from the table, when this call is long over.
    auto with_sdl = [](std::function<void(Header&)> f) {
        // The changed header under the loader's usual name.
        return [f](const Run& r) {
            Header h = sdl();
            f(h);
            // The name comes from an unchanged sdl(), so the program still finds the file, and the
            // error must come from what the header says.
            cardfw::write_file(cardfw::cardup_name(r.dir.path, sdl()), cardfw::pack(h, Bytes(500, 1)));
            r.put(nac(), nac_data(nac()));
        };
    };
    // Here the change is made after packing, so the checksum is not made anew: flipping one bit of
    // byte 100 gives the CRC error, and cutting the file to 20 bytes leaves less than the 32-byte
    // header.
    auto with_sdl_bytes = [](std::function<void(Bytes&)> f) {
        return [f](const Run& r) {
            Bytes b = cardfw::pack(sdl(), Bytes(500, 1));
            f(b);
            cardfw::write_file(cardfw::cardup_name(r.dir.path, sdl()), b);
            r.put(nac(), nac_data(nac()));
        };
    };
    const Case cases[] = {
        {"marker", with_sdl([](Header& h) { h.marker[0] = 0x55; }), true, 245, "Invalid File Type", 0},
        {"card type", with_sdl([](Header& h) { h.hdr_version = 0; h.card_typ = 1; }), true, 244,
         "Wrong Card Type", 0},
        {"version", with_sdl([](Header& h) { h.ver[2] = 7; }), true, 243, "Wrong Software Version", 0},
        {"sw type", with_sdl([](Header& h) { h.sw_typ = 1; }), true, 242, "Wrong Software Type", 0},
        {"file type", with_sdl([](Header& h) { h.file_typ = 2; }), true, 241, "Wrong File Type", 0},
        {"crc", with_sdl_bytes([](Bytes& b) { b[100] ^= 2; }), true, 240, "File CRC Error", 1},
        {"prefix", with_sdl([](Header& h) { h.prefix = "xy"; }), true, 239, "Incorrect Filename Prefix", 0},
        {"no -vNA -nNA", with_sdl([](Header&) {}), false, 238,
         "Must Specifcy \"-vna\" and \"-nna\" Parameters", 0},
        {"group 0", with_sdl([](Header& h) { h.group_id = 0; }), true, 237, "Invalid Group ID", 0},
        {"group 5", with_sdl([](Header& h) { h.group_id = 5; }), true, 237, "Invalid Group ID", 0},
        {"empty card list", with_sdl([](Header& h) { h.cards = {}; }), true, 236, "Invalid Card List", 0},
        {"card list gap", with_sdl([](Header& h) { h.cards = {4, 0, 3}; }), true, 236, "Invalid Card List", 0},
        {"group mismatch",
         [](const Run& r) {
             // The loader is good and passes its check, hence one "Verifying" line before the
             // groups are compared.
             r.put(sdl(1), Bytes(500, 1));
             Header other = nac(2);
             other.file_typ = FILE_TYP_RECORDS;   // as group 1's row asks, but of group 2
             r.put(other, nac_data(other));
         },
         true, 235, ".SDL and .NAC Files Belong to Different Groups", 1},
        {"missing loader", [](const Run&) {}, true, 255, "No Such File or Directory", 0},
        {"missing operation code", [](const Run& r) { r.put(sdl(), Bytes(500, 1)); }, true, 255,
         "No Such File or Directory", 1},
        {"short header", with_sdl_bytes([](Bytes& b) { b.resize(20); }), true, 253, "File I/O Error", 0},
        {"empty file", with_sdl_bytes([](Bytes& b) { b.clear(); }), true, 253, "File I/O Error", 0},
        {"short data", with_sdl_bytes([](Bytes& b) { b.resize(b.size() - 3); }), true, 253, "File I/O Error", 1},
        // The count and its trailer wrap round to 1 and 0 bytes.
        {"claims 4 GiB", with_sdl([](Header& h) { h.byte_cnt = 0xFFFFFFFFu; }), true, 240, "File CRC Error", 1},
        {"claims 4 GiB less 1", with_sdl([](Header& h) { h.byte_cnt = 0xFFFFFFFEu; }), true, 240, "File CRC Error",
         1},
        {"bad operation code crc",
         [](const Run& r) {
             // The loader is good here as well, so both "Verifying" lines appear. The flipped bit
             // lies in the middle of the file, well past the header.
             r.put(sdl(), Bytes(500, 1));
             Bytes b = cardfw::pack(nac(), nac_data(nac()));
             b[b.size() / 2] ^= 0x80;
             cardfw::write_file(cardfw::cardup_name(r.dir.path, nac()), b);
         },
         true, 240, "File CRC Error", 2},
    };
    for (const Case& c : cases) {
        support::TempDir fresh;
        dir.path.swap(fresh.path);   // each case in an empty directory
        c.make(*this);
        const support::Output o = support::run_program(args(c.opcode_args));
        EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.out;
        // The line breaks on both sides make the message match as a whole line, so extra text
        // after it fails the case.
        EXPECT_NE(o.out.find(std::string("\n**Error** ") + c.line + "\n"), std::string::npos)
            << c.what << "\n" << o.out;
        EXPECT_NE(o.out.find("Software Download Unsuccessful!"), std::string::npos) << c.what;
        int lines = 0;
        // Moving on by one after a match is what ends the loop; without it find would return the
        // same place again.
        for (size_t at = 0; (at = o.out.find("\nVerifying ", at)) != std::string::npos; at++) lines++;
        EXPECT_EQ(lines, c.verifying_lines) << c.what << "\n" << o.out;
        expect_silent_line();
        // Gives the case's directory back to fresh, whose destructor removes it with its files,
        // and the fixture its own.
        dir.path.swap(fresh.path);
    }
}

// A break while a large file is checked closes it and ends the run.
TEST_F(Run, ABreakDuringTheCrcCheckAbortsTheRun) {
    NEED_PROGRAMS(CARDUP_BIN);
    // A sparse file of 1.5 GB takes seconds to check, costs no disk space.
    Header h = sdl(3);
    // The product, 1,500,000,000, fits in 32 bits, as byte_cnt needs.
    const uint32_t size = 1500u * 1000u * 1000u;
    h.byte_cnt = size;
    const std::string path = cardfw::cardup_name(dir.path, h);
    cardfw::write_file(path, cardfw::header_bytes(h, size));
    // Header, data and the two bytes after them make 1,500,000,034 bytes. Only the header was
    // written; the rest is a hole that reads as zeros.
    ASSERT_EQ(truncate(path.c_str(), off_t(32) + size + 2), 0);
    support::Child c = support::start_program(args(false));
    ASSERT_TRUE(wait_for(c, SDL_LINE, 20000)) << c.out;
    // Lets the check get under way, so that the signal arrives in the middle of it.
    usleep(200 * 1000);
    c.kill_now(SIGINT);
    // A program that ignored the signal would be killed after the time limit and give 128 + 9 =
    // 137, which fails here.
    EXPECT_EQ(c.finish(20000), 255);
    EXPECT_NE(c.out.find("*** Program Aborted ***\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("Software Download Unsuccessful!"), std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("100 %"), std::string::npos) << "the check was cut short";
    expect_silent_line();
}
