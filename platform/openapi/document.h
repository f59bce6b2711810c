// An OpenAPI 3.0 document, loaded into the parts request validation needs:
// paths with their operations and parameters, request bodies with their
// media types, schemas (type, enum, required, properties, items,
// minLength, maxLength, minimum, maximum, pattern, nullable), security
// requirements and schemes, and the paths of the server URLs. Local
// "$ref"s are resolved at load; references into other documents are
// refused. Patterns are compiled with RE2 at load, so a pattern RE2 cannot
// run (look-around, back-references) fails the load instead of failing
// requests.
//
// A loaded Document is immutable and may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/json_reader.h"

namespace re2 {
class RE2;
}

namespace brenvix::openapi {

struct Schema {
  // Where the schema was referenced from ("#/components/schemas/X"), if it was.
  std::string ref;
  // "string", "object", ...; empty admits any type.
  std::vector<std::string> types;
  bool nullable = false;
  std::optional<std::vector<json::Value>> enum_values;
  std::string enum_text;  // the enumeration as a compact JSON array
  std::uint64_t min_length = 0;
  std::optional<std::uint64_t> max_length;
  std::optional<double> minimum;  // inclusive bounds of numbers
  std::optional<double> maximum;
  std::string pattern;
  std::shared_ptr<const re2::RE2> compiled_pattern;
  std::vector<std::string> required;
  // Sorted by name; the schemas are owned by the document.
  std::map<std::string, const Schema*, std::less<>> properties;
  const Schema* items = nullptr;
};

enum class ParameterIn : std::uint8_t { kPath, kQuery, kHeader, kCookie };
std::string_view Name(ParameterIn in);  // "path", "query", "header", "cookie"

struct Parameter {
  std::string name;
  ParameterIn in = ParameterIn::kQuery;
  bool required = false;
  bool allow_empty_value = false;
  const Schema* schema = nullptr;  // nullptr: nothing to check
};

struct MediaType {
  std::string name;                // "application/json", "application/*", "*/*"
  const Schema* schema = nullptr;  // nullptr: content is not checked
};

struct RequestBody {
  bool required = false;
  std::vector<MediaType> content;  // document order

  // The entry for a Content-Type header value: exact match, then without
  // parameters, then "type/*", then "*/*" (an empty header value goes to
  // "*/*" directly). Types compare without regard to case.
  const MediaType* Find(std::string_view content_type) const;
};

// One alternative: every named scheme must pass (an empty one always does).
struct SecurityRequirement {
  std::vector<std::pair<std::string, std::vector<std::string>>> schemes;  // name -> scopes
};

struct SecurityScheme {
  std::string type;    // "apiKey", "http", "oauth2", "openIdConnect"
  std::string name;    // apiKey: the parameter's name
  std::string in;      // apiKey: "query", "header" or "cookie"
  std::string scheme;  // http: "basic", "bearer", ...
  std::string bearer_format;
};

struct Operation {
  std::string method;  // upper case
  std::string operation_id;
  std::vector<const Parameter*> parameters;
  const RequestBody* request_body = nullptr;
  // nullopt: the document's own requirements apply.
  std::optional<std::vector<SecurityRequirement>> security;
};

struct PathItem {
  std::string path;  // the template, "/v1/teams/{team_name}"
  std::vector<const Parameter*> parameters;
  std::vector<Operation> operations;
};

class Document {
 public:
  // Parses and resolves a document in JSON. Errors name the failing place
  // ("paths./a.get.parameters[0]: ...").
  static Result<std::shared_ptr<const Document>> Load(std::string_view json_text);

  const std::string& openapi() const { return openapi_; }
  const std::string& title() const { return title_; }
  const std::string& version() const { return version_; }
  const std::vector<PathItem>& paths() const { return paths_; }
  const std::vector<SecurityRequirement>& security() const { return security_; }
  // The path of each server URL without its trailing "/" ("/conjur" for
  // "https://host/conjur/"); one empty path when the document names none.
  const std::vector<std::string>& server_paths() const { return server_paths_; }
  // nullptr when the document names no such scheme.
  const SecurityScheme* FindSecurityScheme(std::string_view name) const;

  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

 private:
  friend class Loader;
  Document();

  std::string openapi_;
  std::string title_;
  std::string version_;
  std::vector<PathItem> paths_;
  std::vector<SecurityRequirement> security_;
  std::vector<std::string> server_paths_;
  std::map<std::string, SecurityScheme, std::less<>> security_schemes_;
  // Owners of everything the parts point at.
  std::vector<std::unique_ptr<Schema>> schemas_;
  std::vector<std::unique_ptr<Parameter>> parameters_;
  std::vector<std::unique_ptr<RequestBody>> bodies_;
};

}  // namespace brenvix::openapi
