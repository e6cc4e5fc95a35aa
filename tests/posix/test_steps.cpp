// The download steps against a scripted card on a real pseudo-terminal,
// through the real link, with the ticks by hand: the exact requests, every
// reading of a reply, the work-space accounting of the operation-code
// transfer, and the trigger's five-minute window without waiting for it.
#include "test_files_fixture.h"
#include "test_link_line.h"

#include "driver/cardup.h"
#include "errors/pcermsg.h"
#include "hw/pctimer.h"
#include "protocol/pccount.h"
#include "protocol/pcmsg.h"
#include "protocol/pcomapi.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

using cardfw::Bytes;
using linktest::frame;
using linktest::Line;
using support::hex;

namespace {

std::string hex_text(const Bytes& b) {
    std::string s;
    char x[4];
    for (BYTE c : b) { snprintf(x, sizeof x, "%02X ", c); s += x; }
    return s;
}

// One request as the card received it: its control code and information.
struct Request {
    WORD code = 0;
    WORD seq = 0;
    Bytes info;
    bool trigger = false;
};

// The card: reads what the program sends and answers each request with what
// `answer` returns (no answer when empty).
class Card {
public:
    using Answer = std::function<Bytes(const Request&)>;
    Card(const Line& line, Answer answer) : line_(line), answer_(std::move(answer)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~Card() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(m_);
        return got_;
    }

private:
    void serve() {
        Bytes buf;
        while (!done_) {
            pollfd pf{line_.pty.master, POLLIN, 0};
            if (poll(&pf, 1, 5) > 0) {
                unsigned char b[1024];
                ssize_t n = ::read(line_.pty.master, b, sizeof b);
                if (n > 0) buf.insert(buf.end(), b, b + n);
            }
            Request q;
            while (take(buf, &q)) {
                {
                    std::lock_guard<std::mutex> g(m_);
                    got_.push_back(q);
                }
                Bytes a = answer_(q);
                if (!a.empty()) line_.pty.write(frame(a));
            }
        }
    }
    static bool take(Bytes& buf, Request* q) {
        static const Bytes trig = {'W', 'A', 'K', 'E', '-', 'L', 'O', 'A', 'D', 'E', 'R', 0, 0x0D};
        if (buf.size() >= trig.size() && std::equal(trig.begin(), trig.end(), buf.begin())) {
            *q = Request{};
            q->trigger = true;
            buf.erase(buf.begin(), buf.begin() + long(trig.size()));
            return true;
        }
        if (buf.size() < 11) return false;
        size_t len = size_t(buf[7] | buf[8] << 8);
        // The output a failed attempt left queued is discarded, so a frame
        // can come cut short: bytes that cannot begin one are dropped, one
        // at a time, until a frame or the trigger begins.
        if (len < 2 || len > MSG_LEN_MAX) {
            buf.erase(buf.begin());
            return take(buf, q);
        }
        if (buf.size() < len + 11) return false;
        WORD ctl = WORD(buf[9] | buf[10] << 8);
        *q = Request{};
        q->code = ctl & CTL_CODE_MASK;
        q->seq = (ctl & CTL_SEQ_BIT) ? 1 : 0;
        q->info.assign(buf.begin() + 11, buf.begin() + long(9 + len));
        buf.erase(buf.begin(), buf.begin() + long(len + 11));
        return true;
    }

    const Line& line_;
    Answer answer_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::vector<Request> got_;
    std::thread thread_;
};

const Bytes STATUS_0 = hex("03 40 46 00 01 00");
const Bytes DATA_OK = hex("0E 40 46 00 01 00");
const Bytes TRIGGER_ANSWER =
    hex("03 40 FB 81 F9 01 01 04 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00");

// A card that does all it is asked.
Bytes willing(const Request& q, int ws_units) {
    if (q.trigger) return TRIGGER_ANSWER;
    if (q.code == CTL_DATA) return DATA_OK;
    if (q.code == CTL_QUERY) return Bytes{0x00, 0x40, 0xFA, 0x01, 0x01, BYTE(ws_units)};
    return STATUS_0;
}

// Short words for the requests, as the card saw them.
std::string word(const Request& q) {
    if (q.trigger) return "trigger";
    if (q.code == CTL_DATA) {
        if (q.info == Bytes{0, 0, 0, 1}) return "eof";
        return "data " + std::to_string(q.info.size());
    }
    if (q.info.size() < 2) return "?";
    WORD ind = WORD(q.info[0] | q.info[1] << 8);
    std::string id = q.info.size() > 3 ? " " + std::to_string(q.info[3]) : "";
    switch (ind) {
    case IND_ERASE_FLASH_ROM: return "erase" + id;
    case IND_BURN_FLASH_ROM: return "program" + id;
    case IND_CALC_PGM_CRC: return "crc" + id;
    default: return "?";
    }
}

std::vector<std::string> words(const std::vector<Request>& v) {
    std::vector<std::string> w;
    for (auto& q : v) w.push_back(word(q));
    return w;
}

std::vector<std::string> repeat(size_t n, const std::string& s) { return std::vector<std::string>(n, s); }
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct Steps : fwtest::FwTest {
    std::unique_ptr<Line> line;
    void SetUp() override {
        FwTest::SetUp();
        DevicePtr = &devs[1];
        line = std::make_unique<Line>(linktest::ANSWERING_PEER_IDLE_MS);
    }
    // For a card that never answers: the ticks pass without real time.
    void silent_line() {
        line.reset();  // one port at a time
        line = std::make_unique<Line>(0);
    }
    void TearDown() override {
        line.reset();
        FwTest::TearDown();
    }
    // Runs `step` against a card answering with `answer`; the console output
    // goes to *out when given.
    int16_t run(const std::function<int16_t()>& step, Card::Answer answer,
                std::vector<Request>* seen = nullptr, std::string* out = nullptr) {
        Card card(*line, std::move(answer));
        int16_t er = 0;
        std::string printed = fwtest::capture([&] { er = step(); });
        card.stop();
        if (seen) *seen = card.requests();
        if (out) *out = printed;
        return er;
    }
};

primitive row(BYTE fn, BYTE sw, BYTE ft, BYTE id, TYP_ATIMETICKS t) {
    return primitive{fn, sw, ft, id, t};
}

}  // namespace

// ---- One request, one status --------------------------------------------------------------

TEST_F(Steps, CommandStepsSendTheirItemAndReadTheStatus) {
    struct StepCase {
        const char* name;
        std::function<int16_t(const primitive*)> fn;
        primitive row;
        Bytes request;      // ctl code and info, as the card sees them
        const char* text;   // printed before the request
        bool flag_is_done;  // a status in flag form counts as 0
    };
    const StepCase steps[] = {
        {"crc 0", CALC_PGM_CRC, row(3, 2, 0, 0, 30), hex("03 00 FC 01 01 00"), "\nInitiating Software Download... ", false},
        {"crc 1", CALC_PGM_CRC, row(3, 0, 0, 1, 30), hex("03 00 FC 01 01 01"), "\nChecking Downloaded Program CRC... ", false},
        {"crc nic", CALC_PGM_CRC, row(3, 1, 0, 1, 30), hex("03 00 FC 01 01 01"), "", false},
        {"exec", EXEC_LOADED_PGM, row(5, 0, 0, 0, 30), hex("03 00 FF 01"), "", true},
        {"erase", ERASE_FLASH_ROM, row(8, 0, 2, 1, 30), hex("03 00 FE 01 01 01"), "\nErasing Flash ROM... ", false},
        {"program", BURN_FLASH_ROM, row(8, 0, 2, 1, 30), hex("03 00 FD 01 01 01"), "\nProgramming Flash ROM... ", false},
        {"reboot", REBOOT_NAC, row(10, 0, 0, 0, 30), hex("03 00 B0 00"), "", false},
    };
    struct ReplyCase {
        Bytes reply;
        int16_t result;       // -100: 0 when a flag status counts, else -22
    };
    const ReplyCase replies[] = {
        {hex("03 40 46 00 01 00"), 0},
        {hex("03 40 46 00 01 3E"), 62},
        {hex("03 40 46 00 02 44 00"), 68},
        {hex("03 40 FB 81 84 00 01 02 46 00 01 49"), 73},   // items ahead of the status skipped
        {hex("03 40 46 80"), -100},                         // status as a flag item
        {hex("03 40 46 00 00"), ERR_SDL_UNKNOWN_INFO},      // no value
        {hex("03 40 46 00 03 00 00 00"), ERR_SDL_UNKNOWN_INFO},
        {hex("03 40 84 00 01 02"), ERR_SDL_UNKNOWN_INFO},   // no status item
        {hex("0E 40 46 00 01 00"), ERR_SDL_UNKNOWN_INFO},   // wrong control code
        {hex("00 40 46 00 01 00"), ERR_SDL_UNKNOWN_INFO},
    };
    for (const StepCase& s : steps) {
        for (const ReplyCase& r : replies) {
            std::vector<Request> seen;
            std::string out;
            int16_t er = run([&] { return s.fn(&s.row); }, [&](const Request&) { return r.reply; },
                             &seen, &out);
            int16_t want = r.result == -100 ? (s.flag_is_done ? 0 : ERR_SDL_UNKNOWN_INFO) : r.result;
            EXPECT_EQ(er, want) << s.name << " " << hex_text(r.reply);
            ASSERT_EQ(seen.size(), 1u) << s.name;
            Bytes got = {BYTE(seen[0].code), BYTE(seen[0].code >> 8)};
            got.insert(got.end(), seen[0].info.begin(), seen[0].info.end());
            EXPECT_EQ(got, s.request) << s.name;
            EXPECT_EQ(out, s.text) << s.name;
        }
    }
}

// Erase and program wait as long as the group's device record says, the
// reboot as long as its row says.
TEST_F(Steps, CommandTimeOutsComeFromTheDeviceRecordOrTheRow) {
    struct Case {
        std::function<int16_t(const primitive*)> fn;
        int ticks;  // per attempt
    } cases[] = {{ERASE_FLASH_ROM, 11}, {BURN_FLASH_ROM, 12}, {REBOOT_NAC, 7}};
    silent_line();
    for (auto& c : cases) {
        primitive p = row(8, 0, 2, 1, 7);
        WORD t0 = SYSTEMTIMER();
        link_counts_reset();
        EXPECT_EQ(run([&] { return c.fn(&p); }, [](const Request&) { return Bytes{}; }),
                  ERR_COM_TIMEOUT);
        // Three attempts, each waited out (what reached the card is up to
        // the machine's load: a failed attempt discards what is left).
        EXPECT_EQ(link_counts_now()->timeouts, 3u);
        EXPECT_EQ(link_counts_now()->retries, 2u);
        EXPECT_GE(WORD(SYSTEMTIMER() - t0), 3 * c.ticks);
        EXPECT_LT(WORD(SYSTEMTIMER() - t0), 3 * c.ticks + 10);
    }
}

// ---- The tables' waits ---------------------------------------------------------------------

namespace {

// One answer wait of a group's step, in ticks of 1/18.2065 s.
struct StepWait {
    int group;
    std::string step;
    int ticks;
    bool operator==(const StepWait&) const = default;
};

std::ostream& operator<<(std::ostream& o, const StepWait& w) {
    return o << "{group " << w.group << ", " << w.step << ", " << w.ticks << " ticks}";
}

// The card's documented timings, written out by hand: each trigger send
// 4.9 s (0.5 s in group 2, whose cards answer at once), each data message
// 19.9 s, the query, the start and the reboot 9.9 s, a program's CRC check
// and the flash erase 59.9 s each, the flash programming 239.6 s. Groups 3
// and 4 load and start the loader only; group 4 checks no CRC.
const std::vector<StepWait> DOCUMENTED_WAITS = {
    // Group 1: the whole download, the operation code as records.
    {1, "trigger", 90},
    {1, "loader data", 363},
    {1, "loader crc", 1090},
    {1, "query", 181},
    {1, "start", 181},
    {1, "opcode data", 363},
    {1, "erase", 1090},
    {1, "program", 4363},
    {1, "opcode crc", 1090},
    {1, "reboot", 181},
    // Group 2: the same with the operation code in blocks.
    {2, "trigger", 9},
    {2, "loader data", 363},
    {2, "loader crc", 1090},
    {2, "query", 181},
    {2, "start", 181},
    {2, "opcode data", 363},
    {2, "erase", 1090},
    {2, "program", 4363},
    {2, "opcode crc", 1090},
    {2, "reboot", 181},
    // Groups 3 and 4: the loader alone.
    {3, "trigger", 90},
    {3, "loader data", 363},
    {3, "loader crc", 1090},
    {3, "start", 181},
    {4, "trigger", 90},
    {4, "loader data", 363},
    {4, "start", 181},
};

// What a row's step is called here; a CRC row checks the loader (SDL) or
// the operation code (NAC) by its software type. Any other software type:
// ANY_SW.
constexpr int ANY_SW = -1;
struct StepName {
    BYTE fn_code;
    int sw_typ;
    const char* name;
};
const StepName STEP_NAMES[] = {
    {fn_trigger_sdl, ANY_SW, "trigger"},         {fn_dnload_bin_file, ANY_SW, "loader data"},
    {fn_calc_pgm_crc, SW_SDL, "loader crc"},     {fn_calc_pgm_crc, SW_NAC, "opcode crc"},
    {fn_qry_ws_ram_buf_sz, ANY_SW, "query"},     {fn_exec_loaded_pgm, ANY_SW, "start"},
    {fn_dnload_h2b_file, ANY_SW, "opcode data"}, {fn_dnload_nab_file, ANY_SW, "opcode data"},
    {fn_reboot_nac, ANY_SW, "reboot"},
};

std::string step_name(const primitive& r) {
    for (const StepName& n : STEP_NAMES)
        if (n.fn_code == r.fn_code && (n.sw_typ == ANY_SW || n.sw_typ == r.sw_typ)) return n.name;
    return "row of code " + std::to_string(r.fn_code);
}

bool opcode_download(const primitive& r) { return r.fn_code == fn_dnload_h2b_file || r.fn_code == fn_dnload_nab_file; }

}  // namespace

// Every step of every group's real table, run on its own against a silent
// card with no real time per tick: ticks pass only while the program waits
// for an answer, so each attempt's wait (the time before the request goes
// out again) is the step's ticks over the attempts it waited out, exactly,
// whatever the machine's load. The operation-code downloads also bring the
// erase and the programming, with the group's device record.
TEST_F(Steps, EachStepOfEachGroupWaitsItsDocumentedTimeBeforeItSendsAgain) {
    silent_line();
    put(loader(), Bytes(1000, 1));
    CardId = 4;
    WsRamBufSz = 4096;
    // The ticks per waited-out attempt; -1 when the step did not end as a
    // time-out or its time does not split into equal waits.
    auto wait_of = [&](const std::function<int16_t()>& step) {
        link_counts_reset();
        const WORD t0 = SYSTEMTIMER();
        const int16_t er = run(step, [](const Request&) { return Bytes{}; });
        const int elapsed = WORD(SYSTEMTIMER() - t0);
        const link_counts* n = link_counts_now();
        if (er != ERR_COM_TIMEOUT || n->timeouts == 0 || elapsed % int(n->timeouts) != 0) return -1;
        EXPECT_EQ(n->retries, n->timeouts * (SND_RCV_ATTEMPTS - 1) / SND_RCV_ATTEMPTS);
        return elapsed / int(n->timeouts);
    };
    std::vector<StepWait> measured;
    for (int g = 1; g <= 4; g++) {
        DevicePtr = GROUPFN[g].device;
        for (const primitive* r = GROUPFN[g].primitive; r->fn_code != fn_end_of_table; r++) {
            if (r->fn_code == fn_verify_file) continue;  // exchanges nothing
            if (opcode_download(*r)) {
                if (r->file_typ == FILE_TYP_RECORDS)
                    put(opcode(1, FILE_TYP_RECORDS), cardfw::image_to_records(Bytes(2000, 1), 0, 16));
                else
                    put(opcode(2, FILE_TYP_IMAGE), Bytes(3000, 1));
            }
            measured.push_back({g, step_name(*r), wait_of([&] { return sdl_fn[r->fn_code](r); })});
            if (opcode_download(*r)) {
                measured.push_back({g, "erase", wait_of([&] { return ERASE_FLASH_ROM(r); })});
                measured.push_back({g, "program", wait_of([&] { return BURN_FLASH_ROM(r); })});
            }
        }
    }
    // One by one, so that a failure names the group and the step.
    EXPECT_EQ(measured.size(), DOCUMENTED_WAITS.size());
    for (size_t i = 0; i < measured.size() && i < DOCUMENTED_WAITS.size(); i++)
        EXPECT_EQ(measured[i], DOCUMENTED_WAITS[i]);
}

// Before a file has fixed the group there is no device record: erase and
// program fail with their own code and send nothing.
TEST_F(Steps, FlashStepsWithoutADeviceRecordSendNothing) {
    DevicePtr = nullptr;
    for (auto fn : {ERASE_FLASH_ROM, BURN_FLASH_ROM}) {
        primitive p = row(8, 0, 2, 1, 7);
        std::vector<Request> seen;
        std::string out;
        EXPECT_EQ(run([&] { return fn(&p); }, [](const Request&) { return hex("03 40 46 00 01 00"); },
                      &seen, &out),
                  ERR_SDL_NO_DEVICE);
        EXPECT_TRUE(seen.empty());
        EXPECT_EQ(out, "");
    }
}

TEST_F(Steps, WorkSpaceQueryCountsUnitsOf128Bytes) {
    struct Case {
        Bytes reply;
        int16_t result;
        DWORD ws;
    } cases[] = {
        {hex("00 40 FA 01 01 04"), ERR_SDL_WORK_SPACE, 512},
        {hex("00 40 FA 01 01 05"), 0, 640},
        {hex("00 40 FA 01 02 00 01"), 0, 32768},
        {hex("00 40 FA 01 04 00 00 01 00"), 0, 0x10000u * 128},
        {hex("03 40 FA 01 01 05"), ERR_SDL_UNKNOWN_INFO, 0},  // control code 3
        {hex("00 40 FA 81"), ERR_SDL_UNKNOWN_INFO, 0},        // a flag
        {hex("00 40 46 00 01 00"), ERR_SDL_UNKNOWN_INFO, 0},  // no item 506
    };
    for (auto& c : cases) {
        WsRamBufSz = 0;
        primitive p = row(4, 0, 0, 0, 30);
        std::vector<Request> seen;
        std::string out;
        EXPECT_EQ(run([&] { return QRY_WS_RAM_BUF_SZ(&p); }, [&](const Request&) { return c.reply; },
                      &seen, &out),
                  c.result);
        EXPECT_EQ(WsRamBufSz, c.ws);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, CTL_QUERY);
        EXPECT_EQ(seen[0].info, hex("FA 01"));
        EXPECT_EQ(out, "");
    }
}

// ---- Establishing communication ------------------------------------------------------------

TEST_F(Steps, TriggerAnswerIsTestedItemByItem) {
    struct Case {
        const char* name;
        Bytes answer;
        int16_t result;
    } cases[] = {
        {"worked answer", TRIGGER_ANSWER, 0},
        {"507 with data", hex("03 40 FB 01 01 00 F9 01 01 04 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00"),
         ERR_SDL_UNKNOWN_INFO},
        {"507 missing", hex("03 40 F9 01 01 04 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00"),
         ERR_SDL_UNKNOWN_INFO},
        {"control code 14", hex("0E 40 FB 81 F9 01 01 04 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00"),
         ERR_SDL_UNKNOWN_INFO},
        {"no hardware revision", hex("03 40 FB 81 F9 01 01 04 F8 01 04 00 10 00 00 F7 01 03 01 00 00"),
         ERR_SDL_UNKNOWN_INFO},
        {"no loader version", hex("03 40 FB 81 F9 01 01 04 F8 01 04 00 10 00 00 84 00 02 02 00"),
         ERR_SDL_UNKNOWN_INFO},
        {"card 9", hex("03 40 FB 81 F9 01 01 09 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00"),
         ERR_SDL_WRONG_CARD},
        // A one-byte RAM size of 8 units, 1024 bytes: the 1002-byte loader fits.
        {"short RAM item", hex("03 40 FB 81 F9 01 01 04 F8 01 01 08 F7 01 03 01 00 00 84 00 02 02 00"), 0},
        {"RAM of 7 units", hex("03 40 FB 81 F9 01 01 04 F8 01 01 07 F7 01 03 01 00 00 84 00 02 02 00"),
         ERR_SDL_WORK_SPACE},
    };
    put(loader(), Bytes(1000, 0x5A));
    for (auto& c : cases) {
        CardId = 0;
        primitive p = row(1, 2, 1, 0, 20);
        std::vector<Request> seen;
        std::string out;
        EXPECT_EQ(run([&] { return SDL_TRIGGER(&p); }, [&](const Request&) { return c.answer; }, &seen, &out),
                  c.result)
            << c.name;
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_TRUE(seen[0].trigger);
        EXPECT_EQ(out, "\nEstablishing Communication... ") << c.name;
        EXPECT_EQ(CURFILEHANDLE, 0);
    }
}

TEST_F(Steps, LoaderFillingTheRamExactlyFits) {
    // 8 units hold 1024 bytes: 1022 data bytes and the trailer fit, 1023 do not.
    const Bytes answer = hex("03 40 FB 81 F9 01 01 04 F8 01 01 08 F7 01 03 01 00 00 84 00 02 02 00");
    for (size_t n : {1022u, 1023u}) {
        put(loader(), Bytes(n, 1));
        primitive p = row(1, 2, 1, 0, 20);
        EXPECT_EQ(run([&] { return SDL_TRIGGER(&p); }, [&](const Request&) { return answer; }),
                  n == 1022 ? 0 : ERR_SDL_WORK_SPACE);
    }
}

TEST_F(Steps, ForcedDownloadWarnsAndGoesOn) {
    put(loader(), Bytes(1000, 1));
    FORCEDNLOAD = 1;
    const Bytes card9 = hex("03 40 FB 81 F9 01 01 09 F8 01 04 00 10 00 00 F7 01 03 01 00 00 84 00 02 02 00");
    primitive p = row(1, 2, 1, 0, 20);
    std::string out;
    EXPECT_EQ(run([&] { return TRIGGER_SDL(&p); }, [&](const Request&) { return card9; }, nullptr, &out), 0);
    EXPECT_EQ(out, "\nEstablishing Communication... "
                   "\n**Warning** You may be attempting to download software to the wrong card.");
    EXPECT_EQ(CardId, 9);
}

// After the trigger both sequence bits start again at 0.
TEST_F(Steps, TriggerStartsTheSequenceBitsAfresh) {
    put(loader(), Bytes(1000, 1));
    primitive crc = row(3, 1, 0, 0, 20);
    primitive trig = row(1, 2, 1, 0, 20);
    std::vector<Request> seen;
    auto answer = [](const Request& q) { return willing(q, 32); };
    run([&] { return CALC_PGM_CRC(&crc); }, answer);       // moves the bit on
    run([&] { return TRIGGER_SDL(&trig); }, answer);
    run([&] { return CALC_PGM_CRC(&crc); }, answer, &seen);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].seq, 0);
}

// A silent card: attempt after attempt, each of three trigger sends, until
// 5454 ticks after the step began; an attempt begun before the end runs out.
TEST_F(Steps, SilentCardIsTriedForFiveMinutesOfTicks) {
    silent_line();
    put(loader(), Bytes(1000, 1));
    primitive p = row(1, 2, 1, 0, 90);
    WORD t0 = SYSTEMTIMER();
    std::string out;
    EXPECT_EQ(run([&] { return TRIGGER_SDL(&p); }, [](const Request&) { return Bytes{}; }, nullptr, &out),
              ERR_COM_TIMEOUT);
    int elapsed = WORD(SYSTEMTIMER() - t0);
    size_t attempts = 0;
    for (size_t at = 0; (at = out.find("\nEstablishing Communication... ", at)) != std::string::npos; ++at)
        ++attempts;
    EXPECT_GE(elapsed, 5454);
    EXPECT_LT(elapsed, 5454 + 3 * 90 + 10);
    EXPECT_EQ(attempts, size_t((5454 + 269) / 270));
    // Every attempt sent the sequence three times and waited out each copy.
    // What reached the card is not checked: a failed attempt discards what
    // the line has not taken yet, and with no real time per tick whether the
    // card's reader got there first is up to the machine's load.
    const link_counts* n = link_counts_now();
    EXPECT_EQ(n->bytes_sent, DWORD(attempts * 3 * 13));
    EXPECT_EQ(n->timeouts, DWORD(attempts * 3));
    EXPECT_EQ(n->retries, DWORD(attempts * 2));
}

// --wait: the step ends when the time asked for is up, the last attempt's
// waits cut to what is left (5 s is 92 ticks; 4000 s, 72827 ticks, runs
// past the 16-bit count's wrap), each attempt of three sends.
TEST_F(Steps, WaitEndsTheTriggerWhenItsTimeIsUp) {
    line.reset();
    line = std::make_unique<Line>(0);
    put(loader(), Bytes(1000, 1));
    const struct {
        long seconds;
        TYP_ATIMETICKS per_send;  // the row's reply time-out
        long ticks;               // the window
    } cases[] = {{5, 90, 92}, {1, 9, 19}, {4000, 30000, 72827}};
    for (auto& c : cases) {
        host_line().wait_s = c.seconds;
        primitive p = row(1, 2, 1, 0, c.per_send);
        WORD t0 = SYSTEMTIMER();
        std::string out;
        EXPECT_EQ(run([&] { return TRIGGER_SDL(&p); }, [](const Request&) { return Bytes{}; }, nullptr, &out),
                  ERR_COM_TIMEOUT) << c.seconds;
        // The count wraps: the whole window less whole 65536s.
        const int elapsed = WORD(SYSTEMTIMER() - t0);
        const int want = int(c.ticks % 65536);
        EXPECT_GE(elapsed, want) << c.seconds;
        EXPECT_LT(elapsed, want + 3 * 4 + 10) << c.seconds << ": an attempt too many, or waits not cut";
        EXPECT_NE(out.find("\nEstablishing Communication... "), std::string::npos);
    }
}

// --wait=0: the step goes on past the table's time and the count's wrap,
// attempt after attempt, until the card answers (or the break key ends the
// run). Here each attempt alone takes 90000 ticks.
TEST_F(Steps, WaitZeroTriesUntilTheCardAnswers) {
    line.reset();
    line = std::make_unique<Line>(0);
    put(loader(), Bytes(1000, 1));
    host_line().wait_s = WAIT_FOREVER;
    primitive p = row(1, 2, 1, 0, 30000);
    std::atomic<int> triggers{0};
    std::string out;
    // The card answers from its fourth trigger on: after the three of the
    // first attempt.
    EXPECT_EQ(run([&] { return TRIGGER_SDL(&p); },
                  [&](const Request& q) { return q.trigger && ++triggers > 3 ? TRIGGER_ANSWER : Bytes{}; },
                  nullptr, &out),
              0);
    size_t attempts = 0;
    for (size_t at = 0; (at = out.find("\nEstablishing Communication... ", at)) != std::string::npos; ++at)
        ++attempts;
    EXPECT_GE(attempts, 2u);
    // The table's time would have stopped after the first attempt.
    host_line().wait_s = WAIT_TABLE;
    triggers = -1000;
    EXPECT_EQ(run([&] { return TRIGGER_SDL(&p); },
                  [&](const Request& q) { return q.trigger && ++triggers > 3 ? TRIGGER_ANSWER : Bytes{}; }),
              ERR_COM_TIMEOUT);
}

TEST_F(Steps, MissingLoaderEndsTheTriggerAtOnce) {
    primitive p = row(1, 2, 1, 0, 20);
    std::vector<Request> seen;
    EXPECT_EQ(run([&] { return TRIGGER_SDL(&p); }, [](const Request& q) { return willing(q, 32); }, &seen),
              ERR_IO_OPEN);
    EXPECT_TRUE(seen.empty());
}

// ---- The loader ------------------------------------------------------------------------------

TEST_F(Steps, LoaderGoesOutIn512ByteBlocks) {
    struct Case {
        size_t data;
        std::vector<std::string> blocks;
        std::string figures;
    } cases[] = {
        {1000, {"data 512", "data 490"}, "\b\b\b51 %"},
        {1022, {"data 512", "data 512"}, "\b\b\b50 %"},
        // 25600 bytes with the trailer: 14848 of them (29 blocks) are 58 %
        // exactly. Floating point, division first, makes that 57.99999999999999
        // and shows 57, and never 58.
        {25598, repeat(50, "data 512"), "\b\b\b\b58 %"},
    };
    for (auto& c : cases) {
        put(loader(), Bytes(c.data, 3));
        primitive p = row(2, 2, 1, 0, 20);
        std::vector<Request> seen;
        std::string out;
        EXPECT_EQ(run([&] { return DNLOAD_BIN_FILE(&p); }, [](const Request& q) { return willing(q, 32); },
                      &seen, &out),
                  0);
        EXPECT_EQ(words(seen), c.blocks);
        EXPECT_EQ(out.rfind("\nDownloading Initialization Program: 0 %", 0), 0u) << out;
        EXPECT_NE(out.find(c.figures), std::string::npos) << out;
        EXPECT_NE(out.find("\b\b\b\b100 %"), std::string::npos) << out;
        EXPECT_EQ(CURFILEHANDLE, 0);
    }
}

TEST_F(Steps, LoaderBlockRefusedOrUnreadableEndsTheDownload) {
    put(loader(), Bytes(3000, 3));
    primitive p = row(2, 2, 1, 0, 20);
    std::vector<Request> seen;
    int n = 0;
    EXPECT_EQ(run([&] { return DNLOAD_BIN_FILE(&p); },
                  [&](const Request&) { return ++n == 2 ? hex("0E 40 46 00 01 41") : DATA_OK; }, &seen),
              ERR_NAC_WS_OVERFLOW);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(CURFILEHANDLE, 0);

    plat_file_fail_at(PLAT_FILE_READ, 3, EIO);  // the header read, then two blocks
    EXPECT_EQ(run([&] { return DNLOAD_BIN_FILE(&p); }, [](const Request& q) { return willing(q, 32); }, &seen),
              ERR_IO_READ);
    EXPECT_EQ(CURFILEHANDLE, 0);
}

// ---- The operation code ------------------------------------------------------------------------

namespace {

struct Opcode : Steps {
    void SetUp() override {
        Steps::SetUp();
        CardId = 4;
        WsRamBufSz = 4096;
    }
    // The operation-code download of the form `file_typ` against a willing
    // card, or one that answers with `answer`.
    int16_t download(BYTE file_typ, std::vector<Request>* seen, std::string* out = nullptr,
                     Card::Answer answer = nullptr) {
        primitive p = row(file_typ == FILE_TYP_RECORDS ? 8 : 9, 0, file_typ, 1, 20);
        if (!answer) answer = [](const Request& q) { return willing(q, 32); };
        auto step = file_typ == FILE_TYP_RECORDS ? DNLOAD_H2B_FILE : DNLOAD_NAB_FILE;
        return run([&] { return step(&p); }, answer, seen, out);
    }
};

}  // namespace

// Records of 30 bytes, 17 to a block of 510: the end-of-file record, the
// erase and the programming come before block 9; the end-of-file record and
// a programming before block 17; the last programming at the end.
TEST_F(Opcode, RecordFormClosesEachFullWorkSpace) {
    Bytes records = cardfw::image_to_records(cardfw::fill(cardfw::Fill::Random, 400 * 26), 0, 26);
    ASSERT_EQ(records.size(), 400u * 30 + 4);
    put(opcode(1, FILE_TYP_RECORDS), records);
    std::vector<Request> seen;
    std::string out;
    EXPECT_EQ(download(FILE_TYP_RECORDS, &seen, &out), 0);
    EXPECT_EQ(words(seen), cat({repeat(8, "data 510"), {"eof", "erase 1", "program 1"},
                                repeat(8, "data 510"), {"eof", "program 1"},
                                repeat(7, "data 510"), {"data 276", "program 1"}}));
    // Each programming in the loop opens the progress line again at the
    // figure reached: 8 and 16 of 24 blocks sent.
    EXPECT_EQ(out.rfind("\nDownloading Operation Program: 0 %", 0), 0u);
    EXPECT_NE(out.find("\nProgramming Flash ROM... \nDownloading Operation Program: 33 %"), std::string::npos) << out;
    EXPECT_NE(out.find("\nProgramming Flash ROM... \nDownloading Operation Program: 67 %"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 26), "\nProgramming Flash ROM... ");
    EXPECT_EQ(CURFILEHANDLE, 0);
}

// Blocks of 512: erase and programming before block 8, the next programming
// before block 15, no end-of-file records.
TEST_F(Opcode, BlockFormProgramsBeforeBlocksEightAndFifteen) {
    put(opcode(2, FILE_TYP_IMAGE), cardfw::fill(cardfw::Fill::Count, 10000));
    std::vector<Request> seen;
    EXPECT_EQ(download(FILE_TYP_IMAGE, &seen), 0);
    EXPECT_EQ(words(seen), cat({repeat(7, "data 512"), {"erase 1", "program 1"},
                                repeat(7, "data 512"), {"program 1"},
                                repeat(5, "data 512"), {"data 274", "program 1"}}));
}

TEST_F(Opcode, ImageOfExactlyTheWorkSpaceLimitFits) {
    put(opcode(2, FILE_TYP_IMAGE), Bytes(4090, 7));  // 4092 with the trailer
    std::vector<Request> seen;
    EXPECT_EQ(download(FILE_TYP_IMAGE, &seen), 0);
    EXPECT_EQ(words(seen), cat({repeat(7, "data 512"), {"data 508", "erase 1", "program 1"}}));
}

// A file longer than its header says: the image alone would fit, the file
// does not. The flash is erased once only, so nothing programmed is lost.
TEST_F(Opcode, BytesBehindTheTrailerNeverBringASecondErase) {
    for (BYTE ft : {FILE_TYP_IMAGE, FILE_TYP_RECORDS}) {
        Bytes data = ft == FILE_TYP_RECORDS ? cardfw::image_to_records(Bytes(2000, 1), 0, 16)
                                            : Bytes(3000, 1);
        Bytes file = cardfw::pack(opcode(ft == FILE_TYP_IMAGE ? 2 : 1, ft), data);
        file.insert(file.end(), 2000, 0xEE);
        put_bytes(SW_NAC, file);
        std::vector<Request> seen;
        EXPECT_EQ(download(ft, &seen), 0);
        auto w = words(seen);
        EXPECT_EQ(std::count(w.begin(), w.end(), "erase 1"), 1) << int(ft);
        EXPECT_EQ(w.back(), "program 1");
        size_t sent = 0;
        for (auto& q : seen)
            if (word(q).rfind("data ", 0) == 0) sent += q.info.size();
        EXPECT_EQ(sent, file.size() - 32);
    }
}

TEST_F(Opcode, CardOutsideTheListGetsNothing) {
    put(opcode(2, FILE_TYP_IMAGE), Bytes(3000, 7));
    CardId = 9;
    std::vector<Request> seen;
    std::string out;
    EXPECT_EQ(download(FILE_TYP_IMAGE, &seen, &out), ERR_SDL_WRONG_CARD);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(CURFILEHANDLE, 0);
}

TEST_F(Opcode, FailuresStopTheTransferAndCloseTheFile) {
    struct Case {
        const char* name;
        BYTE file_typ;
        int fail_read;          // the n-th file read fails (0: none)
        const char* refuse;     // the request word the card refuses with status 65
        int16_t result;
        std::vector<std::string> requests;
    } cases[] = {
        {"block read", FILE_TYP_IMAGE, 4, nullptr, ERR_IO_READ, repeat(2, "data 512")},
        {"record read", FILE_TYP_RECORDS, 4, nullptr, ERR_IO_READ, repeat(2, "data 500")},
        {"data block", FILE_TYP_IMAGE, 0, "data 512", ERR_NAC_WS_OVERFLOW, {"data 512"}},
        {"erase", FILE_TYP_IMAGE, 0, "erase 1", ERR_NAC_WS_OVERFLOW,
         cat({repeat(7, "data 512"), {"erase 1"}})},
        {"program", FILE_TYP_RECORDS, 0, "program 1", ERR_NAC_WS_OVERFLOW,
         cat({repeat(8, "data 500"), {"eof", "erase 1", "program 1"}})},
        {"eof record", FILE_TYP_RECORDS, 0, "eof", ERR_NAC_WS_OVERFLOW, cat({repeat(8, "data 500"), {"eof"}})},
    };
    for (auto& c : cases) {
        if (c.file_typ == FILE_TYP_RECORDS)
            put(opcode(1, FILE_TYP_RECORDS), cardfw::image_to_records(Bytes(8000, 2), 0, 16));
        else
            put(opcode(2, FILE_TYP_IMAGE), Bytes(8000, 2));
        // Opening reads the header; the CRC check is not run by this step.
        if (c.fail_read) plat_file_fail_at(PLAT_FILE_READ, c.fail_read, EIO);
        std::string refuse = c.refuse ? c.refuse : "";
        auto answer = [&](const Request& q) {
            if (word(q) == refuse) return Bytes{BYTE(q.code), 0x40, 0x46, 0x00, 0x01, 0x41};
            return willing(q, 32);
        };
        std::vector<Request> seen;
        EXPECT_EQ(download(c.file_typ, &seen, nullptr, answer), c.result) << c.name;
        EXPECT_EQ(words(seen), c.requests) << c.name;
        EXPECT_EQ(CURFILEHANDLE, 0) << c.name;
        plat_file_fail_at(PLAT_FILE_READ, 0, 0);
    }
}
