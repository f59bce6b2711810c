/*
 * Turns JWE messages into plaintext and back, leaving the cryptographic primitives to jwa.
 * DecryptJwe parses either serialization into one Message with decoded binary parts and a ready
 * AAD, then runs DecryptRecipient on its recipients until one yields the plaintext. Such an
 * attempt merges the headers, checks them against the options and the key, recovers the content
 * key and opens the content. EncryptJwe makes or derives the content key, completes the protected
 * header, and only then seals, because the encoded header is the AAD. No mutable state is shared
 * between calls.
 */
#include "platform/jose/jwe.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/core/base64.h"
#include "platform/core/json_writer.h"
#include "platform/jose/jwa.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/ossl.h"
#include "platform/jose/status.h"

namespace brenvix::jose {

using internal::JwkAccess;
using internal::JwkData;
using Json = nlohmann::json;

namespace {

Error JweError(JoseStatus s, std::string_view what) {
  return MakeError(s, fmt::format("jwe: {}", what));
}

// ParseKeyManagement walks this list, so a value left out here is refused as unsupported even if
// Name can spell it.
constexpr KeyManagement kAllKeyManagement[] = {
    KeyManagement::kRsaOaep256, KeyManagement::kEcdhEs, KeyManagement::kEcdhEsA128Kw,
    KeyManagement::kEcdhEsA192Kw, KeyManagement::kEcdhEsA256Kw};
// Serves the name lookup and, through Allowed, as the accepted set when the caller's own list is
// empty.
constexpr ContentEncryption kAllContent[] = {
    ContentEncryption::kA128Gcm,      ContentEncryption::kA192Gcm,
    ContentEncryption::kA256Gcm,      ContentEncryption::kA128CbcHs256,
    ContentEncryption::kA192CbcHs384, ContentEncryption::kA256CbcHs512};

// Length in bytes of the AES key that wraps the content key, and so the length asked of the KDF:
// ECDH-ES+A192KW gives 24 bytes, or 192 bits. The 0 stands for algorithms without an AES wrapping
// step; callers branch away for those before asking.
std::size_t WrapKeyBytes(KeyManagement a) {
  switch (a) {
    case KeyManagement::kEcdhEsA128Kw:
      return 16;
    case KeyManagement::kEcdhEsA192Kw:
      return 24;
    case KeyManagement::kEcdhEsA256Kw:
      return 32;
    default:
      return 0;
  }
}

// Defined by exclusion: a new algorithm that is not based on ECDH would be paired with EC keys
// until this test is changed.
bool IsEcdh(KeyManagement a) { return a != KeyManagement::kRsaOaep256; }

struct Recipient {
  Json header = Json::object();  // per-recipient unprotected header
  // Decoded bytes; stays empty when the message has no encrypted key, as with direct key
  // agreement.
  std::string encrypted_key;
};

// The common form of all serializations, so that nothing after parsing depends on how the message
// was written.
struct Message {
  // Kept exactly as received: the tag covers the encoded text, and serializing the parsed header
  // again could give different bytes.
  std::string protected_b64;
  Json protected_header = Json::object();
  Json shared_header = Json::object();  // "unprotected"
  std::string iv, ciphertext, tag;
  std::string aad;  // the value protected by the tag, built from the parts
  std::vector<Recipient> recipients;
};

// Callers must tell nullopt, which is malformed text, from an empty value: the second part of a
// compact direct ECDH-ES message is empty and has to decode to nothing rather than fail.
std::optional<std::string> D(std::string_view s) { return base64::Decode(s, base64::kRawUrl); }

Result<Json> ParseHeaderObject(std::string_view b64) {
  auto text = D(b64);
  if (!text) return Fail(JweError(JoseStatus::kJweBadFormat, "protected header is not base64url"));
  // With exceptions off, malformed JSON comes back as a discarded value and becomes an ordinary
  // error. Empty text is not JSON either, so an empty header part ends here too.
  Json h = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (h.is_discarded() || !h.is_object()) {
    return Fail(JweError(JoseStatus::kJweBadHeader, "protected header is not a JSON object"));
  }
  return h;
}

// Splits at each dot and keeps empty parts: "h..i.c.t" gives five parts with an empty second one,
// while "a.b" gives two and is refused.
Result<Message> ParseCompact(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    parts.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    // The last part has no dot after it, so the loop ends after storing the part, not before.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 5)
    return Fail(JweError(JoseStatus::kJweBadFormat, "compact JWE needs five parts"));
  Message m;
  m.protected_b64 = std::string(parts[0]);
  auto h = ParseHeaderObject(parts[0]);
  if (!h) return Fail(h.error());
  m.protected_header = std::move(*h);
  Recipient r;
  auto ek = D(parts[1]);
  auto iv = D(parts[2]);
  auto ct = D(parts[3]);
  auto tag = D(parts[4]);
  if (!ek || !iv || !ct || !tag)
    return Fail(JweError(JoseStatus::kJweBadFormat, "a part is not base64url"));
  r.encrypted_key = std::move(*ek);
  // The compact form has a single recipient and no unprotected headers, so both of those header
  // objects keep their empty defaults.
  m.recipients.push_back(std::move(r));
  m.iv = std::move(*iv);
  m.ciphertext = std::move(*ct);
  m.tag = std::move(*tag);
  m.aad = m.protected_b64;
  return m;
}

// An absent optional member and one holding an empty string both come back as an empty value; the
// caller cannot tell them apart.
Result<std::string> B64Member(const Json& o, const char* name, bool required) {
  auto it = o.find(name);
  if (it == o.end()) {
    if (required)
      return Fail(
          JweError(JoseStatus::kJweBadFormat, fmt::format("member \"{}\" is missing", name)));
    return std::string();
  }
  // This has to come before get_ref below, which throws when the value is not a string.
  if (!it->is_string())
    return Fail(
        JweError(JoseStatus::kJweBadFormat, fmt::format("member \"{}\" is not text", name)));
  auto v = D(it->get_ref<const std::string&>());
  if (!v)
    return Fail(
        JweError(JoseStatus::kJweBadFormat, fmt::format("member \"{}\" is not base64url", name)));
  return std::move(*v);
}

// Absence counts as an empty object, so JointHeader can walk the result without a special case. A
// member of another type, null included, is an error.
Result<Json> ObjectMember(const Json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return Json::object();
  if (!it->is_object()) {
    return Fail(
        JweError(JoseStatus::kJweBadHeader, fmt::format("member \"{}\" is not an object", name)));
  }
  return *it;
}

// Takes an entry of "recipients" or, for the flattened form, the whole message object, where
// "header" and "encrypted_key" sit at the top level.
Result<Recipient> ParseRecipient(const Json& o) {
  if (!o.is_object())
    return Fail(JweError(JoseStatus::kJweBadFormat, "a recipient is not an object"));
  Recipient r;
  auto h = ObjectMember(o, "header");
  if (!h) return Fail(h.error());
  r.header = std::move(*h);
  // Optional here because the algorithm is not known yet; EcdhKey later refuses a key that direct
  // agreement must not have.
  auto ek = B64Member(o, "encrypted_key", false);
  if (!ek) return Fail(ek.error());
  r.encrypted_key = std::move(*ek);
  return r;
}

Result<Message> ParseJson(std::string_view text) {
  Json o = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (o.is_discarded() || !o.is_object())
    return Fail(JweError(JoseStatus::kJweBadFormat, "not a JSON object"));
  Message m;
  // May be absent when the header members are all unprotected; the AAD then starts from empty
  // text.
  if (auto it = o.find("protected"); it != o.end()) {
    if (!it->is_string())
      return Fail(JweError(JoseStatus::kJweBadFormat, "member \"protected\" is not text"));
    m.protected_b64 = it->get<std::string>();
    auto h = ParseHeaderObject(m.protected_b64);
    if (!h) return Fail(h.error());
    m.protected_header = std::move(*h);
  }
  auto shared = ObjectMember(o, "unprotected");
  if (!shared) return Fail(shared.error());
  m.shared_header = std::move(*shared);
  for (auto [name, field, required] : {std::tuple{"iv", &m.iv, true},
                                       {"ciphertext", &m.ciphertext, true},
                                       {"tag", &m.tag, true}}) {
    auto v = B64Member(o, name, required);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  m.aad = m.protected_b64;
  // The encoded text joins the AAD, and decoding serves only as a check: "hdr" with an "aad" of
  // "AAEC" gives "hdr.AAEC".
  if (auto it = o.find("aad"); it != o.end()) {
    if (!it->is_string() || !D(it->get_ref<const std::string&>())) {
      return Fail(JweError(JoseStatus::kJweBadFormat, "member \"aad\" is not base64url"));
    }
    m.aad += ".";
    m.aad += it->get<std::string>();
  }
  if (auto it = o.find("recipients"); it != o.end()) {
    if (!it->is_array() || it->empty()) {
      return Fail(
          JweError(JoseStatus::kJweBadFormat, "member \"recipients\" is not a non-empty list"));
    }
    // Without this check, top-level key members next to a recipient list would be silently
    // ignored.
    if (o.contains("header") || o.contains("encrypted_key")) {
      return Fail(JweError(JoseStatus::kJweBadFormat, "general and flattened members mixed"));
    }
    // One malformed entry fails the whole message before any recipient is tried, unlike an entry
    // that is well formed but meant for another key.
    for (const Json& ro : *it) {
      auto r = ParseRecipient(ro);
      if (!r) return Fail(r.error());
      m.recipients.push_back(std::move(*r));
    }
  } else {
    auto r = ParseRecipient(o);
    if (!r) return Fail(r.error());
    m.recipients.push_back(std::move(*r));
  }
  return m;
}

// The three headers of a recipient as one; RFC 7516 wants them disjoint.
Result<Json> JointHeader(const Message& m, const Recipient& r) {
  // Works on a copy, since the same Message is used again for the next recipient.
  Json joint = m.protected_header;
  for (const Json* h : {&m.shared_header, &r.header}) {
    for (auto it = h->begin(); it != h->end(); ++it) {
      // The joint object grows as the loop runs, so a clash between the shared and the recipient
      // header is caught as well as one with the protected header. Equal values do not excuse the
      // repetition.
      if (joint.contains(it.key())) {
        return Fail(JweError(JoseStatus::kJweBadHeader,
                             fmt::format("header member \"{}\" given twice", it.key())));
      }
      joint[it.key()] = it.value();
    }
  }
  return joint;
}

// Absence reads as empty text. For "alg" and "enc" that fails the name lookup later; for "kid" it
// means there is nothing to compare.
Result<std::string> TextHeader(const Json& h, const char* name) {
  auto it = h.find(name);
  if (it == h.end()) return std::string();
  if (!it->is_string())
    return Fail(
        JweError(JoseStatus::kJweBadHeader, fmt::format("header \"{}\" is not text", name)));
  return it->get<std::string>();
}

// An empty list accepts everything in `all`. That suits content encryption only; key management is
// searched directly in DecryptRecipient, because its empty list must accept nothing.
template <typename T, std::size_t N>
bool Allowed(const std::vector<T>& allowed, const T (&all)[N], T v) {
  if (allowed.empty()) return std::find(std::begin(all), std::end(all), v) != std::end(all);
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Recovers the content key from the recipient's private key and the sender's ephemeral public key.
// DecryptRecipient has already made sure that `key` is a private EC key, and `header` must be the
// joint one, as "epk", "apu" and "apv" may stand in any of the three.
Result<SecureBytes> EcdhKey(const JwkData& key, const Json& header, KeyManagement alg,
                            ContentEncryption enc, std::string_view encrypted_key) {
  auto epk_it = header.find("epk");
  if (epk_it == header.end())
    return Fail(JweError(JoseStatus::kJweBadEphemeralKey, "header has no \"epk\""));
  auto epk = ParseJwkObject(*epk_it);
  // The curve has to match before the key agreement below, which needs both keys on the same one.
  // An "epk" that carries a private half is refused too.
  if (!epk || epk->Type() != KeyType::kEc || epk->HasPrivate() || epk->GetCurve() != key.curve) {
    return Fail(JweError(JoseStatus::kJweBadEphemeralKey,
                         "\"epk\" is no public key on the recipient's curve"));
  }
  // Either may be missing and then enters the KDF as empty, which matches what EncryptJwe derives
  // with.
  std::string apu, apv;
  for (auto [name, field] : {std::pair{"apu", &apu}, {"apv", &apv}}) {
    auto t = TextHeader(header, name);
    if (!t) return Fail(t.error());
    auto v = D(*t);
    if (!v)
      return Fail(
          JweError(JoseStatus::kJweBadHeader, fmt::format("header \"{}\" is not base64url", name)));
    *field = std::move(*v);
  }
  auto z = jwa::EcdhSharedSecret(key.pkey.get(), JwkAccess::Data(*epk)->pkey.get());
  if (!z) return Fail(z.error());
  // In direct agreement the KDF output is itself the content key, so its length follows "enc", and
  // an encrypted key alongside it would be a contradiction.
  if (alg == KeyManagement::kEcdhEs) {
    if (!encrypted_key.empty()) {
      return Fail(JweError(JoseStatus::kJweBadFormat, "direct key agreement has no encrypted key"));
    }
    return jwa::ConcatKdf(*z, jwa::CekBytes(enc), Name(enc), apu, apv);
  }
  SecureBytes kek = jwa::ConcatKdf(*z, WrapKeyBytes(alg), Name(alg), apu, apv);
  // AES Key Wrap has its own integrity check, so a key derived from the wrong private key is
  // detected here, before the content is touched.
  return jwa::AesKeyUnwrap(kek, encrypted_key);
}

// Makes one complete attempt for one recipient. Header and policy checks come first, so the
// private key is put to work only for an algorithm the caller accepts and a key of the matching
// type.
Result<SecureBytes> DecryptRecipient(const Message& m, const Recipient& r, const Jwk& key,
                                     const JweDecryptOptions& options) {
  auto header = JointHeader(m, r);
  if (!header) return Fail(header.error());
  auto alg_name = TextHeader(*header, "alg");
  if (!alg_name) return Fail(alg_name.error());
  auto enc_name = TextHeader(*header, "enc");
  if (!enc_name) return Fail(enc_name.error());
  auto kid = TextHeader(*header, "kid");
  if (!kid) return Fail(kid.error());
  // Presence alone is enough to refuse "zip" and "crit", whatever their values.
  if (header->contains("zip"))
    return Fail(JweError(JoseStatus::kJweZipUnsupported, "compressed content is refused"));
  if (header->contains("crit")) {
    return Fail(
        JweError(JoseStatus::kJweCritUnsupported, "critical header extensions are not supported"));
  }
  auto alg = ParseKeyManagement(*alg_name);
  if (!alg) {
    return Fail(
        JweError(JoseStatus::kJweAlgUnsupported,
                 fmt::format("unsupported key management algorithm {}", json::Quote(*alg_name))));
  }
  // Asked separately from the name lookup so that an algorithm known here but not permitted gets a
  // status of its own.
  if (std::find(options.allowed_key_management.begin(), options.allowed_key_management.end(),
                *alg) == options.allowed_key_management.end()) {
    return Fail(JweError(JoseStatus::kJweAlgNotAllowed,
                         fmt::format("key management algorithm {} is not allowed", *alg_name)));
  }
  // An unknown name and a known one outside the caller's list share one status, unlike key
  // management above.
  auto enc = ParseContentEncryption(*enc_name);
  if (!enc || !Allowed(options.allowed_content, kAllContent, *enc)) {
    return Fail(JweError(JoseStatus::kJweEncUnsupported,
                         fmt::format("unsupported content encryption {}", json::Quote(*enc_name))));
  }
  const JwkData* d = JwkAccess::Data(key);
  if (d == nullptr || !d->has_private)
    return Fail(JweError(JoseStatus::kKeyNotPrivate, "decryption needs a private key"));
  bool fits = IsEcdh(*alg) ? d->type == KeyType::kEc : d->type == KeyType::kRsa;
  if (!fits) {
    return Fail(JweError(JoseStatus::kKeyAlgMismatch,
                         fmt::format("a {} key cannot serve {}", Name(d->type), *alg_name)));
  }
  // Compared only when both sides have a kid, so a key without one is still tried. The status
  // counts as a decryption failure, which DecryptJwe prefers when it picks the error to report.
  if (!kid->empty() && !d->kid.empty() && *kid != d->kid) {
    return Fail(JweError(JoseStatus::kJweDecryptionFailed, "message is for another key"));
  }
  // A wrong IV length reads like any other damage and is settled before the private key is used.
  if (m.iv.size() != jwa::IvBytes(*enc))
    return Fail(JweError(JoseStatus::kJweDecryptionFailed, "failed to decrypt"));
  SecureBytes cek;
  if (*alg == KeyManagement::kRsaOaep256) {
    // A failed unwrap goes on with a random key, so that a wrong key and a
    // damaged ciphertext fail alike and at the same step (RFC 7516, 11.5).
    auto unwrapped = jwa::RsaOaep256Decrypt(d->pkey.get(), r.encrypted_key);
    // A key that unwraps but has the wrong length is replaced as well: 16 bytes under A256GCM,
    // which needs 32, take the random path.
    if (unwrapped && unwrapped->size() == jwa::CekBytes(*enc)) {
      cek = std::move(*unwrapped);
    } else {
      auto random = jwa::RandomBytes(jwa::CekBytes(*enc));
      if (!random) return Fail(random.error());
      cek = std::move(*random);
    }
  } else {
    auto derived = EcdhKey(*d, *header, *alg, *enc, r.encrypted_key);
    if (!derived) return Fail(derived.error());
    // Direct agreement asked the KDF for exactly this length; the check matters for a wrapped key,
    // whose length the sender chose.
    if (derived->size() != jwa::CekBytes(*enc))
      return Fail(JweError(JoseStatus::kJweDecryptionFailed, "failed to decrypt"));
    cek = std::move(*derived);
  }
  // After a random replacement key it is the tag check in here that rejects the message.
  return jwa::OpenContent(*enc, cek, m.iv, m.aad, m.ciphertext, m.tag);
}

}  // namespace

// These spellings go into the header and also into the KDF as AlgorithmID for the wrapping
// variants, so changing one breaks both parsing and key agreement with other implementations.
std::string_view Name(KeyManagement a) {
  switch (a) {
    case KeyManagement::kRsaOaep256:
      return "RSA-OAEP-256";
    case KeyManagement::kEcdhEs:
      return "ECDH-ES";
    case KeyManagement::kEcdhEsA128Kw:
      return "ECDH-ES+A128KW";
    case KeyManagement::kEcdhEsA192Kw:
      return "ECDH-ES+A192KW";
    case KeyManagement::kEcdhEsA256Kw:
      return "ECDH-ES+A256KW";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// Direct ECDH-ES feeds this name to the KDF, so it influences the derived key as well as the
// header.
std::string_view Name(ContentEncryption e) {
  switch (e) {
    case ContentEncryption::kA128Gcm:
      return "A128GCM";
    case ContentEncryption::kA192Gcm:
      return "A192GCM";
    case ContentEncryption::kA256Gcm:
      return "A256GCM";
    case ContentEncryption::kA128CbcHs256:
      return "A128CBC-HS256";
    case ContentEncryption::kA192CbcHs384:
      return "A192CBC-HS384";
    case ContentEncryption::kA256CbcHs512:
      return "A256CBC-HS512";
  }
  return "";
}

// Compares exactly, case included: "ecdh-es" finds nothing. Going through Name keeps a single
// spelling for both directions.
std::optional<KeyManagement> ParseKeyManagement(std::string_view name) {
  for (KeyManagement a : kAllKeyManagement) {
    if (Name(a) == name) return a;
  }
  return std::nullopt;
}

std::optional<ContentEncryption> ParseContentEncryption(std::string_view name) {
  for (ContentEncryption e : kAllContent) {
    if (Name(e) == name) return e;
  }
  return std::nullopt;
}

Result<SecureBytes> DecryptJwe(std::string_view message, const Jwk& key,
                               const JweDecryptOptions& options) {
  std::size_t first = message.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos)
    return Fail(JweError(JoseStatus::kJweBadFormat, "empty message"));
  // A compact message starts with base64url text, which has no brace, so the first character that
  // is not blank settles the form.
  auto m = message[first] == '{' ? ParseJson(message) : ParseCompact(message);
  if (!m) return Fail(m.error());
  std::optional<Error> first_error, decrypt_error;
  // Both parsers leave at least one recipient, so once this loop ends without a result first_error
  // is set and may be dereferenced below.
  for (const Recipient& r : m->recipients) {
    auto plain = DecryptRecipient(*m, r, key, options);
    if (plain) return plain;
    if (!first_error) first_error = plain.error();
    // A decryption failure outranks other errors: if recipient 1 uses an algorithm that is not
    // allowed and recipient 2 has a damaged key, the caller hears about the failed decryption, not
    // about the algorithm.
    if (!decrypt_error && StatusOf(plain.error()) == JoseStatus::kJweDecryptionFailed) {
      decrypt_error = plain.error();
    }
  }
  return Fail(decrypt_error ? *decrypt_error : *first_error);
}

Result<std::string> EncryptJwe(std::string_view plaintext, const Jwk& recipient,
                               KeyManagement key_management, ContentEncryption content) {
  const JwkData* d = JwkAccess::Data(recipient);
  bool fits =
      d != nullptr && (IsEcdh(key_management) ? d->type == KeyType::kEc : d->type == KeyType::kRsa);
  if (!fits) {
    return Fail(JweError(JoseStatus::kKeyAlgMismatch,
                         fmt::format("a {} key cannot serve {}", d ? Name(d->type) : "missing",
                                     Name(key_management))));
  }
  SecureBytes cek;
  // Left empty, these two strings mean that the member is omitted from the output: no encrypted
  // key for direct ECDH-ES, no "epk" for RSA.
  std::string encrypted_key;
  std::string epk_json;
  if (IsEcdh(key_management)) {
    // A new ephemeral key pair for each message, on the recipient's curve. Its private half with
    // the recipient's public key gives the same secret that EcdhKey computes from the opposite
    // halves.
    auto eph = GenerateEc(d->curve);
    if (!eph) return Fail(eph.error());
    auto z = jwa::EcdhSharedSecret(JwkAccess::Data(*eph)->pkey.get(), d->pkey.get());
    if (!z) return Fail(JweError(JoseStatus::kCryptoFailure, "key agreement failed"));
    // Only the public half may go into the header, which anyone can read.
    auto pub = eph->PublicJson();
    if (!pub) return Fail(pub.error());
    epk_json = std::move(*pub);
    if (key_management == KeyManagement::kEcdhEs) {
      // The header written below has no "apu" or "apv", so both sides derive with empty values.
      cek = jwa::ConcatKdf(*z, jwa::CekBytes(content), Name(content), {}, {});
    } else {
      SecureBytes kek =
          jwa::ConcatKdf(*z, WrapKeyBytes(key_management), Name(key_management), {}, {});
      // Here the agreed secret only wraps the content key, which is random and independent of it.
      auto random = jwa::RandomBytes(jwa::CekBytes(content));
      if (!random) return Fail(random.error());
      cek = std::move(*random);
      auto wrapped = jwa::AesKeyWrap(kek, cek);
      if (!wrapped) return Fail(wrapped.error());
      encrypted_key = std::move(*wrapped);
    }
  } else {
    auto random = jwa::RandomBytes(jwa::CekBytes(content));
    if (!random) return Fail(random.error());
    cek = std::move(*random);
    auto wrapped = jwa::RsaOaep256Encrypt(d->pkey.get(), cek);
    if (!wrapped) return Fail(wrapped.error());
    encrypted_key = std::move(*wrapped);
  }
  // The header must be final before sealing: its encoded text is authenticated, and a later change
  // would make the tag fail.
  json::Writer h;
  h.BeginObject().Key("alg").String(Name(key_management)).Key("enc").String(Name(content));
  if (!epk_json.empty()) h.Key("epk").Raw(epk_json);
  if (!d->kid.empty()) h.Key("kid").String(d->kid);
  h.EndObject();
  std::string protected_b64 = base64::Encode(h.str(), base64::kRawUrl);
  // Drawn anew for each message; GCM loses its protection when an IV repeats under the same key.
  auto iv = jwa::RandomBytes(jwa::IvBytes(content));
  if (!iv) return Fail(iv.error());
  auto sealed = jwa::SealContent(content, cek, AsStringView(*iv), protected_b64, plaintext);
  if (!sealed) return Fail(sealed.error());
  json::Writer w;
  w.BeginObject();
  w.Key("ciphertext").String(base64::Encode(sealed->ciphertext, base64::kRawUrl));
  // EcdhKey treats an encrypted key as an error in direct agreement, so the member is left out
  // there.
  if (!encrypted_key.empty())
    w.Key("encrypted_key").String(base64::Encode(encrypted_key, base64::kRawUrl));
  w.Key("iv").String(base64::Encode(AsStringView(*iv), base64::kRawUrl));
  w.Key("protected").String(protected_b64);
  w.Key("tag").String(base64::Encode(sealed->tag, base64::kRawUrl));
  w.EndObject();
  return std::move(w).str();
}

}  // namespace brenvix::jose
