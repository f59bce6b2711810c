/*
 * Parses the held text afresh on each Decode, either into a caller's map or into a value whose
 * keys are checked against a declared list. Only the top level is checked, so nested objects may
 * hold other keys.
 */
#include "client/xrm/strict_decoder.h"

#include <algorithm>

#include "platform/core/text.h"
#include "platform/httpclient/httpclient.h"

namespace xrm {

StrictDecoder NewStrictDecoder(std::string_view data) { return StrictDecoder(std::string(data)); }

brenvix::Status StrictDecoder::Decode(JsonObject& out) const {
  auto v = ParseJson(data_);
  if (!v) return std::unexpected(v.error());
  // A JSON null succeeds and leaves `out` as it was.
  if (v->IsNull()) return {};
  if (!v->IsObject()) return brenvix::Failf("expected an object, found {}", JsonKindName(*v));
  // Entries already in `out` stay unless the text repeats their key.
  for (const brenvix::json::Member& m : v->Members()) out.insert_or_assign(m.key, m.value);
  return {};
}

brenvix::Result<JsonValue> StrictDecoder::Decode(std::span<const std::string_view> declared) const {
  auto v = ParseJson(data_);
  if (!v) return std::unexpected(v.error());
  // Null, arrays and scalars pass unchecked; the caller must look at the kind.
  if (v->IsObject()) {
    for (const brenvix::json::Member& m : v->Members()) {
      // Keys bind to fields as plain decoding binds them: without case.
      if (std::none_of(declared.begin(), declared.end(), [&](std::string_view d) {
            return brenvix::httpclient::EqualFold(d, m.key);
          })) {
        return brenvix::Failf("unknown field {}", brenvix::text::QuotePrintableOnly(m.key));
      }
    }
  }
  return v;
}

}  // namespace xrm
