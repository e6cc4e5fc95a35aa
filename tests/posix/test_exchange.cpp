// The request/response exchange: three attempts, the unframed trigger, the
// items, the data blocks.
#include "test_link_line.h"

#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "platform/platform_seams.h"
#include "protocol/pcomapi.h"
#include "ui/pcui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unistd.h>

using linktest::Bytes;
using linktest::frame;
using linktest::Line;
using support::hex;

namespace {

const Bytes REBOOT_REQUEST = hex("03 00 B0 00");
const Bytes STATUS_ANSWER = hex("03 40 46 00 02 00 00");

tMSG msg_from(const Bytes& b) {
    tMSG m;
    memset(&m, 0, sizeof m);
    memcpy(&m, b.data(), b.size());
    return m;
}

Bytes bytes_of(const tMSG& m, WORD len) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&m);
    return Bytes(p, p + len);
}

// The frames the program sent, cut at their lengths.
std::vector<Bytes> frames_in(const Bytes& wire) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 11 <= wire.size()) {
        size_t n = size_t(wire[at + 7] | wire[at + 8] << 8) + 11;
        out.emplace_back(wire.begin() + long(at), wire.begin() + long(std::min(at + n, wire.size())));
        at += n;
    }
    return out;
}

}  // namespace

TEST(Exchange, NoAnswerAtAllGivesThreeSendsAndATimeOut) {
    // Real milliseconds per tick here: a retry discards what is still
    // queued, and each copy must have reached the far side by then, as it
    // has on a real line long before an answer time-out ends.
    Line line(linktest::REAL_PEER_IDLE_MS);
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 40), ERR_COM_TIMEOUT);
    EXPECT_EQ(SYSTEMTIMER(), 1000 + 3 * 40);  // three full answer time-outs
    std::vector<Bytes> sent = frames_in(line.sent(300));
    ASSERT_EQ(sent.size(), 3u);
    for (const Bytes& f : sent) EXPECT_EQ(f, hex("32 32 02 00 00 00 00 04 00 03 80 B0 00 9B 60"));
    EXPECT_EQ(len, 4);
    EXPECT_EQ(bytes_of(m, 4), REBOOT_REQUEST);  // the request is left as it was
}

TEST(Exchange, TwoAnswersLostTheThirdReceived) {
    Line line(linktest::REAL_PEER_IDLE_MS);  // the peer answers in real time
    std::atomic<int> seen{0};
    std::vector<Bytes> requests;
    std::thread peer([&] {
        for (int i = 0; i < 3; ++i) {
            Bytes f = line.sent(5000, 15);
            requests.push_back(f);
            ++seen;
            if (i == 2) line.pty.write(frame(STATUS_ANSWER));
        }
    });
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    int16_t r = SND_RCV_MSG(1, &m, &len, 100);
    peer.join();
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen.load(), 3);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(bytes_of(m, len), STATUS_ANSWER);
    ASSERT_EQ(requests.size(), 3u);
    for (const Bytes& f : requests) EXPECT_EQ(f, requests[0]);  // one sequence bit for all three
    EXPECT_EQ(requests[0][10] & 0x40, 0);
}

TEST(Exchange, TriggerGoesOutUnframedAndItsAnswerComesFramed) {
    Line line(linktest::ANSWERING_PEER_IDLE_MS);
    tMSG m;
    memcpy(&m, TRIGGER_SEQ, TRIGGER_LEN);
    reinterpret_cast<BYTE*>(&m)[TRIGGER_LEN] = TRIGGER_END;
    WORD len = TRIGGER_LEN + 1;
    Bytes answer = hex("03 40 FB 81 F9 01 01 03 F8 01 01 10 F7 01 01 01 84 00 01 02");
    linktest::Peer card(line, frame(answer), 13);
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 90), 0);
    EXPECT_EQ(card.request(), hex("57 41 4B 45 2D 4C 4F 41 44 45 52 00 0D"));
    EXPECT_EQ(bytes_of(m, len), answer);
}

TEST(Exchange, AnswerWithAnotherCodeIsStillTheAnswer) {
    Line line(linktest::ANSWERING_PEER_IDLE_MS);
    linktest::Peer card(line, frame(hex("0E 40 46 00 01 00")), 15);
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 50), 0);  // the step checks the code, not the exchange
    EXPECT_EQ(m.ctl & CTL_CODE_MASK, CTL_DATA);
}

TEST(Exchange, RequestLengthLimits) {
    Line line(linktest::ANSWERING_PEER_IDLE_MS);
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 515;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 50), ERR_COM_BAD_BUFFER);
    EXPECT_EQ(SND_RCV_MSG(1, nullptr, &len, 50), ERR_COM_BAD_BUFFER);
    EXPECT_TRUE(line.sent(100).empty());
    len = 514;
    linktest::Peer card(line, frame(STATUS_ANSWER), 525);
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 50), 0);
    EXPECT_EQ(card.request().size(), 525u);
}

TEST(Exchange, RetryDiscardsWhatTheFailedSendLeftQueued) {
    // The far side reads nothing during the call. The first attempt's send
    // waits out its 363 ticks on the full line; each failed attempt then
    // discards what it left queued, so the next request goes out at once and
    // the copy of the attempt before it never follows.
    Line line;
    line.back_up();
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 40), ERR_COM_TIMEOUT);
    EXPECT_EQ(SYSTEMTIMER(), WORD(1000 + SEND_TIMEOUT + 40 + 40));
    // What the far side gets: what it had taken in before the hold (the
    // filler, zeros), and no request: the last attempt failed as well.
    Bytes all;
    for (Bytes b = line.sent(200); !b.empty(); b = line.sent(200)) all.insert(all.end(), b.begin(), b.end());
    size_t start = 0;
    while (start < all.size() && all[start] == 0) ++start;
    std::vector<Bytes> frames = frames_in(Bytes(all.begin() + long(start), all.end()));
    EXPECT_EQ(frames.size(), 0u);
}

// The trigger is sent again by the step's next attempt, a new call. What a
// failed call left queued must not reach the card once the line moves
// again: a stale trigger would bring a second answer, which the next framed
// request would then take for its own.
TEST(Exchange, FailedCallLeavesNothingQueuedBehind) {
    Line line;
    line.back_up();
    tMSG m;
    memcpy(&m, TRIGGER_SEQ, TRIGGER_LEN);
    reinterpret_cast<BYTE*>(&m)[TRIGGER_LEN] = TRIGGER_END;
    WORD len = TRIGGER_LEN + 1;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 40), ERR_COM_TIMEOUT);
    // The line moves again: the far side takes all there is.
    Bytes all;
    for (Bytes b = line.sent(200); !b.empty(); b = line.sent(200)) all.insert(all.end(), b.begin(), b.end());
    size_t start = 0;
    while (start < all.size() && all[start] == 0) ++start;  // the filler
    EXPECT_EQ(Bytes(all.begin() + long(start), all.end()), Bytes());
}

// ---- Stale answers ----------------------------------------------------------

namespace {

const Bytes TRIGGER_WIRE = hex("57 41 4B 45 2D 4C 4F 41 44 45 52 00 0D");
const Bytes TRIGGER_ANSWER = hex("03 40 FB 81 F9 01 01 04");
const Bytes QUERY_REQUEST = hex("00 00 FA 01");
const Bytes QUERY_ANSWER = hex("00 40 FA 01 04 20 00 00 00");

tMSG trigger_msg() {
    tMSG m{};
    memcpy(&m, TRIGGER_WIRE.data(), TRIGGER_WIRE.size());
    return m;
}

}  // namespace

TEST(Exchange, InputWaitingBeforeANewRequestIsNoAnswerToIt) {
    Line line(linktest::ANSWERING_PEER_IDLE_MS);
    line.feed(frame(hex("03 40 46 00 02 47 00")));  // an answer to something earlier: status 71
    linktest::Peer card(line, frame(STATUS_ANSWER), 15);
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 50), 0);
    EXPECT_EQ(bytes_of(m, len), STATUS_ANSWER);
}

// The card answers the first copy only after the second went out, and then
// the second from its saved response: two answers for one request. The
// second must not become the answer of the request after it, nor count as
// an answer for the sequence bits.
TEST(Exchange, AnswersToTheCopiesOfALateRequestAreNotTakenForTheNext) {
    Line line(linktest::REAL_PEER_IDLE_MS);
    std::vector<Bytes> got;
    std::thread peer([&] {
        got.push_back(line.sent(5000, 15));
        got.push_back(line.sent(5000, 15));  // the copy, after one answer wait
        line.pty.write(frame(STATUS_ANSWER));
        line.pty.write(frame(STATUS_ANSWER));
        got.push_back(line.sent(5000, 15));
        line.pty.write(frame(QUERY_ANSWER));
    });
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 40), 0);
    EXPECT_EQ(bytes_of(m, len), STATUS_ANSWER);
    m = msg_from(QUERY_REQUEST);
    len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 40), 0);
    peer.join();
    EXPECT_EQ(bytes_of(m, len), QUERY_ANSWER);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(got[2][10] & 0x40, 0x40);  // the next new request: the other sequence bit
}

// The trigger step sends its sequence again in a new call after a call
// without an answer. The late answer that waits by then is the answer, and
// the card's answers to the other copies follow it.
TEST(Exchange, TriggerSentAgainByTheNextCallKeepsItsLateAnswer) {
    Line line(linktest::REAL_PEER_IDLE_MS);
    tMSG m = trigger_msg();
    WORD len = WORD(TRIGGER_WIRE.size());
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 20), ERR_COM_TIMEOUT);
    EXPECT_EQ(line.sent(300, 3 * 13).size(), 3u * 13);
    line.feed(frame(TRIGGER_ANSWER));  // the first copy's answer, between the calls
    std::thread peer([&] {
        line.sent(5000, 13);
        for (int i = 0; i < 3; ++i) line.pty.write(frame(TRIGGER_ANSWER));  // copies 2 to 4
        line.sent(5000, 15);
        line.pty.write(frame(QUERY_ANSWER));
    });
    m = trigger_msg();
    len = WORD(TRIGGER_WIRE.size());
    EXPECT_EQ(SND_RCV_MSG(1, &m, &len, 20), 0);
    EXPECT_EQ(bytes_of(m, len), TRIGGER_ANSWER);
    tMSG q = msg_from(QUERY_REQUEST);
    len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &q, &len, 40), 0);
    peer.join();
    EXPECT_EQ(bytes_of(q, len), QUERY_ANSWER);
}

// ---- Answers owed to an earlier request --------------------------------------
// Frames name no request. After a request that went out more than once,
// the card may still answer its other copies; such an answer must not be
// taken for the next request's when its form cannot answer it.

namespace {

constexpr answer_form STATUS_FORM = {CTL_CMD, IND_STATUS};
constexpr answer_form QUERY_FORM = {CTL_QUERY, IND_WS_RAM_BUF_SZ};
constexpr answer_form TRIGGER_FORM = {CTL_CMD, IND_TRIGGER_SDL};

// The reboot request sent twice and answered once (the first copy's answer
// after the second went out); the answer to the second copy never comes.
void reboot_answered_on_its_second_copy(Line& line, const answer_form* form) {
    std::thread peer([&] {
        line.sent(5000, 15);
        line.sent(5000, 15);
        line.pty.write(frame(STATUS_ANSWER));
    });
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 40, form), 0);
    peer.join();
    EXPECT_EQ(bytes_of(m, len), STATUS_ANSWER);
}

// The query, its far side writing `first` and then the query's answer.
Bytes query_after(Line& line, const Bytes& first) {
    std::thread peer([&] {
        line.sent(5000, 15);
        line.pty.write(frame(first));
        line.pty.write(frame(QUERY_ANSWER));
    });
    tMSG q = msg_from(QUERY_REQUEST);
    WORD len = 4;
    EXPECT_EQ(snd_rcv_answer(1, &q, &len, 40, &QUERY_FORM), 0);
    peer.join();
    return bytes_of(q, len);
}

}  // namespace

TEST(Exchange, AnOwedAnswerOfAnotherFormIsDroppedAndTheWaitGoesOn) {
    Line line(5);
    reboot_answered_on_its_second_copy(line, &STATUS_FORM);
    EXPECT_EQ(query_after(line, STATUS_ANSWER), QUERY_ANSWER);
    // Answered in its form on its first copy: nothing is owed any more, and
    // a status answer to the next query is taken (the step reports it).
    EXPECT_EQ(query_after(line, STATUS_ANSWER), STATUS_ANSWER);
}

TEST(Exchange, OnlyAnAnswerOfTheOwedFormIsDropped) {
    Line line(5);
    reboot_answered_on_its_second_copy(line, &STATUS_FORM);
    // A trigger answer can be no answer to the reboot: taken, as a wrong
    // answer to the query.
    EXPECT_EQ(query_after(line, TRIGGER_ANSWER), TRIGGER_ANSWER);
}

TEST(Exchange, WithoutAnOwedAnswerEveryAnswerIsTaken) {
    Line line(5);
    linktest::Peer card(line, frame(STATUS_ANSWER), 15);
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 40, &STATUS_FORM), 0);
    card.request();
    EXPECT_EQ(query_after(line, STATUS_ANSWER), STATUS_ANSWER);
}

// At the start of a run a run broken off just before may still be owed
// answers, as many as a call sends copies: three of another form are
// dropped in the first trigger call's waits; a fourth is the card's answer
// (the step reports it). A run whose last request went out three times
// unanswered, all three answered late, once ended its successor this way.
TEST(Exchange, TheFirstTriggerCallDropsThreeAnswersOfAnotherForm) {
    for (int wrong : {1, 3}) {
        support::reset_modules();
        Line line(linktest::REAL_PEER_IDLE_MS);
        std::thread peer([&] {
            for (int i = 0; i < wrong; ++i) {
                line.sent(5000, 13);
                line.pty.write(frame(STATUS_ANSWER));
            }
            if (wrong == 3) line.sent(5000, 13);
            line.pty.write(frame(wrong == 1 ? TRIGGER_ANSWER : STATUS_ANSWER));
        });
        tMSG m = trigger_msg();
        WORD len = WORD(TRIGGER_WIRE.size());
        int16_t first = snd_rcv_answer(1, &m, &len, 20, &TRIGGER_FORM);
        if (wrong == 3) {
            EXPECT_EQ(first, ERR_COM_TIMEOUT);
            m = trigger_msg();  // the trigger step's next call
            len = WORD(TRIGGER_WIRE.size());
            EXPECT_EQ(snd_rcv_answer(1, &m, &len, 20, &TRIGGER_FORM), 0);
        } else {
            EXPECT_EQ(first, 0);
        }
        peer.join();
        EXPECT_EQ(bytes_of(m, len), wrong == 1 ? TRIGGER_ANSWER : STATUS_ANSWER) << wrong;
    }
}

// Before any answer delay is seen, the answers to the other copies of a
// framed request are waited for as long as its own answer wait: here the
// second copy's answer comes after the old fixed guard of 16 ticks.
TEST(Exchange, TheOtherCopysAnswerAfterTheOldGuardIsNotTakenForTheNext) {
    Line line(5);
    std::thread peer([&] {
        line.sent(5000, 15);
        line.sent(5000, 15);
        line.pty.write(frame(STATUS_ANSWER));
        usleep(150000);  // about 30 ticks of an idle line
        line.pty.write(frame(STATUS_ANSWER));
        line.sent(5000, 15);
        line.pty.write(frame(QUERY_ANSWER));
    });
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 60, &STATUS_FORM), 0);
    tMSG q = msg_from(QUERY_REQUEST);
    len = 4;
    EXPECT_EQ(SND_RCV_MSG(1, &q, &len, 40), 0);
    peer.join();
    EXPECT_EQ(bytes_of(q, len), QUERY_ANSWER);
}

// A card that answers within the tick has a delay of 0 seen: the other
// copy's answer, which never comes (the first copy's answer was lost), is
// then waited for 16 ticks, not the request's whole answer wait.
TEST(Exchange, AFastCardsLostAnswerCostsTheGuardNotTheAnswerWait) {
    Line line(5);
    linktest::Peer first(line, frame(QUERY_ANSWER), 15);
    tMSG q = msg_from(QUERY_REQUEST);
    WORD len = 4;
    EXPECT_EQ(snd_rcv_answer(1, &q, &len, 40, &QUERY_FORM), 0);
    first.request();
    std::thread peer([&] {
        line.sent(5000, 15);
        line.sent(5000, 15);
        line.pty.write(frame(STATUS_ANSWER));
    });
    tMSG m = msg_from(REBOOT_REQUEST);
    len = 4;
    WORD t0 = SYSTEMTIMER();
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 300, &STATUS_FORM), 0);
    int after_answer = WORD(SYSTEMTIMER() - t0) - 300;  // the first wait ran out
    peer.join();
    EXPECT_LT(after_answer, 100) << "ticks spent after the first copy's wait";
}

TEST(Exchange, Dat2MsgWritesItems) {
    struct Case {
        WORD ind;
        BYTE info_len;
        const void* info;
        Bytes written;
    } cases[] = {
        {IND_ERASE_FLASH_ROM, 1, "\x01", hex("FE 01 01 01")},
        {IND_REBOOT, 0, nullptr, hex("B0 00")},
        {IND_WS_RAM_BUF_SZ, 0, "ignored", hex("FA 01")},
        {IND_CALC_PGM_CRC, 2, nullptr, hex("FC 01 02")},  // the caller fills the data
        {0x8000 | IND_TRIGGER_SDL, 0, nullptr, hex("FB 81")},
    };
    for (const Case& c : cases) {
        BYTE buf[8];
        memset(buf, 0xEE, sizeof buf);
        WORD n = DAT2MSG(buf, c.ind, c.info_len, c.info);
        EXPECT_EQ(Bytes(buf, buf + n), c.written) << c.ind;
        EXPECT_EQ(buf[n], 0xEE) << c.ind;
    }
}

TEST(Exchange, Msg2DatFindsItems) {
    const Bytes info = hex("FB 81 46 00 02 00 00 F9 01 01 03");
    struct Case {
        const char* what;
        Bytes info;
        WORD ind;
        BYTE bufsz;
        int16_t result;
        Bytes copied;
    } cases[] = {
        {"card id behind a flag and a status item", info, IND_CARD_ID, 1, 1, hex("03")},
        {"a flag item once bit 15 is masked", info, IND_TRIGGER_SDL, 4, 0, {}},
        {"status", info, IND_STATUS, 2, 2, hex("00 00")},
        {"absent", info, IND_HW_REV, 2, -1, {}},
        {"longer than the destination", info, IND_STATUS, 1, -1, {}},
        {"length byte 0", hex("84 00 00 F9 01 01 03"), IND_HW_REV, 2, -1, {}},
        {"bit 14 is ignored", hex("84 40 01 07"), IND_HW_REV, 2, 1, hex("07")},
        {"an item without data at the end", hex("FA 01"), IND_WS_RAM_BUF_SZ, 4, -1, {}},
        {"the sought item runs past the end", hex("F9 01 05 01"), IND_CARD_ID, 8, -1, {}},
        {"an item before it runs past the end", hex("46 00 09 00 F9 01 01 03"), IND_CARD_ID, 1, -1, {}},
        {"half an indicator word at the end", hex("46 00 01 00 F9"), IND_CARD_ID, 1, -1, {}},
        {"no information", {}, IND_STATUS, 2, -1, {}},
    };
    for (const Case& c : cases) {
        // The information sits at the very end of its own allocation, so a
        // read past it is a read outside the buffer.
        std::vector<BYTE> exact(c.info.begin(), c.info.end());
        BYTE out[8];
        memset(out, 0xEE, sizeof out);
        int16_t r = MSG2DAT(out, c.ind, c.bufsz, WORD(exact.size()), exact.data());
        EXPECT_EQ(r, c.result) << c.what;
        if (r > 0) {
            EXPECT_EQ(Bytes(out, out + r), c.copied) << c.what;
        }
        EXPECT_EQ(out[r > 0 ? r : 0], 0xEE) << c.what;
    }
}

TEST(Exchange, Msg2DatFillsOnlyTheLowOrderBytes) {
    DWORD size = 0x11223344;
    BYTE info[] = {0xFA, 0x01, 0x02, 0x10, 0x00};
    EXPECT_EQ(MSG2DAT(&size, IND_WS_RAM_BUF_SZ, 4, sizeof info, info), 2);
    EXPECT_EQ(size, 0x11220010u);
}

TEST(Exchange, DataBlocks) {
    struct Case {
        const char* what;
        Bytes answer;
        int16_t result;
    } cases[] = {
        {"card status 68", hex("0E 40 46 00 02 44 00"), 68},
        {"success", hex("0E 40 46 00 01 00"), 0},
        {"another control code", hex("03 40 46 00 02 00 00"), ERR_SDL_UNKNOWN_INFO},
        {"no status item", hex("0E 40 F9 01 01 03"), ERR_SDL_UNKNOWN_INFO},
        {"status as a flag item", hex("0E 40 46 80"), ERR_SDL_UNKNOWN_INFO},
    };
    for (const Case& c : cases) {
        Line line(linktest::ANSWERING_PEER_IDLE_MS);
        linktest::Peer card(line, frame(c.answer), 525);
        tMSG m;
        memset(&m, 0, sizeof m);
        for (int i = 0; i < 512; ++i) m.info[i] = BYTE(i);
        EXPECT_EQ(SND_RCV_DAT(m, 512, 363), c.result) << c.what;
        EXPECT_EQ(TICKERFLAG, 1) << c.what;  // the ticker is back for the waits that follow
        Bytes sent = card.request();
        ASSERT_EQ(sent.size(), 525u) << c.what;
        EXPECT_EQ(sent[9], 14);  // CTL_DATA, raw bytes behind it
        EXPECT_EQ(sent[11 + 300], BYTE(300));
    }
    Line line;
    tMSG m{};
    EXPECT_EQ(SND_RCV_DAT(m, 513, 50), ERR_COM_BAD_BUFFER);
    EXPECT_EQ(SND_RCV_DAT(m, -1, 50), ERR_COM_BAD_BUFFER);
    EXPECT_TRUE(line.sent(100).empty());
}

TEST(Exchange, DataBlockWaitShowsTheFlasher) {
    support::Output o = support::run_in_child([] {
        plat_con_force_raw(true);
        Line line;
        tMSG m{};
        printf("|%d|", SND_RCV_DAT(m, 10, 50));  // no answer: three waits of 50 ticks
        plat_con_flush();
    });
    // One light or dark shade per wait (45 ticks each), alternating; no dot.
    EXPECT_EQ(o.out, " \xB0\b\b \xB2\b\b \xB0\b\b|-52|");
}

// Noise on the line while the other copy's answer is on its way: a guard
// in which bytes came did not pass quiet, so the wait goes on, the answer
// behind the noise is dropped as that copy's, and the next request gets
// its own. (Taken for the next request's, it would put every later answer
// one request behind.)
TEST(Exchange, TheOtherCopysAnswerBehindNoiseIsNotTakenForTheNext) {
    Line line(linktest::REAL_PEER_IDLE_MS);
    const Bytes refused = hex("03 40 46 00 02 05 00");  // status 5: the next request's own answer
    std::thread peer([&] {
        line.sent(5000, 15);
        line.pty.write(frame(STATUS_ANSWER));  // a prompt card: its delay is below the guard
        line.sent(5000, 15);
        line.sent(5000, 15);
        line.pty.write(frame(STATUS_ANSWER));  // the first copy's, taken on the second
        // Seven noise bytes twelve ticks apart: 84 ticks of a busy line,
        // five times the guard (16 ticks: the card's prompt answer took less
        // than a tick) and within its ceiling (the erase's own wait of 100),
        // with no gap of a whole guard. The gaps are counted on the
        // hand-driven clock, so the machine's load moves none.
        for (int i = 0; i < 7; ++i) {
            WORD from = SYSTEMTIMER();
            for (int ms = 0; WORD(SYSTEMTIMER() - from) < 12 && ms < 20000; ++ms) usleep(1000);
            line.pty.write(Bytes{0x55});
        }
        line.pty.write(frame(STATUS_ANSWER));  // the second copy's
        line.sent(5000, 15);
        line.pty.write(frame(refused));
    });
    tMSG m = msg_from(REBOOT_REQUEST);
    WORD len = 4;
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 200, &STATUS_FORM), 0);
    const Bytes erase = hex("03 00 FE 01 01 01");
    m = msg_from(erase);
    len = WORD(erase.size());
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 100, &STATUS_FORM), 0);
    const Bytes program = hex("03 00 FD 01 01 01");
    m = msg_from(program);
    len = WORD(program.size());
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 400, &STATUS_FORM), 0);
    peer.join();
    EXPECT_EQ(bytes_of(m, len), refused);
}

// A run started just after another was broken off in its trigger step: the
// first trigger answer may be the earlier run's, and the card's answer to
// this run's trigger comes after it, while the first data block waits.
// It answers no data block: dropped, and the block's own answer is taken
// (it was taken for the block's and ended the run with "Unknown
// Information").
TEST(Exchange, ATriggerAnswerAfterTheFirstTriggersIsNeverADataBlocksAnswer) {
    Line line(linktest::REAL_PEER_IDLE_MS);
    const Bytes block_answer = hex("0E 40 46 00 02 00 00");
    std::thread peer([&] {
        line.sent(5000, 13);
        line.pty.write(frame(TRIGGER_ANSWER));  // the earlier run's
        Bytes block = line.sent(5000, 15);
        line.pty.write(frame(TRIGGER_ANSWER));  // this run's
        line.pty.write(frame(block_answer));
    });
    tMSG m = trigger_msg();
    WORD len = WORD(TRIGGER_WIRE.size());
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 90, &TRIGGER_FORM), 0);
    m = msg_from(hex("0E 00 AA BB"));
    len = 4;
    EXPECT_EQ(snd_rcv_answer(1, &m, &len, 100, &DATA_ANSWER), 0);
    peer.join();
    EXPECT_EQ(bytes_of(m, len), block_answer);
}
