// Parameter binding of the Conjur routes: path values arrive decoded by the
// router and are taken as they are, the query string is read as the
// standard form decoding reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/request.h"

namespace brenvix::tokenissuer::api::conjur_server {

using QueryValues = std::vector<std::pair<std::string, std::string>>;

// The pairs of a query string or url-encoded form, in order. Pairs that do
// not decode are left out; the first such failure is kept in `first_error`.
QueryValues ParseQuery(std::string_view raw, std::optional<Error>* first_error = nullptr);

// A path parameter, refused when empty. Clients escape an id once, so a
// second decoding would turn "+" into a blank and refuse a literal "%".
Result<std::string> BindPathParameter(std::string_view name, std::string_view value);

// The one "Accept-Encoding" line, unchanged; absent when there is none.
Result<std::optional<std::string>> BindAcceptEncoding(const http::Request& req);

// The query's "variable_ids", required and single.
Result<std::string> BindVariableIds(const QueryValues& query);

// The query's optional "version", a single 32-bit decimal integer.
Result<std::optional<std::int32_t>> BindVersion(const QueryValues& query);

}  // namespace brenvix::tokenissuer::api::conjur_server
