// The wire trace: one line per event with a millisecond timestamp, frames in
// hex with their decoded heads, drops with their reasons, retries and
// time-outs.
#include "test_link_line.h"

#include "errors/pcermsg.h"
#include "protocol/pcomapi.h"
#include "protocol/pctrace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

using linktest::Bytes;
using linktest::frame;
using linktest::Line;
using support::hex;

namespace {

// getline strips the line ends, so each entry compares directly with an expected text. A file that
// cannot be read gives an empty list, which the callers' count checks then report.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
}

// The line without its timestamp, which must be seconds and milliseconds.
std::string event_of(const std::string& line) {
    std::smatch m;
    // Leading blanks are allowed for a padded seconds field, but exactly three digits must follow
    // the point. The regex is static, so it is built once and not per line.
    static const std::regex stamp(R"(^ *[0-9]+\.[0-9]{3} (.*)$)");
    // A line with a malformed stamp comes back marked instead of ending the test, so the caller's
    // comparison fails and shows it.
    if (!std::regex_match(line, m, stamp)) return "no timestamp: " + line;
    return m[1];
}

// `want` with the check words written XX taken from `got`: those of frames
// the test built.
std::string with_check_words(std::string want, const std::string& got) {
    // Works by position: each XX takes the two characters at the same offset in `got`. Two replace
    // two, so later offsets stay valid, and the text around them must still match by itself.
    for (size_t at = want.find("XX"); at != std::string::npos; at = want.find("XX", at + 2))
        want.replace(at, 2, got.substr(at, 2));
    return want;
}

}  // namespace

TEST(Trace, AnExchangeLineByLine) {
    support::TempDir dir;
    char why[256];
    ASSERT_EQ(trace_open(dir.file("wire.log").c_str(), why, sizeof why), 0) << why;
    EXPECT_TRUE(trace_is_on());
    {
        Line line(linktest::REAL_PEER_IDLE_MS);
        tMSG m;
        memcpy(&m, "\x03\x00\xB0\x00", 4);
        WORD len = 4;
        {
            linktest::Peer card(line,
                                hex("55 32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C4"  // noise, bad CRC
                                    " 32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C3"),
                                15);
            EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 50), 0);
        }
        len = 4;
        memcpy(&m, "\x03\x00\xB0\x00", 4);
        EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 20), ERR_COM_TIMEOUT);  // no answer: three tries
        tMSG t;
        memcpy(&t, TRIGGER_SEQ, TRIGGER_LEN);
        reinterpret_cast<BYTE*>(&t)[TRIGGER_LEN] = TRIGGER_END;
        len = TRIGGER_LEN + 1;
        {
            linktest::Peer card(line, frame(hex("03 40 FB 81 F9 01 01 03")), 13);
            EXPECT_EQ(SND_RCV_MSG(1, &t, &len, 20), 0);
        }
        tMSG d{};
        linktest::Peer card(line, frame(hex("0E 40 46 00 01 00")), 16);
        EXPECT_EQ(SND_RCV_DAT(d, 3, 20), 0);
    }
    trace_close();
    EXPECT_FALSE(trace_is_on());
    std::vector<std::string> got = lines_of(dir.file("wire.log"));
    std::vector<std::string> want = {
        "tx 32 32 02 00 00 00 00 04 00 03 80 B0 00 9B 60 | request seq 0 code 3 CTL_CMD len 4 des 0 src 0: IND_REBOOT",
        "rx skipped 1 byte(s) outside a frame",
        "rx dropped (bad CRC) 32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C4 | response seq 1 code 3 CTL_CMD "
        "len 7 des 0 src 0: IND_STATUS[2]",
        "rx 32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C3 | response seq 1 code 3 CTL_CMD len 7 des 0 src 0: "
        "IND_STATUS[2]",
        "tx 32 32 02 00 00 00 00 04 00 03 C0 B0 00 ED 66 | request seq 1 code 3 CTL_CMD len 4 des 0 src 0: IND_REBOOT",
        "no answer within 20 ticks",
        "retry 1 of 2",
        "tx 32 32 02 00 00 00 00 04 00 03 C0 B0 00 ED 66 | request seq 1 code 3 CTL_CMD len 4 des 0 src 0: IND_REBOOT",
        "no answer within 20 ticks",
        "retry 2 of 2",
        "tx 32 32 02 00 00 00 00 04 00 03 C0 B0 00 ED 66 | request seq 1 code 3 CTL_CMD len 4 des 0 src 0: IND_REBOOT",
        "no answer within 20 ticks",
        "tx 57 41 4B 45 2D 4C 4F 41 44 45 52 00 0D | trigger sequence, unframed",
        "rx 32 32 02 00 00 00 00 08 00 03 40 FB 81 F9 01 01 03 XX XX | response seq 1 code 3 CTL_CMD len 8 des 0 src 0: "
        "IND_TRIGGER_SDL(flag) IND_CARD_ID[1]",
        "tx 32 32 02 00 00 00 00 05 00 0E 80 00 00 00 XX XX | request seq 0 code 14 CTL_DATA len 5 des 0 src 0: 3 data bytes",
        "rx 32 32 02 00 00 00 00 06 00 0E 40 46 00 01 00 XX XX | response seq 1 code 14 CTL_DATA len 6 des 0 src 0: "
        "IND_STATUS[1]",
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        std::string e = event_of(got[i]);
        EXPECT_EQ(e, with_check_words(want[i], e)) << i;
    }
}

TEST(Trace, OffCostsNothingAndWritesNothing) {
    EXPECT_FALSE(trace_is_on());
    BYTE f[] = {0x32, 0x32, 0x02};
    trace_frame("tx", f, 3);  // no trace open: nothing happens
    trace_discard("bad CRC", f, 3);
    trace_event("retry %d", 1);
    char why[256] = "";
    // The directory does not exist, so the open fails; `why` takes the system's error text and the
    // trace stays off.
    EXPECT_EQ(trace_open("/nonexistent/dir/trace.log", why, sizeof why), -1);
    EXPECT_STREQ(why, "No such file or directory");
    EXPECT_FALSE(trace_is_on());
}

TEST(Trace, OddFramesAreDecodedWithoutReadingPastThem) {
    support::TempDir dir;
    char why[256];
    ASSERT_EQ(trace_open(dir.file("t").c_str(), why, sizeof why), 0) << why;
    // The item announces 9 value bytes and only one follows.
    Bytes runs_past = frame(hex("00 40 46 00 09 01"));
    // Item codes are stored low byte first, so 34 12 is 0x1234, shown as 4660 for want of a name.
    // FA 01 then ends the message with no length byte behind it and is shown by name alone.
    Bytes odd = frame(hex("00 40 34 12 00 FA 01"));
    // Too short to hold a length or a message code, so just the hex is expected, with no decoded
    // part.
    Bytes stx_only = hex("32 32 02 00");
    trace_frame("rx", runs_past.data(), WORD(runs_past.size()));
    trace_frame("rx", odd.data(), WORD(odd.size()));
    trace_discard("incomplete", stx_only.data(), WORD(stx_only.size()));
    trace_close();
    std::vector<std::string> got = lines_of(dir.file("t"));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find(": IND_STATUS (item runs past the end)"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(": IND_4660[0] IND_WS_RAM_BUF_SZ"), std::string::npos) << got[1];
    EXPECT_EQ(event_of(got[2]), "rx dropped (incomplete) 32 32 02 00");
}

// What the exchange throws away so that no answer is taken for the wrong
// request: input left waiting before a new request, and the card's answers
// to the copies of a request answered late. One line each.
TEST(Trace, StaleInputAndAnswersToCopiesAreShownDropped) {
    support::TempDir dir;
    char why[256];
    ASSERT_EQ(trace_open(dir.file("wire.log").c_str(), why, sizeof why), 0) << why;
    {
        Line line(linktest::REAL_PEER_IDLE_MS);
        line.feed(frame(hex("03 40 46 00 02 47 00")));  // status 71, to something earlier
        std::thread peer([&] {
            line.sent(5000, 15);
            line.sent(5000, 15);  // the copy: now the answer to both
            Bytes answer = hex("32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C3");
            line.pty.write(answer);
            line.pty.write(answer);
        });
        tMSG m;
        memcpy(&m, "\x03\x00\xB0\x00", 4);
        WORD len = 4;
        EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 40), 0);
        peer.join();
    }
    trace_close();
    std::vector<std::string> dropped;
    for (const std::string& l : lines_of(dir.file("wire.log")))
        if (event_of(l).rfind("rx dropped", 0) == 0) dropped.push_back(event_of(l));
    std::vector<std::string> want = {
        "rx dropped (stale input, 18 byte(s)) 32 32 02 00 00 00 00 07 00 03 40 46 00 02 47 00 XX XX | response seq 1 "
        "code 3 CTL_CMD len 7 des 0 src 0: IND_STATUS[2]",
        "rx dropped (extra answer to a repeated request) 32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C3 | "
        "response seq 1 code 3 CTL_CMD len 7 des 0 src 0: IND_STATUS[2]",
    };
    ASSERT_EQ(dropped.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(dropped[i], with_check_words(want[i], dropped[i])) << i;
}
