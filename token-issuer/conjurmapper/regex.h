// The mapping file's regular expressions: RE2 syntax, leftmost-first,
// unanchored search, named groups written (?P<name>...) or (?<name>...),
// and replace-all with "$1", "${1}", "$name", "${name}" and "$$".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace brenvix::conjurmapper {

// A compiled expression. Cheap to copy (shared, immutable) and safe for
// concurrent matching.
class Regexp {
 public:
  // Compiles `pattern` as written (not anchored). The error reads
  // "error parsing regexp: <what>: `<where>`".
  static Result<Regexp> Compile(std::string_view pattern);

  // The expression as written.
  const std::string& String() const;

  // Group names by index: [0] is the whole match; unnamed groups are "".
  const std::vector<std::string>& SubexpNames() const;

  // True when the expression matches anywhere in `text`.
  bool MatchString(std::string_view text) const;

  // The leftmost-first match anywhere in `text`: one entry per group (the
  // whole match first), nullopt for a group that took no part. Empty when
  // there is no match.
  std::vector<std::optional<std::string_view>> FindSubmatch(std::string_view text) const;

  // `src` with every non-overlapping match replaced by `repl`, expanded per
  // match; text outside the matches is kept.
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;

 private:
  struct Impl;
  explicit Regexp(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace brenvix::conjurmapper
