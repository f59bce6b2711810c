#include "cmd/brenvix-token-issuer/flags.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/hcl1/numbers.h"

namespace brenvix::cmd {
namespace {

struct Flag {
  std::string_view name;
  std::string_view type;  // "string" or "int"
  std::string_view default_value;
  std::string_view help;
  std::string_view key;
};

constexpr Flag kFlags[] = {
    {"datadog-agent-host", "string", "", "Datadog agent host", "datadog.agent_host"},
    {"datadog-env", "string", "", "Datadog env", "datadog.env"},
    {"datadog-stats-port", "int", "8125", "Datadog statsd port", "datadog.statsd_port"},
    {"datadog-version", "string", "", "Datadog version", "datadog.version"},
};

const Flag* Find(std::string_view name) {
  for (const Flag& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagParse Failure(std::string message) {
  FlagParse p;
  p.outcome = FlagParse::Outcome::kError;
  p.error = std::move(message);
  return p;
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  std::size_t width = 0;
  for (const Flag& f : kFlags) width = std::max(width, f.name.size() + f.type.size() + 1);
  for (const Flag& f : kFlags) {
    std::string left = fmt::format("{} {}", f.name, f.type);
    std::string line = fmt::format("      --{:<{}}   {}", left, width, f.help);
    if (!f.default_value.empty()) line += fmt::format(" (default {})", f.default_value);
    out += line + "\n";
  }
  return out;
}

FlagParse ParseFlags(std::span<const std::string_view> args) {
  FlagParse p;
  for (const Flag& f : kFlags) p.values.defaults[std::string(f.key)] = std::string(f.default_value);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // not a flag
    if (a[1] != '-') {
      // Short flags: only "-h" exists, and it decides at the first letter.
      if (a[1] == 'h') {
        p.outcome = FlagParse::Outcome::kHelp;
        return p;
      }
      return Failure(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a));
    }
    std::string_view body = a.substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Failure(fmt::format("bad flag syntax: {}", a));
    }
    std::string_view name = body;
    std::optional<std::string_view> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "help") {
      p.outcome = FlagParse::Outcome::kHelp;
      return p;
    }
    const Flag* f = Find(name);
    if (f == nullptr) return Failure(fmt::format("unknown flag: --{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return Failure(fmt::format("flag needs an argument: --{}", name));
      value = args[++i];
    }
    std::string text(*value);
    if (f->type == "int") {
      auto n = hcl1::ParseInt(text);
      if (!n) {
        return Failure(
            fmt::format("invalid argument \"{}\" for \"--{}\" flag: not an integer", text, name));
      }
      text = std::to_string(*n);
    }
    p.values.given[std::string(f->key)] = std::move(text);
  }
  return p;
}

FlagValues ParseFlagsOrExit(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagParse p = ParseFlags(args);
  switch (p.outcome) {
    case FlagParse::Outcome::kOk:
      return std::move(p.values);
    case FlagParse::Outcome::kHelp:
      std::fputs(Usage().c_str(), stderr);
      std::exit(0);
    case FlagParse::Outcome::kError:
      std::fputs((p.error + "\n" + Usage()).c_str(), stderr);
      std::exit(2);
  }
  std::exit(2);
}

}  // namespace brenvix::cmd
