/*
 * Dispatches a request to the handler whose route equals its path exactly, using a constant table
 * shared by copies of the returned function, and answers 404 when none matches.
 */
#include "platform/derp/mux.h"

#include <memory>

namespace brenvix::derp {

http::HandlerFunc ExactPathMux(std::map<std::string, http::HandlerFunc, std::less<>> routes) {
  auto table = std::make_shared<const std::map<std::string, http::HandlerFunc, std::less<>>>(
      std::move(routes));
  return [table](http::Exchange& ex) {
    if (auto it = table->find(ex.request().path); it != table->end()) {
      it->second(ex);
      return;
    }
    ex.SetHeader("X-Content-Type-Options", "nosniff");
    ex.Data(404, "text/plain; charset=utf-8", "404 page not found\n");
  };
}

}  // namespace brenvix::derp
