// RAII owners of libcurl handles.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace brenvix::httpclient::internal {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  // libcurl refuses to free a share that an easy handle still uses, so those handles must go
  // first.
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends one line; returns false when libcurl is out of memory.
inline bool SlistAppend(SlistPtr& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (next == nullptr) return false;
  // Appending to a non-empty list returns the same head, so resetting without releasing would free
  // the list just extended. On failure above, the old list stays owned and intact.
  list.release();
  list.reset(next);
  return true;
}

}  // namespace brenvix::httpclient::internal
