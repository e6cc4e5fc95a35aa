// Runs a program and prints its own CPU time, peak resident memory and
// system calls.
//
// Linux counts the memory of the process that called exec into the peak of
// the program it became, so a large parent (the Python benchmark driver)
// would inflate every figure; this small starter keeps that floor low.
//
// The system calls are counted by the kernel's raw_syscalls:sys_enter
// tracepoint on the child (perf_event_open, counting only: nothing stops the
// program as strace would), from its exec on, its threads and children
// included: all of them, and apart those that wait for input or take it
// (read, poll and their kin; file reads among them). -1 where the kernel
// does not let the count be taken (no tracefs, perf_event_paranoid above 1
// for a user without CAP_PERFMON). Output, on standard error:
// "status=S user=U sys=Y maxrss_kib=R syscalls=N wait_read_calls=M".
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The id of the tracepoint, -1 when tracefs does not tell it.
long tracepoint_id() {
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
        char path[128];
        std::snprintf(path, sizeof path, "%s/events/raw_syscalls/sys_enter/id", dir);
        FILE* f = std::fopen(path, "r");
        if (!f) continue;
        long id = -1;
        if (std::fscanf(f, "%ld", &id) != 1) id = -1;
        std::fclose(f);
        return id;
    }
    return -1;
}

// The calls that wait for input or take it, as the kernel's filter on the
// tracepoint's `id` field.
const char* wait_and_read_filter() {
    static char f[160];
    size_t n = 0;
    for (long id : {
             long(SYS_read),
             long(SYS_readv),
             long(SYS_ppoll),
             long(SYS_pselect6),
#ifdef SYS_poll
             long(SYS_poll),
#endif
#ifdef SYS_select
             long(SYS_select),
#endif
         }) {
        n += size_t(std::snprintf(f + n, sizeof f - n, "%sid == %ld", n ? " || " : "", id));
    }
    return f;
}

// A counter of the system calls of `pid` (only those `filter` selects, when
// not null), armed for its next exec; -1 none.
int syscall_counter(pid_t pid, const char* filter) {
    long id = tracepoint_id();
    if (id < 0) return -1;
    perf_event_attr a;
    std::memset(&a, 0, sizeof a);
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = uint64_t(id);
    a.disabled = 1;
    a.enable_on_exec = 1;
    a.inherit = 1;
    int fd = int(syscall(SYS_perf_event_open, &a, pid, -1, -1, 0));
    if (fd >= 0 && filter && ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

long long count_of(int counter) {
    uint64_t count = 0;
    if (counter < 0 || read(counter, &count, sizeof count) != sizeof count) return -1;
    return (long long)count;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rusage_run PROGRAM [ARG...]\n");
        return 2;
    }
    // The child waits for the counter before it execs.
    int go[2];
    if (pipe(go) != 0) return 2;
    pid_t pid = fork();
    if (pid == 0) {
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(127);
        close(go[0]);
        execv(argv[1], argv + 1);
        _exit(127);
    }
    close(go[0]);
    int all = pid > 0 ? syscall_counter(pid, nullptr) : -1;
    int rx = pid > 0 ? syscall_counter(pid, wait_and_read_filter()) : -1;
    if (pid > 0 && write(go[1], "x", 1) != 1) return 2;
    close(go[1]);
    int ws = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &ws, 0, &ru) != pid) return 2;
    int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    std::fprintf(stderr, "status=%d user=%.6f sys=%.6f maxrss_kib=%ld syscalls=%lld wait_read_calls=%lld\n", status,
                 ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6,
                 ru.ru_maxrss, count_of(all), count_of(rx));
    return status;
}
