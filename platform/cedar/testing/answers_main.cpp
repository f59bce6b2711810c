// Reads a JSON array of cases from standard input ({"principal",
// "resource", "attrs", "policy"}, as testdata/oracle.js reads them) and
// writes this engine's answers as a JSON array in the form that script
// writes, so that a generated corpus can be compared with the reference.
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/cedar/testing/outcome.h"

int main() {
  using namespace brenvix::cedar::testing;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    const nlohmann::json cases = nlohmann::json::parse(input);
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& c : cases) out.push_back(OutcomeToJson(Decide(CaseFromJson(c))));
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    std::cerr << "cedar_answers: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
