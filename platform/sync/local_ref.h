// A reference to a shared object, counted apart from the object's own
// count. Copying a std::shared_ptr writes its control block: one cache line
// that every thread copying the object writes, so that threads copying it
// at once queue for the line. A thread that hands out many copies of one
// shared object (a cache's front, a read-mostly holder) makes itself a
// LocalRef first: copies of that count on a block of their own, which only
// the threads holding them write, and the object's own count holds one
// reference for all of them until the last is dropped.
#pragma once

#include <memory>
#include <utility>

namespace brenvix::sync {

// Null for null. Costs one allocation, for the new control block.
template <typename T>
std::shared_ptr<T> LocalRef(std::shared_ptr<T> shared) {
  if (!shared) return nullptr;
  T* object = shared.get();
  return std::shared_ptr<T>(object, [keep = std::move(shared)](T*) mutable { keep.reset(); });
}

}  // namespace brenvix::sync
