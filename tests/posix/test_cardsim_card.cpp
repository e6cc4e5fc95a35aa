// The card simulator's parts without a line: the byte-stream cutter, the
// record walk and flash, and the card's answers to each request.
#include <gtest/gtest.h>

#include <memory>

#include "cardfw/cardfw.h"
#include "cardsim/card.h"
#include "cardsim/flash.h"
#include "cardsim/frames.h"
#include "errors/pcermsg.h"
#include "protocol/pcomapi.h"
#include "support/support.h"

using namespace cardsim;

namespace {

// The events in the order they came out, and the total of bytes the parser threw away.
struct Cut {
    std::vector<RxParser::Event::Type> events;
    size_t junk = 0;
};

// Feeds `chunks` one after the other at 10 ms apart and collects what the
// parser hands out, then lets the gap pass.
Cut cut(const std::vector<Bytes>& chunks) {
    // The gap is 0.2 s. Chunks 10 ms apart stay well inside it, so a frame split over chunks is
    // still one frame.
    RxParser rx(0.2);
    Cut c;
    double t = 0;
    auto drain = [&] {
        // One chunk can complete several events, so the parser is asked until it has none left.
        // The junk is taken after that, when the bytes between the events have been passed over.
        for (RxParser::Event ev = rx.next(t); ev.type != RxParser::Event::None; ev = rx.next(t)) {
            c.events.push_back(ev.type);
        }
        c.junk += rx.take_junk();
    };
    for (const Bytes& b : chunks) {
        rx.feed(b.data(), b.size(), t);
        drain();
        t += 0.01;
    }
    // The clock jumps past the gap without new bytes, so that an unfinished rest is given up and
    // counted as junk instead of staying in the buffer.
    t += 1.0;
    drain();
    return c;
}

Bytes request(WORD ctl, const Bytes& info) {
    // Both addresses are 0 and bit 15 marks the frame as a request.
    return build_frame(0, 0, static_cast<WORD>(0x8000 | ctl), info.data(), info.size());
}

const Bytes& trig() { return trigger_wire(); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(CardsimParser, CutsTheStreamIntoTriggersFramesAndJunk) {
    using T = RxParser::Event::Type;
    Bytes good = request(CTL_CMD, {0xFF, 0x01});
    Bytes bad = good;
    // Byte 11 is the first one behind the control word. The check word no longer fits, but the
    // length does, so the parser knows how much to drop.
    bad[11] ^= 0x01;
    // A length counts the two-byte control word, so 1 can never be right.
    Bytes len1 = support::hex("32 32 02 00 00 00 00 01 00 00 00 00");
    Bytes cut_short(good.begin(), good.begin() + 9);
    Bytes with_trigger_inside = request(CTL_DATA, trig());
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        std::vector<T> events;
        size_t junk;
    };
    // The junk count is exact: a dropped frame must count with all its bytes, and none may be
    // taken from the trigger or frame behind it.
    const std::vector<Case> cases = {
        {"frame byte by byte", [&] {
             std::vector<Bytes> v;
             for (BYTE b : good) v.push_back({b});
             return v;
         }(), {T::Frame}, 0},
        {"junk, trigger, frame", {{0x00, 0x32, 0x55}, trig(), good}, {T::Trigger, T::Frame}, 3},
        {"bad check word then trigger", {bad, trig()}, {T::Trigger}, bad.size()},
        {"length 1 dropped", {len1, good}, {T::Frame}, len1.size()},
        {"cut-short frame, silence, trigger", {cut_short, trig()}, {T::Trigger}, cut_short.size()},
        {"trigger inside a frame's data is data", {with_trigger_inside}, {T::Frame}, 0},
        {"a trigger split over chunks", {Bytes(trig().begin(), trig().begin() + 4),
                                         Bytes(trig().begin() + 4, trig().end())}, {T::Trigger}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cut got = cut(c.chunks);
        EXPECT_EQ(got.events, c.events);
        EXPECT_EQ(got.junk, c.junk);
    }
}

TEST(CardsimParser, OverlongLengthIsDroppedEvenWithAGoodCheckWord) {
    // 513 bytes and the control word give 515. build_frame adds a matching check word, so only the
    // length limit can refuse this frame.
    Bytes info(513, 0xAA);  // len 515
    Bytes f = build_frame(0, 0, 0x8000 | CTL_DATA, info.data(), info.size());
    EXPECT_FALSE(frame_good(f.data(), f.size()));
    Cut got = cut({f, trig()});
    EXPECT_EQ(got.events, std::vector<RxParser::Event::Type>{RxParser::Event::Trigger});
}

TEST(CardsimParser, RandomBytesNeverYieldAFrame) {
    Cut got = cut({cardfw::fill(cardfw::Fill::Random, 200000, 5)});
    EXPECT_TRUE(got.events.empty());
    // The count equals the input, so every byte was judged and none is left waiting after the gap.
    EXPECT_EQ(got.junk, 200000u);
}

TEST(CardsimFlash, RecordWalk) {
    struct Case {
        const char* name;
        Bytes records;
        int status;
        bool end;
        DWORD at;  // where the byte 0xAB lands
    };
    auto rec = cardfw::record;
    // A segment value is shifted by 4 bits: 0x1000 gives 0x10000, plus 4 is 0x10004. A linear
    // value is shifted by 16: 2 gives 0x20000, plus 1 is 0x20001. The linear value 0x0100 gives
    // 0x1000000, which lies beyond the flash of 0x100000 bytes.
    const std::vector<Case> cases = {
        {"data then end", cat({rec(0, 0x0010, {0xAB}), cardfw::eof_record()}), 0, true, 0x10},
        {"extended segment", cat({rec(2, 0, {0x10, 0x00}), rec(0, 0x0004, {0xAB})}), 0, false, 0x10004},
        {"extended linear", cat({rec(4, 0, {0x00, 0x02}), rec(0, 0x0001, {0xAB})}), 0, false, 0x20001},
        {"start address ignored", cat({rec(5, 0, {1, 2, 3, 4}), rec(0, 0x20, {0xAB})}), 0, false, 0x20},
        {"record past the end", Bytes{0x05, 0x00, 0x00, 0x00, 0xAB}, ERR_NAC_INTEL_RECORD, false, 0},
        {"unknown type", rec(6, 0, {0xAB}), ERR_NAC_INTEL_RECORD, false, 0},
        {"end record with data", rec(1, 0, {0xAB}), ERR_NAC_INTEL_RECORD, false, 0},
        {"linear address of 1 byte", rec(4, 0, {0x01}), ERR_NAC_INTEL_RECORD, false, 0},
        {"outside the flash", cat({rec(4, 0, {0x01, 0x00}), rec(0, 0, {0xAB})}), ERR_NAC_BAD_ADDRESS, false, 0},
        {"bytes behind the end record are not read", cat({cardfw::eof_record(), {0x12, 0x34}}), 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Flash and upper address are new for each case, since an extended address record changes
        // the upper part for all records after it.
        Flash flash(0, 0x100000);
        DWORD upper = 0;
        RecordWalk w = walk_records(c.records.data(), c.records.size(), &upper, &flash);
        EXPECT_EQ(w.status, c.status);
        EXPECT_EQ(w.end_seen, c.end);
        // An address of 0 in the table means that no byte is expected, so a case that programs
        // address 0 would not be checked here.
        if (c.at) {
            ASSERT_TRUE(flash.any());
            EXPECT_EQ(flash.lo(), c.at);
            // The dump from the lowest address is one byte long, so nothing else was programmed
            // above it.
            EXPECT_EQ(flash.dump(c.at), Bytes{0xAB});
        }
    }
}

TEST(CardsimFlash, ProgrammingCanOnlyClearBits) {
    // The flash covers 0x1000 to 0x100F, so the two address checks below hit the byte just before
    // it and the one just behind it.
    Flash flash(0x1000, 16);
    EXPECT_EQ(flash.program(0x1000, 0xF0), 0);
    EXPECT_EQ(flash.program(0x1000, 0x30), 0);
    // 0x30 has bit 0 cleared and 0x31 would need it set again. Only an erase can do that, and
    // after the one below the same value goes in.
    EXPECT_EQ(flash.program(0x1000, 0x31), ERR_NAC_PROGRAM);
    EXPECT_EQ(flash.program(0x0FFF, 0x00), ERR_NAC_BAD_ADDRESS);
    EXPECT_EQ(flash.program(0x1010, 0x00), ERR_NAC_BAD_ADDRESS);
    flash.erase();
    EXPECT_FALSE(flash.any());
    EXPECT_EQ(flash.program(0x1000, 0x31), 0);
}

// Sends requests straight to the card, without a line: ask classifies and executes them, status
// and cmd reduce the answer to its status, and start takes the card to the point where the loaded
// program runs. The card is built from cfg at the first request.
class CardsimCard : public ::testing::Test {
protected:
    Answer ask(WORD code, const Bytes& info) {
        Request rq = card().classify(code, info.data(), info.size());
        // Numbers count from 1 over all requests, including the three that start sends. The
        // recorded end records are given by this number.
        rq.number = ++number;
        return card().execute(rq, events);
    }
    int status(WORD code, const Bytes& info) {
        Answer a = ask(code, info);
        return a.status;
    }
    int cmd(WORD ind, int id = -1) {
        Bytes b = {static_cast<BYTE>(ind & 0xFF), static_cast<BYTE>(ind >> 8)};
        // With an id the command gets a length byte of 1 and the id behind its indicator. The
        // default of -1 leaves the data out, because 0 is a real value.
        if (id >= 0) b.insert(b.end(), {1, static_cast<BYTE>(id)});
        return status(CTL_CMD, b);
    }
    void start() {
        // The content of the loader does not matter, only that its trailer holds. Three bytes are
        // enough to pass the CRC check that comes before the start.
        Bytes loader = {1, 2, 3};
        Bytes t = cardfw::trailer(loader);
        loader.insert(loader.end(), t.begin(), t.end());
        ASSERT_EQ(status(CTL_DATA, loader), 0);
        ASSERT_EQ(cmd(IND_CALC_PGM_CRC, 0), 0);
        ASSERT_EQ(cmd(IND_EXEC_LOADED_PGM), 0);
    }
    // Built on first use, so that a test can set `cfg` first.
    Card& card() {
        if (!card_) card_ = std::make_unique<Card>(cfg);
        return *card_;
    }
    Config cfg;
    std::unique_ptr<Card> card_;
    CardEvents events;
    unsigned number = 0;
};

TEST_F(CardsimCard, TheResidentLoaderRefusesTheProgramsRequests) {
    EXPECT_EQ(cmd(IND_EXEC_LOADED_PGM), ERR_NAC_NEED_EXEC) << "nothing loaded";
    for (WORD ind : {IND_ERASE_FLASH_ROM, IND_BURN_FLASH_ROM}) EXPECT_EQ(cmd(ind, 1), ERR_NAC_NEED_EXEC);
    EXPECT_EQ(cmd(IND_REBOOT), ERR_NAC_NEED_EXEC);
    EXPECT_EQ(cmd(IND_CALC_PGM_CRC, 1), ERR_NAC_NEED_EXEC);
    EXPECT_EQ(cmd(0x0123), ERR_NAC_INDICATOR);
    // The control code is judged before the data is read as an indicator, so this error differs
    // from the one above.
    EXPECT_EQ(status(7, {0x46, 0x00}), ERR_NAC_CONTROL_BYTE);
    Answer a = ask(7, {});
    EXPECT_EQ(a.code, 7) << "an unknown control code is answered under its own code";
}

TEST_F(CardsimCard, ProgrammingBeforeAnyEraseIs63) {
    start();
    // The data is taken before any erase; the refusal comes only when it is to be programmed, and
    // the flash stays empty.
    ASSERT_EQ(status(CTL_DATA, cardfw::image_to_records({1, 2, 3})), 0);
    EXPECT_EQ(cmd(IND_BURN_FLASH_ROM, 1), ERR_NAC_ERASE_SEQUENCE);
    EXPECT_FALSE(card().flash().any());
}

TEST_F(CardsimCard, InsertedEndOfFileRecordsAreLeftOutOfTheProgramCrc) {
    cfg.form = Form::Auto;
    start();
    Bytes image = cardfw::fill(cardfw::Fill::Count, 300);
    Bytes file = cardfw::image_to_records(image, 0x100, 16);
    Bytes t = cardfw::trailer(file);
    file.insert(file.end(), t.begin(), t.end());
    size_t half = 0;  // whole records, about half of them
    while (half + file[half] + 4 <= 160) half += file[half] + 4;
    ASSERT_EQ(status(CTL_DATA, Bytes(file.begin(), file.begin() + half)), 0);
    // An end record that is not part of the file, put in so that the first part is complete in
    // itself.
    ASSERT_EQ(status(CTL_DATA, {0, 0, 0, 1}), 0);
    ASSERT_EQ(cmd(IND_ERASE_FLASH_ROM, 1), 0);
    ASSERT_EQ(cmd(IND_BURN_FLASH_ROM, 1), 0);
    // In the automatic mode the form is known once the first part has been programmed.
    EXPECT_EQ(card().form(), Form::Records);
    ASSERT_EQ(status(CTL_DATA, Bytes(file.begin() + half, file.end())), 0);
    ASSERT_EQ(cmd(IND_BURN_FLASH_ROM, 1), 0);
    // The trailer was computed over the file without the inserted end record, so the check holds
    // only if the card leaves those 4 bytes out.
    EXPECT_EQ(cmd(IND_CALC_PGM_CRC, 1), 0);
    // start sent requests 1 to 3 and the first half was 4, so the inserted record is 5. The end
    // record of the file itself is not listed.
    EXPECT_EQ(events.eof_records, std::vector<unsigned>{5});
    DWORD base = 0;
    EXPECT_EQ(card().flash_out(&base), image);
    EXPECT_EQ(base, 0x100u);
}

TEST_F(CardsimCard, AMalformedRecordIs70InTheRecordForm) {
    cfg.form = Form::Records;
    start();
    // The record announces 16 data bytes and brings one. The card stores it without a complaint
    // and finds the fault only when programming.
    ASSERT_EQ(status(CTL_DATA, {0x10, 0x00, 0x00, 0x00, 0x01}), 0);
    ASSERT_EQ(cmd(IND_ERASE_FLASH_ROM, 1), 0);
    EXPECT_EQ(cmd(IND_BURN_FLASH_ROM, 1), ERR_NAC_INTEL_RECORD);
}

TEST_F(CardsimCard, AnImageBeyondTheFlashIs66) {
    cfg.form = Form::Image;
    cfg.flash_size = 600;
    start();
    ASSERT_EQ(status(CTL_DATA, Bytes(512, 0x11)), 0);
    ASSERT_EQ(cmd(IND_ERASE_FLASH_ROM, 1), 0);
    ASSERT_EQ(cmd(IND_BURN_FLASH_ROM, 1), 0);
    ASSERT_EQ(status(CTL_DATA, Bytes(100, 0x22)), 0);
    // The first 512 bytes fit. Another 100 would end at 612, which is 12 bytes beyond the flash of
    // 600.
    EXPECT_EQ(cmd(IND_BURN_FLASH_ROM, 1), ERR_NAC_BAD_ADDRESS);
}

TEST_F(CardsimCard, TheTriggerWakesTheLoaderAgainAndKeepsTheFlash) {
    cfg.form = Form::Image;
    start();
    ASSERT_EQ(status(CTL_DATA, {0x5A}), 0);
    ASSERT_EQ(cmd(IND_ERASE_FLASH_ROM, 1), 0);
    ASSERT_EQ(cmd(IND_BURN_FLASH_ROM, 1), 0);
    // Waking empties the RAM and goes back to the loader phase, but the flash keeps its content as
    // a real one would.
    card().wake();
    EXPECT_EQ(card().phase(), Card::Phase::Loader);
    EXPECT_EQ(card().ram_bytes(), 0u);
    DWORD base = 0;
    EXPECT_EQ(card().flash_out(&base), Bytes{0x5A});
}

TEST_F(CardsimCard, AnyRequestGetsAnAnswerWithAnItem) {
    cfg.ws_units = 2;
    cfg.ram_units = 2;
    cfg.flash_size = 0x1000;
    Bytes noise = cardfw::fill(cardfw::Fill::Random, 400000, 9);
    const WORD codes[] = {CTL_QUERY, CTL_CMD, CTL_DATA, 0x1FFF};
    const WORD inds[] = {IND_CALC_PGM_CRC, IND_EXEC_LOADED_PGM, IND_ERASE_FLASH_ROM,
                         IND_BURN_FLASH_ROM, IND_REBOOT, IND_WS_RAM_BUF_SZ};
    size_t at = 0;
    // A round uses at most 1 + 47 bytes of noise, so the margin of 64 keeps the reads inside the
    // buffer.
    for (int i = 0; i < 20000 && at + 64 < noise.size(); i++) {
        // This one byte steers the round: length, known indicator, control code and wake. For
        // 0x75, or 117, the length is 117 % 48 = 21, bit 6 is set, 117 % 6 = 3 picks
        // IND_BURN_FLASH_ROM, and bits 4 and 5 pick code 0x1FFF.
        BYTE r = noise[at++];
        Bytes info(noise.begin() + at, noise.begin() + at + (r % 48));
        at += info.size();
        if (info.size() >= 2 && (r & 0x40)) {  // often a known indicator, any data behind it
            WORD ind = inds[r % 6];
            info[0] = static_cast<BYTE>(ind & 0xFF);
            info[1] = static_cast<BYTE>(ind >> 8);
        }
        if (r == 0xFF) card().wake();
        Answer a = ask(codes[(r >> 4) & 3], info);
        // Two bytes are the size of an indicator, the least an item can have. ASSERT stops at the
        // first failure and names the request.
        ASSERT_GE(a.info.size(), 2u) << "request " << i;
    }
}
