#include "cardsim/line.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cardsim {

namespace {

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string Line::open(const std::string& link_path) {
    char name[256] = {0};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return failed("openpty");
    path = name;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) != 0) return failed("fcntl");
    termios t{};
    if (tcgetattr(slave, &t) != 0) return failed("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(slave, TCSANOW, &t) != 0) return failed("tcsetattr");
    if (link_path.empty()) return "";
    struct stat st{};
    if (lstat(link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return link_path + ": exists and is not a symlink";
        if (unlink(link_path.c_str()) != 0) return failed(link_path.c_str());
    }
    if (symlink(path.c_str(), link_path.c_str()) != 0) return failed(link_path.c_str());
    link = link_path;
    return "";
}

int Line::unread() const {
    int n = 0;
    if (ioctl(slave, FIONREAD, &n) != 0) return 0;
    return n;
}

int Line::arrived() const {
    int n = 0;
    if (ioctl(master, FIONREAD, &n) != 0) return 0;
    return n;
}

// tcflow on the slave stops the pty's output from the host side: its writes
// then block (or give EAGAIN) as on a real port whose CTS is held off. The
// host's own termios calls leave this stop in place.
void Line::hold_host(bool on) const { tcflow(slave, on ? TCOOFF : TCOON); }

Line::~Line() {
    if (!link.empty()) unlink(link.c_str());
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

}  // namespace cardsim
