// What the record tests share: a record's JSON (failing the test when it
// cannot be written), a record read from JSON (failing it when it cannot
// be read), a read-and-write round trip, and the error texts of a read or a
// write that must fail. Both are found for any record by its namespace, so including a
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

template <typename T>
std::string RoundTrip(std::string_view in) {
  return Json(Read<T>(in));
}

template <typename T>
std::string ReadError(std::string_view in) {
  T v;
  auto st = Unmarshal(in, v);
  EXPECT_FALSE(st.has_value()) << in;
  return st.has_value() ? "" : st.error().Message();
}

template <typename T>
std::string WriteError(const T& v) {
  auto w = v.MarshalJSON();
  EXPECT_FALSE(w.has_value());
  return w.has_value() ? "" : w.error().Message();
}

}  // namespace xrm
