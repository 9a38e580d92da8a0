// The program's own texts that more than one test file expects, byte for byte.
#pragma once

#include <string>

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
