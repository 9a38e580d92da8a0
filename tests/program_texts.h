// The program's own texts that more than one test file expects, byte for byte.
#pragma once

#include <string>

#include "process.h"

inline const std::string kBanner = "\nPellwick\n\n";

// For an option the option parser rejects: three tabs before each line feed.
inline const std::string kUsageA =
    "Usage: Pellwick [options] [data]\t\t\t\noptions:\t\t\t\n-p, --port    \tlistening port\t\t\t\n"
    "-d, --device  \tTarnel device name [any]\t\t\t\n-h, --hide\tHide Window [no]\t\t\t\n"
    "example: Pellwick.exe -p 1025\n";

// For a missing or out-of-range port: two tabs before each line feed.
inline const std::string kUsageB =
    "Usage: Pellwick [options] [data]\t\t\noptions:\t\t\n-p, --port    \tlistening port\t\t\n"
    "-d, --device  \tTarnel device name [any]\t\t\n-h, --hide\tHide Window [no]\t\t\n"
    "example: Pellwick.exe -p 1025\n";

// With --reconnect where the system gives no device notices (the stand-in's
// FIFO not set up), right after the socket's lines.
inline const std::string kNoNotices = "No device notices here: looking for the board once a second\n";

// After the first board that cannot be opened, once: the platform's advice
// (board_access_advice), as --list and the bridge give it.
inline std::string access_advice() {
    return windows_target()
               ? "A board that cannot be opened is held by another program that does not share it, or Windows "
                 "refuses this user access to it: end that program, or unplug the board and plug it in again.\n"
               : "To let this user open a board: install the udev rule 70-pellwick.rules (the package does), add "
                 "the user to the group plugdev (sudo usermod -aG plugdev USER), log in again, and plug the board "
                 "in again.\n";
}
