/*
 * Binds the tool's five options to the members of Options. The help texts of -f, -s, -conf and
 * -tsa start with a line that names the option's value.
 */
#include "sign/options.h"

namespace tolvex::sign {

void RegisterOptions(flags::FlagSet& flags, Options* options) {
  flags.Bool(&options->h, "h", "this help");
  flags.String(&options->f, "f",
               "-f file_path\nthe file to be signed, this argument must be "
               "present");
  flags.String(&options->s, "s",
               "-s sign_path\nthe signature, this argument must be present");
  flags.String(&options->conf, "conf",
               "--conf CONFIGURE\nabout host, certificate number, appid, "
               "secret...");
  flags.Int64(&options->tsa, "tsa",
              "-tsa timeType\n-1 no tsa;0 quillmere tsa;1 wosign tsa");
}

}  // namespace tolvex::sign
