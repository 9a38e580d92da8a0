// The device listing (-l, --list): every device with the board's USB ids,
// whether each board opens for this user and, if not, why; then how many
// boards can be used and the -d value that picks each.
#pragma once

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
    characters as \xHH; an empty serial number shows as "(no serial number)".

    The summary counts the boards that can be opened and says what picks
    them:

      0 Tarnel boards can be used.
      1 Tarnel board can be used: SERIAL (no -d needed).   (it is the first board)
      2 Tarnel boards can be used: -d SERIAL, -d SERIAL.   (otherwise, each in order)

    where a board that -d cannot pick shows as "SERIAL (-d cannot pick it:
    WHY)", WHY being "no serial number", "more than 12 characters",
    "characters beyond U+00FF" or "an earlier board has the same serial
    number".

    @returns The exit status: 0 when at least one board can be opened, 1
             otherwise.
*/
int list_devices();
