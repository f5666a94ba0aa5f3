#ifndef TOLVEX_SIGN_TESTING_H_
#define TOLVEX_SIGN_TESTING_H_

#include <string_view>

// Test support of the tolvex-iso-sign front end (test code only).
namespace tolvex::sign::testing {

// The option listing that -h and a command-line error write to standard
// error, byte for byte: the text users see.
inline constexpr std::string_view kOptionListing =
    "  -conf string\n"
    "    \t--conf CONFIGURE\n"
    "    \tabout host, certificate number, appid, secret...\n"
    "  -f string\n"
    "    \t-f file_path\n"
    "    \tthe file to be signed, this argument must be present\n"
    "  -h\tthis help\n"
    "  -s string\n"
    "    \t-s sign_path\n"
    "    \tthe signature, this argument must be present\n"
    "  -tsa int\n"
    "    \t-tsa timeType\n"
    "    \t-1 no tsa;0 quillmere tsa;1 wosign tsa\n";

}  // namespace tolvex::sign::testing

#endif  // TOLVEX_SIGN_TESTING_H_
