// A hand-made host for the card simulator's tests: its own small frame
// builder and reader, so that the simulator is checked against the wire
// format and not against the program's link layer.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "crc/pccrc.h"
#include "errors/pcermsg.h"
#include "protocol/pcomapi.h"
#include "support/support.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, unsigned w) {
    b.push_back(static_cast<uint8_t>(w & 0xFF));
    b.push_back(static_cast<uint8_t>((w >> 8) & 0xFF));
}

inline Bytes wire_frame(unsigned ctl, const Bytes& info, unsigned des = 0, unsigned src = 0) {
    Bytes f = {0x32, 0x32, 0x02};
    put16(f, des);
    put16(f, src);
    put16(f, static_cast<unsigned>(info.size() + 2));
    put16(f, ctl);
    f.insert(f.end(), info.begin(), info.end());
    WORD crc = CRCGENN(0xFFFF, f.data() + 3, static_cast<DWORD>(f.size() - 3)) ^ 0xFFFF;
    put16(f, crc);
    return f;
}

// An item: the indicator alone (no value), or indicator, length, value.
inline Bytes item(unsigned ind, const Bytes& value = {}) {
    Bytes b;
    put16(b, ind);
    if (!value.empty()) {
        b.push_back(static_cast<uint8_t>(value.size()));
        b.insert(b.end(), value.begin(), value.end());
    }
    return b;
}

inline Bytes trigger_bytes() {
    Bytes b(TRIGGER_SEQ, TRIGGER_SEQ + TRIGGER_LEN);
    b.push_back(TRIGGER_END);
    return b;
}

struct Reply {
    bool got = false;  // a whole frame arrived
    bool good = false; // and its check word holds
    unsigned ctl = 0;
    Bytes info;
    Bytes raw;         // everything read, junk in front included
    size_t junk = 0;
    unsigned des = 0, src = 0;
};

// Value of item `ind` in `info` (-1 absent, -2 flag item).
inline long item_value(const Bytes& info, unsigned ind) {
    size_t i = 0;
    while (i + 2 <= info.size()) {
        unsigned w = info[i] | (info[i + 1] << 8);
        bool flag = (w & 0x8000) != 0;
        if ((w & 0x3FFF) == ind && flag) return -2;
        if (flag) {
            i += 2;
            continue;
        }
        if (i + 3 > info.size()) return -1;
        size_t n = info[i + 2];
        if ((w & 0x3FFF) == ind) {
            long v = 0;
            for (size_t k = 0; k < n && i + 3 + k < info.size(); k++) v |= long(info[i + 3 + k]) << (8 * k);
            return v;
        }
        i += 3 + n;
    }
    return -1;
}

inline long status_of(const Reply& r) { return item_value(r.info, IND_STATUS); }

// A cardsim started on its own pty, with its report and flash image in a
// scratch directory.
class Sim {
public:
    explicit Sim(const std::vector<std::string>& args = {})
        : child(support::start_program(argv(dir, args))) {
        path = child.read_line(10000);
        if (path.empty()) return;
        fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
    }
    ~Sim() {
        if (fd >= 0) ::close(fd);
        if (child.pid > 0) child.kill_now(SIGKILL);
    }
    bool ready() const { return fd >= 0; }

    static std::vector<std::string> argv(const support::TempDir& d,
                                         const std::vector<std::string>& args) {
        std::vector<std::string> v = {CARDSIM_BIN, "--report=" + d.file("report.json"),
                                      "--flash-out=" + d.file("flash.bin")};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }

    void send(const Bytes& b) {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t w = ::write(fd, b.data() + done, b.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN) return;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0) return;
        }
    }

    // What arrives within `ms` (stops early once `want` bytes are in).
    Bytes read(int ms, size_t want = 0) {
        Bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || (want && out.size() >= want)) return out;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
    }

    // Reads until one whole frame (found by its start bytes and length).
    Reply reply(int ms = 5000) {
        Reply r;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            size_t s = 0;
            while (s + 3 <= pending.size() &&
                   !(pending[s] == 0x32 && pending[s + 1] == 0x32 && pending[s + 2] == 0x02)) {
                s++;
            }
            if (s + 9 <= pending.size()) {
                size_t len = pending[s + 7] | (pending[s + 8] << 8);
                if (pending.size() >= s + len + 11) {
                    r.got = true;
                    r.junk = s;
                    r.raw.assign(pending.begin(), pending.begin() + s + len + 11);
                    pending.erase(pending.begin(), pending.begin() + s + len + 11);
                    Bytes f(r.raw.begin() + s, r.raw.end());
                    r.good = CRCGENN(0xFFFF, f.data() + 3, static_cast<DWORD>(f.size() - 3)) == 0xF0B8;
                    r.des = f[3] | (f[4] << 8);
                    r.src = f[5] | (f[6] << 8);
                    r.ctl = f[9] | (f[10] << 8);
                    r.info.assign(f.begin() + 11, f.end() - 2);
                    return r;
                }
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return r;
            Bytes more = read(left, 1);
            pending.insert(pending.end(), more.begin(), more.end());
        }
    }

    Reply trigger(int ms = 5000) {
        send(trigger_bytes());
        seq = 0;
        return reply(ms);
    }

    // A new request (the sequence bit alternates from 0 after each trigger).
    Reply ask(unsigned code, const Bytes& info, int ms = 5000) {
        last = wire_frame(0x8000 | (seq ? 0x4000 : 0) | code, info);
        seq ^= 1;
        send(last);
        return reply(ms);
    }
    // The last request once more, as the host repeats it.
    Reply again(int ms = 5000) {
        send(last);
        return reply(ms);
    }

    int finish(int ms = 10000) { return child.finish(ms); }
    int stop() {
        ::kill(child.pid, SIGTERM);
        return finish();
    }

    std::string report() const {
        std::ifstream in(dir.file("report.json"));
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    Bytes flash() const { return dir.read("flash.bin"); }

    support::TempDir dir;
    support::Child child;
    std::string path;
    int fd = -1;
    int seq = 0;
    Bytes last;
    Bytes pending;
};

inline size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The request line of request number `n` in the report.
inline std::string request_line(const std::string& report, unsigned n) {
    std::string key = "{\"n\":" + std::to_string(n) + ",\"t\":";
    size_t at = report.find("\"requests\":");
    at = at == std::string::npos ? at : report.find(key, at);
    if (at == std::string::npos) return "";
    return report.substr(at, report.find('\n', at) - at);
}

}  // namespace simtest

namespace simtest {

// The pieces the program sends of a file's data and trailer: for the record
// form cut back to whole records within 512 bytes, for the image form plain
// blocks of 512.
inline std::vector<Bytes> pieces(const Bytes& data, bool records) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (at < data.size()) {
        size_t n = std::min<size_t>(512, data.size() - at);
        if (records && n == 512) {
            size_t i = 0;
            while (i < 512 && i + data[at + i] + 4 <= 512) i += data[at + i] + 4;
            n = i;
        }
        out.emplace_back(data.begin() + at, data.begin() + at + n);
        at += n;
    }
    return out;
}

struct HostRun {
    long status = 0;  // first non-zero status, -1 when a reply was missing or unusable
    unsigned eofs = 0, erases = 0, programs = 0;
};

inline long status_or_fail(const Reply& r) {
    if (!r.got || !r.good) return -1;
    long st = status_of(r);
    return st < 0 ? -1 : st;
}

// Loads the loader the way the program does: blocks of 512 under CTL_DATA.
inline long load(Sim& sim, const Bytes& loader_and_trailer) {
    for (const Bytes& p : pieces(loader_and_trailer, false)) {
        long st = status_or_fail(sim.ask(CTL_DATA, p));
        if (st != 0) return st;
    }
    return 0;
}

inline long command(Sim& sim, unsigned ind, int id = -1) {
    Bytes value;
    if (id >= 0) value.push_back(static_cast<uint8_t>(id));
    return status_or_fail(sim.ask(CTL_CMD, item(ind, value)));
}

// Streams operation code the way the program does, within a work space of
// `ws` bytes: the end-of-file record (record form), one erase and a
// programming whenever the next piece would not fit, and the closing
// requests at the end.
inline HostRun download(Sim& sim, const Bytes& data, bool records, size_t ws) {
    HostRun run;
    size_t limit = ws - 4, held = 0;
    bool erased = false;
    auto step = [&](long st) {
        if (run.status == 0) run.status = st;
        return run.status == 0;
    };
    auto flash = [&](bool erase) {
        if (erase) {
            run.erases++;
            if (!step(command(sim, IND_ERASE_FLASH_ROM, 1))) return false;
        }
        run.programs++;
        return step(command(sim, IND_BURN_FLASH_ROM, 1));
    };
    for (const Bytes& p : pieces(data, records)) {
        held += p.size();
        if (held > limit) {
            if (records) {
                run.eofs++;
                if (!step(status_or_fail(sim.ask(CTL_DATA, {0, 0, 0, 1})))) return run;
            }
            if (!flash(!erased)) return run;
            erased = true;
            held = p.size();
        }
        if (!step(status_or_fail(sim.ask(CTL_DATA, p)))) return run;
    }
    if (data.size() <= limit) flash(true);
    else if (held > 0) flash(false);
    return run;
}

}  // namespace simtest
