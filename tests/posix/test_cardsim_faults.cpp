// Each fault of the card simulator doing what it says, seen from the host's
// end of the real pseudo-terminal.
#include <chrono>

#include "cardfw/cardfw.h"
#include "test_cardsim_host.h"

using namespace simtest;

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps the timing checks independent of wall-clock changes. The cast cuts off
// fractions, so 299.9 ms counts as 299, which is one reason the lower bounds below sit a little
// under the nominal times.
long ms_since(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

Bytes data_block(size_t n) { return cardfw::fill(cardfw::Fill::Count, n); }

}  // namespace

TEST(CardsimFaults, IgnoresTheFirstNTriggers) {
    Sim sim({"--ignore-triggers=2"});
    ASSERT_TRUE(sim.ready());
    // A missing reply can only be shown by waiting it out, so the silent cases pass 300 ms instead
    // of the 5000 ms default.
    EXPECT_FALSE(sim.trigger(300).got);
    EXPECT_FALSE(sim.trigger(300).got);
    EXPECT_TRUE(sim.trigger().good);
    // stop() sends SIGTERM and waits for the process to end; the report is read only after that,
    // when the simulator can no longer be writing it.
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    EXPECT_EQ(count(rep, "\"faults\":[\"ignored\"]"), 2u);
    EXPECT_EQ(count(rep, "\"answered\":true"), 1u);
}

TEST(CardsimFaults, DropsTheReplyToTheKthRequestButKeepsItForTheRepeat) {
    Sim sim({"--drop=2"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    EXPECT_TRUE(sim.ask(CTL_DATA, data_block(100)).good);
    // Request numbers do not include the trigger: this is the second ask(), hence request 2. The
    // reply is lost, but the block is still stored.
    EXPECT_FALSE(sim.ask(CTL_DATA, data_block(100), 300).got);
    // again() resends the same bytes with the same sequence bit, which is how the simulator can
    // tell a repeat from new data. A second ask() would flip the bit and store a third block.
    Reply r = sim.again();
    EXPECT_TRUE(r.good);
    EXPECT_EQ(status_of(r), 0);
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    EXPECT_NE(request_line(rep, 2).find("\"reply\":0,"), std::string::npos) << rep;
    EXPECT_NE(request_line(rep, 2).find("[\"drop\"]"), std::string::npos);
    EXPECT_NE(request_line(rep, 3).find("\"repeat\":true"), std::string::npos);
    // Three data frames of 100 bytes were sent, but the repeat adds nothing: 100 + 100 = 200.
    EXPECT_NE(rep.find("\"ram_bytes\":200,"), std::string::npos) << "executed once";
}

TEST(CardsimFaults, DropsEveryRequestOfOneKind) {
    Sim sim({"--drop=erase"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    ASSERT_EQ(load(sim, data_block(10)), 0);
    ASSERT_EQ(command(sim, IND_EXEC_LOADED_PGM), 0);
    EXPECT_FALSE(sim.ask(CTL_CMD, item(IND_ERASE_FLASH_ROM, {1}), 300).got);
    // A kind without a number also covers the repeats, unlike --drop=2 above, where the repeat
    // gets its answer.
    EXPECT_FALSE(sim.again(300).got);
    EXPECT_FALSE(sim.again(300).got);
    EXPECT_EQ(command(sim, IND_BURN_FLASH_ROM, 1), 0) << "the erase itself was done";
}

TEST(CardsimFaults, CorruptsOneByteOfTheReplyOnly) {
    // The first option gives no offset and hits request 1; the second picks trigger 1 and byte
    // offset 11. Triggers and requests are counted apart, so both faults can act in one run.
    Sim sim({"--corrupt=1", "--corrupt=trigger:1,11"});
    ASSERT_TRUE(sim.ready());
    Reply t = sim.trigger();
    ASSERT_TRUE(t.got);
    // The start bytes and the length are intact, so reply() still finds a whole frame; only the
    // check word fails.
    EXPECT_FALSE(t.good);
    // Offset 11 is the first information byte: 3 start bytes, then 2 each for destination, source,
    // length and control code. This holds because no junk comes before the frame.
    EXPECT_EQ(t.raw[11], 0xFB ^ 0xFF);
    ASSERT_TRUE(sim.trigger().good) << "only the first trigger's answer";
    Reply bad = sim.ask(CTL_DATA, data_block(8));
    ASSERT_TRUE(bad.got);
    EXPECT_FALSE(bad.good);
    Reply good = sim.again();
    EXPECT_TRUE(good.good);
    // The repeat delivers the undamaged reply, so inverting its last byte must rebuild the bad one
    // exactly; any other changed byte would show up here.
    Bytes expect = good.raw;
    expect.back() ^= 0xFF;
    EXPECT_EQ(bad.raw, expect) << "the last byte, by default";
}

TEST(CardsimFaults, SendsNoiseBeforeTheReply) {
    Sim sim({"--noise=ws,40", "--noise=trigger"});
    ASSERT_TRUE(sim.ready());
    Reply t = sim.trigger();
    EXPECT_TRUE(t.good);
    // Without a count the noise is 16 bytes. reply() skips to the first start sequence and reports
    // what it skipped as junk, so the frame behind it still checks as good.
    EXPECT_EQ(t.junk, 16u);
    Reply r = sim.ask(CTL_QUERY, item(IND_WS_RAM_BUF_SZ));
    EXPECT_TRUE(r.good);
    EXPECT_EQ(r.junk, 40u);
    EXPECT_EQ(item_value(r.info, IND_WS_RAM_BUF_SZ), 32);
    EXPECT_EQ(sim.stop(), 0);
    // 16 bytes before the trigger answer and 40 before the query answer make 56.
    EXPECT_NE(sim.report().find("\"card_noise_bytes\":56,"), std::string::npos);
}

TEST(CardsimFaults, AnswersChosenRequestsWithAGivenStatus) {
    struct Case {
        const char* option;
        unsigned ind;  // the request; 0 a data block
        int k;         // which of them gets the status (1-based)
        long status;
    };
    // The three ways to select: the second data block, the first CRC request, and request 3 of
    // whatever kind, which here is the third data block.
    const Case cases[] = {
        {"--status=load:2,65", 0, 2, 65},
        {"--status=crc,73", IND_CALC_PGM_CRC, 1, 73},
        {"--status=3,19", 0, 3, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Sim sim({c.option});
        ASSERT_TRUE(sim.ready());
        ASSERT_TRUE(sim.trigger().good);
        for (int i = 1; i <= 3; i++) {
            // Only data blocks must give 0 when not selected. For the CRC command the status of
            // the other two rounds is left open, since no loader was loaded for it.
            long st = c.ind ? command(sim, c.ind, 0) : status_or_fail(sim.ask(CTL_DATA, data_block(16)));
            if (i == c.k) {
                EXPECT_EQ(st, c.status);
            } else if (c.ind == 0) {
                EXPECT_EQ(st, 0);
            }
        }
        EXPECT_EQ(sim.stop(), 0);
        // Three blocks of 16 bytes are sent and one is refused: 48 - 16 = 32.
        if (c.ind == 0) {
            EXPECT_NE(sim.report().find("\"ram_bytes\":32,"), std::string::npos)
                << "the refused block was not stored";
        }
    }
}

TEST(CardsimFaults, StatusAnswersSkipRepeatsWhenCounting) {
    Sim sim({"--status=load:2,65"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(4))), 0);
    EXPECT_EQ(status_or_fail(sim.again()), 0);
    // This is the third data frame on the line but the second new block, so it is the one that
    // load:2 means.
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(4))), 65);
}

TEST(CardsimFaults, AnswersWithAWrongControlCode) {
    Sim sim({"--wrong-ctl=trigger", "--wrong-ctl=ws,3"});
    ASSERT_TRUE(sim.ready());
    Reply t = sim.trigger();
    // good covers the check word only, so a frame with a wrong control code passes it; the fault
    // shows in ctl alone.
    EXPECT_TRUE(t.good);
    EXPECT_EQ(t.ctl, 0x400Eu);
    EXPECT_EQ(t.info, support::hex("FB 81 F9 01 01 04 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00"));
    Reply r = sim.ask(CTL_QUERY, item(IND_WS_RAM_BUF_SZ));
    EXPECT_TRUE(r.good);
    // The 3 from the option appears in the low bits: 0x4000 + 3.
    EXPECT_EQ(r.ctl, 0x4003u);
    EXPECT_EQ(item_value(r.info, IND_WS_RAM_BUF_SZ), 32);
}

TEST(CardsimFaults, SmallRamAndWorkSpaceOverflowWith65) {
    // Both sizes count units of 128 bytes: 2 x 128 = 256 for the loader and 5 x 128 = 640 for the
    // work space.
    Sim sim({"--ram=2", "--work-space=5"});
    ASSERT_TRUE(sim.ready());
    Reply t = sim.trigger();
    EXPECT_EQ(item_value(t.info, IND_TOTAL_RAM_BUF_SZ), 2);
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(200))), 0);
    // 200 + 57 = 257 is one byte too many. The refused block must leave the fill level at 200, or
    // the 56 bytes that follow would not fit.
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(57))), ERR_NAC_WS_OVERFLOW);
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(56))), 0) << "exactly 256 bytes fit";
    EXPECT_EQ(item_value(sim.ask(CTL_QUERY, item(IND_WS_RAM_BUF_SZ)).info, IND_WS_RAM_BUF_SZ), 5);
    // From here on the work space limit applies, and filling starts from empty: 512 + 129 = 641 is
    // refused, 512 + 128 = 640 fits.
    ASSERT_EQ(command(sim, IND_EXEC_LOADED_PGM), 0);
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(512))), 0);
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(129))), ERR_NAC_WS_OVERFLOW);
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, data_block(128))), 0) << "exactly 640 bytes fit";
}

TEST(CardsimFaults, StallHoldsTheHostsOutputOff) {
    Sim sim({"--stall=1,400"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    // Timed from before the request: the stall begins after it, however
    // late this thread gets to run.
    auto t = Clock::now();
    ASSERT_TRUE(sim.ask(CTL_DATA, data_block(8)).good);
    Bytes next = wire_frame(0x8000 | CTL_QUERY, item(IND_WS_RAM_BUF_SZ));
    EXPECT_LT(::write(sim.fd, next.data(), next.size()), 0);
    EXPECT_EQ(errno, EAGAIN);
    sim.send(next);  // waits until the line takes it
    EXPECT_GE(ms_since(t), 400);
    EXPECT_TRUE(sim.reply().good);
}

// A busy card: the selected request is answered late, and the copy the host
// sent meanwhile right behind it, from the saved response; the request is
// carried out once.
TEST(CardsimFaults, LateAnswerAndTheCopiesAnsweredBehindIt) {
    Sim sim({"--late=load:2,600"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    ASSERT_TRUE(sim.ask(CTL_DATA, data_block(100)).good);
    auto t = Clock::now();
    // Giving up after 200 ms leaves the request open at the card, whose answer is due at about 600
    // ms.
    EXPECT_FALSE(sim.ask(CTL_DATA, data_block(100), 200).got);
    sim.send(sim.last);  // the host's copy, before the answer
    Reply first = sim.reply();
    EXPECT_GE(ms_since(t), 580);
    // Bytes read beyond the first frame stay in pending, so the second answer is found even if
    // both arrived in one read.
    Reply second = sim.reply();
    EXPECT_TRUE(first.good);
    EXPECT_TRUE(second.good);
    EXPECT_EQ(status_of(first), 0);
    EXPECT_EQ(second.raw, first.raw);
    EXPECT_TRUE(sim.ask(CTL_DATA, data_block(100)).good) << "the next new request is answered at once";
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    EXPECT_NE(request_line(rep, 2).find("[\"late\"]"), std::string::npos) << rep;
    EXPECT_NE(request_line(rep, 3).find("\"repeat\":true"), std::string::npos) << rep;
    EXPECT_EQ(count(rep, "\"late\""), 1u) << "the repeat is not late of its own";
    // Four data frames went out, three of them new: 3 x 100 = 300.
    EXPECT_NE(rep.find("\"ram_bytes\":300,"), std::string::npos) << "executed once";
}

// Triggers are selected by their number; the one behind a late answer is
// answered right after it.
TEST(CardsimFaults, LateTriggerAnswer) {
    Sim sim({"--late=trigger:1,500"});
    ASSERT_TRUE(sim.ready());
    auto t = Clock::now();
    EXPECT_FALSE(sim.trigger(200).got);
    sim.send(trigger_bytes());
    Reply first = sim.reply();
    EXPECT_GE(ms_since(t), 480);
    Reply second = sim.reply();
    EXPECT_TRUE(first.good);
    EXPECT_TRUE(second.good);
    EXPECT_EQ(second.info, first.info);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(count(sim.report(), "[\"late\"]"), 1u);
}

TEST(CardsimFaults, DelaysEveryReply) {
    Sim sim({"--delay=300"});
    ASSERT_TRUE(sim.ready());
    auto t = Clock::now();  // before the request: the delay follows it
    sim.send(trigger_bytes());
    Reply r = sim.reply();
    EXPECT_TRUE(r.good);
    EXPECT_GE(ms_since(t), 300);
}

// A slow card takes one request at a time: a copy that waited in its
// input is answered a whole delay after the answer before it, from the
// saved response.
TEST(CardsimFaults, SlowCardAnswersEachRequestAndRepeatInTurn) {
    Sim sim({"--slow=300"});
    ASSERT_TRUE(sim.ready());
    auto t = Clock::now();
    ASSERT_TRUE(sim.trigger().good);
    EXPECT_GE(ms_since(t), 280) << "the trigger too";
    EXPECT_FALSE(sim.ask(CTL_DATA, data_block(100), 100).got);
    sim.send(sim.last);  // the copy, while the card works on the first
    t = Clock::now();
    Reply first = sim.reply();
    long first_ms = ms_since(t);
    Reply second = sim.reply();
    long second_ms = ms_since(t);
    EXPECT_TRUE(first.good);
    EXPECT_TRUE(second.good);
    EXPECT_EQ(second.raw, first.raw);
    EXPECT_GE(second_ms - first_ms, 280) << "the repeat a delay behind the first answer";
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    EXPECT_NE(request_line(rep, 2).find("\"repeat\":true"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\"ram_bytes\":100,"), std::string::npos) << "executed once";
}

// A lost frame never reaches the card: nothing is done, nothing answered,
// and the next copy is a new request to it. N counts the frames the host
// sent, KIND:K the copies of that kind.
TEST(CardsimFaults, LostFramesAreNeverSeenByTheCard) {
    Sim sim({"--lose=2", "--lose=load:4"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    EXPECT_TRUE(sim.ask(CTL_DATA, data_block(100)).good);
    EXPECT_FALSE(sim.ask(CTL_DATA, data_block(50), 300).got) << "frame 2 lost";
    Reply r = sim.again();
    EXPECT_TRUE(r.good);
    EXPECT_EQ(status_of(r), 0);
    EXPECT_FALSE(sim.ask(CTL_DATA, data_block(10), 300).got) << "the fourth load copy lost";
    EXPECT_TRUE(sim.again().good);
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    EXPECT_NE(rep.find("\"lost\":[2,4]"), std::string::npos) << rep;
    EXPECT_EQ(count(rep, "\"repeat\":true"), 0u) << "the copies were new to the card";
    EXPECT_NE(rep.find("\"ram_bytes\":160,"), std::string::npos) << rep;
}

TEST(CardsimFaults, BaudPacesBothDirections) {
    Sim sim({"--baud=19200"});  // 1920 bytes a second
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    // The frame adds 13 bytes to the data: 512 + 13 = 525, and 525 / 1920 s is about 273 ms. The
    // reply's own time comes on top.
    Bytes f = wire_frame(0x8000 | CTL_DATA, data_block(512));  // 525 bytes: about 273 ms
    auto t = Clock::now();
    sim.send(f);
    Reply r = sim.reply();
    EXPECT_TRUE(r.good);
    EXPECT_GE(ms_since(t), 270);
}

TEST(CardsimFaults, StatusWidthAndExecFlagShapeTheStatusItem) {
    Sim sim({"--status-width=1", "--exec-flag"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    // Status item 0x46 with length 1 and value 0, so one value byte.
    EXPECT_EQ(sim.ask(CTL_DATA, data_block(8)).info, support::hex("46 00 01 00"));
    // With the top bit set the item is a flag without length or value. status_or_fail() would turn
    // that into -1, so the raw bytes are compared.
    EXPECT_EQ(sim.ask(CTL_CMD, item(IND_EXEC_LOADED_PGM)).info, support::hex("46 80"));
}
