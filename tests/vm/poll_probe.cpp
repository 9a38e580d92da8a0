// Polls the input report of the first board found, through the board layer
// and the real hidapi, for the test rig.
//
//   poll_probe CONTROL_FIFO
//
// Prints "short-poll R" for a poll of 300 ms while the board sends nothing,
// then asks the board's firmware (through its CONTROL_FIFO) for one input
// report and prints "report-poll R" and the report's bytes for a poll of up to
// 5 s. R is board_poll_inputs' result.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "board.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: poll_probe CONTROL_FIFO\n");
        return 2;
    }
    board_init();
    BoardRecord* record = board_discover()->record;
    if (record == nullptr || board_open(record) != 0) {
        std::printf("no board\n");
        board_shutdown();
        return 1;
    }
    unsigned char input[INPUT_REPORT_SIZE] = {};
    std::printf("short-poll %d\n", board_poll_inputs(record, input, 300));

    const int control = open(argv[1], O_WRONLY);
    if (control < 0 || write(control, "input\n", 6) != 6) {
        std::printf("no firmware\n");
    }
    close(control);
    std::printf("report-poll %d", board_poll_inputs(record, input, 5000));
    for (unsigned char byte : input) {
        std::printf(" %02x", byte);
    }
    std::printf("\n");
    board_shutdown();
    return 0;
}
