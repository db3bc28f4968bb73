/* Releases the keys an Auto-Type poster holds down when its process ends without doing so
 * itself (SIGKILL, a crash): the X server keeps XTest keys down after their client is gone.
 *
 * Started by the poster with its X connection on descriptor 3 and a stream socket on
 * descriptor 4, over which the poster reports each key it presses and releases as two
 * bytes (1 or 0, key code). When that socket reaches its end, the poster is gone or done:
 * every key still reported down is released through the shared connection, which nobody
 * else writes to any more. Only the XTest major opcode comes on the command line. */

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <xcb/xtest.h>

enum { connectionFd = 3, reportFd = 4 };

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    char *end = NULL;
    unsigned long opcode = strtoul(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || opcode == 0 || opcode > 255) return 2;

    /* A terminal's Ctrl+C reaches the whole process group: outlive the poster to clean up. */
    int ignored[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (size_t i = 0; i < sizeof ignored / sizeof ignored[0]; ++i) signal(ignored[i], SIG_IGN);

    unsigned char down[256] = {0};
    unsigned char record[2];
    size_t have = 0;
    for (;;) {
        ssize_t n = read(reportFd, record + have, sizeof record - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += (size_t)n;
        if (have < sizeof record) continue;
        down[record[1]] = record[0] != 0;
        have = 0;
    }

    for (int code = 8; code < 256; ++code) {
        if (!down[code]) continue;
        xcb_test_fake_input_request_t request;
        memset(&request, 0, sizeof request);
        request.major_opcode = (uint8_t)opcode;
        request.minor_opcode = XCB_TEST_FAKE_INPUT;
        request.length = sizeof request / 4;
        request.type = XCB_KEY_RELEASE;
        request.detail = (uint8_t)code;
        const char *bytes = (const char *)&request;
        size_t left = sizeof request;
        while (left > 0) {
            ssize_t written = write(connectionFd, bytes, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return 1;
            bytes += written;
            left -= (size_t)written;
        }
    }
    return 0;
}
