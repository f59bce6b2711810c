/*
 * Turns a record's map into one JSON object, member by member in key order, and gives up at the
 * first value that cannot be written.
 */
#include "client/xrm/core/record_map.h"

#include <vector>

namespace xrm {

Result<JsonValue> RecordMapToValue(RecordMap map) {
  std::vector<brenvix::json::Member> members;
  members.reserve(map.size());
  for (auto& [key, value] : map) {
    auto written = std::move(value).Write();
    if (!written) return std::unexpected(std::move(written.error()));
    members.push_back(brenvix::json::Member{key, std::move(*written)});
  }
  return JsonValue::Object(std::move(members));
}

}  // namespace xrm
