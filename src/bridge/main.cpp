// Pellwick: turns LEDBlinky's UDP datagrams into output reports for one
// Tarnel board. One instance serves one port and one board.
//
// Every failure prints one message and ends in fatal_exit, the only way out,
// which turns the board's outputs off before the process ends.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include <getopt.h>

#include "board.h"
#include "datagram.h"
#include "bridge.h"
#include "listing.h"
#include "log.h"
#include "loop.h"
#include "platform.h"
#include "source_filter.h"
#include "text.h"

namespace {

// getopt_long's results for the long options without a short form.
constexpr int VERSION_OPTION = 256;
constexpr int SEND_OPTION = 257;
constexpr int QUIET_OPTION = 258;
constexpr int RECONNECT_OPTION = 259;
constexpr int FROM_OPTION = 260;
constexpr int HELP_OPTION = 261;
constexpr int LOG_OPTION = 262;

const char SHORT_OPTIONS[] = "p:d:hlb:";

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
    {"list", no_argument, nullptr, 'l'},
    {"bind", required_argument, nullptr, 'b'},
    {"version", no_argument, nullptr, VERSION_OPTION},
    {"send", required_argument, nullptr, SEND_OPTION},
    {"quiet", no_argument, nullptr, QUIET_OPTION},
    {"reconnect", no_argument, nullptr, RECONNECT_OPTION},
    {"from", required_argument, nullptr, FROM_OPTION},
    {"log", required_argument, nullptr, LOG_OPTION},
    // --l was --list's shortest form before --log came; as an entry of its
    // own it stays that, where getopt_long would now call it ambiguous.
    {"l", no_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};

// Every option on a line of its own; %s is the program's name as the
// platform's users type it.
const char HELP_TEXT[] =
    "Usage: %s -p PORT [options]\n"
    "  -p, --port PORT        UDP port to listen on, 1 to 65535\n"
    "  -d, --device SERIAL    the board's serial number (default: the first found)\n"
    "  -b, --bind ADDRESS     address to listen on or send to (default 127.0.0.1)\n"
    "      --from ADDRESS     take datagrams only from ADDRESS[/BITS]; up to 4 times\n"
    "  -h, --hide             hide the window while listening\n"
    "  -l, --list             list the boards and the -d value of each, then exit\n"
    "      --send TEXT        send TEXT as one datagram to the port of -p, then exit\n"
    "      --quiet            no \"Data:\" line for each datagram\n"
    "      --reconnect        wait for the board when it is missing or pulled out\n"
    "      --log FILE         also log all but \"Data:\" lines to FILE, with the time\n"
    "      --version          print the version, then exit\n"
    "      --help             print this help, then exit\n"
    "Example: %s -p 1025\n";

// What the command line asks for.
struct Options {
    int32_t port = 0;
    char board_name[DEVICE_NAME_MAX + 1] = {};
    Ipv4Address listen_address = {{127, 0, 0, 1}};
    bool show_version = false;
    bool list = false;  // -l: list the devices instead of listening
    const char* send_text = nullptr;  // --send: send this datagram instead of listening
    bool quiet = false;  // --quiet: no echo of the datagrams
    bool reconnect = false;  // --reconnect: the board never ends the run
    SourceFilter from;  // --from: the only senders taken, when any is given
    const char* log_path = nullptr;  // --log: the file that gets the bridge's lines too
    bool hide = false;   // -h
    const char* ignored_board_name = nullptr;  // the last -d too long to be a name
    const char* invalid_address = nullptr;     // the last -b that is no IPv4 address
    const char* invalid_from = nullptr;        // a --from that is no address or network
    const char* excess_from = nullptr;         // the --from beyond SOURCE_NETWORKS_MAX
    bool rejected = false;  // an option that getopt_long rejected
};

}  // namespace

namespace {

// Whether the command line asks for --help, read as getopt_long reads it
// (an option's argument, "--" and POSIXLY_CORRECT count as ever), before any
// option acts, so that the window and everything else stay as they are.
// Only this reading knows "help": beside "hide" in one table, --h would be
// ambiguous, and it has always meant --hide. It says nothing of the other
// options; read_options, reading afresh, does.
bool help_asked(int argc, char** argv) {
    std::vector<option> with_help(std::begin(long_options), std::end(long_options) - 1);
    with_help.push_back({"help", no_argument, nullptr, HELP_OPTION});
    with_help.push_back({nullptr, 0, nullptr, 0});
    opterr = 0;
    bool asked = false;
    for (int option = 0; !asked && option != -1;) {
        option = getopt_long(argc, argv, SHORT_OPTIONS, with_help.data(), nullptr);
        asked = option == HELP_OPTION;
    }
    opterr = 1;
    optind = 0;  // glibc and mingw-w64 both start a new scan from 0
    return asked;
}

// Reads every option, and only reads: what the command line asks for, the
// window included, is done once the whole of it is known (start_console).
Options read_options(int argc, char** argv) {
    Options options;
    for (;;) {
        const int option = getopt_long(argc, argv, SHORT_OPTIONS, long_options, nullptr);
        if (option == -1) {
            return options;
        }
        switch (option) {
        case 'h':
            options.hide = true;
            break;
        case 'l':
            options.list = true;
            break;
        case 'p':
            options.port = parse_port(optarg);
            break;
        case 'd':
            if (optarg != nullptr && std::strlen(optarg) <= DEVICE_NAME_MAX) {
                std::memcpy(options.board_name, optarg, std::strlen(optarg) + 1);
            } else {
                options.ignored_board_name = optarg;
            }
            break;
        case VERSION_OPTION:
            options.show_version = true;
            break;
        case SEND_OPTION:
            options.send_text = optarg;
            break;
        case QUIET_OPTION:
            options.quiet = true;
            break;
        case RECONNECT_OPTION:
            options.reconnect = true;
            break;
        case LOG_OPTION:
            options.log_path = optarg;
            break;
        case FROM_OPTION: {
            SourceNetwork network{};
            if (!parse_source_network(optarg, &network)) {
                options.invalid_from = optarg;
                return options;
            }
            if (!source_filter_add(&options.from, network)) {
                options.excess_from = optarg;
                return options;
            }
            break;
        }
        case 'b':
            if (!parse_ipv4_address(optarg, &options.listen_address)) {
                options.invalid_address = optarg;
                return options;
            }
            break;
        default:
            options.rejected = true;
            return options;
        }
    }
}

// --send, --list and --version leave the window as they find it: they share
// the user's console (a loop of sends would make it flash). The bridge, and
// a command line that ends in the exit path, minimise it first and hide it
// for -h; the exit path shows it again.
void start_console(const Options& options) {
    const bool refused = options.rejected || options.invalid_address != nullptr || options.invalid_from != nullptr ||
                         options.excess_from != nullptr;
    const bool one_shot = !refused && (options.show_version || options.list || options.send_text != nullptr);
    if (!one_shot) {
        show_console(SW_MINIMIZE);
    }
    if (!one_shot && options.hide) {
        show_console(SW_HIDE);
    }
    if (options.rejected) {
        say_line(USAGE_TEXT_A);
        fatal_exit();
    }
    if (options.invalid_address != nullptr) {
        say("Invalid listening address: %s (expected an IPv4 address such as 127.0.0.1 or 0.0.0.0)\n",
            options.invalid_address);
        fatal_exit();
    }
    if (options.invalid_from != nullptr) {
        say("Invalid --from address: %s (expected an IPv4 address such as 192.168.1.20, or a network such as "
            "192.168.1.0/24)\n",
            options.invalid_from);
        fatal_exit();
    }
    if (options.excess_from != nullptr) {
        say("Too many --from addresses: at most %u, and %s is one more\n", static_cast<unsigned>(SOURCE_NETWORKS_MAX),
            options.excess_from);
        fatal_exit();
    }
}

// 1 to 65535: a missing -p (0), a negative port and one beyond 16 bits are out.
bool port_in_range(int32_t port) { return static_cast<uint32_t>(port - 1) <= 0xFFFE; }

void check_port(int32_t port) {
    if (!port_in_range(port)) {
        say_line(USAGE_TEXT_B);
        fatal_exit();
    }
}

// The log's first line: the version and the arguments as given (main's
// vector before getopt_long reorders it), one quoted where it holds a space
// or is empty, so that the words can be told apart.
std::string start_line(int argc, char** argv) {
    std::string line = std::string("Pellwick ") + PELLWICK_VERSION + " started:";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = printable_text(argv[i]);
        const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        line += quoted ? " \"" + argument + "\"" : " " + argument;
    }
    return line;
}

// Before the socket, so that a log that cannot be written ends the run
// before anything is listening; the start line and the lines said so far
// go in first.
void open_log(const char* path, const std::string& first_line) {
    if (path == nullptr) {
        log_forget();
        return;
    }
    std::string why;
    if (!log_open(path, first_line, &why)) {
        say_wide(L"Cannot write the log " + argument_shown(path) + L": " + printable_utf8(why.c_str()) + L"\n");
        fatal_exit();
    }
}

// With --reconnect, the time between two binds to an address that is not
// this machine's yet.
constexpr int ADDRESS_WAIT_MS = 1000;

// Binds udp_socket to the address and port asked for. Returns 0 once bound,
// the socket layer's error code otherwise.
int bind_listening_socket(const Options& options) {
    if (socket_bind_ipv4(udp_socket, options.listen_address, static_cast<uint16_t>(options.port)) == 0) {
        return 0;
    }
    return socket_last_error();
}

// The socket layer, the socket and its bind, each step with its message.
void open_udp_socket(const Options& options) {
    say("\nInitialising UDP Socket...");
    if (socket_layer_start() != 0) {
        say("Failed. Error Code : %d", socket_last_error());
        fatal_exit();
    }
    say_line("Initialised.");

    udp_socket = socket_open_udp();
    if (udp_socket == INVALID_SOCKET_HANDLE) {
        say("Could not create socket : %d", socket_last_error());
        fatal_exit();
    }
    say_line("Socket created.\n");

    int error = bind_listening_socket(options);
    const unsigned char* address = options.listen_address.bytes;
    if (error != 0 && options.reconnect && socket_error_is_address_not_available(error)) {
        // At boot the address may come later (DHCP, a link not up yet): it
        // is waited for as a board is; any other failure ends the wait.
        say("Cannot listen on %u.%u.%u.%u yet: it is not an address of this machine; waiting for it\n", address[0],
            address[1], address[2], address[3]);
        while (error != 0 && socket_error_is_address_not_available(error)) {
            sleep_ms(ADDRESS_WAIT_MS);
            error = bind_listening_socket(options);
        }
    }
    if (error != 0) {
        // Only --bind can name an address that is not this machine's; that
        // is no other instance's doing.
        if (socket_error_is_address_not_available(error)) {
            say("Cannot listen on %u.%u.%u.%u: it is not an address of this machine\n", address[0], address[1],
                address[2], address[3]);
        } else if (socket_error_is_permission_denied(error)) {
            // Not another instance's doing either: the system keeps the port.
            say("Cannot listen on port %d: permission denied; %s\n", options.port, bind_permission_advice());
        } else {
            say("Another instance is using port: %d\n", options.port);
            say("Please select a different LEDBlinky Output");
        }
        fatal_exit();
    }
}

// --send: one datagram to the port at the address (-b, 127.0.0.1 unless
// given), for trying an output without LEDBlinky. Nothing else is started:
// no board, no listening socket, no wait for a key.
//
// "Sent" means the datagram left and, within a moment, no refusal came back:
// a machine that has nothing on the port says so at once (ICMP port
// unreachable), which the send reports; one across the network may drop the
// datagram without a word.
int send_one_datagram(const Options& options) {
    constexpr int REFUSAL_WAIT_MS = 100;
    const std::string text = printable_text(options.send_text);
    if (!port_in_range(options.port)) {
        say("Cannot send %s: no port to send to; give the port Pellwick listens on with -p (1 to 65535)\n",
            text.c_str());
        return 1;
    }
    const size_t length = std::strlen(options.send_text);
    if (length > RECV_LIMIT) {
        // The listening bridge would end on it, with all outputs off.
        say("Cannot send %u bytes: Pellwick takes at most %u in one datagram\n", static_cast<unsigned>(length),
            static_cast<unsigned>(RECV_LIMIT));
        return 1;
    }
    // 0.0.0.0 is where a listener binds, not where a datagram can go: Windows
    // refuses it as a destination. Sent to this machine's own loopback.
    Ipv4Address to = options.listen_address;
    if (to.bytes[0] == 0 && to.bytes[1] == 0 && to.bytes[2] == 0 && to.bytes[3] == 0) {
        to = Ipv4Address{{127, 0, 0, 1}};
    }
    const unsigned char* address = to.bytes;
    const auto port = static_cast<uint16_t>(options.port);
    SocketHandle socket = INVALID_SOCKET_HANDLE;
    int status = 1;
    int sent = -1;
    if (socket_layer_start() == 0 && (socket = socket_open_udp()) != INVALID_SOCKET_HANDLE) {
        sent = socket_send_ipv4(socket, to, port, options.send_text, length, REFUSAL_WAIT_MS);
    }
    if (sent == 0) {
        say("Sent %s to %u.%u.%u.%u port %u\n", text.c_str(), address[0], address[1], address[2], address[3],
            static_cast<unsigned>(port));
        status = 0;
    } else if (sent == SOCKET_SEND_REFUSED) {
        say("Could not send %s to %u.%u.%u.%u port %u: nothing listens there\n", text.c_str(), address[0],
            address[1], address[2], address[3], static_cast<unsigned>(port));
    } else {
        const int error = socket_last_error();
        say("Could not send %s to %u.%u.%u.%u port %u: %s (error code %d)\n", text.c_str(), address[0], address[1],
            address[2], address[3], static_cast<unsigned>(port), socket_error_reason(error), error);
    }
    close_socket(socket);
    socket_layer_end();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    command_line_keep(argc, argv);
    const std::string first_log_line = start_line(argc, argv);
    console_start();
    // The banner comes before the option parser's own diagnostics, as the
    // window's start state cannot: that waits until the options are known.
    say_line("\nPellwick\n");
    if (help_asked(argc, argv)) {
        say(HELP_TEXT, command_name(), command_name());
        return 0;
    }
    const Options options = read_options(argc, argv);
    start_console(options);
    if (options.show_version) {
        // Nothing was started yet: no exit path, no wait, and one of the
        // program's exit statuses 0 (with --list and --send).
        say("pellwick %s\n", PELLWICK_VERSION);
        return 0;
    }
    if (options.list) {
        // The listing takes the place of the bridge: no port, no socket, no
        // wait for a key.
        return list_devices();
    }
    if (options.send_text != nullptr) {
        return send_one_datagram(options);
    }
    check_port(options.port);
    open_log(options.log_path, first_log_line);
    // From here on the bridge runs: a click in its window must not stop it.
    console_quick_edit_off();
    say("Listening on UDP Port %d\n", options.port);
    open_udp_socket(options);
    // A /0 among the --from networks takes every sender, as no --from does.
    if (source_filter_is_unlimited(options.from) && !ipv4_is_loopback(options.listen_address)) {
        say("Anyone who can reach port %d can switch the outputs; --from ADDRESS limits that to LEDBlinky's "
            "machine\n",
            options.port);
    }

    if (options.ignored_board_name != nullptr) {
        say_wide(L"Device name " + argument_shown(options.ignored_board_name) + L" ignored: longer than " +
                 std::to_wstring(DEVICE_NAME_MAX) + L" characters\n");
    }
    // A batch of datagrams, too large for the stack of every platform.
    static char buffer[SOCKET_RECEIVE_BATCH_MAX * (RECV_LIMIT + 1)];
    uint8_t values[MAX_VALUES];
    run_bridge({options.board_name, options.quiet, options.reconnect, &options.from}, buffer, values);
}
