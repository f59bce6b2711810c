// The start-up check of a loaded store: every key of the table holds a
// value that reads cleanly as its type (convert.h's strict readings) and
// lies within its limits (keys.h), and no section of the file is given a
// plain value or written twice. The first failure names the key and the
// value: "invalid configuration: <key> must be <what>, got: <value>".
#pragma once

#include "platform/core/error.h"
#include "platform/settings/settings.h"

namespace brenvix::settings {

Status CheckValues(const Settings& s);

// A value as a refusal quotes it: a quoted text, "a list" or "a block".
std::string Shown(const Value& v);

}  // namespace brenvix::settings
