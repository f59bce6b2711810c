// Finds the operation of a request in a document: path templates are
// matched segment by segment, a "{name}" segment taking one whole non-empty
// segment of the request path as the parameter's value. Literal segments
// win over parameter segments at the same place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/openapi/document.h"

namespace brenvix::openapi {

struct Route {
  const Document* document = nullptr;
  const PathItem* path_item = nullptr;
  const Operation* operation = nullptr;
  // Parameter name -> value (as the path held it), in template order.
  std::vector<std::pair<std::string, std::string>> path_params;

  // The value of path parameter `name`, or nullptr.
  const std::string* PathParam(std::string_view name) const;
};

class Router {
 public:
  // Fails for templates it cannot match (a segment that mixes text and a
  // parameter) and for two templates that match the same paths.
  static Result<Router> New(std::shared_ptr<const Document> doc);

  // `path` is the request path with its escapes decoded. Fails with a
  // RouteError: "no matching operation was found" when no template
  // matches, "method not allowed" when one matches but not the method.
  Result<Route> FindRoute(std::string_view method, std::string_view path) const;

  const Document& document() const { return *doc_; }

 private:
  struct Template {
    const PathItem* item;
    std::vector<std::string> segments;  // literal text, or the name for a parameter
    std::vector<bool> is_param;
  };
  Router() = default;
  std::shared_ptr<const Document> doc_;
  std::vector<Template> templates_;
};

}  // namespace brenvix::openapi
