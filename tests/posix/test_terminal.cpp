// The display in a real terminal: a complete download to cardsim inside
// tmux with a UTF-8 locale. The captured screen must show the progress lines
// with the dot, shade and spinner glyphs drawn in place (no stray bytes, no
// broken lines), and the same run into a pipe must hold the code page 437
// bytes exactly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "support/support.h"

#include "cardfw/cardfw.h"

namespace {

support::Output shell(const std::string& cmd) {
    return support::run_program({"/bin/sh", "-c", cmd});
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Decodes UTF-8; false at the first malformed sequence.
bool utf8_decode(const std::string& in, std::u32string& out) {
    for (size_t i = 0; i < in.size();) {
        unsigned char c = in[i];
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > in.size()) return false;
        char32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (int k = 1; k < len; ++k) {
            unsigned char d = in[i + k];
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        out += cp;
        i += len;
    }
    return true;
}

std::string utf8(const std::u32string& s) {
    std::string o;
    for (char32_t cp : s) {
        if (cp < 0x80) {
            o += char(cp);
        } else if (cp < 0x800) {
            o += char(0xC0 | (cp >> 6));
            o += char(0x80 | (cp & 0x3F));
        } else {
            o += char(0xE0 | (cp >> 12));
            o += char(0x80 | ((cp >> 6) & 0x3F));
            o += char(0x80 | (cp & 0x3F));
        }
    }
    return o;
}

// The glyphs of the code page 437 bytes the program prints.
char32_t cp437(unsigned char b) {
    switch (b) {
        case 0xF9: return U'\u2219';
        case 0xB0: return U'\u2591';
        case 0xB2: return U'\u2593';
        case 0xB3: return U'\u2502';
        default: return U'\uFFFD';
    }
}

// What a terminal of `width` columns shows after `text`: line feeds (with or
// without the tty's carriage return), carriage returns and backspaces move
// the cursor; everything else is written at it. Trailing blanks and empty
// last lines are left off, as tmux's capture leaves them off.
std::vector<std::u32string> screen_of(const std::u32string& text, size_t width) {
    std::vector<std::u32string> rows(1);
    size_t r = 0, c = 0;
    for (char32_t cp : text) {
        if (cp == U'\n') {
            ++r, c = 0;
            if (rows.size() <= r) rows.resize(r + 1);
        } else if (cp == U'\r') {
            c = 0;
        } else if (cp == U'\b') {
            if (c > 0) --c;
        } else {
            if (c == width) {
                ++r, c = 0;
                if (rows.size() <= r) rows.resize(r + 1);
            }
            if (rows[r].size() <= c) rows[r].resize(c + 1, U' ');
            rows[r][c++] = cp;
        }
    }
    for (auto& row : rows)
        while (!row.empty() && row.back() == U' ') row.pop_back();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

std::vector<std::u32string> lines_of(const std::u32string& text) {
    std::vector<std::u32string> rows(1);
    for (char32_t cp : text) {
        if (cp == U'\n') rows.emplace_back();
        else rows.back() += cp;
    }
    for (auto& row : rows)
        while (!row.empty() && row.back() == U' ') row.pop_back();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

std::string show(const std::vector<std::u32string>& rows) {
    std::string o;
    for (auto& r : rows) o += utf8(r) + "\n";
    return o;
}

// The same screen with every run of waiting dots cut to one dot: how many
// dots a wait prints depends on the clock, not on the program.
std::vector<std::u32string> dots_folded(std::vector<std::u32string> rows) {
    for (auto& row : rows) {
        std::u32string f;
        for (char32_t cp : row)
            if (!(cp == U'\u2219' && !f.empty() && f.back() == U'\u2219')) f += cp;
        row = f;
    }
    return rows;
}

bool has(const std::vector<std::u32string>& rows, char32_t glyph) {
    for (auto& r : rows)
        if (r.find(glyph) != std::u32string::npos) return true;
    return false;
}

// A card that makes every waiting indicator show: the first trigger goes
// unanswered (the ticker's dots), and after the first block of the operation
// code the card holds back for 4 s, so the end-of-file record waits under
// the flasher, whose shade then stays on the line that "Erasing Flash ROM"
// follows. A small work space has the code programmed in two parts.
support::Child start_card(const std::string& dir) {
    return support::start_program({CARDSIM_BIN, "--ignore-triggers=1", "--stall=data:1,4000",
                                   "--work-space=5", "--report=" + dir + "/report.json"});
}

// The pseudo-terminal cardsim plays the card on: its first line of output.
std::string card_port(support::Child& card) {
    return card.read_line(10000);
}

constexpr size_t kWidth = 132;
constexpr size_t kHeight = 60;

// Runs `cmd` with /dev/null for its standard streams and no other
// descriptor of this process: the tmux server that new-session forks must
// not hold a pipe of the test open (whoever reads that pipe would wait for
// its end for ever). Returns the exit status.
int run_detached(const std::string& cmd) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    int ws = 0;
    if (pid < 0 || waitpid(pid, &ws, 0) != pid) return -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

struct Tmux {
    std::string sock;
    explicit Tmux(const std::string& dir) : sock(dir + "/tmux.sock") {}
    std::string cmd(const std::string& args) const {
        return "tmux -u -S " + quote(sock) + " -f /dev/null " + args;
    }
    ~Tmux() { run_detached(cmd("kill-server")); }
};

}  // namespace

class Terminal : public ::testing::Test {
protected:
    support::TempDir dir;
    std::vector<std::string> options;  // naming the firmware

    void SetUp() override {
        if (shell("command -v tmux >/dev/null").status != 0) GTEST_SKIP() << "tmux is not installed";
        if (shell("locale -a 2>/dev/null | grep -qix 'c.utf-\\?8'").status != 0)
            GTEST_SKIP() << "no C.UTF-8 locale on this machine";
        // A group 1 card of type T1 (identifier 4); the operation code is
        // larger than the simulated work space, so it is programmed in parts.
        // The loader goes in three blocks, so that its line ends on the
        // spinner's bar (the verifications take its first two positions).
        cardfw::SetSpec s;
        s.loader = {cardfw::Fill::Count, 1200, 1};
        s.opcode = {cardfw::Fill::Random, 1500, 1};
        options = cardfw::write_set(dir.path, s).options;
    }

    std::vector<std::string> cardup_args(const std::string& port) const {
        std::vector<std::string> a = {CARDUP_BIN, "-p" + port, "-r38400"};
        a.insert(a.end(), options.begin(), options.end());
        a.push_back("-d" + dir.path);
        return a;
    }
};

TEST_F(Terminal, GlyphsDrawnInTmuxAndCodePage437BytesInAPipe) {
    NEED_PROGRAMS(CARDUP_BIN, CARDSIM_BIN, CARDFW_BIN);
    // --- The run in a UTF-8 terminal. ---
    std::string tty_out, screen_text, status_text;
    {
        support::Child card = start_card(dir.path);
        std::string port = card_port(card);
        ASSERT_FALSE(port.empty()) << "cardsim gave no port:\n" << card.out;
        Tmux tmux(dir.path);
        std::string run;
        for (auto& a : cardup_args(port)) run += quote(a) + " ";
        // The pane waits for "go" so that pipe-pane records from the first
        // byte. Every wait is bounded, so that a pane left behind by a test
        // that failed ends by itself.
        std::string inner = "timeout 30 " + tmux.cmd("wait-for go") + " && env LANG=C.UTF-8 LC_ALL=C.UTF-8 " +
                            run + "; echo $? > " + quote(dir.file("status")) + "; " +
                            tmux.cmd("wait-for -S done") + "; sleep 60";
        ASSERT_EQ(run_detached(tmux.cmd("new-session -d -s run -x " + std::to_string(kWidth) + " -y " +
                                        std::to_string(kHeight) + " " + quote(inner))),
                  0);
        ASSERT_EQ(run_detached(tmux.cmd("pipe-pane -o -t run " + quote("cat > " + quote(dir.file("tty"))))), 0);
        ASSERT_EQ(run_detached(tmux.cmd("wait-for -S go")), 0);
        ASSERT_EQ(run_detached("timeout 100 " + tmux.cmd("wait-for done")), 0) << "the run did not end";
        auto cap = shell(tmux.cmd("capture-pane -p -t run"));
        ASSERT_EQ(cap.status, 0);
        screen_text = cap.out;
        run_detached(tmux.cmd("pipe-pane -t run"));  // closes the recording
        tty_out = slurp(dir.file("tty"));
        status_text = slurp(dir.file("status"));
    }
    EXPECT_EQ(status_text, "0\n") << screen_text;

    std::u32string screen32, tty32;
    ASSERT_TRUE(utf8_decode(screen_text, screen32)) << "the screen holds malformed UTF-8";
    ASSERT_TRUE(utf8_decode(tty_out, tty32)) << "the program wrote malformed UTF-8 to the terminal";
    auto screen = lines_of(screen32);

    // No stray bytes: only printable text, the four glyphs and line breaks.
    for (char32_t cp : screen32)
        EXPECT_TRUE(cp == U'\n' || (cp >= 0x20 && cp < 0x7F) || cp == U'\u2219' || cp == U'\u2591' ||
                    cp == U'\u2593' || cp == U'\u2502')
            << "unexpected character U+" << std::hex << uint32_t(cp) << " on the screen:\n" << screen_text;
    // The screen is exactly what the written bytes draw, backspaces applied in place.
    EXPECT_EQ(show(screen), show(screen_of(tty32, kWidth)));

    // The glyphs are there: the dot, a shade, the spinner's bar.
    EXPECT_TRUE(has(screen, U'\u2219')) << "no waiting dot on the screen:\n" << screen_text;
    EXPECT_TRUE(has(screen, U'\u2591') || has(screen, U'\u2593')) << "no shade on the screen:\n" << screen_text;
    EXPECT_TRUE(has(screen, U'\u2502')) << "no spinner bar on the screen:\n" << screen_text;

    // No broken lines: every progress line is "label: N %", then at most the
    // spinner or the flasher's glyph behind a blank, or right behind the
    // sign when a wider figure ran over the blank (99 to 100).
    const std::u32string glyphs = U"\u2502/-\\\u2591\u2593";
    size_t progress = 0;
    for (auto& row : screen) {
        size_t pct = row.rfind(U" %");
        if (row.find(U": ") == std::u32string::npos || pct == std::u32string::npos) continue;
        ++progress;
        std::u32string tail = row.substr(pct + 2);
        bool ok = tail.empty() || (tail.size() == 1 && glyphs.find(tail[0]) != std::u32string::npos) ||
                  (tail.size() == 2 && tail[0] == U' ' && glyphs.find(tail[1]) != std::u32string::npos);
        EXPECT_TRUE(ok) << "broken progress line: " << utf8(row);
    }
    EXPECT_GE(progress, 5u) << screen_text;
    EXPECT_EQ(utf8(screen.back()), "Software Download Successful!") << screen_text;

    // --- The same run into a pipe: the exact code page 437 bytes. ---
    support::Output piped;
    {
        support::Child card = start_card(dir.path);
        std::string port = card_port(card);
        ASSERT_FALSE(port.empty()) << "cardsim gave no port:\n" << card.out;
        piped = support::run_program(cardup_args(port));
    }
    EXPECT_EQ(piped.status, 0) << piped.out;
    std::u32string raw32;
    bool glyph[4] = {};
    for (unsigned char b : piped.out) {
        if (b >= 0x80) {
            EXPECT_NE(cp437(b), U'\uFFFD') << "byte 0x" << std::hex << int(b) << " in the piped output";
            glyph[0] |= b == 0xF9, glyph[1] |= b == 0xB0, glyph[2] |= b == 0xB2, glyph[3] |= b == 0xB3;
            raw32 += cp437(b);
        } else {
            raw32 += char32_t(b);
        }
    }
    EXPECT_TRUE(glyph[0]) << "no 0xF9 in the piped output";
    EXPECT_TRUE(glyph[1] || glyph[2]) << "no 0xB0 or 0xB2 in the piped output";
    EXPECT_TRUE(glyph[3]) << "no 0xB3 in the piped output";
    // The terminal got the same text, glyph for glyph, only in UTF-8 (up to
    // the number of waiting dots, which depends on the clock).
    EXPECT_EQ(show(dots_folded(screen_of(raw32, kWidth))), show(dots_folded(screen)));
}
