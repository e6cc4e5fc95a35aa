// The link layer over a real pseudo-terminal: frames byte for byte, the
// discard rules, the sequence bits and the saved response.
#include "test_link_line.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "protocol/pcmsg.h"
#include "protocol/pctrace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

using linktest::Bytes;
using linktest::frame;
using linktest::Line;
using support::hex;

namespace {

const Bytes WORKED_REQUEST = hex("32 32 02 00 00 00 00 04 00 03 80 B0 00 9B 60");
const Bytes WORKED_REQUEST_SEQ1 = hex("32 32 02 00 00 00 00 04 00 03 C0 B0 00 ED 66");
const Bytes WORKED_RESPONSE = hex("32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C3");

Bytes msg_of(const Bytes& f) {
    return Bytes(f.begin() + 9, f.end() - 2);
}

struct Got {
    int16_t result;
    Bytes msg;
};

Got recv(TYP_ATIMETICKS timeout = 100) {
    tMSG m;
    WORD sz = sizeof m;
    int16_t r = RECV_MSG(1, &m, &sz, timeout);
    if (r != 0) return {r, {}};
    const BYTE* p = reinterpret_cast<const BYTE*>(&m);
    return {r, Bytes(p, p + sz)};
}

int16_t send(const Bytes& msg, WORD typ = MSG_TYP_REQUEST, TYP_ATIMETICKS timeout = 20) {
    return SEND_MSG(1, msg.data(), WORD(msg.size()), timeout, typ);
}

}  // namespace

TEST(Link, WorkedFramesGoOutByteForByte) {
    Line line;
    Bytes msg = hex("03 00 B0 00");
    EXPECT_EQ(send(msg), 0);
    EXPECT_EQ(line.sent(500, 15), WORKED_REQUEST);
    rSeq = 1;
    EXPECT_EQ(send(msg), 0);
    EXPECT_EQ(line.sent(500, 15), WORKED_REQUEST_SEQ1);
    EXPECT_EQ(msg, hex("03 00 B0 00"));  // the caller's buffer is not changed
}

TEST(Link, WorkedResponseIsAccepted) {
    Line line;
    line.feed(WORKED_RESPONSE);
    Got g = recv();
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(g.msg, msg_of(WORKED_RESPONSE));
    EXPECT_EQ(rSeq, 1);  // toggled by the accepted response
    EXPECT_EQ(SYSTEMTIMER(), 1000);  // taken as soon as its last byte was in
}

TEST(Link, MessageLengthsAtTheEdges) {
    Line line;
    Bytes ctl_only = hex("0E 00");
    EXPECT_EQ(send(ctl_only), 0);
    EXPECT_EQ(line.sent(500, 13).size(), 13u);
    Bytes full(514, 0xA5);
    EXPECT_EQ(send(full), 0);
    Bytes out = line.sent(1000, 525);
    ASSERT_EQ(out.size(), 525u);
    EXPECT_EQ(out[7], 0x02);
    EXPECT_EQ(out[8], 0x02);
    Bytes too_long(515, 0xA5);
    EXPECT_EQ(send(too_long), ERR_COM_BAD_BUFFER);
    EXPECT_EQ(SEND_MSG(1, nullptr, 4, 20, MSG_TYP_REQUEST), ERR_COM_BAD_BUFFER);
    EXPECT_EQ(send(ctl_only, 0x8001), ERR_COM_BAD_TYP);
    EXPECT_EQ(send(ctl_only, 0), ERR_COM_BAD_TYP);
    EXPECT_TRUE(line.sent(100).empty());  // nothing of the refused ones went out

    tMSG m;
    WORD sz = 513;
    EXPECT_EQ(RECV_MSG(1, &m, &sz, 50), ERR_COM_BAD_BUFFER);
    EXPECT_EQ(SYSTEMTIMER(), 1000);  // at once
    EXPECT_EQ(RECV_MSG(1, nullptr, &sz, 50), ERR_COM_BAD_BUFFER);
    sz = 514;
    line.feed(WORKED_RESPONSE);
    EXPECT_EQ(RECV_MSG(1, &m, &sz, 50), 0);
    EXPECT_EQ(sz, 7);
}

TEST(Link, DamagedAndUnwantedFramesAreDropped) {
    Bytes good = WORKED_RESPONSE;
    Bytes len515 = frame(Bytes(515, 0x11));  // its check word is right
    struct Case {
        const char* what;
        Bytes bad;
    } cases[] = {
        {"len 0: no control word", frame({}, 0, 0, 0)},
        {"len 1: half a control word", frame(hex("03"), 0, 0, 1)},
        {"len 515 with a right check word", Bytes(len515.begin(), len515.begin() + 525)},
        {"a response without its sequence bit", frame(hex("03 00 46 00 02 00 00"))},
        {"a bad check word", hex("32 32 02 00 00 00 00 07 00 03 40 46 00 02 00 00 B4 C4")},
    };
    for (const Case& c : cases) {
        // Alone: only the whole time-out ends the call, and nothing changes.
        {
            Line line;
            line.feed(c.bad);
            Got g = recv(80);
            EXPECT_EQ(g.result, ERR_COM_TIMEOUT) << c.what;
            EXPECT_EQ(SYSTEMTIMER(), 1080) << c.what;
            EXPECT_EQ(rSeq, 0) << c.what;
            EXPECT_EQ(uSeq, 1) << c.what;
        }
        // With a good frame behind it: the good one is the answer.
        {
            Line line;
            line.feed(c.bad);
            line.feed(good);
            Got g = recv(80);
            EXPECT_EQ(g.result, 0) << c.what;
            EXPECT_EQ(g.msg, msg_of(good)) << c.what;
        }
    }
}

TEST(Link, AnyFlippedBitFromDesToCrcIsDropped) {
    for (size_t byte = 3; byte < WORKED_RESPONSE.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes bad = WORKED_RESPONSE;
            bad[byte] ^= BYTE(1 << bit);
            Line line;
            line.feed(bad);
            Got g = recv(60);
            EXPECT_EQ(g.result, ERR_COM_TIMEOUT) << "byte " << byte << " bit " << bit;
            EXPECT_EQ(SYSTEMTIMER(), 1060) << "byte " << byte << " bit " << bit;
            EXPECT_EQ(rSeq, 0);
        }
    }
}

TEST(Link, SequenceBitsOfOwnRequests) {
    Line line;
    Bytes msg = hex("03 00 B0 00");
    RESET_SEQ();
    EXPECT_EQ(send(msg), 0);
    EXPECT_EQ(line.sent(500, 15)[10] & 0xC0, 0x80);  // bit 14 clear after RESET_SEQ
    EXPECT_EQ(send(msg), 0);                          // no answer yet: sent again
    EXPECT_EQ(line.sent(500, 15)[10] & 0xC0, 0x80);  // keeps its bit
    // Any response with bit 14 set is the answer, whatever rSeq is.
    for (int round = 0; round < 3; ++round) {
        line.feed(frame(hex("03 40 46 00 01 00")));
        EXPECT_EQ(recv().result, 0);
        EXPECT_EQ(send(msg), 0);
        BYTE expected = round % 2 == 0 ? 0xC0 : 0x80;
        EXPECT_EQ(line.sent(500, 15)[10] & 0xC0, expected) << round;  // new requests alternate
    }
}

TEST(Link, PeerRequestsAndTheSavedResponse) {
    Line line;
    Bytes request = frame(hex("00 C0 FA 01"), 0x1234, 0x5678);  // request, bit 14 = uSeq 1
    line.feed(request);
    Got g = recv();
    EXPECT_EQ(g.result, 0);
    EXPECT_EQ(g.msg, hex("00 C0 FA 01"));  // handed on with bits 15 and 14 as they came
    EXPECT_EQ(uSeq, 0);
    // The answer goes to where the request came from.
    Bytes answer = hex("00 00 FA 01 01 10");
    EXPECT_EQ(send(answer, MSG_TYP_RESPONSE), 0);
    Bytes expected = frame(hex("00 40 FA 01 01 10"), 0x5678, 0x1234);
    EXPECT_EQ(line.sent(500, expected.size()), expected);
    // The same request again: dropped, and the saved response goes out again.
    line.feed(request);
    EXPECT_EQ(recv(40).result, ERR_COM_TIMEOUT);
    EXPECT_EQ(line.sent(500, expected.size()), expected);
    EXPECT_EQ(uSeq, 0);
    // A new request invalidates the saved response: a repeat of it is only dropped.
    Bytes next = frame(hex("00 80 FA 01"), 0x1234, 0x5678);
    line.feed(next);
    EXPECT_EQ(recv().result, 0);
    line.feed(next);
    EXPECT_EQ(recv(40).result, ERR_COM_TIMEOUT);
    EXPECT_TRUE(line.sent(100).empty());
}

TEST(Link, SavedResponseIsSentTwiceWhenTheFirstSendFails) {
    support::TempDir dir;
    char why[256];
    ASSERT_EQ(trace_open(dir.file("trace").c_str(), why, sizeof why), 0) << why;
    Line line;
    Bytes request = frame(hex("00 C0 FA 01"));
    line.feed(request);
    ASSERT_EQ(recv().result, 0);
    ASSERT_EQ(send(hex("00 00 46 00 01 00"), MSG_TYP_RESPONSE, 5), 0);
    line.sent(500, 17);
    line.back_up();  // the line takes nothing now
    line.feed(request);
    EXPECT_EQ(recv(40).result, ERR_COM_TIMEOUT);
    trace_close();
    std::ifstream f(dir.file("trace"));
    std::stringstream text;
    text << f.rdbuf();
    std::string saved_hex = "tx 32 32 02 00 00 00 00 06 00 00 40 46 00 01 00";
    size_t first = text.str().find(saved_hex);
    ASSERT_NE(first, std::string::npos) << text.str();
    size_t count = 0;
    for (size_t at = first; at != std::string::npos; at = text.str().find(saved_hex, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << text.str();  // sent once, then repeated twice
}
