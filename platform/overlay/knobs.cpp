/*
 * Keeps debug settings in a process-wide map guarded by one mutex, with the environment as the
 * fallback for a name not set here, and reads them back as booleans.
 */
#include "platform/overlay/knobs.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/core/no_destructor.h"

namespace brenvix::overlay {
namespace {

struct Knobs {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> values;
};

Knobs& State() {
  static NoDestructor<Knobs> k;
  return *k;
}

}  // namespace

void SetKnob(std::string_view name, std::string_view value) {
  Knobs& k = State();
  std::lock_guard lock(k.mu);
  // setenv needs terminated strings, which a string_view does not promise.
  const std::string n(name), v(value);
  ::setenv(n.c_str(), v.c_str(), 1);
  k.values[n] = v;
}

bool KnobBool(std::string_view name) {
  std::string v;
  {
    Knobs& k = State();
    std::lock_guard lock(k.mu);
    // A stored value wins over the environment.
    if (auto it = k.values.find(name); it != k.values.end()) {
      v = it->second;
    } else if (const char* e = std::getenv(std::string(name).c_str())) {
      v = e;
    }
  }
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "1" || v == "t" || v == "true";
}

}  // namespace brenvix::overlay
