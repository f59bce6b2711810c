// What the record tests share: a record's JSON (failing the test when it
// cannot be written) and a record read from JSON (failing it when it cannot
// be read). Both are found for any record by its namespace, so including a
// family header before this one is enough.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace xrm {

template <typename T>
std::string Json(const T& v) {
  auto w = v.MarshalJSON();
  EXPECT_TRUE(w.has_value()) << w.error().Message();
  return w.value_or("");
}

template <typename T>
T Read(std::string_view text) {
  T v;
  auto st = Unmarshal(text, v);
  EXPECT_TRUE(st.has_value()) << text << ": " << st.error().Message();
  return v;
}

}  // namespace xrm
