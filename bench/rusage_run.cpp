// Runs a program and prints its own CPU time and peak resident memory.
//
// Linux counts the memory of the process that called exec into the peak of
// the program it became, so a large parent (the Python benchmark driver)
// would inflate every figure; this small starter keeps that floor low.
// Output, on standard error: "status=S user=U sys=Y maxrss_kib=R".
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rusage_run PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int ws = 0;
    rusage ru{};
    if (pid < 0 || wait4(pid, &ws, 0, &ru) != pid) return 2;
    int status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    std::fprintf(stderr, "status=%d user=%.6f sys=%.6f maxrss_kib=%ld\n", status,
                 ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6,
                 ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6, ru.ru_maxrss);
    return status;
}
