// The floor: the least a bridge of this design can do per datagram. It
// receives, writes one fixed 9-byte report through hidapi and writes
// "Data: " with the received text as it came, in one write: three system
// calls. It parses nothing and checks nothing but the datagram's length.
//
//   floor PORT      (the first device with the board's ids; ends, with the
//                    outputs off, on a datagram longer than 519 bytes)
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <hidapi.h>

int main(int argc, char** argv) {
    if (argc != 2 || hid_init() != 0) {
        return 2;
    }
    hid_device_info* devices = hid_enumerate(0x04D8, 0xF468);
    hid_device* device = devices != nullptr ? hid_open_path(devices->path) : nullptr;
    hid_free_enumeration(devices);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (device == nullptr || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return 2;
    }
    static const unsigned char report[9] = {0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00};
    char line[6 + 519 + 1] = "Data: ";
    for (;;) {
        const ssize_t n = recv(fd, line + 6, 519, MSG_TRUNC);
        if (n < 0 || n > 519) {
            break;
        }
        if (hid_write(device, report, sizeof report) != 9) {
            break;
        }
        line[6 + n] = '\n';
        (void)!write(STDOUT_FILENO, line, static_cast<size_t>(6 + n + 1));
    }
    static const unsigned char all_off[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    hid_write(device, all_off, sizeof all_off);
    hid_close(device);
    hid_exit();
    return 1;
}
