/* Baseline of `run`: run <result> <program> [args...]. The child is started with posix_spawn
   (inheriting the environment, the standard streams and the directory), waited for, and the
   result line written durably as the whole result file. */
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

#include "durable.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) return 64;
    pid_t pid;
    if (posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) return 1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 1;
    }
    unsigned code = WIFEXITED(status) ? (unsigned)WEXITSTATUS(status) : 128u + (unsigned)WTERMSIG(status);
    char line[256];
    int length = snprintf(line, sizeof line,
                          "{\"profile\":\"kovi-windows-managed-process/1\",\"exitCode\":%u,"
                          "\"outcome\":\"%s\",\"completionValid\":false}\n",
                          code, code == 0 ? "SUCCEEDED" : "UNKNOWN");
    return durable_write(argv[1], line, (size_t)length) == 0 ? 0 : 1;
}
