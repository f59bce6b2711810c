/*
 * Wraps RE2 as the regular expressions of the mapping file, with `$` templates for replacement.
 * Compile first rewrites the group syntax RE2 would refuse, then builds one shared Impl that holds
 * the written text, the engine and the group names. The matching methods only read that Impl. Its
 * name list has a slot per group plus one for the whole match, so it also sizes the arrays that
 * FindSubmatch and ReplaceAllString hand to the engine. ReplaceAllString walks the matches and
 * lets Expand write each replacement.
 */
#include "token-issuer/conjurmapper/regex.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>

#include "platform/core/text.h"

namespace brenvix::conjurmapper {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// This RE2 knows only (?P<name>...); rewrite (?<name>...) outside escapes
// and character classes. Lookbehind "(?<=" / "(?<!" stays, and RE2 refuses it.
std::string NormalizeNamedGroups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // An escape is copied as a pair, so "\(" opens no group and "\[" no class. A lone backslash at
    // the end falls through, and RE2 refuses it.
    if (c == '\\' && i + 1 < p.size()) {
      out += c;
      out += p[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A leading "]" (or "^]") is a member, not the end of the class.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    // "(?<env>x)" becomes "(?P<env>x)": skipping two here, plus the loop's own step, resumes at
    // the "e". The name character test is what leaves "(?<=" and "(?<!" alone.
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && IsNameChar(p[i + 3])) {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

// Appends `repl` expanded for one match.
void Expand(std::string& dst, std::string_view repl, const std::vector<std::string>& names,
            const std::vector<re2::StringPiece>& groups) {
  // A group that took no part has null data and adds nothing, as does a number beyond the last
  // group.
  auto group_text = [&](std::size_t i) {
    if (i < groups.size() && groups[i].data() != nullptr) {
      dst.append(groups[i].data(), groups[i].size());
    }
  };
  while (!repl.empty()) {
    std::size_t dollar = repl.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(repl.substr(0, dollar));
    repl.remove_prefix(dollar + 1);
    if (!repl.empty() && repl[0] == '$') {
      dst += '$';
      repl.remove_prefix(1);
      continue;
    }
    bool brace = !repl.empty() && repl[0] == '{';
    // Without braces the longest run of name characters is the name: "$1x" asks for a group "1x",
    // while "${1}x" is group 1 followed by "x".
    std::size_t i = brace ? 1 : 0;
    std::size_t name_start = i;
    while (i < repl.size() && IsNameChar(repl[i])) ++i;
    std::string_view name = repl.substr(name_start, i - name_start);
    // Only the dollar sign has been consumed, so the rest is scanned again as text: "${a" comes
    // out unchanged.
    if (name.empty() || (brace && (i >= repl.size() || repl[i] != '}'))) {
      dst += '$';  // malformed: the dollar sign is plain text
      continue;
    }
    repl.remove_prefix(brace ? i + 1 : i);
    bool digits = name.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      std::size_t num = 0;
      auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), num);
      // A number too large for size_t fails to parse and expands to nothing.
      if (ec == std::errc() && p == name.data() + name.size()) group_text(num);
      continue;
    }
    // Starts at 1 because slot 0 is the whole match and has no name. An unknown name adds nothing.
    for (std::size_t g = 1; g < names.size(); ++g) {
      if (names[g] == name) {
        group_text(g);
        break;
      }
    }
  }
  dst.append(repl);
}

// The engine's parse failures in the words regular-expression users know.
std::string_view CodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

RE2::Options EngineOptions() {
  RE2::Options options;
  // Failures reach the caller through Compile's error, so RE2 need not log them as well.
  options.set_log_errors(false);
  return options;
}

}  // namespace

struct Regexp::Impl {
  Impl(std::string_view written, const std::string& normalized)
      : text(written), re(normalized, EngineOptions()) {}
  std::string text;
  RE2 re;
  std::vector<std::string> names;
};

// Keeps the pattern as written for String(), while the engine gets the normalized form.
Result<Regexp> Regexp::Compile(std::string_view pattern) {
  auto impl = std::make_shared<Impl>(pattern, NormalizeNamedGroups(pattern));
  if (!impl->re.ok()) {
    return Failf("error parsing regexp: {}: `{}`", CodeText(impl->re.error_code()),
                 impl->re.error_arg());
  }
  // Unnamed groups keep an empty name: "(a)(?P<n>b)" gives "", "", "n".
  impl->names.assign(static_cast<std::size_t>(impl->re.NumberOfCapturingGroups()) + 1, "");
  for (const auto& [index, name] : impl->re.CapturingGroupNames()) {
    impl->names[static_cast<std::size_t>(index)] = name;
  }
  return Regexp(std::move(impl));
}

const std::string& Regexp::String() const { return impl_->text; }

const std::vector<std::string>& Regexp::SubexpNames() const { return impl_->names; }

// Asks for no groups, which spares the engine the work of locating them.
bool Regexp::MatchString(std::string_view text) const {
  return impl_->re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                         RE2::UNANCHORED, nullptr, 0);
}

// An empty vector means no match, since a match has at least the whole-match entry. The views
// point into `text`, which must outlive them.
std::vector<std::optional<std::string_view>> Regexp::FindSubmatch(std::string_view text) const {
  std::vector<re2::StringPiece> groups(impl_->names.size());
  re2::StringPiece subject(text.data(), text.size());
  if (!impl_->re.Match(subject, 0, subject.size(), RE2::UNANCHORED, groups.data(),
                       static_cast<int>(groups.size()))) {
    return {};
  }
  std::vector<std::optional<std::string_view>> out;
  out.reserve(groups.size());
  for (const re2::StringPiece& g : groups) {
    if (g.data() == nullptr) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::string_view(g.data(), g.size()));
    }
  }
  return out;
}

// Copies the text between matches and expands `repl` for each match. With "a*" and "x", "baac"
// gives "xbxcx": the empty match right after "aa" is not replaced.
std::string Regexp::ReplaceAllString(std::string_view src, std::string_view repl) const {
  const RE2& re = impl_->re;
  std::vector<re2::StringPiece> groups(impl_->names.size());
  re2::StringPiece subject(src.data(), src.size());
  std::string dst;
  std::size_t last_end = 0;
  std::size_t search = 0;
  // The end position is included, so an empty match there still counts.
  while (search <= src.size()) {
    // The engine gets the whole subject and an offset, not a cut string, so "^" does not match
    // again at every search position.
    if (!re.Match(subject, search, subject.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      break;
    }
    std::size_t start = static_cast<std::size_t>(groups[0].data() - subject.data());
    std::size_t end = start + groups[0].size();
    dst.append(src.substr(last_end, start - last_end));
    // No replacement for an empty match right after the previous match.
    if (end > last_end || start == 0) Expand(dst, repl, impl_->names, groups);
    last_end = end;
    // Always advance by at least one character.
    std::size_t width = text::Utf8LengthAt(src, search);
    if (search + width > end) {
      search += width;
    } else if (search + 1 > end) {
      ++search;
    } else {
      search = end;
    }
  }
  // Adds the text after the last match, or all of `src` when nothing matched.
  dst.append(src.substr(last_end));
  return dst;
}

}  // namespace brenvix::conjurmapper
