/*
 * Renders source ranges and diagnostics as text, giving the line once when a range starts and ends
 * on it.
 */
#include "platform/hcl2/diagnostics.h"

#include <string>

namespace brenvix::hcl2 {

std::string Range::String() const {
  if (start.line == end.line) {
    return filename + ":" + std::to_string(start.line) + "," + std::to_string(start.column) + "-" +
           std::to_string(end.column);
  }
  return filename + ":" + std::to_string(start.line) + "," + std::to_string(start.column) + "-" +
         std::to_string(end.line) + "," + std::to_string(end.column);
}

std::string Diagnostic::Error() const { return subject.String() + ": " + summary + "; " + detail; }

std::string Diagnostics::Error() const {
  if (list_.empty()) return "no diagnostics";
  if (list_.size() == 1) return list_[0].Error();
  // Only the first entry is spelled out: three diagnostics end in ", and 2 other diagnostic(s)".
  return list_[0].Error() + ", and " + std::to_string(list_.size() - 1) + " other diagnostic(s)";
}

}  // namespace brenvix::hcl2
