// Concurrent use of the real binaries: eight downloads to eight simulated
// cards at once, and a second cardup on a port that the first holds.
#include <gtest/gtest.h>

#include "cardfw/cardfw.h"
#include "files/pcfile.h"
#include "support/support.h"
#include "ui/pcui.h"

#include <memory>
#include <poll.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr uint32_t BASE = 0x20000;
const char* const SUCCESS = "\nSoftware Download Successful!\n";
const char* const FAILURE = "\nSoftware Download Unsuccessful!\n";

// Group 1 firmware: a loader and the operation code in record form, whose
// data the card must end up holding at BASE.
struct Firmware {
    support::TempDir dir;
    cardfw::Set set = cardfw::write_set(dir.path, spec());
    static cardfw::SetSpec spec() {
        cardfw::SetSpec s;
        s.loader_prefix = s.opcode_prefix = "ab";
        s.loader = {cardfw::Fill::Random, 2000, 3};
        s.opcode = {cardfw::Fill::Random, 12000, 5};
        s.base = BASE;
        return s;
    }
    // The report's note of where the flash image begins.
    static std::string base_key() { return "\"out_base\":" + std::to_string(BASE) + ","; }
    std::vector<std::string> cardup(const std::string& port) const {
        std::vector<std::string> a = {CARDUP_BIN, "-p" + port, "-r57600"};
        a.insert(a.end(), set.options.begin(), set.options.end());
        a.push_back("-d" + dir.path);
        return a;
    }
};

// One simulated card with its outputs in `out`. (A Child is built in place:
// a copy's destructor would end the process.)
struct Card {
    support::TempDir out;
    support::Child sim;
    std::string port;
    explicit Card(const std::vector<std::string>& extra = {}) : sim(support::start_program(argv(extra))) {
        port = sim.read_line();
    }
    std::vector<std::string> argv(const std::vector<std::string>& extra) const {
        std::vector<std::string> a = {CARDSIM_BIN, "--report=" + out.file("report.json"),
                                      "--flash-out=" + out.file("flash.bin")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The card ends by itself once it has answered the reboot request.
    int finish() { return sim.finish(20000); }
    std::vector<unsigned char> flash() const { return out.read("flash.bin"); }
    std::string report() const {
        std::vector<unsigned char> r = out.read("report.json");
        return std::string(r.begin(), r.end());
    }
};

// Collects the child's output until it holds `text`; true when it does.
bool wait_for_output(support::Child& c, const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms && c.out.find(text) == std::string::npos; waited += 50) {
        pollfd pf{c.out_fd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0) continue;
        char buf[512];
        ssize_t n = read(c.out_fd, buf, sizeof buf);
        if (n <= 0) break;
        c.out.append(buf, size_t(n));
    }
    return c.out.find(text) != std::string::npos;
}

TEST(Concurrent, EightDownloadsToEightCardsAtOnceAllSucceed) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    Firmware fw;
    std::vector<std::unique_ptr<Card>> cards;
    for (int i = 0; i < 8; i++) {
        cards.push_back(std::make_unique<Card>());
        ASSERT_FALSE(cards.back()->port.empty()) << "cardsim " << i << " gave no line";
    }
    std::vector<std::unique_ptr<support::Child>> runs;
    for (auto& c : cards) runs.emplace_back(new support::Child(support::start_program(fw.cardup(c->port))));
    for (size_t i = 0; i < runs.size(); i++) {
        EXPECT_EQ(runs[i]->finish(120000), 0) << "run " << i << ":\n" << runs[i]->out;
        EXPECT_NE(runs[i]->out.find(SUCCESS), std::string::npos) << "run " << i;
        EXPECT_EQ(cards[i]->finish(), 0) << "card " << i;
        EXPECT_EQ(cards[i]->flash(), fw.set.flash_expected) << "card " << i << " holds another image";
        EXPECT_NE(cards[i]->report().find(fw.base_key()), std::string::npos) << "card " << i;
    }
}

TEST(Concurrent, SecondCardupOnAPortInUseIsRefusedAndSendsNothing) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN);
    Firmware fw;
    // Paced at the line rate, so that the first run holds the port for seconds.
    Card card({"--baud=57600"});
    ASSERT_FALSE(card.port.empty());
    support::Child first = support::start_program(fw.cardup(card.port));
    // The port is open once the first run talks to the card.
    ASSERT_TRUE(wait_for_output(first, "Downloading", 20000)) << first.out;

    support::Output second = support::run_program(fw.cardup(card.port));
    EXPECT_EQ(second.status, 200) << second.out;  // ERR_COM_BAD_PORT, low 8 bits
    EXPECT_NE(second.out.find("\n**Warning** Cannot open " + card.port + ": "), std::string::npos) << second.out;
    EXPECT_NE(second.out.find(FAILURE), std::string::npos) << second.out;

    EXPECT_EQ(first.finish(120000), 0) << first.out;
    EXPECT_NE(first.out.find(SUCCESS), std::string::npos);
    EXPECT_EQ(card.finish(), 0);
    EXPECT_EQ(card.flash(), fw.set.flash_expected);
    EXPECT_NE(card.report().find(fw.base_key()), std::string::npos);
    // Every byte the card got was part of a good frame or a trigger, and no
    // request came twice: nothing of the second run reached the line.
    std::string report = card.report();
    EXPECT_NE(report.find("\"host_other_bytes\":0,"), std::string::npos) << report;
    EXPECT_NE(report.find("\"repeats\":[]"), std::string::npos) << report;
}

}  // namespace
