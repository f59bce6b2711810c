/*
 * Chooses the JSON or the HCL reader by the document's first character that is not white space,
 * then hands either tree to one decoder.
 */
#include "platform/hcl1/hcl1.h"

#include "platform/hcl1/decode.h"
#include "platform/hcl1/json.h"
#include "platform/hcl1/parser.h"

namespace brenvix::hcl1 {

Result<Map> Parse(std::string_view text) { return Parse(text, nullptr); }

Result<Map> Parse(std::string_view text, std::vector<Replaced>* replaced) {
  auto root = LooksLikeJson(text) ? ParseJsonDocument(text) : ParseDocument(text);
  if (!root) return Fail(root.error());
  return Decode(**root, replaced);
}

}  // namespace brenvix::hcl1
