// Runs the real binary as a child process for the tests, and speaks UDP to
// it on loopback.
#pragma once

#include <string>
#include <vector>

enum class ChildStdin {
    DevNull,     ///< /dev/null
    OpenPipe,    ///< a pipe the test keeps open and never writes to
    Terminal,    ///< a pseudo-terminal, also the child's stdout
    BackgroundTerminal,  ///< the same, with the child a background job on it
    TerminalInPipeOut,   ///< stdin a pseudo-terminal, stdout a pipe: "pellwick | tee log"
    NullInTerminalOut,   ///< stdin /dev/null, stdout a pseudo-terminal: "pellwick < /dev/null"
};

struct ChildOptions {
    std::vector<std::string> wrapper;  ///< a program to run the binary under, with its options
    std::vector<std::string> args;  ///< argv[1] on
    std::vector<std::string> env;   ///< NAME=VALUE, on top of the test's own
    ChildStdin stdin_kind = ChildStdin::DevNull;
    /// The child writes text as a Windows program does: Child::out and
    /// Child::err then hold it with each CR LF turned into LF, the bytes as
    /// written stay in raw_out and raw_err.
    bool crlf_lines = false;
    /// Without a terminal: the child leads a process group of its own within
    /// the test's session, as a shell's job does, so that the stop signals a
    /// terminal sends (SIGTSTP) stop it instead of being discarded.
    bool own_process_group = false;
};

/** A child of the test. A Child that goes out of scope with its process
    not yet reaped (an assertion ended the test early, say) kills it and
    reaps it, so that no failed test leaves a program running. Moved, not
    copied: the process is the one Child's. */
struct Child {
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    int pid = -1;
    int stdout_fd = -1;  ///< also the terminal's master side with ChildStdin::Terminal
    int stderr_fd = -1;
    int stdin_fd = -1;   ///< the test's end of the pipe, or -1
    int terminal_fd = -1;  ///< the terminal's master side with ChildStdin::TerminalInPipeOut, or -1
    std::string out;
    std::string err;
    bool crlf_lines = false;
    std::string raw_out;  ///< with crlf_lines: stdout as written
    std::string raw_err;  ///< with crlf_lines: stderr as written
    int status = -1;     ///< waitpid status once ended

private:
    void end();  // kills and reaps the process if it is not reaped yet, closes the streams
};

/** Start @p binary. Sanitizer variables are set so that a sanitizer finding
    ends the child with a status other than the program's own 1. Returns false
    when the child could not be started. */
bool start_child(Child& child, const std::string& binary, const ChildOptions& options);

/** Read the child's output until stdout holds @p text. false on time-out or
    when the child ended first. */
bool wait_for_stdout(Child& child, const std::string& text, int timeout_ms = 10000);

/** Read the child's output until stdout holds @p text after offset
    @p *seen, then move @p *seen past it, so that a text said again later is
    waited for anew. false on time-out or when the child ended first. */
bool wait_for_stdout_after(Child& child, const std::string& text, size_t* seen, int timeout_ms = 8000);

/** Read the child's output until it ends and reap it. On time-out the child is
    killed and false returned. */
bool wait_for_exit(Child& child, int timeout_ms = 10000);

/** Whether a child sent SIGINT ended as an interrupt ends a process: by
    the signal on Linux; under Wine, which turns the signal into the
    console's Ctrl-C event whose default handler ends the process, with any
    status but the program's own exit status 1. */
bool ended_by_interrupt(int status);

/** The ending as text for test messages: "exit 1", "signal 9", ... */
std::string describe_status(int status);

/** A UDP port that is free and stays reserved for this process among every
    process that asks here, until it ends; -1 when none is left. The caller
    binds it, or has its child bind it, whenever it likes. */
int free_udp_port();

/** Send one datagram to @p address:@p port from a new socket, bound to
    @p from (an address of this machine, such as 127.0.0.2) when it is given,
    so that the datagram's source is that address. */
bool send_datagram(int port, const std::string& bytes, const char* address = "127.0.0.1",
                   const char* from = nullptr);

/** The sockets bound to UDP @p port on this machine, as /proc/net/udp gives
    them: the bytes waiting in their receive queues and the datagrams the
    kernel dropped on them (a full queue), summed. false (both 0) when no
    socket is bound to it. */
bool udp_port_counts(int port, long* queued, unsigned long* dropped);

/** Wait until no datagram waits on the sockets bound to @p port on this
    machine (the receive queues in /proc/net/udp are empty), or no such
    socket is left, for at most @p timeout_ms. false on time-out. Taken is
    not yet done: a bridge still taking its batch (on Windows a receive
    after another until none is left) may take the next datagram into it;
    wait_until_handled waits for the batch's end. */
bool wait_until_taken(int port, int timeout_ms = 5000);

/** What a datagram sent now may change, for wait_until_handled: the sizes
    of @p child's standard output and of the stand-in board's log
    @p board_log (0 while there is none). */
struct SeenSoFar {
    size_t out = 0;
    size_t board_log = 0;
};
SeenSoFar seen_so_far(const Child& child, const std::string& board_log);

/** Wait until the bridge has done what it took since @p before: the port's
    queue is empty (wait_until_taken), then @p child's standard output or
    the board's log has grown past @p before (a report is written only once
    its batch is whole, an echo after it). A datagram that shows nothing (no
    report, no line) waits @p quiet_ms and no longer: taken into the next
    batch it changes nothing that anyone sees. Sent after this, a datagram
    is taken in a batch of its own. Reads @p child's standard output. */
void wait_until_handled(Child& child, int port, const std::string& board_log, const SeenSoFar& before,
                        int quiet_ms = 2000);

/** Whether the tests run against the Windows build, under Wine
    (PELLWICK_TEST_PLATFORM=windows): it writes CR LF line ends (set
    ChildOptions::crlf_lines), and it cannot preload a library, so the tests
    with boards start PELLWICK_TEST_STANDIN_BINARY, the program built with the
    stand-in in hidapi's place. */
bool windows_target();

/** For a GoogleTest test that needs a pseudo-terminal: those are Linux's, so
    against the Windows build the test is skipped, and says why. */
#define SKIP_UNDER_WINDOWS_TARGET_WITHOUT_TERMINALS()                                                     \
    if (windows_target())                                                                                 \
    GTEST_SKIP() << "pseudo-terminals are Linux's; the Windows build's console is not tested under Wine"

/** The binary that runs with the stand-in's boards: @p binary on Linux (the
    stand-in is preloaded into it), PELLWICK_TEST_STANDIN_BINARY on Windows. */
std::string standin_binary(const std::string& binary);

/** The environment that sets up the stand-in: these devices and failures
    (hidapi_standin.h), its log at @p log_path. On Linux it preloads
    @p library; on Windows the log path is given as Wine's drive Z: names it,
    and the text goes in UTF-8 (each byte of @p devices one character) with a
    UTF-8 locale, so that Wine hands the same characters on. */
std::vector<std::string> standin_environment(const std::string& library, const std::string& devices,
                                             const std::string& fail, const std::string& log_path);

/** @p path (absolute) as the program under test names it: as it is on
    Linux, as Wine's drive Z: names it on Windows (Z:\tmp\x for /tmp/x). */
std::string native_path(const std::string& path);

/** The build of the program the process tests run: PELLWICK_TEST_BINARY when
    it is set, @p built otherwise. */
std::string test_binary(const char* built);

/** The program to run it under: PELLWICK_TEST_WRAPPER split at white space
    (valgrind and its options, say); empty when it is not set. */
std::vector<std::string> test_wrapper();

/** @p text as a terminal in its usual mode shows it to the other side: each
    line feed as CR LF. */
std::string on_terminal(std::string text);

/** A new directory of the test's own, /tmp/pellwick-NAME-XXXXXX, for the
    stand-in's log, device nodes and notices and the program's files.
    Returns its path; "" when it could not be made. */
std::string make_test_directory(const std::string& name);

/** Removes @p path (from make_test_directory) with everything in it. false
    when something could not be removed; "" does nothing and is true. */
bool remove_test_directory(const std::string& path);

/** Network namespaces of a test's own (ip netns add NAME), removed again
    when this goes out of scope, also when an assertion ended the test: each
    NAME with ip netns del, then /run/netns unmounted (and removed) when it
    was no mount before (ip netns add makes it one) and holds no namespace
    any more, so that a test run leaves no mount behind. */
struct NetworkNamespaces {
    explicit NetworkNamespaces(std::vector<std::string> names);
    ~NetworkNamespaces();
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;

    std::vector<std::string> names;
    bool run_netns_existed = false;
    bool run_netns_was_mount = false;
};

/** Whole contents of a file; "" when it does not exist. */
std::string read_file(const std::string& path);

/** Makes a FIFO at @p path for the stand-in's device notices
    (tests/udev_standin.cpp) and opens it for reading and writing without
    blocking, so that a notice written before the program opened it waits
    for it, the FIFO never reads as closed, and a write never blocks.
    Returns the descriptor, the caller's to close; -1 on failure. */
int open_notices_fifo(const std::string& path);

/** The CPU time process @p pid has used so far, user and system together
    (utime and stime of /proc/PID/stat), in milliseconds, to the clock tick
    (10 ms); -1 when it cannot be read. An idle row bounds it as well as the
    wake-ups: a process that never sleeps (a wait that does not wait) makes
    no voluntary context switch at all. */
long cpu_milliseconds(int pid);
