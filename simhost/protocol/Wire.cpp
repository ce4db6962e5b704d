/*
 * Picks the simulated host's socket path from the environment: a non-empty override, else the
 * runtime directory, else a per-user file under /tmp.
 */
#include "Wire.h"

#include <cstdlib>
#include <unistd.h>

namespace simhost::wire {

std::string defaultSocketPath()
{
    if (const char* path = std::getenv("ORVEX_SIMHOST"); path && *path)
        return path;
    if (const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR"); runtimeDir && *runtimeDir)
        return std::string(runtimeDir) + "/orvex-simhost.sock";
    return "/tmp/orvex-simhost-" + std::to_string(getuid()) + ".sock";
}

}  // namespace simhost::wire
