/*
 * Starts the signing server for one test by handing its command line and the file paths derived
 * from DIR and NAME to BackgroundServer.
 */
#include "server_process.h"

namespace tolvex::e2e {

std::string SignServerPath() { return TOLVEX_SIGN_SERVER_PATH; }

// The same DIR/NAME.port path goes to the server as --port-file and to BackgroundServer, which
// waits on it, so distinct names keep two servers in one directory apart.
SignServerProcess::SignServerProcess(const std::string& config,
                                     const std::string& dir,
                                     const std::string& name)
    : BackgroundServer({SignServerPath(), "serve", "--config", config,
                        "--port-file", dir + "/" + name + ".port"},
                       dir + "/" + name + ".port", "",
                       dir + "/" + name + ".log", "the signing server") {}

}  // namespace tolvex::e2e
