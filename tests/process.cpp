#include "process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>
#include <sstream>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The test's own environment without anything that would change the child's
// behaviour behind the test's back, plus the test's settings.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (starts_with(text, "STANDIN_HID_") || starts_with(text, "POSIXLY_CORRECT=") ||
            starts_with(text, "LD_PRELOAD=") || starts_with(text, "ASAN_OPTIONS=") ||
            starts_with(text, "UBSAN_OPTIONS=")) {
            continue;
        }
        env.push_back(text);
    }
    // The stand-in is preloaded ahead of the sanitizer runtime; a finding
    // must not hide behind the program's own exit status 1.
    env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:exitcode=86");
    env.push_back("UBSAN_OPTIONS=exitcode=87:print_stacktrace=1");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

std::string lf_lines(const std::string& text) {
    std::string lines;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            lines += text[i];
        }
    }
    return lines;
}

// Reads what is there on the child's streams, waiting at most timeout_ms.
// Returns false once both streams have ended.
bool pump(Child& child, int timeout_ms) {
    pollfd fds[2] = {{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}};
    if (child.stdout_fd < 0 && child.stderr_fd < 0) {
        return false;
    }
    if (poll(fds, 2, timeout_ms) <= 0) {
        return true;
    }
    std::string* sinks[2] = {&child.out, &child.err};
    std::string* raw_sinks[2] = {&child.raw_out, &child.raw_err};
    int* fd_of[2] = {&child.stdout_fd, &child.stderr_fd};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = read(*fd_of[i], chunk, sizeof chunk);
        if (n > 0 && child.crlf_lines) {
            raw_sinks[i]->append(chunk, static_cast<size_t>(n));
            *sinks[i] = lf_lines(*raw_sinks[i]);
        } else if (n > 0) {
            sinks[i]->append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // End of a pipe, or EIO from a terminal whose last user left.
            close(*fd_of[i]);
            *fd_of[i] = -1;
        }
    }
    return true;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool start_child(Child& child, const std::string& binary, const ChildOptions& options) {
    std::vector<std::string> argv_strings = options.wrapper;
    argv_strings.push_back(binary);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = child_environment(options.env);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int in_pipe[2] = {-1, -1};
    int master = -1;
    std::string slave_name;
    const ChildStdin kind = options.stdin_kind;
    const bool terminal_in = kind == ChildStdin::Terminal || kind == ChildStdin::BackgroundTerminal ||
                             kind == ChildStdin::TerminalInPipeOut;
    const bool terminal_out = kind == ChildStdin::Terminal || kind == ChildStdin::BackgroundTerminal ||
                              kind == ChildStdin::NullInTerminalOut;
    const bool terminal = terminal_in || terminal_out;
    if (terminal) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return false;
        }
        slave_name = ptsname(master);
    }
    if (!terminal_out && pipe2(out_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    if (options.stdin_kind == ChildStdin::OpenPipe && pipe2(in_pipe, O_CLOEXEC) != 0) {
        return false;
    }

    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        if (terminal) {
            setsid();
            const int slave = open(slave_name.c_str(), O_RDWR);
            ioctl(slave, TIOCSCTTY, 0);
            dup2(terminal_in ? slave : open("/dev/null", O_RDONLY), 0);
            dup2(terminal_out ? slave : out_pipe[1], 1);
            if (options.stdin_kind == ChildStdin::BackgroundTerminal) {
                // Another job of the session takes the foreground; it ends
                // with the terminal's hang-up when the child's session ends.
                const pid_t foreground = fork();
                if (foreground == 0) {
                    setpgid(0, 0);
                    pause();
                    _exit(0);
                }
                setpgid(foreground, foreground);
                tcsetpgrp(slave, foreground);
            }
        } else {
            if (options.own_process_group) {
                setpgid(0, 0);
            }
            const int in = options.stdin_kind == ChildStdin::OpenPipe ? in_pipe[0] : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    child.pid = pid;
    child.crlf_lines = options.crlf_lines;
    child.stderr_fd = err_pipe[0];
    close(err_pipe[1]);
    if (terminal_out) {
        child.stdout_fd = master;
    } else {
        child.stdout_fd = out_pipe[0];
        close(out_pipe[1]);
        child.terminal_fd = master;
    }
    if (options.stdin_kind == ChildStdin::OpenPipe) {
        close(in_pipe[0]);
        child.stdin_fd = in_pipe[1];
    }
    return true;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        end();
        pid = std::exchange(other.pid, -1);
        stdout_fd = std::exchange(other.stdout_fd, -1);
        stderr_fd = std::exchange(other.stderr_fd, -1);
        stdin_fd = std::exchange(other.stdin_fd, -1);
        terminal_fd = std::exchange(other.terminal_fd, -1);
        out = std::move(other.out);
        err = std::move(other.err);
        crlf_lines = other.crlf_lines;
        raw_out = std::move(other.raw_out);
        raw_err = std::move(other.raw_err);
        status = other.status;
    }
    return *this;
}

Child::~Child() { end(); }

void Child::end() {
    if (pid > 0 && status == -1 && waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (int* fd : {&stdout_fd, &stderr_fd, &stdin_fd, &terminal_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    pid = -1;
}

bool wait_for_stdout(Child& child, const std::string& text, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (child.out.find(text) == std::string::npos) {
        if (remaining_ms(deadline) == 0 || !pump(child, remaining_ms(deadline))) {
            return false;
        }
    }
    return true;
}

bool wait_for_stdout_after(Child& child, const std::string& text, size_t* seen, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const size_t at = child.out.find(text, *seen);
        if (at != std::string::npos) {
            *seen = at + text.size();
            return true;
        }
        if (remaining_ms(deadline) == 0 || !pump(child, remaining_ms(deadline))) {
            return false;
        }
    }
}

bool wait_for_exit(Child& child, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool in_time = true;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            child.status = status;
            break;
        }
        if (remaining_ms(deadline) == 0) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &child.status, 0);
            in_time = false;
            break;
        }
        if (!pump(child, 20)) {
            usleep(1000);  // streams closed; the child is about to end
        }
    }
    // Whatever is still in the pipes.
    while (pump(child, 100)) {
        if (remaining_ms(deadline + std::chrono::seconds(2)) == 0) {
            break;
        }
    }
    for (int* fd : {&child.stdin_fd, &child.terminal_fd}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    return in_time;
}

std::string describe_status(int status) {
    std::ostringstream text;
    if (WIFEXITED(status)) {
        text << "exit " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        text << "signal " << WTERMSIG(status);
    } else {
        text << "status " << status;
    }
    return text.str();
}

namespace {

// Test ports lie below the kernel's ephemeral range (32768 on), so that no
// socket that sends without a bind of its own is ever given one; among the
// tests, a lock file per port decides who has it.
constexpr int TEST_PORT_FIRST = 20000;
constexpr int TEST_PORT_COUNT = 10000;

bool udp_port_is_free(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

}  // namespace

int free_udp_port() {
    const char* directory = "/tmp/pellwick-test-ports";
    mkdir(directory, 01777);
    const int start = static_cast<int>(getpid()) % TEST_PORT_COUNT;
    for (int i = 0; i < TEST_PORT_COUNT; ++i) {
        const int port = TEST_PORT_FIRST + (start + i) % TEST_PORT_COUNT;
        const std::string lock_path = std::string(directory) + "/" + std::to_string(port);
        const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) {
            continue;
        }
        // The lock stays held, its descriptor open, until this process ends.
        if (flock(lock, LOCK_EX | LOCK_NB) == 0 && udp_port_is_free(port)) {
            return port;
        }
        close(lock);
    }
    return -1;
}

bool send_datagram(int port, const std::string& bytes, const char* address, const char* from) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (from != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
            close(fd);
            return false;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    const ssize_t sent =
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
    return sent == static_cast<ssize_t>(bytes.size());
}

bool udp_port_counts(int port, long* queued, unsigned long* dropped) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);
    bool any = false;
    *queued = 0;
    *dropped = 0;
    while (std::getline(table, line)) {
        // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops"
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string x; fields >> x;) {
            field.push_back(x);
        }
        const size_t colon = field.size() >= 13 ? field[1].find(':') : std::string::npos;
        const size_t queues_colon = field.size() >= 13 ? field[4].find(':') : std::string::npos;
        if (colon == std::string::npos || queues_colon == std::string::npos ||
            std::strtol(field[1].c_str() + colon + 1, nullptr, 16) != port) {
            continue;
        }
        any = true;
        *queued += std::strtol(field[4].c_str() + queues_colon + 1, nullptr, 16);
        *dropped += std::strtoul(field.back().c_str(), nullptr, 10);
    }
    return any;
}

bool wait_until_taken(int port, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    long queued = 0;
    unsigned long dropped = 0;
    while (udp_port_counts(port, &queued, &dropped) && queued > 0) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        usleep(500);
    }
    return true;
}

SeenSoFar seen_so_far(const Child& child, const std::string& board_log) {
    struct stat facts{};
    return {child.out.size(), stat(board_log.c_str(), &facts) == 0 ? static_cast<size_t>(facts.st_size) : 0};
}

void wait_until_handled(Child& child, int port, const std::string& board_log, const SeenSoFar& before,
                        int quiet_ms) {
    wait_until_taken(port);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(quiet_ms);
    while (std::chrono::steady_clock::now() < until) {
        const SeenSoFar now = seen_so_far(child, board_log);
        if (now.out > before.out || now.board_log > before.board_log) {
            return;
        }
        wait_for_stdout(child, "\x01", 5);  // reads what came; "\x01" never comes
    }
}

bool windows_target() {
    const char* platform = std::getenv("PELLWICK_TEST_PLATFORM");
    return platform != nullptr && std::strcmp(platform, "windows") == 0;
}

std::string standin_binary(const std::string& binary) {
    const char* windows_binary = std::getenv("PELLWICK_TEST_STANDIN_BINARY");
    return windows_target() ? std::string(windows_binary != nullptr ? windows_binary : "") : binary;
}

std::vector<std::string> standin_environment(const std::string& library, const std::string& devices,
                                             const std::string& fail, const std::string& log_path) {
    if (!windows_target()) {
        return {"LD_PRELOAD=" + library, "STANDIN_HID_DEVICES=" + devices, "STANDIN_HID_FAIL=" + fail,
                "STANDIN_HID_LOG=" + log_path};
    }
    std::string utf8;
    for (const unsigned char c : devices) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xC0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return {"LC_ALL=C.UTF-8", "STANDIN_HID_DEVICES=" + utf8, "STANDIN_HID_FAIL=" + fail,
            "STANDIN_HID_LOG=" + native_path(log_path)};
}

bool ended_by_interrupt(int status) {
    if (windows_target()) {
        return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGINT;
}

std::string native_path(const std::string& path) {
    if (!windows_target()) {
        return path;
    }
    std::string native = "Z:" + path;
    for (char& c : native) {
        c = c == '/' ? '\\' : c;
    }
    return native;
}

std::string test_binary(const char* built) {
    const char* chosen = std::getenv("PELLWICK_TEST_BINARY");
    return chosen != nullptr && *chosen != '\0' ? chosen : built;
}

std::vector<std::string> test_wrapper() {
    std::vector<std::string> words;
    const char* wrapper = std::getenv("PELLWICK_TEST_WRAPPER");
    std::istringstream text(wrapper != nullptr ? wrapper : "");
    for (std::string word; text >> word;) {
        words.push_back(word);
    }
    return words;
}

std::string on_terminal(std::string text) {
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) {
        text.replace(at, 1, "\r\n");
    }
    return text;
}

int open_notices_fifo(const std::string& path) {
    if (mkfifo(path.c_str(), 0600) != 0) {
        return -1;
    }
    return open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

std::string make_test_directory(const std::string& name) {
    std::string pattern = "/tmp/pellwick-" + name + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

bool remove_test_directory(const std::string& path) {
    if (path.empty()) {
        return true;
    }
    // Deepest first: each directory once what it holds is gone.
    const auto remove_one = [](const char* entry, const struct stat*, int, struct FTW*) { return remove(entry); };
    return nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

namespace {

constexpr const char* RUN_NETNS = "/run/netns";

bool is_mount_point(const std::string& path) {
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(mounts, line)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        std::istringstream fields(line);
        std::string field, mount_point;
        for (int i = 0; i < 4 && fields >> field; ++i) {
        }
        if (fields >> mount_point && mount_point == path) {
            return true;
        }
    }
    return false;
}

}  // namespace

NetworkNamespaces::NetworkNamespaces(std::vector<std::string> names_)
    : names(std::move(names_)),
      run_netns_existed(access(RUN_NETNS, F_OK) == 0),
      run_netns_was_mount(is_mount_point(RUN_NETNS)) {}

NetworkNamespaces::~NetworkNamespaces() {
    for (const std::string& name : names) {
        if (access((std::string(RUN_NETNS) + "/" + name).c_str(), F_OK) == 0) {
            std::system(("ip netns del '" + name + "'").c_str());
        }
    }
    if (run_netns_was_mount || !is_mount_point(RUN_NETNS)) {
        return;
    }
    // Another test's namespace may be in it still: then it stays a mount.
    DIR* directory = opendir(RUN_NETNS);
    bool empty = directory != nullptr;
    for (dirent* entry; directory != nullptr && (entry = readdir(directory)) != nullptr;) {
        empty = empty && (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0);
    }
    if (directory != nullptr) {
        closedir(directory);
    }
    if (empty && umount(RUN_NETNS) == 0 && !run_netns_existed) {
        rmdir(RUN_NETNS);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

long cpu_milliseconds(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name, in parentheses, may hold spaces; the fields after it start
    // with the state (field 3), so utime and stime (14 and 15) are the 12th
    // and 13th.
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(name_end + 1));
    std::string field;
    long long ticks = 0;
    for (int at = 1; at <= 13 && fields >> field; ++at) {
        if (at >= 12) {
            ticks += std::atoll(field.c_str());
        }
        if (at == 13) {
            return static_cast<long>(ticks * 1000 / sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}
