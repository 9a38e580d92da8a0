// For the Windows tier only, never shipped: prints the words the Windows
// build gives each socket error code (socket_error_reason), one
// "CODE REASON" line per code on the command line, for the tier to compare
// with Linux's own words for the same failures.
//   socket_reasons.exe CODE...
#include <cstdio>
#include <cstdlib>

#include "platform.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const int code = std::atoi(argv[i]);
        std::printf("%d %s\n", code, socket_error_reason(code));
    }
    return 0;
}
