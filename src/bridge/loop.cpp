#include "loop.h"

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "bridge.h"
#include "datagram.h"
#include "listing.h"
#include "text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Without device notices the board is asked about: while it is there, a read
// once a second has passed without a report written to it; while it is
// away, a search once a second. With notices the system says when it comes
// and goes, and a search every 30 s while it is away only makes up for a
// notice lost. The first look after a loss comes a second after it all the
// same: a board whose write failed while it stayed (it stalled a moment)
// sends no notice at all. A board that a look passed over (held by another
// Pellwick, not openable by this user) is looked at again once a second all
// the same: no notice comes when it becomes free.
constexpr auto IDLE_CHECK_INTERVAL = std::chrono::milliseconds(1000);
constexpr auto LOOK_INTERVAL = std::chrono::milliseconds(1000);
constexpr auto LOOK_INTERVAL_WITH_NOTICES = std::chrono::milliseconds(30000);
constexpr auto DROPS_LINE_INTERVAL = std::chrono::minutes(1);

// Which board is wanted: with -d that serial; without, the first free board
// until one is found, then only one with the serial of that one.
struct Wanted {
    bool any;
    std::wstring serial;
    std::wstring shown;  // -d as the messages show it (argument_shown)
};

enum class Look { FOUND, ABSENT, IN_USE };

// A wanted board that a look passed over, and why, as the listing says it:
// "Tarnel SERIAL is in use by another Pellwick", "Tarnel SERIAL cannot be
// opened: REASON" (a board that would not open: the listing's advice
// follows).
struct PassedOver {
    std::string path;
    std::wstring line;
    bool would_not_open;
};

// Serials are exact; a -d that differs from one only in the case of its
// letters (ASCII and Latin-1, what -d can carry) is named as a likely typo.
wchar_t folded(wchar_t c) {
    const bool upper = (c >= L'A' && c <= L'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7);
    return upper ? static_cast<wchar_t>(c + 0x20) : c;
}

bool same_but_for_case(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i) {
        if (folded(a[i]) != folded(b[i])) {
            return false;
        }
    }
    return i == a.size() && b[i] == L'\0';
}

// What is there when a look saw no wanted board, for the line after
// "Tarnel not found": "No Tarnel board is plugged in", "-d a1b2c3: did you
// mean A1B2C3?", "No board with serial ZZZ; boards here: A1B2C3, B4". ""
// without -d while boards are there: those were passed over, each said.
std::wstring why_absent(const Wanted& wanted, const BoardList* first) {
    if (first == nullptr || first->record == nullptr) {
        return L"No Tarnel board is plugged in";
    }
    if (wanted.any) {
        return L"";
    }
    for (const BoardList* node = first; node != nullptr && node->record != nullptr; node = node->next) {
        if (same_but_for_case(wanted.serial, board_serial(node->record))) {
            return L"-d " + wanted.shown + L": did you mean " + shown_serial(board_serial(node->record)) + L"?";
        }
    }
    std::wstring line = L"No board with serial " + wanted.shown + L"; boards here:";
    for (const BoardList* node = first; node != nullptr && node->record != nullptr; node = node->next) {
        line += (node == first ? L" " : L", ") + shown_serial(board_serial(node->record));
    }
    return line;
}

// Rebuilds the list of boards and opens the wanted one: on FOUND,
// selected_board designates it and board_lock holds it. A wanted board that
// another Pellwick holds is passed over, and the look goes on to the next
// with that serial (two boards may have one serial, or none): a named board
// is IN_USE only when every board with its serial is held. Like the choice
// without -d at start, only the first free board is tried. Every wanted
// board passed over is added to *passed_over; when no wanted board was
// there, *absent says what is (why_absent), otherwise it is "".
Look look_for_board(const Wanted& wanted, std::vector<PassedOver>* passed_over, std::wstring* absent) {
    selected_board = nullptr;  // the old list goes now
    passed_over->clear();
    bool in_use = false;
    bool seen = false;
    BoardList* const first = board_discover();
    for (BoardList* node = first; node != nullptr && node->record != nullptr; node = node->next) {
        BoardRecord* board = node->record;
        if (!wanted.any && std::wcscmp(board_serial(board), wanted.serial.c_str()) != 0) {
            continue;
        }
        seen = true;
        const std::wstring named = L"Tarnel " + shown_serial(board_serial(board)) + L" ";
        BoardLock lock = NO_BOARD_LOCK;
        if (!board_lock_take(board->path, &lock)) {
            in_use = true;
            passed_over->push_back({board->path, named + L"is " + IN_USE_VERDICT, false});
            continue;
        }
        std::wstring reason;
        // The device listing's check, the board kept open when it passes: a
        // handle opened without access (hidapi's Windows fallback) fails
        // the read, and would fail every write.
        const int check = board_check_open(board->path, &board->device, &reason);
        if (check != 0) {
            board_lock_release(lock);
            passed_over->push_back({board->path, named + check_verdict(check, reason.c_str()), true});
            *absent = L"";
            return Look::ABSENT;
        }
        selected_board = node;
        board_lock = lock;
        *absent = L"";
        return Look::FOUND;
    }
    *absent = seen ? L"" : why_absent(wanted, first);
    return in_use && !wanted.any ? Look::IN_USE : Look::ABSENT;
}

void say_board(const wchar_t* serial, const wchar_t* what) {
    say_wide(L"Tarnel " + printable_serial(serial) + what);
}

// Says why the boards a look passed over were not taken, after "Tarnel not
// found" (or the in-use line): each board once, and again only when its
// reason changes. Later looks say a board's line only once two looks in a
// row gave it, so that a board just plugged in, whose node refuses this
// user until udev has applied its rule (under a second), says nothing.
// The first board that would not open is followed by the listing's advice,
// once a run. What is there when no wanted board is (why_absent) is said
// at once, and again only when it changes.
struct PassedOverLines {
    std::vector<PassedOver> said;       // what the last line of each board present said
    std::vector<PassedOver> last_look;  // what the previous look found
    std::wstring absent_said;           // the last look's why_absent, once said
    bool advice_said = false;
};

bool holds(const std::vector<PassedOver>& lines, const PassedOver& line) {
    for (const PassedOver& held : lines) {
        if (held.path == line.path && held.line == line.line) {
            return true;
        }
    }
    return false;
}

void say_passed_over(PassedOverLines* lines, const std::vector<PassedOver>& look, const std::wstring& absent,
                     bool at_start) {
    // A search that failed found nothing, whatever is there: no news.
    if (!board_discover_failed()) {
        if (!absent.empty() && absent != lines->absent_said) {
            say_wide(absent + L"\n");
        }
        lines->absent_said = absent;
    }
    std::vector<PassedOver> said;
    for (const PassedOver& board : look) {
        const bool say_it = !holds(lines->said, board) && (at_start || holds(lines->last_look, board));
        if (say_it) {
            say_wide(board.line + L"\n");
        }
        if (const char* advice = board_access_advice(); say_it && board.would_not_open && !lines->advice_said &&
                                                        advice != nullptr) {
            say_line(advice);
            lines->advice_said = true;
        }
        if (say_it || holds(lines->said, board)) {
            said.push_back(board);
        } else {
            for (const PassedOver& before : lines->said) {
                if (before.path == board.path) {
                    said.push_back(before);
                }
            }
        }
    }
    lines->said = said;
    lines->last_look = look;
}

uint32_t frame_state(const uint8_t* values) {
    uint32_t state = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        if (values[i] != 0) {
            state |= uint32_t{1} << i;
        }
    }
    return state;
}

// The outputs as the reports of these values leave the board.
uint32_t shadow_after(uint32_t shadow, const uint8_t* values, int32_t count) {
    if (count == 2 && values[0] >= 1 && values[0] <= 32) {
        const uint32_t bit = uint32_t{1} << (values[0] - 1);
        return values[1] != 0 ? shadow | bit : shadow & ~bit;
    }
    if (count == static_cast<int32_t>(MAX_VALUES)) {
        return frame_state(values);
    }
    return shadow;
}

// Two values switch one output (none for a first value of 0), 128 set all
// 32; anything else sends nothing.
bool sends_a_report(const uint8_t* values, int32_t count) {
    return (count == 2 && values[0] != 0) || count == static_cast<int32_t>(MAX_VALUES);
}

// The mask of the report of a datagram that sends_a_report: one output for
// a pair (none for a first value above 32), all for a frame.
uint32_t report_mask(const uint8_t* values, int32_t count) {
    if (count == 2) {
        return values[0] <= 32 ? uint32_t{1} << (values[0] - 1) : 0;
    }
    return ALL_OUTPUTS;
}

// The receive loop's state between datagrams.
struct Loop {
    LoopSettings settings;
    Wanted wanted;
    BoardRecord* board = nullptr;  // the open board; nullptr while it is away
    std::wstring serial;           // its serial, for the lost line
    uint32_t shadow = 0;           // the outputs as the datagrams set them since start
    Clock::time_point next_look{};
    // The board's next check: a second after the last report written to it
    // or the last check.
    Clock::time_point next_check{};
    RefusalLog refusals;           // the senders named for datagrams ignored
    bool found_once = false;       // whether a board was taken since start
    PassedOverLines passed_over_lines;  // until then
    LoopWait* wait = nullptr;      // the socket and the device notices
    DeviceNotices notices = DeviceNotices::NONE;
    // The system's count of datagrams dropped on the full socket, as the
    // receives give it, the count the last drops line said, and when the
    // next may come.
    uint32_t drops = 0;
    uint32_t drops_said = 0;
    Clock::time_point next_drops_line{};
};

// When the next look is due after one now, which passed a wanted board over
// or not (a loss puts the next a second later, LOOK_INTERVAL). A look whose search failed (its
// child crashed or hung) says nothing about the board, and no notice comes
// for a board that was there all along: the next comes a second later.
void schedule_look(Loop& loop, bool passed_over) {
    const bool notices = loop.notices == DeviceNotices::ACTIVE && !passed_over && !board_discover_failed();
    loop.next_look = Clock::now() + (notices ? LOOK_INTERVAL_WITH_NOTICES : LOOK_INTERVAL);
}

[[noreturn]] void wait_failed() {
    say("Could not wait for datagrams : %d\n", socket_last_error());
    fatal_exit();
}

void take_found_board(Loop& loop) {
    loop.board = selected_board->record;
    loop.serial = board_serial(loop.board);
    loop.wanted = {false, loop.serial, printable_serial(loop.serial.c_str())};
    loop.found_once = true;
}

// Without --reconnect a lost board ends the run as a failed write does. With
// it the first look comes a second later, notices or not.
void lose_board(Loop& loop) {
    if (!loop.settings.reconnect) {
        say_line("Tarnel Error!!");
        fatal_exit();
    }
    say_board(loop.serial.c_str(), L" lost; waiting for it\n");
    board_close(loop.board);
    board_lock_release(board_lock);
    board_lock = NO_BOARD_LOCK;
    selected_board = nullptr;
    loop.board = nullptr;
    loop.next_look = Clock::now() + LOOK_INTERVAL;
}

// Input reads that a check of the board takes at most: more than either
// system keeps for a handle not read (hidraw 64 reports, Windows' HID driver
// 32 unless told otherwise, at most 512).
constexpr int CHECK_READS_MAX = 600;

// Reads of the board that do not wait ask the system whether the board is
// still there. Only a failed read (it is gone) or one with nothing to give
// (it is there) answers: a report read on the way, dropped, may have been
// taken before a pull (on Windows hidapi's overlapped read finishes so), so
// the reads go on. A board that still gives reports after CHECK_READS_MAX
// of them sends them as fast as they are read, and is there.
void check_board_is_there(Loop& loop) {
    unsigned char input_report[INPUT_REPORT_SIZE];
    loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
    if (loop.board == nullptr) {
        return;
    }
    for (int reads = 0; reads < CHECK_READS_MAX; ++reads) {
        const int read = board_poll_inputs(loop.board, input_report, 0);
        if (read < 0) {
            lose_board(loop);
            return;
        }
        if (read == 1) {
            return;
        }
    }
}

// Without notices, datagrams that write no report keep the wait from timing
// out as well as those that do; the board is checked all the same once a
// second has passed without a report.
void check_board_when_due(Loop& loop) {
    if (loop.board != nullptr && loop.notices != DeviceNotices::ACTIVE && Clock::now() >= loop.next_check) {
        check_board_is_there(loop);
    }
}

// The ready line, then the whole shadow state in one report before any
// other; a failed write there is a loss again.
void write_shadow(Loop& loop) {
    say_board(loop.serial.c_str(), L" ready\n");
    if (board_write_outputs(loop.board, loop.shadow, ALL_OUTPUTS) != 0) {
        lose_board(loop);
        return;
    }
    loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
}

// Away: one search. Back: the shadow state written.
void look_again(Loop& loop) {
    std::vector<PassedOver> passed_over;
    std::wstring absent;
    const Look look = look_for_board(loop.wanted, &passed_over, &absent);
    schedule_look(loop, !passed_over.empty());
    if (look != Look::FOUND) {
        // Until the first board is taken, why the boards there are not; a
        // lost board's own lost line says already that it is waited for.
        if (!loop.found_once) {
            say_passed_over(&loop.passed_over_lines, passed_over, absent, false);
        }
        return;
    }
    take_found_board(loop);
    write_shadow(loop);
}

void say_no_notices() {
    say_line("No device notices here: looking for the board once a second");
}

// Milliseconds from now until @p due, at least 0.
int milliseconds_until(Clock::time_point due) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    return left > 0 ? static_cast<int>(left + 1) : 0;
}

// Nothing to receive: waits for a datagram, a notice, or the time the
// board's next check or look is due, and does what came. With notices and
// the board there nothing else wakes the process.
void wait_for_something(Loop& loop) {
    int timeout_ms = -1;
    if (loop.board == nullptr) {
        timeout_ms = milliseconds_until(loop.next_look);
    } else if (loop.notices != DeviceNotices::ACTIVE) {
        timeout_ms = milliseconds_until(loop.next_check);
    }
    const int wakes = loop_wait(loop.wait, timeout_ms);
    if (wakes < 0) {
        wait_failed();
    }
    if ((wakes & WAKE_NOTICES_ACTIVE) != 0) {
        // What came or went while the notices were being set up was not
        // noticed: a board away is looked for, one there checked, at once.
        loop.notices = DeviceNotices::ACTIVE;
    }
    if ((wakes & WAKE_NOTICES_FAILED) != 0) {
        loop.notices = DeviceNotices::NONE;
        if (loop.settings.reconnect) {
            say_no_notices();
        }
    }
    // A board that stayed plugged in through a sleep may have been reset,
    // its outputs off, with no notice: once it passed the removal's check it
    // gets the shadow state again. One away is looked for at once. Only
    // --reconnect asks for resumes.
    const bool resumed = (wakes & WAKE_RESUMED) != 0;
    if (resumed) {
        say_line("Resumed from sleep");
    }
    if (loop.board != nullptr) {
        if ((wakes & (WAKE_REMOVAL | WAKE_NOTICES_ACTIVE)) != 0) {
            // The removal may have been another board's: the board's own
            // read says. So it does for a pull before the notices became
            // active.
            check_board_is_there(loop);
        } else {
            check_board_when_due(loop);
        }
    }
    if (resumed && loop.board != nullptr) {
        write_shadow(loop);
    }
    // After the removal's check, so that a loss in this wake never puts off
    // an arrival of the same wake (a replug while the process was stopped, a
    // monitor that ran over and gives both).
    if (((wakes & (WAKE_ARRIVAL | WAKE_NOTICES_ACTIVE)) != 0 || resumed) && loop.board == nullptr) {
        loop.next_look = Clock::now();
    }
}

// The datagrams taken since the last report that are not written and echoed
// yet: the state they set is in the shadow already.
struct Batch {
    int datagrams = 0;
    bool report = false;     // whether one of them writes a report
    uint32_t mask = 0;       // the union of their reports' masks
    char* echoes = nullptr;  // their echo lines, room for SOCKET_RECEIVE_BATCH_MAX
    size_t echo_length = 0;
};

// One report for the whole batch: the state as its datagrams leave it, on
// the outputs any of them names, so that an output none of them names is
// left as it is, as their single reports would have left it. A batch of
// one datagram writes what that datagram alone always wrote. A failed write
// ends the run before the echoes; with --reconnect the datagrams are taken
// all the same. A report written is as good as a check. Then the echoes,
// in one write.
void finish_batch(Loop& loop, Batch& batch) {
    if (batch.datagrams == 0) {
        return;
    }
    if (loop.board != nullptr && batch.report) {
        if (board_write_outputs(loop.board, loop.shadow & batch.mask, batch.mask) != 0) {
            lose_board(loop);
        } else {
            loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
        }
    } else {
        check_board_when_due(loop);
    }
    if (batch.echo_length > 0) {
        std::fwrite(batch.echoes, 1, batch.echo_length, stdout);
        std::fflush(stdout);
    }
    batch.datagrams = 0;
    batch.report = false;
    batch.mask = 0;
    batch.echo_length = 0;
}

// A datagram from a sender --from leaves out, and with --reconnect one
// longer than RECV_LIMIT, changes nothing and ends nothing. Its sender is
// named once, and the lines of all of them come at most once a second,
// after the datagrams before it are written and echoed; while the board is
// away, the looks come as ever.
void ignore_datagram(Loop& loop, Batch& batch, Ipv4Address sender, const char* why) {
    const auto now_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    if (refusal_is_named(&loop.refusals, sender, now_ms)) {
        finish_batch(loop, batch);
        const unsigned char* a = sender.bytes;
        say("Datagram from %u.%u.%u.%u ignored: %s\n", a[0], a[1], a[2], a[3], why);
    }
    check_board_when_due(loop);
}

// Applies one datagram of a batch to the shadow and adds its report and its
// echo to the batch. One that ends the run ends it once the datagrams before
// it are written and echoed.
void take_datagram(Loop& loop, Batch& batch, const ReceivedDatagram& datagram, char* text, uint8_t* values) {
    const long received = datagram.length;
    const bool arrived = received >= 0 || received == SOCKET_RECEIVE_TOO_LONG;
    if (arrived && !source_filter_allows(*loop.settings.from, datagram.sender)) {
        ignore_datagram(loop, batch, datagram.sender, "not a --from address");
        return;
    }
    // With --reconnect nothing that arrives ends the run: anyone who can
    // reach the port could otherwise stop a service for good.
    if (received == SOCKET_RECEIVE_TOO_LONG && loop.settings.reconnect) {
        ignore_datagram(loop, batch, datagram.sender, "longer than 519 bytes");
        return;
    }
    if (received < 0) {
        finish_batch(loop, batch);
        say("recvfrom() failed with error code : %d\n", datagram.error);
        fatal_exit();
    }
    text[received] = '\0';

    const int32_t count = parse_datagram(text, static_cast<uint32_t>(received), values, MAX_VALUES);
    loop.shadow = shadow_after(loop.shadow, values, count);
    if (sends_a_report(values, count)) {
        batch.report = true;
        batch.mask |= report_mask(values, count);
    }
    ++batch.datagrams;
    if (!loop.settings.quiet) {
        batch.echo_length += format_echo(text, static_cast<size_t>(received), batch.echoes + batch.echo_length);
    }
}

// The system's count of datagrams it dropped because the socket's queue was
// full, said at most once a minute: the outputs they set are wrong until
// LEDBlinky sends them again. Said after a batch, since the count comes
// with the datagrams received.
void say_drops_when_due(Loop& loop) {
    const uint32_t dropped = loop.drops - loop.drops_said;
    if (dropped == 0 || Clock::now() < loop.next_drops_line) {
        return;
    }
    say("%lu datagrams were dropped before Pellwick could read them: outputs may be wrong until LEDBlinky sends "
        "them again\n",
        static_cast<unsigned long>(dropped));
    loop.drops_said = loop.drops;
    loop.next_drops_line = Clock::now() + DROPS_LINE_INTERVAL;
}

// After a report is written, every datagram waiting is taken, up to
// SOCKET_RECEIVE_BATCH_MAX, before the next: a board takes one report an
// interval of its endpoint (1 or 10 ms), and a sender faster than that
// would otherwise fill the socket's queue, and the system would drop what
// comes next. After a wait the first datagram has a batch of its own, as
// when nothing waits behind it: so the receive that takes it is one
// recvfrom on Windows too, where a batch costs one more that finds nothing.
//
// Without notices a board pulled out is otherwise noticed only by the next
// write to it. So a second without a datagram ends the wait, and the board is
// checked; so is it when a batch that writes nothing comes a second or
// more after the last report or check. While datagrams queue up, none of
// this happens: the board there costs one receive, one write and one echo a
// batch, and the wait only comes when the socket has nothing.
[[noreturn]] void receive_loop(Loop& loop, char* buffers, uint8_t* values) {
    static ReceivedDatagram datagrams[SOCKET_RECEIVE_BATCH_MAX];
    static char echoes[SOCKET_RECEIVE_BATCH_MAX * ECHO_LINE_MAX];
    Batch batch;
    batch.echoes = echoes;
    // Where the system cannot count its drops, none are said.
    socket_count_drops(udp_socket);
    bool waited = true;  // since the last batch: the start counts as a wait
    for (;;) {
        if (loop.board == nullptr && Clock::now() >= loop.next_look) {
            look_again(loop);
            continue;
        }
        const int taken = socket_receive_batch(udp_socket, buffers, RECV_LIMIT, datagrams,
                                               waited ? 1 : SOCKET_RECEIVE_BATCH_MAX, &loop.drops);
        if (taken == 0) {
            wait_for_something(loop);
            waited = true;
            continue;
        }
        waited = false;
        for (int i = 0; i < taken; ++i) {
            take_datagram(loop, batch, datagrams[i], buffers + static_cast<size_t>(i) * (RECV_LIMIT + 1), values);
        }
        finish_batch(loop, batch);
        say_drops_when_due(loop);
    }
}

}  // namespace

void run_bridge(const LoopSettings& settings, char* buffer, uint8_t* values) {
    Loop loop;
    loop.settings = settings;
    loop.wanted = {settings.board_name[0] == '\0', L"", argument_shown(settings.board_name)};
    if (!loop.wanted.any) {
        wchar_t wide_board_name[DEVICE_NAME_MAX + 1];
        widen_name(settings.board_name, wide_board_name, DEVICE_NAME_MAX + 1);
        loop.wanted.serial = wide_board_name;
    }

    if (board_init() != 0) {
        // No board can ever be found without hidapi, with --reconnect too:
        // what it lacks is the system's (on Windows a function of hid.dll or
        // cfgmgr32.dll), not a board that may come.
        say_wide(L"hidapi could not start: " + shown_reason(board_error()) + L"\n");
        fatal_exit();
    }
    // Before the first look, so that a board that comes after it is noticed.
    loop.wait = loop_wait_start(udp_socket, BOARD_VENDOR_ID, BOARD_PRODUCT_ID, &loop.notices);
    if (loop.wait == nullptr) {
        wait_failed();
    }
    if (settings.reconnect && loop.notices == DeviceNotices::NONE) {
        say_no_notices();
    }
    if (settings.reconnect) {
        // Where resumes cannot be told, the board is written again only
        // by the datagrams, as without --reconnect.
        loop_wait_watch_resume(loop.wait);
    }
    std::vector<PassedOver> passed_over;
    std::wstring absent;
    const Look look = look_for_board(loop.wanted, &passed_over, &absent);
    if (look == Look::FOUND) {
        take_found_board(loop);
        say_board(loop.serial.c_str(), L" ready\n\n");
    } else if (look == Look::IN_USE) {
        say_board(loop.wanted.serial.c_str(), settings.reconnect ? L" is in use by another Pellwick; waiting for it\n"
                                                                 : L" is in use by another Pellwick\n");
        // That line says it for every board with the serial.
        loop.passed_over_lines.said = passed_over;
        loop.passed_over_lines.last_look = passed_over;
    } else {
        say_line(settings.reconnect ? "Tarnel not found; waiting for it" : "Tarnel not found");
        say_passed_over(&loop.passed_over_lines, passed_over, absent, true);
    }
    if (look != Look::FOUND && !settings.reconnect) {
        fatal_exit();
    }
    say_line("Waiting for LEDBlinky data...\n");
    schedule_look(loop, !passed_over.empty());
    loop.next_check = Clock::now() + IDLE_CHECK_INTERVAL;
    receive_loop(loop, buffer, values);
}
