/* Times pairs of program starts for bench/run_bench.py, which builds it.

     pair_timer pairs <n> <count-a> <a...> <count-b> <b...>
         Runs program a and program b <n> times each, in pairs, the order inside a pair
         alternating, each start timed from posix_spawn to the end of waitpid. Prints one
         line a pair: the two wall times in nanoseconds. Standard input and output are
         /dev/null; standard error is inherited. Any start that fails or exits with a code
         other than 0 ends the timing with exit code 1.
     pair_timer hwm <program...>
         Runs the program once, traced only as far as its own exit (its children are not
         traced), and prints its peak resident set (VmHWM, in kB) at the moment it exits:
         the figure of that process alone, whatever its children used. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static long long timed_start(char** argv, const posix_spawn_file_actions_t* actions) {
    long long started = now_ns();
    pid_t pid;
    int error = posix_spawn(&pid, argv[0], actions, NULL, argv, environ);
    if (error != 0) {
        fprintf(stderr, "pair_timer: cannot start %s: %s\n", argv[0], strerror(error));
        exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) exit(1);
    }
    long long elapsed = now_ns() - started;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "pair_timer: %s ended with status 0x%x\n", argv[0], (unsigned)status);
        exit(1);
    }
    return elapsed;
}

static int pairs(int argc, char** argv) {
    if (argc < 4) return 64;
    long n = strtol(argv[0], NULL, 10);
    int count_a = atoi(argv[1]);
    if (count_a < 1 || 2 + count_a >= argc) return 64;
    char** a = argv + 2;
    int count_b = atoi(argv[2 + count_a]);
    if (count_b < 1 || 3 + count_a + count_b != argc) return 64;
    char** b = argv + 3 + count_a;
    /* Each program's own argument vector, ended by NULL. */
    char** args_a = calloc((size_t)count_a + 1, sizeof *args_a);
    char** args_b = calloc((size_t)count_b + 1, sizeof *args_b);
    if (args_a == NULL || args_b == NULL) return 1;
    memcpy(args_a, a, (size_t)count_a * sizeof *a);
    memcpy(args_b, b, (size_t)count_b * sizeof *b);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (long i = 0; i < n; ++i) {
        long long time_a, time_b;
        if (i % 2 == 0) {
            time_a = timed_start(args_a, &actions);
            time_b = timed_start(args_b, &actions);
        } else {
            time_b = timed_start(args_b, &actions);
            time_a = timed_start(args_a, &actions);
        }
        printf("%lld %lld\n", time_a, time_b);
    }
    return 0;
}

static long peak_of(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* status = fopen(path, "r");
    if (status == NULL) return -1;
    char line[256];
    long peak = -1;
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) peak = strtol(line + 6, NULL, 10);
    }
    fclose(status);
    return peak;
}

static int hwm(char** argv) {
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    /* Stopped at its exec: from here on, stop once more as it exits. */
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) return 1;
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    ptrace(PTRACE_CONT, pid, NULL, NULL);
    long peak = -1;
    for (;;) {
        if (waitpid(pid, &status, 0) != pid) return 1;
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        int signal = 0;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak = peak_of(pid);
        } else if (WIFSTOPPED(status)) {
            signal = WSTOPSIG(status);  /* passed on as it came */
        }
        ptrace(PTRACE_CONT, pid, NULL, (void*)(long)signal);
    }
    if (peak < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    printf("%ld\n", peak);
    return 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "pairs") == 0) return pairs(argc - 2, argv + 2);
    if (argc >= 3 && strcmp(argv[1], "hwm") == 0) return hwm(argv + 2);
    fprintf(stderr, "usage: pair_timer pairs <n> <count-a> <a...> <count-b> <b...> | pair_timer hwm <program...>\n");
    return 64;
}
