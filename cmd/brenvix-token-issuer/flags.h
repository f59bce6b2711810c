// The command-line flags of the token issuer: four Datadog settings, each
// written with two leading dashes, its value after "=" or as the next
// argument. Arguments that are not flags are ignored.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace brenvix::cmd {

struct FlagValues {
  // Flags given on the command line, by bound configuration key.
  std::map<std::string, std::string> given;
  // Defaults of all four flags, by bound configuration key.
  std::map<std::string, std::string> defaults;
};

struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  FlagValues values;
  // For kError: the parser's message (without the usage text).
  std::string error;
};

// The usage text: the flags with their types, help texts and defaults.
std::string Usage(std::string_view program = "brenvix-token-issuer");

// Parses the arguments that follow the program name.
FlagParse ParseFlags(std::span<const std::string_view> args);

// Parses the process arguments. Help prints the usage on standard error and
// ends the process with status 0; a bad flag prints the error and the usage
// on standard error and ends it with status 2. Nothing goes to standard
// output and nothing is logged.
FlagValues ParseFlagsOrExit(int argc, char** argv);

}  // namespace brenvix::cmd
