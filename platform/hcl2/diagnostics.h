// Error diagnostics of parsing and decoding, rendered the way HCL renders
// them: "<file>:<line>,<col>-<col>: <summary>; <detail>".
#pragma once

#include <string>
#include <vector>

#include "platform/hcl2/ast.h"

namespace brenvix::hcl2 {

struct Diagnostic {
  std::string summary;
  std::string detail;
  Range subject;
  std::string Error() const;
};

class Diagnostics {
 public:
  void Add(Diagnostic d) { list_.push_back(std::move(d)); }
  void Add(std::string summary, std::string detail, Range subject) {
    list_.push_back({std::move(summary), std::move(detail), std::move(subject)});
  }
  bool HasErrors() const { return !list_.empty(); }
  const std::vector<Diagnostic>& list() const { return list_; }
  // The first diagnostic, followed by ", and N other diagnostic(s)".
  std::string Error() const;

 private:
  std::vector<Diagnostic> list_;
};

}  // namespace brenvix::hcl2
