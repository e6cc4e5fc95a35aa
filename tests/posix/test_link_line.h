// The serial line of the link tests: a real pseudo-terminal whose slave the
// code under test opens by its path (as it would open /dev/ttyUSB0), with
// the hand-driven tick source so that no test waits for a real time-out.
#pragma once

#include "support/support.h"

#include "common/types.h"

#include <string>
#include <thread>
#include <vector>

namespace linktest {

using Bytes = std::vector<unsigned char>;

// Real milliseconds per tick of an idle line, for a far side played by a
// thread, which the machine's load can hold up. A peer that always answers:
// a tick passes only after two seconds without input, so no time-out or
// indicator depends on how busy the machine is.
constexpr int ANSWERING_PEER_IDLE_MS = 2000;
// A peer that must take a copy before a waited-out time-out discards it:
// 20 ms a tick gives it 400 ms or more (timeouts of 20 ticks and up).
constexpr int REAL_PEER_IDLE_MS = 20;

struct Line {
    support::Pty pty;
    // Opens port 1 on the pty at 115200 / divisor with the ticks by hand:
    // each wait that finds the line idle costs `idle_ms` real milliseconds
    // and one tick.
    explicit Line(int idle_ms = 0, WORD divisor = 12, bool open = true);
    ~Line();
    // Writes from the far side and returns once every byte is readable on
    // the near side, so that a call made afterwards finds them all there.
    void feed(const Bytes& bytes) const;
    // What the code under test sent (reads the far side).
    Bytes sent(int timeout_ms = 200, size_t want = 0) const;
    // Fills the line towards the far side until it takes no more, as a
    // far side that holds CTS off would.
    void back_up() const;
};

// The far side answering as a card does: once `want` bytes of the request
// have come (within five seconds), it writes `reply`. A line with real
// milliseconds per tick gives it the time; input waiting before a request
// goes out is discarded as stale, so an answer cannot be fed beforehand.
class Peer {
public:
    Peer(const Line& line, Bytes reply, size_t want);
    ~Peer();
    // What the far side took; waits for it to finish.
    Bytes request();

private:
    std::thread thread_;
    Bytes got_;
};

// A frame of the link around `msg` (ctl low byte first, then info), with
// its check word; `len_field` overrides the len field when not negative.
Bytes frame(const Bytes& msg, WORD des = 0, WORD src = 0, int len_field = -1);

}  // namespace linktest
