// Pellwick: turns LEDBlinky's UDP datagrams into output reports for one
// Tarnel board. One instance serves one port and one board.
//
// Every failure prints one message and ends in fatal_exit, the only way out,
// which turns the board's outputs off before the process ends.

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "board.h"
#include "datagram.h"
#include "platform.h"
#include "text.h"

namespace {

constexpr size_t DEVICE_NAME_MAX = 12;
constexpr uint32_t ALL_OUTPUTS = 0xFFFFFFFF;

const char USAGE_TEXT_A[] =
    "Usage: Pellwick [options] [data]\t\t\t\n"
    "options:\t\t\t\n"
    "-p, --port    \tlistening port\t\t\t\n"
    "-d, --device  \tTarnel device name [any]\t\t\t\n"
    "-h, --hide\tHide Window [no]\t\t\t\n"
    "example: Pellwick.exe -p 1025";

const char USAGE_TEXT_B[] =
    "Usage: Pellwick [options] [data]\t\t\n"
    "options:\t\t\n"
    "-p, --port    \tlistening port\t\t\n"
    "-d, --device  \tTarnel device name [any]\t\t\n"
    "-h, --hide\tHide Window [no]\t\t\n"
    "example: Pellwick.exe -p 1025";

const option long_options[] = {
    {"port", required_argument, nullptr, 'p'},
    {"device", required_argument, nullptr, 'd'},
    {"hide", no_argument, nullptr, 'h'},
    {"bind", required_argument, nullptr, 'b'},
    {nullptr, 0, nullptr, 0},
};

int udp_socket = INVALID_SOCKET_HANDLE;
BoardList* selected_board = nullptr;

// Every message is flushed as it is printed, so that it is on the console
// (or in the pipe) before anything else happens, the exit path's wait included.
void say_line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

[[noreturn]] void fatal_exit() {
    close_socket(udp_socket);
    socket_layer_end();
    if (selected_board != nullptr && selected_board->record != nullptr) {
        board_write_outputs(selected_board->record, 0, ALL_OUTPUTS);
        board_close(selected_board->record);
    }
    board_shutdown();
    show_console(SW_SHOWNORMAL);
    console_pause();
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    console_start();
    show_console(SW_MINIMIZE);
    say_line("\nPellwick\n");

    int32_t port = 0;
    char board_name[DEVICE_NAME_MAX + 1] = {};
    in_addr listen_address{};
    listen_address.s_addr = htonl(INADDR_LOOPBACK);

    for (;;) {
        const int option = getopt_long(argc, argv, "p:d:hb:", long_options, nullptr);
        if (option == -1) {
            break;
        }
        switch (option) {
        case 'h':
            show_console(SW_HIDE);
            break;
        case 'p':
            port = parse_port(optarg);
            break;
        case 'd':
            if (optarg != nullptr && std::strlen(optarg) <= DEVICE_NAME_MAX) {
                std::memcpy(board_name, optarg, std::strlen(optarg) + 1);
            }
            break;
        case 'b':
            if (inet_pton(AF_INET, optarg, &listen_address) != 1) {
                say("Invalid listening address: %s (expected an IPv4 address such as 127.0.0.1 or 0.0.0.0)\n",
                    optarg);
                fatal_exit();
            }
            break;
        default:
            say_line(USAGE_TEXT_A);
            fatal_exit();
        }
    }

    if (static_cast<uint32_t>(port - 1) > 0xFFFE) {
        say_line(USAGE_TEXT_B);
        fatal_exit();
    }
    say("Listening on UDP Port %d\n", port);

    say("\nInitialising UDP Socket...");
    if (socket_layer_start() != 0) {
        say("Failed. Error Code : %d", socket_last_error());
        fatal_exit();
    }
    say_line("Initialised.");

    udp_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (udp_socket == INVALID_SOCKET_HANDLE) {
        say("Could not create socket : %d", socket_last_error());
        fatal_exit();
    }
    say_line("Socket created.\n");

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = listen_address;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(udp_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        say("Another instance is using port: %d\n", port);
        say("Please select a different LEDBlinky Output");
        fatal_exit();
    }

    board_init();
    selected_board = board_discover();
    if (selected_board->record == nullptr) {
        say_line("Tarnel not found");
        fatal_exit();
    }

    wchar_t wide_board_name[DEVICE_NAME_MAX + 1];
    widen_name(board_name, wide_board_name, DEVICE_NAME_MAX + 1);
    while (selected_board != nullptr) {
        if (board_name[0] == '\0') {
            break;
        }
        const wchar_t* serial = board_serial(selected_board->record);
        if (serial != nullptr && std::wcscmp(serial, wide_board_name) == 0) {
            break;
        }
        selected_board = selected_board->next;
    }
    if (selected_board == nullptr) {
        say_line("Tarnel not found");
        fatal_exit();
    }
    BoardRecord* board = selected_board->record;
    if (board_open(board) != 0) {
        say_line("Tarnel not found");
        fatal_exit();
    }

    say("Tarnel %s ready\n\n", utf8_from_wide(board_serial(board)).c_str());
    say_line("Waiting for LEDBlinky data...\n");

    char buffer[RECV_LIMIT + 1];
    uint8_t values[MAX_VALUES];
    char echo_line[ECHO_LINE_MAX];
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;

    for (;;) {
        // MSG_TRUNC makes recvfrom report the datagram's real length, so a
        // datagram cut to RECV_LIMIT bytes is seen as too long.
        ssize_t received = recvfrom(udp_socket, buffer, RECV_LIMIT, MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (received > static_cast<ssize_t>(RECV_LIMIT)) {
            errno = EMSGSIZE;
            received = -1;
        }
        if (received < 0) {
            say("recvfrom() failed with error code : %d\n", socket_last_error());
            fatal_exit();
        }
        buffer[received] = '\0';

        const int32_t count = parse_datagram(buffer, static_cast<uint32_t>(received), values, MAX_VALUES);
        if (count == 2) {
            if (values[0] != 0 && board_set_output(board, values[0] - 1u, values[1] != 0) != 0) {
                say_line("Tarnel Error!!");
                fatal_exit();
            }
        } else if (count == static_cast<int32_t>(MAX_VALUES)) {
            uint32_t state = 0;
            for (uint32_t i = 0; i < 32; ++i) {
                if (values[i] != 0) {
                    state |= uint32_t{1} << i;
                }
            }
            if (board_write_outputs(board, state, ALL_OUTPUTS) != 0) {
                say_line("Tarnel Error!!");
                fatal_exit();
            }
        }

        std::fwrite(echo_line, 1, format_echo(buffer, static_cast<size_t>(received), echo_line), stdout);
        std::fflush(stdout);
    }
}
