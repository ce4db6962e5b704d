// The platform's start-up code, as far as this program needs it: WinMain gets the arguments as
// one command line.
#include "CommandLine.h"
#include "ServiceShell.h"

int main(int argc, char* argv[])
{
    std::string commandLine = fwloadsvc::CommandLineOf(argc, argv);
    // The program has no window, so the show flag is never read.
    return WinMain(nullptr, nullptr, commandLine.data(), 0);
}
