/*
 * Turns HCL text into the settings map and back. Decode parses the bytes, flattens single blocks
 * while the data is still in the parser's types, and then converts it; flattening must come first,
 * because after the conversion a block list and a bracketed list are both plain settings lists.
 * Encode walks the settings map directly: EncodeEntries writes names and blocks, EncodeValue what
 * stands after an equals sign or inside a list, and each calls the other for nested data.
 */
#include "token-issuer/hclconfig/codec.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "platform/core/text.h"
#include "platform/hcl1/hcl1.h"

namespace brenvix::hclconfig {
namespace {

settings::Value Convert(hcl1::Value v);

settings::Map ConvertMap(hcl1::Map m) {
  settings::Map out;
  for (auto& [k, v] : m) out.emplace(k, Convert(std::move(v)));
  return out;
}

settings::Value Convert(hcl1::Value v) {
  return std::visit(
      [](auto&& x) -> settings::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, hcl1::List>) {
          settings::List l;
          for (auto& e : x) l.push_back(Convert(std::move(e)));
          return l;
        } else if constexpr (std::is_same_v<T, hcl1::MapList>) {
          settings::List l;
          for (auto& m : x.maps) l.push_back(settings::Value(ConvertMap(std::move(m))));
          return l;
        } else if constexpr (std::is_same_v<T, hcl1::Map>) {
          return ConvertMap(std::move(x));
        } else {
          return settings::Value(std::move(x));
        }
      },
      std::move(v.get()));
}

// An HCL string: other control characters as \uXXXX, DEL kept.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  text::AppendEscaped(out, s, [](std::string& o, unsigned char c) {
    if (c == 0x7F) {
      o += static_cast<char>(c);
    } else {
      o += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    }
  });
  return out + "\"";
}

Status EncodeValue(const settings::Value& v, int indent, std::string* out);

// Pads by two spaces per level, so entries at indent 1 start in the third column. On failure `out`
// keeps the text written so far, which Encode discards.
Status EncodeEntries(const settings::Map& m, int indent, std::string* out) {
  const std::string pad(static_cast<std::size_t>(indent) * 2, ' ');
  for (const auto& [k, v] : m) {
    if (const settings::Map* inner = v.AsMap()) {
      *out += pad + Quote(k) + " {\n";
      if (auto s = EncodeEntries(*inner, indent + 1, out); !s) return s;
      *out += pad + "}\n";
      continue;
    }
    // A null entry is left out altogether, so its name does not come back when the text is
    // decoded.
    if (v.IsNull()) continue;
    *out += pad + Quote(k) + " = ";
    if (auto s = EncodeValue(v, indent, out); !s) return s;
    *out += "\n";
  }
  return {};
}

Status EncodeValue(const settings::Value& v, int indent, std::string* out) {
  return std::visit(
      [&](const auto& x) -> Status {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          *out += Quote(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          *out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return Failf("cannot encode the float {}", x);
          // Keeps a point so that the value reads back as a float.
          std::string t = fmt::format("{}", x);
          // A text such as "2" becomes "2.0"; "0.5" and "1e+20" stay as they are.
          if (t.find_first_of(".e") == std::string::npos) t += ".0";
          *out += t;
        } else if constexpr (std::is_same_v<T, bool>) {
          *out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, settings::List>) {
          *out += "[";
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i) *out += ", ";
            if (auto s = EncodeValue(x[i], indent, out); !s) return s;
          }
          *out += "]";
        } else if constexpr (std::is_same_v<T, settings::Map>) {
          *out += "{\n";
          // Only a map inside a list gets here, as EncodeEntries writes a map entry as a block
          // itself.
          if (auto s = EncodeEntries(x, indent + 1, out); !s) return s;
          *out += std::string(static_cast<std::size_t>(indent) * 2, ' ') + "}";
        } else {
          // A null list element fails rather than vanishing, since leaving it out would shift the
          // elements after it.
          return Failf("cannot encode an empty value");
        }
        return {};
      },
      v.get());
}

}  // namespace

void flattenSingleBlocks(hcl1::Map& m) {
  for (auto& [key, value] : m) {
    if (auto* blocks = std::get_if<hcl1::MapList>(&value.get())) {
      if (blocks->maps.size() == 1) {
        // The map is moved to a local first: assigning to `value` replaces the block list that
        // still owns it.
        hcl1::Map single = std::move(blocks->maps.front());
        flattenSingleBlocks(single);
        value = std::move(single);
      }
    } else if (auto* inner = std::get_if<hcl1::Map>(&value.get())) {
      flattenSingleBlocks(*inner);
    }
  }
}

Status Codec::Decode(std::string_view bytes, settings::Map& out,
                     std::vector<settings::FileRepeat>* replaced) const {
  std::vector<hcl1::Replaced> dropped;
  auto parsed = hcl1::Parse(bytes, replaced != nullptr ? &dropped : nullptr);
  if (!parsed) return Fail(parsed.error());
  for (hcl1::Replaced& r : dropped) {
    replaced->push_back(
        {std::move(r.path), {r.first.line, r.first.column}, {r.second.line, r.second.column}});
  }
  flattenSingleBlocks(*parsed);
  // Names are replaced at the top level, not merged: if `out` already holds server with port and
  // the file gives server with rate, port is gone. A parse error returns earlier and leaves `out`
  // untouched.
  for (auto& [k, v] : ConvertMap(std::move(*parsed))) out.insert_or_assign(k, std::move(v));
  return {};
}

Result<std::string> Codec::Encode(const settings::Map& in) const {
  std::string out;
  if (auto s = EncodeEntries(in, 0, &out); !s) return Fail(s.error());
  return out;
}

settings::FileDecoder Codec::AsDecoder() const {
  // The decoder holds its own copy of the codec, so it may outlive this object.
  return [codec = *this](std::string_view bytes) -> Result<settings::DecodedFile> {
    settings::DecodedFile file;
    if (auto s = codec.Decode(bytes, file.values, &file.replaced); !s) return Fail(s.error());
    return file;
  };
}

}  // namespace brenvix::hclconfig
