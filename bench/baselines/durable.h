/* The least a durable write of a whole small file costs on POSIX, shared by the baselines of
   `complete` and `run`: the file is created or replaced with O_DSYNC, written in one piece,
   fsynced and closed; when the open created it, the directory that now holds its name is
   fsynced too, as the helper does for a file it creates. */
#ifndef BENCH_DURABLE_H
#define BENCH_DURABLE_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static int directory_sync(const char* path) {
    char directory[4096];
    const char* slash = strrchr(path, '/');
    if (slash == NULL) {
        strcpy(directory, ".");
    } else {
        size_t length = slash == path ? 1 : (size_t)(slash - path);
        if (length >= sizeof directory) return -1;
        memcpy(directory, path, length);
        directory[length] = '\0';
    }
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int ok = fsync(fd) == 0;
    return close(fd) == 0 && ok ? 0 : -1;
}

/* 0 when every step succeeded. */
static int durable_write(const char* path, const char* bytes, size_t length) {
    int created = 1;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_DSYNC | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = 0;
        fd = open(path, O_WRONLY | O_TRUNC | O_DSYNC | O_CLOEXEC);
    }
    if (fd < 0) return -1;
    int ok = write(fd, bytes, length) == (ssize_t)length && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && created) ok = directory_sync(path) == 0;
    return ok ? 0 : -1;
}

#endif
