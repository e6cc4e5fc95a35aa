// The card simulator driven over its real pseudo-terminal by a hand-made
// host: the trigger answer, the link's repeat rule, whole downloads in both
// forms, the run options, and what bad input does to it.
#include <sys/stat.h>

#include "cardfw/cardfw.h"
#include "test_cardsim_host.h"

using namespace simtest;

namespace {

// After the first two bytes come items: a two-byte indicator with the low byte first, a length
// byte, then the value. F9 01 01 04 is indicator 0x01F9 with one byte, the card id 4.
const char* const WORKED_ANSWER = "FB 81 F9 01 01 04 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00";

Bytes with_trailer(const Bytes& data) {
    // The trailer is computed over the data alone and then appended, so the result is two bytes
    // longer than the input.
    Bytes b = data;
    Bytes t = cardfw::trailer(data);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Trigger, a loader of `size` bytes, its CRC check and the start.
void boot(Sim& sim, size_t size = 1000) {
    // The ASSERT macros leave the function with a plain return, so a helper that uses them must
    // return void.
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    ASSERT_EQ(load(sim, with_trailer(cardfw::fill(cardfw::Fill::Count, size))), 0);
    // The last argument picks what is checked: 0 is the loader in RAM, 1 the program in flash. The
    // start must come before any erase, program or reboot request, because the resident loader
    // refuses those.
    ASSERT_EQ(command(sim, IND_CALC_PGM_CRC, 0), 0);
    ASSERT_EQ(command(sim, IND_EXEC_LOADED_PGM), 0);
}

// The program CRC check and the reboot that end a good run.
void close_run(Sim& sim) {
    EXPECT_EQ(command(sim, IND_CALC_PGM_CRC, 1), 0);
    EXPECT_EQ(command(sim, IND_REBOOT), 0);
    // Without --persist the reboot ends the simulator, so it exits by itself with status 0.
    ASSERT_EQ(sim.finish(), 0);
}

}  // namespace

TEST(CardsimLine, AnswersTheTriggerWithTheWorkedAnswerByteForByte) {
    Sim sim;
    ASSERT_TRUE(sim.ready()) << "no slave path on the first line";
    EXPECT_EQ(sim.path.rfind("/dev/pts/", 0), 0u) << sim.path;
    Reply r = sim.trigger();
    ASSERT_TRUE(r.got);
    // In the control word 0x4003 bit 15 is clear, which marks an answer. Comparing the raw bytes
    // with a complete frame also covers the addresses, the length and the check word.
    EXPECT_EQ(r.raw, wire_frame(0x4003, support::hex(WORKED_ANSWER)));
    EXPECT_TRUE(r.good);
    EXPECT_EQ(r.junk, 0u);
}

TEST(CardsimLine, FindsTheTriggerAnywhereInTheByteStream) {
    Sim sim;
    ASSERT_TRUE(sim.ready());
    Bytes noise = {0x00, 0x0D, 0x57, 0x41, 0x4B, 0x45, 0x32, 0x32};  // a false start of both
    Bytes trig = trigger_bytes();
    sim.send(noise);
    sim.send(Bytes(trig.begin(), trig.begin() + 5));
    // Five bytes of the trigger must not wake the card, and they must not be lost either: the rest
    // sent below completes the same trigger.
    EXPECT_TRUE(sim.read(100).empty());
    sim.send(Bytes(trig.begin() + 5, trig.end()));
    Reply r = sim.reply();
    EXPECT_TRUE(r.good);
    EXPECT_EQ(r.info, support::hex(WORKED_ANSWER));
}

TEST(CardsimLine, TriggerAnswerValuesAreSettable) {
    Sim sim({"--card-id=7", "--ram=0x20", "--loader-version=2.3.4", "--hw-rev=0x105",
             "--trigger-omit=132"});
    ASSERT_TRUE(sim.ready());
    Reply r = sim.trigger();
    ASSERT_TRUE(r.good);
    // Each option shows up in its item: 07 for the card id, 20 00 00 00 for the RAM with the low
    // byte first, 02 03 04 for the version. Indicator 132 is 0x84, and that last item of the
    // default answer is gone.
    EXPECT_EQ(r.info, support::hex("FB 81 F9 01 01 07 F8 01 04 20 00 00 00 F7 01 03 02 03 04"));
}

TEST(CardsimLink, RepeatIsAnsweredFromTheSavedResponseAndNotExecutedAgain) {
    Sim sim;
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    std::vector<Bytes> blocks = pieces(with_trailer(cardfw::fill(cardfw::Fill::Count, 1000)), false);
    // 1000 bytes and the trailer make 1002, which is one block of 512 and one of 490.
    ASSERT_EQ(blocks.size(), 2u);
    Reply first = sim.ask(CTL_DATA, blocks[0]);
    ASSERT_TRUE(first.good);
    Reply repeat = sim.again();
    EXPECT_EQ(repeat.raw, first.raw);
    EXPECT_EQ(status_or_fail(sim.ask(CTL_DATA, blocks[1])), 0);
    // Had the repeat been taken in again, the RAM would hold 512 bytes more
    // and its CRC would not hold.
    EXPECT_EQ(command(sim, IND_CALC_PGM_CRC, 0), 0);
    ASSERT_EQ(command(sim, IND_EXEC_LOADED_PGM), 0);
    ASSERT_EQ(command(sim, IND_REBOOT), 0);
    ASSERT_EQ(sim.finish(), 0);
    std::string rep = sim.report();
    EXPECT_NE(request_line(rep, 2).find("\"repeat\":true"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\"repeats\":[2]"), std::string::npos);
    // 1002 is the loader with its trailer counted once, so the repeated block was not added to the
    // RAM.
    EXPECT_NE(rep.find("\"ram_bytes\":1002,\"ram_crc\":\"good\""), std::string::npos);
}

TEST(CardsimLink, AnswersWithTheRequestsAddressesSwappedAndBit14Set) {
    Sim sim;
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    // The frame is built by hand to carry two different addresses, since equal ones could not show
    // the swap. Bit 15 marks it as a request.
    sim.send(wire_frame(0x8000 | CTL_QUERY, item(IND_WS_RAM_BUF_SZ), 0x1234, 0x5678));
    Reply r = sim.reply();
    ASSERT_TRUE(r.good);
    EXPECT_EQ(r.ctl, 0x4000u);
    EXPECT_EQ(r.des, 0x5678u);
    EXPECT_EQ(r.src, 0x1234u);
    EXPECT_EQ(r.info, support::hex("FA 01 04 20 00 00 00"));
}

TEST(CardsimRun, RecordFormDownloadProgramsTheImageAndEndsAtTheReboot) {
    Sim sim;
    boot(sim, 3000);
    Bytes image = cardfw::fill(cardfw::Fill::Random, 20000, 7);
    // The base lies 256 bytes below 0x20000, so the image crosses a 64 KB boundary. Record
    // addresses have 16 bits, so the upper part must come from extended address records and change
    // on the way.
    Bytes file = with_trailer(cardfw::image_to_records(image, 0x1FF00, 32));
    HostRun run = download(sim, file, true, 4096);
    ASSERT_EQ(run.status, 0);
    // More than one means that end records were inserted between the parts, beyond the one that
    // closes the file.
    ASSERT_GT(run.eofs, 1u);
    close_run(sim);
    EXPECT_EQ(sim.flash(), image);
    std::string rep = sim.report();
    // 130816 is 0x1FF00, the base given to the records above.
    EXPECT_NE(rep.find("\"out_base\":130816,"), std::string::npos) << rep.substr(rep.size() - 300);
    // The flash is erased once for the whole run, however many program commands follow. A second
    // erase would wipe the parts already written.
    EXPECT_EQ(count(rep, "\"kind\":\"erase\""), 1u);
    EXPECT_EQ(count(rep, "\"kind\":\"program\""), run.programs);
    size_t eof_list = rep.find("\"eof_records\":[");
    // The position must be valid before substr uses it, because substr throws on npos.
    ASSERT_NE(eof_list, std::string::npos);
    // A list of n numbers holds n - 1 commas, so counting them between the brackets gives the
    // number of end records less one.
    EXPECT_EQ(count(rep.substr(eof_list, rep.find(']', eof_list) - eof_list), ","), run.eofs - 1);
    EXPECT_NE(rep.find("\"form\":\"records\""), std::string::npos);
    EXPECT_NE(rep.find("\"program_crc\":\"good\""), std::string::npos);
    EXPECT_NE(rep.find("\"end\":\"reboot\""), std::string::npos);
}

TEST(CardsimRun, ImageFormDownloadPlacesTheBlocksOneAfterTheOther) {
    Sim sim;
    boot(sim);
    Bytes image = cardfw::fill(cardfw::Fill::Random, 9000, 3);
    Bytes file = with_trailer(image);
    HostRun run = download(sim, file, false, 4096);
    ASSERT_EQ(run.status, 0);
    // 9000 bytes and the trailer are 9002, programmed as 4096, 4096 and 810.
    EXPECT_EQ(run.programs, 3u);
    close_run(sim);
    EXPECT_EQ(sim.flash(), file);  // the card cannot tell the trailer from the image
    EXPECT_NE(sim.report().find("\"form\":\"image\""), std::string::npos);
}

// The report tells whether a good CRC check came after the last
// programming: a check before it, or none, is no check of what was
// programmed.
TEST(CardsimRun, ReportTellsWhetherTheCrcWasCheckedAfterTheLastProgramming) {
    Bytes file = with_trailer(cardfw::fill(cardfw::Fill::Random, 3000, 5));
    for (int crc_after : {0, 1}) {
        Sim sim;
        boot(sim);
        ASSERT_EQ(download(sim, file, false, 4096).status, 0);
        if (crc_after) EXPECT_EQ(command(sim, IND_CALC_PGM_CRC, 1), 0);
        else {
            EXPECT_EQ(command(sim, IND_CALC_PGM_CRC, 1), 0);
            ASSERT_EQ(status_of(sim.ask(CTL_DATA, {1, 2, 3})), 0);
            ASSERT_EQ(command(sim, IND_BURN_FLASH_ROM, 1), 0);
        }
        EXPECT_EQ(sim.stop(), 0);
        std::string want = crc_after ? "\"crc_after_program\":true" : "\"crc_after_program\":false";
        EXPECT_NE(sim.report().find(want), std::string::npos) << sim.report();
    }
}

TEST(CardsimRun, ProgramCrcOfADamagedOperationCodeIs71) {
    Sim sim;
    boot(sim);
    Bytes file = with_trailer(cardfw::image_to_records(cardfw::fill(cardfw::Fill::Count, 6000), 0, 16));
    // A record here takes 4 + 16 = 20 bytes, so 35 records end at 700 and byte 705 is the second
    // data byte of the next one.
    file[705] ^= 0x01;  // a data byte of the 36th record: the records still parse
    ASSERT_EQ(download(sim, file, true, 4096).status, 0);
    EXPECT_EQ(command(sim, IND_CALC_PGM_CRC, 1), ERR_NAC_ROM_CRC);
}

TEST(CardsimRun, LoaderWithABadTrailerGives73) {
    Sim sim;
    ASSERT_TRUE(sim.trigger().good);
    Bytes loader = with_trailer(cardfw::fill(cardfw::Fill::Count, 700));
    loader.back() ^= 0x10;
    // The damaged trailer does not stop the load: blocks are taken as they come, and only the CRC
    // command judges them.
    ASSERT_EQ(load(sim, loader), 0);
    EXPECT_EQ(command(sim, IND_CALC_PGM_CRC, 0), ERR_NAC_RAM_CRC);
}

TEST(CardsimRun, PersistServesRunAfterRunUntilTerminated) {
    Sim sim({"--persist"});
    for (int run = 0; run < 2; run++) {
        boot(sim, 600);
        ASSERT_EQ(command(sim, IND_REBOOT), 0);
    }
    // After the second reboot the simulator must stay up and silent until a host speaks.
    EXPECT_TRUE(sim.read(200).empty());
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    EXPECT_EQ(count(rep, "\"end\":\"reboot\""), 2u) << rep;
    // Each reboot closes a session and opens the next. The two runs leave a third, empty session,
    // and the signal sent by stop ends it.
    EXPECT_NE(rep.find("\"index\":3"), std::string::npos);
    EXPECT_NE(rep.find("\"end\":\"signal\""), std::string::npos);
}

// A host broken off mid-run and started again at once: its trigger comes
// while the answer to the old run's last request is still due. The old
// answer goes out and is recorded in the old session; the new run is served
// (it wrote the answer into the new, empty session and crashed).
TEST(CardsimRun, PersistTakesATriggerWhileAnOldAnswerIsStillDue) {
    // The delay of 300 ms holds back each answer, which leaves time for the trigger to arrive
    // before the old answer has gone out.
    Sim sim({"--persist", "--delay=300"});
    boot(sim, 600);
    // Sent by hand, because command would wait for the answer. Bit 14 must carry the host's
    // current sequence value, or the request could pass for a repeat.
    sim.send(wire_frame(0x8000 | (sim.seq ? 0x4000 : 0) | CTL_CMD, item(IND_CALC_PGM_CRC, {0})));
    Reply old_answer = sim.trigger();
    EXPECT_TRUE(old_answer.good);
    EXPECT_GE(status_of(old_answer), 0) << "the old request's answer comes first";
    Reply woken = sim.reply();
    EXPECT_TRUE(woken.good);
    EXPECT_GE(item_value(woken.info, IND_CARD_ID), 0) << "then the trigger's";
    boot(sim, 600);
    EXPECT_EQ(command(sim, IND_REBOOT), 0);
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    // boot sends one more trigger into a session that is still empty. That must not add a second
    // session ended by a trigger, so the count stays at 1.
    EXPECT_EQ(count(rep, "\"end\":\"trigger\""), 1u) << rep;
    EXPECT_EQ(count(rep, "\"end\":\"reboot\""), 1u) << rep;
}

TEST(CardsimRun, LinkOptionMakesASymlinkAndRemovesItAtTheEnd) {
    support::TempDir d;
    std::string link = d.file("card");
    Sim sim({"--link=" + link});
    ASSERT_TRUE(sim.ready());
    char target[256] = {0};
    // readlink writes no terminating zero. The zeroed buffer and the size less one make sure that
    // there is one.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.path);
    EXPECT_EQ(sim.stop(), 0);
    struct stat st{};
    // lstat looks at the link itself. stat would also fail on a link left behind whose terminal is
    // gone, and so prove nothing.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(CardsimRun, IdleExitEndsWithStatus3AndWritesTheReport) {
    Sim sim({"--idle-exit=200"});
    ASSERT_TRUE(sim.ready());
    ASSERT_TRUE(sim.trigger().good);
    // Status 3 tells an idle end from a reboot or a stop, which both give 0. The 5000 ms are only
    // the limit for waiting.
    EXPECT_EQ(sim.finish(5000), 3);
    EXPECT_NE(sim.report().find("\"end\":\"idle\""), std::string::npos);
}

TEST(CardsimRun, CommandLine) {
    support::Output help = support::run_program({CARDSIM_BIN, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--ignore-triggers=N"), std::string::npos);
    // Each entry breaks one rule of the option parser: 256 does not fit a card id of one byte,
    // --persist takes no value, a version needs three parts. Status 2 is kept for such errors.
    for (const char* bad : {"--card-id=256", "--drop=erase:0", "--status=erase", "--status=trigger,5",
                            "--form=hex", "--bogus", "--persist=1", "--loader-version=1.2",
                            "--late=erase", "--late=data:0,500"}) {
        EXPECT_EQ(support::run_program({CARDSIM_BIN, bad}).status, 2) << bad;
    }
}

TEST(CardsimRobustness, NoiseAndBrokenFramesNeverStopIt) {
    Sim sim;
    ASSERT_TRUE(sim.ready());
    Bytes junk = cardfw::fill(cardfw::Fill::Random, 20000, 11);
    sim.send(junk);
    // This frame is never sent whole. It is the pattern for the damaged one and for the one cut
    // short.
    Bytes good = wire_frame(0x8000 | CTL_CMD, item(IND_CALC_PGM_CRC, {0}));
    Bytes bad_crc = good;
    bad_crc[12] ^= 0x40;
    Bytes len0 = support::hex("32 32 02 00 00 00 00 00 00 00 00");
    // The length field has its low byte first, so 03 02 is 515. A length counts the control word
    // too, so it stands for 513 bytes of information, one more than a full block of 512.
    Bytes len515 = support::hex("32 32 02 00 00 00 00 03 02");
    len515.resize(len515.size() + 520, 0x55);
    Bytes response = wire_frame(0x4003, item(IND_STATUS, {0, 0}));  // bit 15 clear: not a request
    for (const Bytes& b : {bad_crc, len0, len515, response}) sim.send(b);
    // Ten bytes end inside the control word. The parser has to give up on the partial frame during
    // the silence, or it would take the trigger as the rest of it.
    sim.send(Bytes(good.begin(), good.begin() + 10));  // a frame cut short, then silence
    EXPECT_TRUE(sim.read(400).empty());
    Reply r = sim.trigger();
    EXPECT_TRUE(r.good);
    EXPECT_EQ(r.info, support::hex(WORKED_ANSWER));
    // The damaged command and the cut one must have left no trace, so the card answers as one that
    // has just been woken.
    EXPECT_EQ(command(sim, IND_CALC_PGM_CRC, 0), ERR_NAC_RAM_CRC);  // nothing loaded
    EXPECT_EQ(sim.stop(), 0);
    std::string rep = sim.report();
    EXPECT_EQ(count(rep, "\"kind\":"), 1u) << "only the one good request counts";
}
