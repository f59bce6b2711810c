// The steps both resolutions share: captures of a match, the refusal of
// empty captures, and the filling of templates.
#include <algorithm>

#include "platform/core/text.h"
#include "token-issuer/conjurmapper/mapper.h"
#include "token-issuer/conjurmapper/url.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {
namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string Join(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Replaces each "{name}" (a run of letters, digits and underscores in
// braces), scanning left to right; inserted values are not scanned again.
// `escape`, when set, rewrites each inserted value first.
template <typename Escape>
Result<std::string> ExpandWith(std::string_view tmpl, const Captures& captures, Escape escape) {
  std::string out;
  out.reserve(tmpl.size());
  std::vector<std::string_view> undefined;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      std::size_t end = i + 1;
      while (end < tmpl.size() && IsWordChar(tmpl[end])) ++end;
      if (end > i + 1 && end < tmpl.size() && tmpl[end] == '}') {
        std::string_view name = tmpl.substr(i + 1, end - i - 1);
        if (auto it = captures.find(std::string(name)); it != captures.end()) {
          out += escape(name, it->second);
        } else {
          undefined.push_back(name);
          out.append(tmpl.substr(i, end + 1 - i));
        }
        i = end + 1;
        continue;
      }
    }
    out += tmpl[i++];
  }
  if (!undefined.empty()) {
    return Fail(Error::Wrapf(conjurshared::kMisconfiguredMapping,
                             "undefined capture(s) referenced in template {}: {}",
                             text::Quote(tmpl), Join(undefined)));
  }
  return out;
}

}  // namespace

Captures buildCaptureMap(const Regexp& expression,
                         const std::vector<std::optional<std::string_view>>& submatches) {
  const std::vector<std::string>& names = expression.SubexpNames();
  Captures captures;
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i].empty()) continue;
    std::string_view text;
    if (i < submatches.size() && submatches[i]) text = *submatches[i];
    captures[names[i]] = std::string(text);
  }
  return captures;
}

Status checkCapturesNonEmpty(const Captures& captures, const std::vector<std::string>& allowed) {
  std::vector<std::string_view> empty;
  for (const auto& [name, value] : captures) {
    if (value.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      empty.push_back(name);
    }
  }
  if (empty.empty()) return {};
  std::sort(empty.begin(), empty.end());
  return Fail(Error::Wrapf(conjurshared::kMisconfiguredMapping,
                           "empty capture(s) {} (add to allow_empty to permit)", Join(empty)));
}

Result<std::string> expand(std::string_view tmpl, const Captures& captures) {
  return ExpandWith(
      tmpl, captures,
      [](std::string_view, const std::string& value) -> const std::string& { return value; });
}

Result<std::string> Mapper::expandHost(std::string_view tmpl, const Captures& captures,
                                       const std::unordered_set<std::string>& from_file) const {
  if (tmpl.empty()) return defaults_.BrenvixURL;
  // The caller's text may pick a host or port that the template leaves
  // open, never a path, query, fragment or userinfo of the address.
  return ExpandWith(tmpl, captures, [&from_file](std::string_view name, const std::string& value) {
    return from_file.contains(std::string(name)) ? value : EscapeURLValue(value);
  });
}

Result<std::string> Mapper::expandTeam(std::string_view tmpl, const Captures& captures) const {
  if (tmpl.empty()) return defaults_.Team;
  return expand(tmpl, captures);
}

std::string Mapper::resolveHost(std::string_view value) const {
  return value.empty() ? defaults_.BrenvixURL : std::string(value);
}

std::string Mapper::resolveTeam(std::string_view value) const {
  return value.empty() ? defaults_.Team : std::string(value);
}

}  // namespace brenvix::conjurmapper
