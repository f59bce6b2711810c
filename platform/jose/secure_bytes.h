// Byte buffers for secrets: the memory is wiped before it is given back.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace brenvix::jose {

void SecureWipe(void* p, std::size_t n);

template <typename T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector has no small-buffer storage, so every byte goes through the
// allocator and is wiped (unlike std::string).
using SecureBytes = std::vector<unsigned char, ZeroingAllocator<unsigned char>>;

inline SecureBytes ToSecureBytes(std::string_view s) { return SecureBytes(s.begin(), s.end()); }
inline std::string_view AsStringView(const SecureBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace brenvix::jose
