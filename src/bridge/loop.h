// The choice of the board and the receive loop, with its two states: the
// board there (each datagram drives it) and, with --reconnect, the board
// away (each datagram goes into the shadow state, and the board is looked
// for until it is back: at the system's notice of its arrival, or where no
// notices come about once a second).
#pragma once

#include <cstdint>

#include "source_filter.h"

/** What the command line asks of the board and the loop. */
struct LoopSettings {
    const char* board_name;  ///< -d: the serial number, "" for the first board
    bool quiet;              ///< --quiet: no echo of the datagrams
    bool reconnect;          ///< --reconnect: the board never ends the run
    /// --from: the senders whose datagrams are taken (all when it is empty);
    /// owned by the caller, for the whole run, not nullptr.
    const SourceFilter* from;
};

/** @brief Start the board layer, choose and open the board, print the ready
    lines, then receive datagrams until the run ends. Never returns.

    The board: the one whose serial number is @p settings.board_name, or
    without one the first board that no other Pellwick holds
    (board_lock_take). It must open and give one read that does not wait,
    as the device listing checks it. Without --reconnect a board that is
    not there or not usable is "Tarnel not found" and one that another
    Pellwick holds (named by -d) "Tarnel SERIAL is in use by another
    Pellwick", each followed by the exit path; with it, the same lines
    ("Tarnel not found; waiting for it" for the first, "...; waiting for
    it" after the second) and the wait. A board that another Pellwick holds
    is passed over, and the search goes on to the next with the serial;
    after "Tarnel not found" comes one line for each board passed over, in
    the listing's words (check_verdict): "Tarnel SERIAL is in use by another
    Pellwick", "Tarnel SERIAL cannot be opened: REASON", the first of the
    latter kind followed, once a run, by the listing's advice line
    (board_access_advice). When no wanted board is there, one line says what
    is: "No Tarnel board is plugged in", "No board with serial ZZZ; boards
    here: A1B2C3, B4" (every board's serial as the listing shows it), or
    "-d a1b2c3: did you mean A1B2C3?" for a serial that differs only in the
    case of its letters (it is not taken: serials are exact); ZZZ and
    a1b2c3 as argument_shown shows -d. While it waits for the first board,
    a board's line comes again only when its reason changes and two looks
    in a row gave the new one; the line of what is there comes again at once
    whenever it changes (a search that failed changes nothing).

    An hidapi that does not start (board_init failing) is "hidapi could not
    start: REASON" (hid_error(NULL), as shown_reason shows it) instead of
    "Tarnel not found", then the exit path, with --reconnect too.

    A datagram from a sender that @p settings.from leaves out is dropped
    before anything else: no report, no shadow change, no echo, and one
    longer than RECV_LIMIT does not end the run. With --reconnect so is a
    datagram longer than RECV_LIMIT from any sender ("Datagram from A.B.C.D
    ignored: longer than 519 bytes"). Such a sender is named once
    (refusal_is_named, one log for both kinds).

    When the board goes: with device notices (loop_wait_start), a removal
    of a device with the board's ids makes one read of the board that does
    not wait, and a failed one is the loss; nothing else reads the board,
    and while no datagram comes nothing wakes the process. An arrival while
    the board is away starts a look at once; a look also comes 30 s after
    the last one, and one second after a look that passed a wanted board
    over. Without notices ("No device notices here: looking for the board
    once a second", said with --reconnect), the board is checked once a
    second has passed without a report written to it, whatever arrives,
    and looked for once a second while it is away. Notices still being set
    up (Windows) count as none until they are there, and then a look comes
    at once. A failed wait is "Could not wait for datagrams : N" and the
    exit path.

    Every datagram waiting after a report is written is taken (up to
    SOCKET_RECEIVE_BATCH_MAX), applied in order, and carried by one report:
    the state as they leave it, on the outputs any of them names; then
    their echoes, in one write. One datagram alone writes its own report.
    Where the system counts the datagrams it drops on the full socket
    (Linux), a count that grew is said after a batch, at most once a
    minute: "N datagrams were dropped before Pellwick could read them:
    outputs may be wrong until LEDBlinky sends them again".

    Needs udp_socket bound (bridge.h). @p buffer holds
    SOCKET_RECEIVE_BATCH_MAX * (RECV_LIMIT + 1) bytes and @p values
    MAX_VALUES; both belong to the caller, for the whole run.
*/
[[noreturn]] void run_bridge(const LoopSettings& settings, char* buffer, uint8_t* values);
