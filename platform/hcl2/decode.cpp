/*
 * Turns a parsed body into a C++ record by matching its attributes and blocks against a
 * type-erased schema. DecodeBody looks up names and then calls the schema's callbacks: an
 * attribute's callback evaluates the expression and runs the ConvertValue overload for the field's
 * type, while a block's callback runs CheckLabels and then DecodeBody again on the nested body.
 * Problems are added to diags and decoding goes on, so one pass can report several. The record may
 * then be partly filled, and a caller has to look at the diagnostics before using it.
 */
#include "platform/hcl2/decode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace brenvix::hcl2 {
namespace {

void Unsuitable(const Range& r, const std::string& why, Diagnostics& diags) {
  diags.Add("Unsuitable value type", "Unsuitable value: " + why, r);
}

// HCL reads text as a number when the whole text is a decimal number.
std::optional<Number> ParseNumberText(const std::string& s) {
  if (s.empty()) return std::nullopt;
  std::int64_t i = 0;
  // The number must use up the whole text: "12" gives the integer 12, while "12x" and " 12" are
  // refused. "1.5" stops at the dot here and is read as a double below.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (ec == std::errc() && p == s.data() + s.size()) return Number::Int(i);
  double d = 0;
  auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), d);
  // from_chars also accepts "inf" and "nan", which isfinite keeps out. Digits too large for int64
  // reach this point as well and are read as a double.
  if (ec2 == std::errc() && q == s.data() + s.size() && std::isfinite(d)) return Number::Float(d);
  return std::nullopt;
}

}  // namespace

bool ConvertValue(const Value& v, const Range& r, std::string& out, Diagnostics& diags) {
  if (const auto* s = v.As<std::string>()) {
    out = *s;
  } else if (const auto* n = v.As<Number>()) {
    out = n->Text();
  } else if (const auto* b = v.As<bool>()) {
    out = *b ? "true" : "false";
  } else if (v.IsNull()) {
    Unsuitable(r, "value must not be null", diags);
    return false;
  } else {
    Unsuitable(r, "string required", diags);
    return false;
  }
  return true;
}

bool ConvertValue(const Value& v, const Range& r, std::int64_t& out, Diagnostics& diags) {
  std::optional<Number> n;
  if (const auto* p = v.As<Number>()) {
    n = *p;
  } else if (const auto* s = v.As<std::string>()) {
    n = ParseNumberText(*s);
    if (!n) {
      Unsuitable(r, "a number is required", diags);
      return false;
    }
  } else if (v.IsNull()) {
    Unsuitable(r, "value must not be null", diags);
    return false;
  } else {
    Unsuitable(r, "number required", diags);
    return false;
  }
  // Numbers and numeric text both arrive here, so 1.5 and "1.5" are refused with the same message.
  if (!n->is_int) {
    Unsuitable(r,
               "value must be a whole number, between -9223372036854775808 and "
               "9223372036854775807",
               diags);
    return false;
  }
  out = n->i;
  return true;
}

bool ConvertValue(const Value& v, const Range& r, bool& out, Diagnostics& diags) {
  if (const auto* b = v.As<bool>()) {
    out = *b;
  } else if (const auto* s = v.As<std::string>()) {
    if (*s == "true") {
      out = true;
    } else if (*s == "false") {
      out = false;
    } else {
      Unsuitable(r, "a bool is required", diags);
      return false;
    }
  } else if (v.IsNull()) {
    Unsuitable(r, "value must not be null", diags);
    return false;
  } else {
    Unsuitable(r, "bool required", diags);
    return false;
  }
  return true;
}

bool ConvertValue(const Value& v, const Range& r, std::vector<std::string>& out,
                  Diagnostics& diags) {
  const Tuple* t = v.As<Tuple>();
  if (!t) {
    Unsuitable(r, v.IsNull() ? "value must not be null" : "list of string required", diags);
    return false;
  }
  // Elements are gathered in a separate list so that out keeps its old contents when a later
  // element fails.
  std::vector<std::string> list;
  for (std::size_t i = 0; i < t->size(); ++i) {
    std::string s;
    // The string overload's own message lacks the element's index, so it goes to a throwaway list
    // and is worded again below: ["a", null] is reported as "element 1: value must not be null".
    Diagnostics local;
    if (!ConvertValue((*t)[i], r, s, local)) {
      const Value& e = (*t)[i];
      Unsuitable(r,
                 "element " + std::to_string(i) + ": " +
                     (e.IsNull() ? "value must not be null" : "string required"),
                 diags);
      return false;
    }
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

bool CheckLabels(const Block& block, const BodySchema& schema, Diagnostics& diags) {
  const auto& names = schema.label_names;
  if (block.labels.size() == names.size()) return true;
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ", ") + n;
  if (block.labels.size() < names.size()) {
    // Labels match names from the left, so the label count is the index of the first name left
    // without one: with two names and one label, names[1] is reported.
    const std::string& missing = names[block.labels.size()];
    diags.Add("Missing " + missing + " for " + block.type,
              "All " + block.type + " blocks must have " + std::to_string(names.size()) +
                  " labels (" + joined + ").",
              block.def_range);
  } else {
    // There are more labels than names here, so this index picks the first label too many. It
    // relies on label_ranges having one entry per label.
    const Range& extra = block.label_ranges[names.size()];
    if (names.empty()) {
      diags.Add("Extraneous label for " + block.type,
                "No labels are expected for " + block.type + " blocks.", extra);
    } else {
      diags.Add("Extraneous label for " + block.type,
                "Only " + std::to_string(names.size()) + " labels (" + joined +
                    ") are expected for " + block.type + " blocks.",
                extra);
    }
  }
  return false;
}

// record must point to the type the schema was built for, because the callbacks cast it back
// without a check.
void DecodeBody(const Body& body, const BodySchema& schema, void* record, Diagnostics& diags) {
  auto find_attr = [&](const std::string& name) -> const BodySchema::AttributeSchema* {
    for (const auto& a : schema.attrs)
      if (a.name == name) return &a;
    return nullptr;
  };
  auto find_block = [&](const std::string& type) -> const BodySchema::BlockSchema* {
    for (const auto& b : schema.blocks)
      if (b.type == type) return &b;
    return nullptr;
  };

  // Undeclared names are reported before anything is decoded, so they come first in diags, and
  // Diagnostics::Error prints only the first entry in full.
  for (const Attribute& attr : body.attributes) {
    if (find_attr(attr.name)) continue;
    std::string detail = "An argument named \"" + attr.name + "\" is not expected here.";
    if (find_block(attr.name)) {
      detail += " Did you mean to define a block of type \"" + attr.name + "\"?";
    }
    diags.Add("Unsupported argument", std::move(detail), attr.name_range);
  }
  for (const Block& block : body.blocks) {
    if (find_block(block.type)) continue;
    std::string detail = "Blocks of type \"" + block.type + "\" are not expected here.";
    if (find_attr(block.type)) {
      detail += " Did you mean to define argument \"" + block.type +
                "\"? If so, use the equals sign to assign it a value.";
    }
    diags.Add("Unsupported block type", std::move(detail), block.type_range);
  }

  for (const auto& want : schema.attrs) {
    const Attribute* found = nullptr;
    for (const Attribute& attr : body.attributes) {
      if (attr.name == want.name) found = &attr;
    }
    // An absent optional argument leaves its field as the caller set it. An argument written as
    // null counts as found and is refused by ConvertValue instead.
    if (!found) {
      if (want.required) {
        diags.Add("Missing required argument",
                  "The argument \"" + want.name + "\" is required, but no definition was found.",
                  body.end_range);
      }
      continue;
    }
    want.set(*found->expr, record, diags);
  }

  for (const auto& want : schema.blocks) {
    const Block* first = nullptr;
    for (const Block& block : body.blocks) {
      if (block.type != want.type) continue;
      // The second block of a single type is never decoded, so the record keeps what the first one
      // gave. Since first is set before add runs, a first block that fails still makes the next
      // one a duplicate.
      if (!want.repeated && first) {
        diags.Add("Duplicate " + want.type + " block",
                  "Only one " + want.type + " block is allowed. Another was defined at " +
                      first->def_range.String() + ".",
                  block.def_range);
        continue;
      }
      if (!first) first = &block;
      want.add(block, record, diags);
    }
  }
}

}  // namespace brenvix::hcl2
