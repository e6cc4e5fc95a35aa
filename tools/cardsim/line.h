// The simulator's end of the line: a pseudo-terminal pair whose slave is
// the port that cardup opens.
#pragma once

#include <string>

namespace cardsim {

struct Line {
    int master = -1;
    int slave = -1;  // kept open so that the line neither echoes nor hangs up between runs
    std::string path;
    std::string link;

    // Opens the pair, sets the slave raw at once and, with `link` not
    // empty, makes a symlink there. Returns "" or the reason it failed.
    std::string open(const std::string& link_path);
    // Bytes written to the slave that its reader has not taken yet.
    int unread() const;
    // Bytes from the host that the simulator has not read yet. Unlike a
    // poll or a read, this never waits for the pty's queued input to be
    // handed over.
    int arrived() const;
    // Holds the host's output off (as CTS would) or lets it go again.
    void hold_host(bool on) const;
    ~Line();
};

}  // namespace cardsim
