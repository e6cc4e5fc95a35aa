// Shared by the firmware file tests: run settings for a temp directory,
// fixtures made with cardfw's code, and stdout capture around a call.
#pragma once

#include "cardfw/cardfw.h"
#include "files/pcfile.h"
#include "platform/platform_seams.h"
#include "steps/cardupfn.h"
#include "support/support.h"
#include "ui/pcui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <unistd.h>

namespace fwtest {

using cardfw::Bytes;

// Descriptors open in this process (to see that nothing leaks), or -1 where
// they cannot be counted: under Wine /proc/self/fd also lists Wine's own
// descriptors, which come and go, and GetProcessHandleCount answers 0.
inline int open_fds() {
#ifdef _WIN32
    return -1;
#else
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) n++;
        closedir(d);
    }
    return n;
#endif
}

// What `fn` writes to standard output (file descriptor 1).
inline std::string capture(const std::function<void()>& fn) {
    fflush(stdout);
    plat_con_flush();
    char name[] = "/tmp/cardup-capture-XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    plat_con_flush();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fd);
    return out;
}

// Run settings of the example command line (-vSD1.1.0 -vNA1.2.0 -nSDt1
// -nNAst) with DIRPATH a scratch directory, and fixtures to match.
struct FwTest : ::testing::Test {
    support::TempDir tmp;
    device devs[5] = {{0, 0}, {11, 12}, {21, 22}, {31, 32}, {41, 42}};
    group_func groups[5] = {{nullptr, nullptr}, {nullptr, &devs[1]}, {nullptr, &devs[2]},
                            {nullptr, &devs[3]}, {nullptr, &devs[4]}};

    void SetUp() override {
        pcui_reset();
        CURFILEHANDLE = 0;
        plat_errno_set(0);
        for (int op = 0; op < PLAT_FILE_OPS; op++) plat_file_fail_at(op, 0, 0);
        snprintf(DIRPATH, sizeof DIRPATH, "%s", tmp.path.c_str());
        strcpy(FNPREFIX[SW_SDL], "t1");
        strcpy(FNPREFIX[SW_NAC], "st");
        const BYTE sdl[3] = {1, 1, 0}, nac[3] = {1, 2, 0};
        memcpy(SWVER[SW_SDL], sdl, 3);
        memcpy(SWVER[SW_NAC], nac, 3);
        ARGMSK = ARG_REQUIRED | ARG_OPCODE_VERSION | ARG_OPCODE_PREFIX;
        CARDTYPE = 255;
        GROUPID = 1;
        cardupfn_init(groups);
    }

    void TearDown() override {
        for (int op = 0; op < PLAT_FILE_OPS; op++) plat_file_fail_at(op, 0, 0);
        // Clean-up of a file a test left open: its close is not what is tested.
        if (CURFILEHANDLE > 0) (void)plat_file_close(CURFILEHANDLE);
        CURFILEHANDLE = 0;
    }

    static cardfw::Header loader(BYTE group = 1) { return cardfw::loader_header(group, "t1"); }
    static cardfw::Header opcode(BYTE group = 1, BYTE file_typ = FILE_TYP_RECORDS) {
        return cardfw::opcode_header(group, file_typ, "st");
    }

    // Writes a file under the name OPEN_FILE builds for h's software type.
    std::string put(const cardfw::Header& h, const Bytes& data) const {
        return cardfw::write_to_dir(DIRPATH, h, data);
    }
    std::string put_bytes(BYTE sw_typ, const Bytes& bytes) const {
        const std::string path = cardfw::cardup_name(DIRPATH, FNPREFIX[sw_typ], SWVER[sw_typ], sw_typ);
        cardfw::write_file(path, bytes);
        return path;
    }
};

}  // namespace fwtest
