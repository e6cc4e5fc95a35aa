// The helpers of the end-to-end runs (see test_e2e.h).

#include "test_e2e.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "cardfw/cardfw.h"

namespace e2e {

// ---- JSON ---------------------------------------------------------------------------

static const Json NULL_JSON;

// A missing key, or a lookup in something that is not an object, gives the shared null value
// instead of throwing. Chained lookups such as report["sessions"][s]["wire"] can therefore be
// written without checks. The reference points into this object or to the static null, so it must
// not outlive the Json it came from.
const Json& Json::operator[](const std::string& key) const {
    if (kind != Object) return NULL_JSON;
    auto it = obj.find(key);
    return it == obj.end() ? NULL_JSON : it->second;
}

const Json& Json::operator[](size_t i) const {
    return kind == Array && i < arr.size() ? arr[i] : NULL_JSON;
}

namespace {

// A recursive descent parser with a single cursor, i, that each method leaves just behind what it
// consumed. The text is held by reference and must outlive the reader.
struct JsonReader {
    const std::string& s;
    size_t i = 0;

    [[noreturn]] void fail(const char* what) {
        throw std::runtime_error(std::string("json: ") + what + " at " + std::to_string(i));
    }
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    // White space is skipped even when the character does not match, so a false result may still
    // have moved the cursor, but never past anything that counts.
    bool eat(char c) {
        ws();
        if (i < s.size() && s[i] == c) { ++i; return true; }
        return false;
    }
    void expect(char c) { if (!eat(c)) fail("unexpected character"); }

    std::string string() {
        expect('"');
        std::string out;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') { out += c; continue; }
            if (i >= s.size()) fail("bad escape");
            char e = s[i++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                // Checked before substr, which would otherwise quietly return fewer than four
                // digits at the end of the text.
                if (i + 4 > s.size()) fail("bad escape");
                unsigned v = std::stoul(s.substr(i, 4), nullptr, 16);
                i += 4;
                if (v < 0x80) out += char(v);
                else if (v < 0x800) { out += char(0xC0 | (v >> 6)); out += char(0x80 | (v & 0x3F)); }
                else { out += char(0xE0 | (v >> 12)); out += char(0x80 | ((v >> 6) & 0x3F)); out += char(0x80 | (v & 0x3F)); }
                break;
            }
            // Quote, backslash and slash stand for themselves, and so does any other escaped
            // character not listed above.
            default: out += e;
            }
        }
        // The loop stops only at a quote or at the end of the text, so this either takes the
        // closing quote or reports an unterminated string.
        expect('"');
        return out;
    }

    Json value() {
        ws();
        if (i >= s.size()) fail("end of text");
        Json j;
        char c = s[i];
        if (c == '{') {
            ++i;
            j.kind = Json::Object;
            // The empty object is handled first because the loop below demands at least one key.
            if (eat('}')) return j;
            do {
                ws();
                std::string k = string();
                expect(':');
                j.obj[k] = value();
            } while (eat(','));
            expect('}');
        } else if (c == '[') {
            ++i;
            j.kind = Json::Array;
            if (eat(']')) return j;
            do j.arr.push_back(value()); while (eat(','));
            expect(']');
        } else if (c == '"') {
            j.kind = Json::String;
            j.str = string();
        } else if (s.compare(i, 4, "true") == 0) {
            i += 4; j.kind = Json::Bool; j.b = true;
        } else if (s.compare(i, 5, "false") == 0) {
            i += 5; j.kind = Json::Bool;
        } else if (s.compare(i, 4, "null") == 0) {
            // The value stays as constructed, so an explicit null reads the same as a missing
            // member.
            i += 4;
        } else {
            size_t used = 0;
            // At most 40 characters are copied, not the whole rest of the text. For "251,", used
            // becomes 3 and the cursor ends on the comma.
            j.num = std::stod(s.substr(i, 40), &used);
            if (used == 0) fail("bad number");
            i += used;
            j.kind = Json::Number;
        }
        return j;
    }
};

}  // namespace

Json parse_json(const std::string& text) {
    JsonReader r{text};
    Json j = r.value();
    r.ws();
    // One value must be the whole text: a trailing newline passes because of the ws() before this,
    // but "{} x" is refused.
    if (r.i != text.size()) r.fail("text after the value");
    return j;
}

// ---- Console rendering ----------------------------------------------------------------

std::vector<std::string> render_terminal(const std::string& bytes) {
    // Starting with one line keeps lines.back() valid from the first character. Output that ends
    // in a newline leaves an empty last line, which verdict() skips.
    std::vector<std::string> lines(1);
    size_t col = 0;
    for (char c : bytes) {
        std::string& line = lines.back();
        // Adding a line may move the strings and leave the reference `line` dangling, so this
        // branch must continue without touching it again.
        if (c == '\n') { lines.emplace_back(); col = 0; continue; }
        if (c == '\r') { col = 0; continue; }
        // A backspace only moves the column, as on a terminal; the character stays until something
        // is written over it.
        if (c == '\b') { if (col > 0) --col; continue; }
        // The column never exceeds the line's length, so appending always lands at the right
        // place. "ab\rc" renders as "cb".
        if (col < line.size()) line[col] = c;
        else line += c;
        ++col;
    }
    return lines;
}

std::string verdict(const Outcome& r) {
    for (auto it = r.lines.rbegin(); it != r.lines.rend(); ++it)
        if (!it->empty()) return *it;
    return "";
}

std::string joined(const Outcome& r) {
    std::string s;
    for (auto& l : r.lines) s += l + "\n";
    return s;
}

// ---- Firmware ---------------------------------------------------------------------------

cardfw::SetSpec firmware_spec(unsigned group, size_t loader_size, size_t opcode_size) {
    cardfw::SetSpec s;
    s.group = BYTE(group);
    s.loader_prefix = "ld";
    s.loader = {cardfw::Fill::Random, loader_size, 7};
    // Groups above 2 get no operation code file. Of the others, group 1 has it as records and the
    // rest as an image.
    s.with_opcode = group <= 2;
    s.opcode_form = group == 1 ? FILE_TYP_RECORDS : FILE_TYP_IMAGE;
    s.opcode_prefix = "op";
    s.opcode = {cardfw::Fill::Random, opcode_size, 11};
    return s;
}

std::unique_ptr<Firmware> make_firmware(const cardfw::SetSpec& spec) {
    auto fw = std::make_unique<Firmware>();
    // Only the base part is assigned. The directory was made with the Firmware object, and its
    // path must exist before write_set can fill it, so `dir` is left as it is.
    static_cast<cardfw::Set&>(*fw) = cardfw::write_set(fw->dir.path, spec);
    return fw;
}

// ---- Runs ---------------------------------------------------------------------------------

static std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Collects the child's output until it holds `text` or `timeout_ms` passed.
static bool wait_for_text(support::Child& c, const std::string& text, int timeout_ms) {
    int waited = 0;
    // The whole collected output is searched, so a text split over two reads is found, and one
    // gathered by an earlier wait counts at once.
    while (c.out.find(text) == std::string::npos) {
        if (waited >= timeout_ms || c.out_fd < 0) return false;
        pollfd pf{c.out_fd, POLLIN, 0};
        if (poll(&pf, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = ::read(c.out_fd, buf, sizeof buf);
            if (n <= 0) return false;
            // Kept in the child's own buffer, since run_download later takes the complete console
            // output from there.
            c.out.append(buf, size_t(n));
        }
        // Passes are counted, not time: a pass that finds data at once also costs 20. A limit of
        // 15000 thus means at most 750 passes.
        waited += 20;
    }
    return true;
}

// A descriptor of the line opened before cardup takes it for exclusive
// use: the settings are the line's, whichever descriptor reads them.
static int open_probe(const std::string& path) {
    // O_NOCTTY keeps the line from becoming the test runner's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier.
    return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
}

static bool set_speed(int fd, speed_t speed) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return false;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

// Waits without reaping, so that Child::finish still collects the status.
static bool exits_within(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
        siginfo_t info{};
        // With WNOHANG, waitid also returns 0 when the child is still running. Only si_pid, zeroed
        // beforehand, tells the two cases apart.
        if (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        usleep(20000);
    }
    return false;
}

std::vector<std::string> file_size_limit(size_t bytes, bool joined_stderr) {
    const std::string limit = std::to_string(bytes);
    // The limit and the signal's default action both survive the exec. Python itself starts with
    // SIGXFSZ ignored, which cardup would otherwise inherit. The command to run follows the script
    // as sys.argv[1:].
    return {"/usr/bin/env", "python3", "-c",
            "import os, resource, signal, sys\n"
            "signal.signal(signal.SIGXFSZ, signal.SIG_DFL)\n"
            "resource.setrlimit(resource.RLIMIT_FSIZE, (" + limit + ", " + limit + "))\n" +
                (joined_stderr ? "os.dup2(1, 2)\n" : "") +
                "os.execv(sys.argv[1], sys.argv[1:])\n"};
}

Outcome run_download(const Firmware& fw, const RunOptions& o) {
    Outcome r;
    const std::string report = fw.dir.file("report.json");
    const std::string flash = fw.dir.file("flash.bin");
    std::vector<std::string> sim = {CARDSIM_BIN, "--report=" + report, "--flash-out=" + flash};
    sim.insert(sim.end(), o.sim_args.begin(), o.sim_args.end());
    support::Child card = support::start_program(sim);
    // The first line the card prints is the path of its port. Without one there is nothing to run
    // against, and the outcome carries only the card's output.
    std::string path = card.read_line(10000);
    if (path.empty()) {
        card.finish(2000);
        r.sim_out = card.out;
        return r;
    }

    termios before{};
    int probe = -1;
    if (o.check_port_restored) {
        // The line starts at 9600 because cardup is told to use 57600: a changed speed then proves
        // that it took the port. The settings are read back after the change, so they are the ones
        // to be restored.
        probe = open_probe(path);
        if (probe < 0 || !set_speed(probe, B9600) || tcgetattr(probe, &before) != 0) return r;
    }

    std::string port = path;
    if (o.port_by_link) {
        port = fw.dir.file("by-id-port");
        if (symlink(path.c_str(), port.c_str()) != 0) return r;
    }
    std::vector<std::string> args = {CARDUP_BIN, "-p" + port, "-r57600"};
    args.insert(args.end(), fw.options.begin(), fw.options.end());
    args.push_back("-d" + fw.dir.path);
    // Taken by copy because the mark is replaced by the port's real path, even when cardup itself
    // is given the link.
    for (std::string a : o.cardup_extra) {
        const size_t at = a.find(PORT_MARK);
        if (at != std::string::npos) a.replace(at, strlen(PORT_MARK), path);
        args.push_back(a);
    }
    if (o.console_gone) {
        // The reader end closed before cardup starts, and SIGPIPE at its default.
        static const char* const closed_pipe =
            "import os, signal, sys\n"
            "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
            "r, w = os.pipe()\nos.close(r)\nos.dup2(w, 1)\n"
            "os.execv(sys.argv[1], sys.argv[1:])\n";
        args.insert(args.begin(), {"/usr/bin/env", "python3", "-c", closed_pipe});
    }
    // Inserted last and so run first: the order is launcher, closed-pipe script, cardup. Launchers
    // that exec their arguments keep the process id, so signals sent to up.pid reach cardup.
    args.insert(args.begin(), o.launcher.begin(), o.launcher.end());
    const std::string err_file = fw.dir.file("stderr.txt");
    support::Child up = support::start_program(args, fw.dir.path, err_file);
    bool asked = false;
    for (int waited = 0; o.break_when && !asked && waited < o.cardup_timeout_ms; waited += 20) {
        asked = o.break_when(up.pid);
        if (!asked) usleep(20000);
    }
    if (asked || (!o.break_at.empty() && wait_for_text(up, o.break_at, o.cardup_timeout_ms))) {
        termios during{};
        // The speed must be read before the signal is sent, since cardup puts the port back on its
        // way out.
        if (probe >= 0 && tcgetattr(probe, &during) == 0)
            r.port_set_during = cfgetospeed(&during) != cfgetospeed(&before);
        // The hook runs before any signal. With break_signal 0 it is the only thing done, and the
        // run goes on.
        if (o.at_break) o.at_break();
        if (o.break_signal != 0) up.kill_now(o.break_signal);
    }
    using clock = std::chrono::steady_clock;
    clock::time_point gone_at{};
    bool gone = !o.card_gone_at.empty() && wait_for_text(up, o.card_gone_at, o.cardup_timeout_ms);
    if (gone) {
        // SIGKILL cannot be caught, so the card disappears without any orderly end.
        card.kill_now(SIGKILL);
        gone_at = clock::now();
    }
    r.status = up.finish(o.cardup_timeout_ms);
    // A negative value means no second run. Otherwise the same command runs again, and status,
    // output and standard error are the second run's; only first_status keeps the first.
    if (o.rerun_after_ms >= 0) {
        r.first_status = r.status;
        usleep(useconds_t(o.rerun_after_ms) * 1000);
        support::Child again = support::start_program(args, fw.dir.path, err_file);
        r.status = again.finish(o.cardup_timeout_ms);
        up.out = again.out;
    }
    if (gone)
        r.ms_after_card_gone =
            long(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - gone_at).count());
    r.out = up.out;
    r.lines = render_terminal(r.out);
    r.err = slurp(err_file);

    if (probe >= 0) {
        termios after{};
        if (tcgetattr(probe, &after) == 0) {
            // The same port means equal output speed and equal flag words; the control characters
            // are not compared.
            bool same = cfgetospeed(&after) == cfgetospeed(&before) &&
                        after.c_cflag == before.c_cflag && after.c_iflag == before.c_iflag &&
                        after.c_oflag == before.c_oflag && after.c_lflag == before.c_lflag;
            r.port_restored = same;
        }
        ::close(probe);
    }

    // A card that was rebooted ends by itself; any other is told to stop.
    if (!exits_within(card.pid, 200)) card.kill_now(SIGTERM);
    card.finish(5000);
    r.sim_out = card.out;

    // Read only after the card has been waited for, so that it is no longer writing its files.
    std::ifstream fl(flash, std::ios::binary);
    r.flash.assign(std::istreambuf_iterator<char>(fl), std::istreambuf_iterator<char>());
    std::string rep = slurp(report);
    // A missing report reads as an empty string and leaves report_read unset, which tests check
    // before they use the report. Malformed text makes parse_json throw.
    if (!rep.empty()) {
        r.report = parse_json(rep);
        r.report_read = true;
    }
    return r;
}

}  // namespace e2e
