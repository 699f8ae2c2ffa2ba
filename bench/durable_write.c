/* The least a run must pay for its result file: one small file opened, written, flushed
   and closed durably, in a program as small as a C program gets. bench/run_bench.py
   builds it with the build's own C compiler and times it after the child.

     durable_write <file>        exit code 0 when every step succeeded */
#ifdef _WIN32
#include <windows.h>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    HANDLE file = CreateFileA(argv[1], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    int ok = WriteFile(file, "written\n", 8, &written, NULL) && written == 8 && FlushFileBuffers(file);
    return CloseHandle(file) && ok ? 0 : 1;
}
#else
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0666);
    if (fd < 0) return 1;
    int ok = write(fd, "written\n", 8) == 8 && fsync(fd) == 0;
    return close(fd) == 0 && ok ? 0 : 1;
}
#endif
