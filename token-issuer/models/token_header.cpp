/*
 * Writes the header's JSON text once and encodes that same text for signing.
 */
#include "token-issuer/models/token_header.h"

#include "platform/core/json_writer.h"

namespace brenvix::tokenissuer::models {

TokenHeader::TokenHeader(std::string_view proof) {
  json::Writer header;
  // The fixed text around an empty proof is exactly 48 bytes.
  header.Reserve(48 + proof.size())
      .BeginObject()
      .Key("alg")
      .String("EdDSA")
      .Key("jwk_proof")
      .String(proof)
      .Key("typ")
      .String(kTokenType)
      .EndObject();
  json_ = std::move(header).str();
  if (auto h = jose::EdDSAHeader::Make(json_)) signing_ = std::move(*h);
}

}  // namespace brenvix::tokenissuer::models
