/* Baseline of `complete <file> <nonce> <SUCCEEDED|FAILED>`: the completion record written
   durably as the whole file. */
#include <stdio.h>
#include <string.h>

#include "durable.h"

int main(int argc, char** argv) {
    if (argc != 4) return 64;
    char record[8192];
    int length = snprintf(record, sizeof record, "KOVI_COMPLETE_V1 %s %s\n", argv[2], argv[3]);
    if (length < 0 || (size_t)length >= sizeof record) return 1;
    return durable_write(argv[1], record, (size_t)length) == 0 ? 0 : 1;
}
