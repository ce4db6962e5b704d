/*
 * Maps the service program's arguments to one action: CommandLineOf joins the arguments after the
 * program name with single blanks, and VerbOf compares that whole string with four flags in either
 * case, falling back to running the service.
 */
#include "CommandLine.h"

namespace fwloadsvc {

Verb VerbOf(const std::string& commandLine)
{
    if (commandLine == "-i" || commandLine == "-I")
        return Verb::Install;
    if (commandLine == "-k" || commandLine == "-K")
        return Verb::Stop;
    if (commandLine == "-s" || commandLine == "-S")
        return Verb::Start;
    if (commandLine == "-u" || commandLine == "-U")
        return Verb::Remove;
    // Extra words make it no verb, so "-i x" also runs the service.
    return Verb::RunAsService;
}

std::string CommandLineOf(int argc, const char* const argv[])
{
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            commandLine += ' ';
        commandLine += argv[i];
    }
    return commandLine;
}

}  // namespace fwloadsvc
