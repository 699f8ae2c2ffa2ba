/* Baseline of `info`: the info line on standard output, and nothing else. */
#include <unistd.h>

int main(void) {
    static const char line[] = "{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\",\"architecture\":\"x64\"}\n";
    return write(STDOUT_FILENO, line, sizeof line - 1) == (ssize_t)(sizeof line - 1) ? 0 : 1;
}
