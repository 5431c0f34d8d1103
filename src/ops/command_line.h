#pragma once

#include <span>
#include <string>

namespace ops {

// What the process was asked to do. Only an empty command line serves.
enum class Command { kServe, kVersion, kHelp, kCheckConfig, kUnknown };

Command ParseCommandLine(std::span<char* const> args);  // args[0] is the program's name

std::string VersionText();  // "quarn-api <version> (commit <hash>)\n"
std::string UsageText();    // one line, for standard error after a wrong argument
// The usage, the options and every setting with its default: one screen.
std::string HelpText();

}  // namespace ops
