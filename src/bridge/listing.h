// The device listing (-l, --list): every device with the board's USB ids,
// whether each board opens for this user and, if not, why; then how many
// boards can be used and the -d value that picks each.
#pragma once

#include <string>

/** @brief Print the listing to standard output, one line per device in
    discovery order, then one summary line.

    Starts the board layer and shuts it down again. Each board is opened and
    closed again at once, unless another Pellwick holds it
    (board_lock_held_elsewhere);
    nothing is written to any device. The lines:

      Tarnel SERIAL at PATH: can be opened
      Tarnel SERIAL at PATH: cannot be opened: REASON
      Tarnel SERIAL at PATH: in use by another Pellwick
      Passed over SERIAL at PATH: product string "PRODUCT", not "Karrow HID Port"
      Passed over SERIAL at PATH: no product string, not "Karrow HID Port"
      No device with the Tarnel board's USB ids 04d8:f468 is present.
      hidapi did not start: REASON
      ADVICE                          (the platform's board_access_advice(),
                                       once, when a board cannot be opened)
      SUMMARY                         (always last, see below)

    Serial numbers, product strings, paths and reasons show their control
    characters as \xHH (a path, in UTF-8 as hidapi gives it, also each byte
    that is no UTF-8: printable_utf8); an empty serial number shows as "(no
    serial number)".

    The summary counts the boards that can be opened and says what picks
    them:

      0 Tarnel boards can be used.
      0 Tarnel boards can be used (N in use by another Pellwick).   (N boards are held)
      1 Tarnel board can be used: SERIAL (no -d needed).   (it is the first board)
      2 Tarnel boards can be used: -d SERIAL, -d SERIAL.   (otherwise, each in order)

    where a board that -d cannot pick shows as "SERIAL (-d cannot pick it:
    WHY)", WHY being "no serial number", "more than 12 characters",
    "characters beyond U+00FF" or "an earlier board has the same serial
    number".

    @returns The exit status: 0 when at least one board can be opened, 1
             otherwise (also when every board is held by another Pellwick:
             none can be used by this one).
*/
int list_devices();

/** The listing's word for a board that another Pellwick holds. A static
    string, not to be freed. */
extern const wchar_t* const IN_USE_VERDICT;

/** @brief The listing's word for the result of board_check_open (or the same
    check made another way): "can be opened" for 0, "cannot be opened for
    writing: REASON" for BOARD_CHECK_NOT_WRITABLE, "cannot be opened: REASON"
    for any other.

    @param check  board_check_open's result.
    @param reason Why it failed, as the system says it (its line end and
                  trailing spaces dropped, control characters shown as \xHH,
                  "no reason given" when empty); nullptr is empty. Read only
                  when @p check is not 0; owned by the caller.
    @returns The words, without line end. */
std::wstring check_verdict(int check, const wchar_t* reason);

/** @brief A reason as the system gives it (hid_error's text) as the
    listing shows it: its line end and trailing spaces dropped, control
    characters as \xHH, "no reason given" when empty or nullptr. */
std::wstring shown_reason(const wchar_t* reason);

/** @brief A serial number as the listing shows it: control characters as
    \xHH, "(no serial number)" for an empty one. */
std::wstring shown_serial(const std::wstring& serial);
