/*
 * Converts between parsed JSON values and the model records, and parses the expiry time of a
 * token. The ReadJson functions describe a record as a table of keys and small readers, and
 * ReadObject walks the JSON members and sends each to its reader. The readers write straight into
 * the record, so a failed read can leave it partly filled. The WriteJson functions gather members
 * in a list, leave out unset optional values and build an object from it. Optional fields thus
 * keep an absent value apart from an empty one in both directions.
 */
#include "client/xrm/standins.h"

#include <ctime>
#include <functional>

#include "platform/core/json_writer.h"
#include "platform/httpclient/httpclient.h"

namespace xrm::standins {

using brenvix::Fail;
using brenvix::Failf;
using brenvix::Result;
using brenvix::Status;
using brenvix::json::Member;

namespace {

using FieldReader = std::function<Status(const JsonValue&)>;
// The reader holds a reference into the record being filled, so a table must not outlive that
// record. Here each table lives just for its ReadObject call.
struct Field {
  std::string_view key;
  FieldReader read;
};

// Each member of `v` goes to the field its key names (exactly, else without
// regard to case); later duplicates win.
Status ReadObject(const JsonValue& v, std::string_view type, std::initializer_list<Field> fields) {
  // Null counts as success and changes nothing, so a caller that must refuse null has to test for
  // it first.
  if (v.IsNull()) return {};
  if (!v.IsObject())
    return Failf("json: cannot unmarshal {} into Go value of type {}",
                 v.IsArray() ? "array" : "non-object", type);
  for (const Member& m : v.Members()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == m.key) match = &f;
    }
    // The second pass runs only if no key matched exactly, so an exact spelling wins over a looser
    // one. "x5t#s256" reaches "x5t#S256" this way.
    if (!match) {
      for (const Field& f : fields) {
        if (brenvix::httpclient::EqualFold(f.key, m.key)) {
          match = &f;
          break;
        }
      }
    }
    // Unknown members are skipped, so new ones in an answer do not break the read.
    if (!match) continue;
    // Stops at the first bad member; fields read before it keep their new values. A text as the
    // code gives "json: cannot unmarshal into field NotFoundResponse.code: expected a 32-bit
    // integer".
    if (auto st = match->read(m.value); !st) {
      return Failf("json: cannot unmarshal into field {}.{}: {}", type, match->key,
                   st.error().Message());
    }
  }
  return {};
}

// Null leaves out as it was. A caller that passes a fresh string therefore gets an empty text for
// null.
Status Text(const JsonValue& v, std::string& out) {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Failf("expected a string");
  out = v.AsString();
  return {};
}

FieldReader TextField(std::string& out) {
  return [&out](const JsonValue& v) { return Text(v, out); };
}

// Null clears the value, unlike TextField, where it keeps the old one. With duplicates this shows:
// "kid":"a" followed by "kid":null ends unset.
FieldReader OptText(std::optional<std::string>& out) {
  return [&out](const JsonValue& v) -> Status {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    // Read into a local first, so a value of the wrong type leaves the field untouched.
    std::string s;
    if (auto st = Text(v, s); !st) return st;
    out = std::move(s);
    return {};
  };
}

FieldReader OptInt32(std::optional<std::int32_t>& out) {
  return [&out](const JsonValue& v) -> Status {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    // Takes -2147483648 to 2147483647 and refuses anything beyond, so the cast below cannot lose
    // bits. Values of unsigned kind are also compared through AsUint, in their own type.
    if (!v.IsInteger() || v.AsInt() < INT32_MIN || v.AsInt() > INT32_MAX ||
        (v.kind() == JsonValue::Kind::kUint && v.AsUint() > INT32_MAX)) {
      return Failf("expected a 32-bit integer");
    }
    out = static_cast<std::int32_t>(v.AsInt());
    return {};
  };
}

FieldReader ObjectList(std::vector<ServerSyncObject>& out) {
  return [&out](const JsonValue& v) -> Status {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (!v.IsArray()) return Failf("expected a list");
    // Cleared before filling, so a repeated key replaces the list and does not append to it. The
    // elements are stored without a check of their shape.
    out.clear();
    for (const JsonValue& e : v.Items()) out.push_back(ServerSyncObject{e});
    return {};
  };
}

void PutText(std::vector<Member>& m, std::string key, const std::optional<std::string>& v) {
  if (v) m.push_back(Member{std::move(key), JsonValue::String(*v)});
}

// Gives the output a fixed key order whatever the order of the pushes. A prefix sorts first, so
// "x5t" comes before "x5t#S256".
void SortMembers(std::vector<Member>& m) {
  std::sort(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
}

}  // namespace

// Reads date, time, optional fraction and a required zone, and returns the instant in UTC.
// "2024-01-02T03:04:05.25+01:30" gives 250000000 nanoseconds and an offset of 5400 seconds, so the
// result is 01:34:05.25 UTC on the same day.
Result<brenvix::TimePoint> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339: cannot parse", s); };
  // Reads exactly len digits and checks the bounds itself. Signs and blanks fail, and out is
  // written only on success.
  auto num = [&](std::size_t pos, std::size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The order matters: the size test stands before the first direct index. 20 is the 19 characters
  // of date and time plus at least one for the zone.
  if (!num(0, 4, &year) || s.size() < 20 || s[4] != '-' || !num(5, 2, &month) || s[7] != '-' ||
      !num(8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &hour) || s[13] != ':' ||
      !num(14, 2, &minute) || s[16] != ':' || !num(17, 2, &second)) {
    return bad();
  }
  // The numbers come from digits alone and cannot be negative, so the time parts need just an
  // upper bound. A leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut to nanoseconds,
      // not rounded.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up: ".25" has 2 digits, so 25 is multiplied by ten 7 times.
    for (int d = digits; d < 9; ++d) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The first num call covers the two hour digits, and the size test then guards the index of
    // the ':' after them.
    if (!num(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !num(pos + 4, 2, &om)) {
      return bad();
    }
    // Computed before pos moves on, because s[pos] is still the sign here. The 6 skipped below are
    // the sign, two digits, ':' and two digits.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole value invalid.
  if (pos != s.size()) return bad();
  std::tm tm{};
  // tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, independent of the machine's time zone. A zone east of UTC is
  // ahead of it, so its positive offset is subtracted.
  std::int64_t secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  return brenvix::TimePoint(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

Status ReadJson(const JsonValue& v, AuthTokenResponse& out) {
  return ReadObject(v, "AuthTokenResponse",
                    {{"bearer_token", TextField(out.BearerToken)},
                     {"expires_at",
                      [&out](const JsonValue& e) -> Status {
                        // Null keeps the expiry that is already in the record.
                        if (e.IsNull()) return {};
                        if (!e.IsString()) return Failf("expected a time text");
                        auto t = ParseRFC3339(e.AsString());
                        if (!t) return Fail(t.error());
                        out.ExpiresAt = *t;
                        return {};
                      }},
                     {"team_name", TextField(out.TeamName)}});
}

// The values are kept as the text received and their encoding is not checked. The private members,
// such as "d" and "p", are read just like the public ones.
Status ReadJson(const JsonValue& v, RawJSONWebKey& out) {
  return ReadObject(v, "RawJSONWebKey",
                    {{"kty", OptText(out.Kty)},
                     {"kid", OptText(out.Kid)},
                     {"crv", OptText(out.Crv)},
                     {"alg", OptText(out.Alg)},
                     {"use", OptText(out.Use)},
                     {"k", OptText(out.K)},
                     {"x", OptText(out.X)},
                     {"y", OptText(out.Y)},
                     {"n", OptText(out.N)},
                     {"e", OptText(out.E)},
                     {"d", OptText(out.D)},
                     {"p", OptText(out.P)},
                     {"q", OptText(out.Q)},
                     {"dp", OptText(out.Dp)},
                     {"dq", OptText(out.Dq)},
                     {"qi", OptText(out.Qi)},
                     {"x5u", OptText(out.X5u)},
                     {"x5t", OptText(out.X5t)},
                     {"x5t#S256", OptText(out.X5tS256)},
                     {"x5c", [&out](const JsonValue& e) -> Status {
                        if (e.IsNull()) {
                          out.X5c.reset();
                          return {};
                        }
                        if (!e.IsArray()) return Failf("expected a list");
                        // Collected apart and moved in at the end, so a bad element leaves the
                        // earlier list in place. A null element becomes an empty text, because
                        // Text does not touch s.
                        std::vector<std::string> items;
                        for (const JsonValue& i : e.Items()) {
                          std::string s;
                          if (auto st = Text(i, s); !st) return st;
                          items.push_back(std::move(s));
                        }
                        out.X5c = std::move(items);
                        return {};
                      }}});
}

Status ReadJson(const JsonValue& v, GetVaultJWKSResponse& out) {
  return ReadObject(v, "GetVaultJWKSResponse", {{"keys", [&out](const JsonValue& e) -> Status {
                                                   // Null leaves the list unset, while [] gives a list
                                                   // with no keys. WriteJson keeps the two apart,
                                                   // writing nothing for the first and an empty array
                                                   // for the second.
                                                   if (e.IsNull()) {
                                                     out.Keys.reset();
                                                     return {};
                                                   }
                                                   if (!e.IsArray())
                                                     return Failf("expected a list");
                                                   std::vector<RawJSONWebKey> keys;
                                                   for (const JsonValue& i : e.Items()) {
                                                     // A fresh key for each element, so no member carries
                                                     // over from the one before. A null element yields a
                                                     // key with nothing set.
                                                     RawJSONWebKey k;
                                                     if (auto st = ReadJson(i, k); !st) return st;
                                                     keys.push_back(std::move(k));
                                                   }
                                                   out.Keys = std::move(keys);
                                                   return {};
                                                 }}});
}

Status ReadJson(const JsonValue& v, ServerSyncResponse& out) {
  return ReadObject(v, "ServerSyncResponse",
                    {{"users", ObjectList(out.Users)},
                     {"groups", ObjectList(out.Groups)},
                     {"trusts", ObjectList(out.Trusts)},
                     {"entitlements", ObjectList(out.Entitlements)},
                     {"options", [&out](const JsonValue& e) -> Status {
                        if (e.IsNull()) return {};
                        if (!e.IsObject()) return Failf("expected a map");
                        for (const Member& m : e.Members()) {
                          std::string s;
                          if (auto st = Text(m.value, s); !st) return st;
                          // Entries go directly into the map: a later equal key overwrites, a
                          // repeated "options" object merges, and entries before a bad one remain.
                          // A null value is stored as an empty text.
                          out.Options[m.key] = std::move(s);
                        }
                        return {};
                      }}});
}

// Builds the reader for an error body. The bodies differ only in the key and field of their type,
// and #T puts the record's name into the error messages.
#define XRM_ERROR_BODY_READER(T, TypeKey, TypeField)        \
  Status ReadJson(const JsonValue& v, T& out) {             \
    return ReadObject(v, #T,                                \
                      {{TypeKey, OptText(out.TypeField)},   \
                       {"code", OptInt32(out.Code)},        \
                       {"message", OptText(out.Message)}}); \
  }
XRM_ERROR_BODY_READER(BadRequestResponse, "nottype", Nottype)
XRM_ERROR_BODY_READER(UnauthorizedAccessResponse, "nottype", Nottype)
XRM_ERROR_BODY_READER(NotFoundResponse, "nottype", Nottype)
XRM_ERROR_BODY_READER(ServiceUnavailableResponse, "type", Type)
#undef XRM_ERROR_BODY_READER

Result<JsonValue> WriteJson(const RawJSONWebKey& k) {
  std::vector<Member> m;
  PutText(m, "alg", k.Alg);
  PutText(m, "crv", k.Crv);
  PutText(m, "d", k.D);
  PutText(m, "dp", k.Dp);
  PutText(m, "dq", k.Dq);
  PutText(m, "e", k.E);
  PutText(m, "k", k.K);
  PutText(m, "kid", k.Kid);
  PutText(m, "kty", k.Kty);
  PutText(m, "n", k.N);
  PutText(m, "p", k.P);
  PutText(m, "q", k.Q);
  PutText(m, "qi", k.Qi);
  PutText(m, "use", k.Use);
  PutText(m, "x", k.X);
  // A list that is set but empty is still written, as [], so reading it back gives the same state.
  if (k.X5c) {
    std::vector<JsonValue> items;
    for (const std::string& s : *k.X5c) items.push_back(JsonValue::String(s));
    m.push_back(Member{"x5c", JsonValue::Array(std::move(items))});
  }
  PutText(m, "x5t", k.X5t);
  PutText(m, "x5t#S256", k.X5tS256);
  PutText(m, "x5u", k.X5u);
  PutText(m, "y", k.Y);
  // The pushes above are already in key order; the sort keeps the output ordered if a member is
  // later added elsewhere.
  SortMembers(m);
  return JsonValue::Object(std::move(m));
}

Result<JsonValue> WriteJson(const GetVaultJWKSResponse& r) {
  std::vector<Member> m;
  if (r.Keys) {
    std::vector<JsonValue> items;
    for (const RawJSONWebKey& k : *r.Keys) {
      auto w = WriteJson(k);
      // The first key that fails to convert ends the whole write, so no partial list is returned.
      if (!w) return w;
      items.push_back(std::move(*w));
    }
    m.push_back(Member{"keys", JsonValue::Array(std::move(items))});
  }
  return JsonValue::Object(std::move(m));
}

Result<JsonValue> WriteJson(const ServerSyncRequest& r) {
  std::vector<Member> m;
  PutText(m, "have", r.Have);
  // Pushed directly, since the protocol is not optional: it is written even when empty, while have
  // and version disappear when unset.
  m.push_back(Member{"protocol", JsonValue::String(r.Protocol)});
  PutText(m, "version", r.Version);
  SortMembers(m);
  return JsonValue::Object(std::move(m));
}

}  // namespace xrm::standins
