// The command line of the service program: one of four verbs, or a start as the service.
#pragma once

#include <string>

namespace fwloadsvc {

enum class Verb { Install, Stop, Start, Remove, RunAsService };

// Only the whole command line "-i", "-k", "-s" or "-u" (either case) is a verb; anything else,
// the empty line of a start by the service manager included, runs the service.
Verb VerbOf(const std::string& commandLine);

// The command line as the platform hands it to WinMain: the arguments after the program name,
// joined by single blanks and otherwise unchanged.
std::string CommandLineOf(int argc, const char* const argv[]);

}  // namespace fwloadsvc
