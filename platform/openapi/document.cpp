/*
 * Turns OpenAPI 3.x JSON text into an immutable Document and refuses what it cannot represent.
 * Document::Load parses the text and runs a Loader, which reads the security schemes, then the
 * global security, the servers and finally the paths with their parameters, bodies and schemas.
 * Schemas, parameters and bodies are owned by the Document and linked by plain pointers, so the
 * results stay valid only as long as it does. The first error ends the load and no partial
 * Document is returned. RequestBody::Find and FindSecurityScheme are lookups on the loaded result.
 */
#include "platform/openapi/document.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "platform/core/json_writer.h"
#include "platform/core/text.h"

namespace brenvix::openapi {
namespace {

// Spelled in lower case as the keys of a path item are. LoadPathItem walks this list, so
// operations are stored in this order and not in the document's.
constexpr std::array<std::string_view, 8> kMethods = {"get",     "put",  "post",  "delete",
                                                      "options", "head", "patch", "trace"};

// Keywords that constrain values but that this validator does not check: a
// document using them is refused rather than half-checked.
constexpr std::array<std::string_view, 12> kUncheckedKeywords = {
    "allOf",      "anyOf",    "oneOf",    "not",         "exclusiveMinimum", "exclusiveMaximum",
    "multipleOf", "minItems", "maxItems", "uniqueItems", "minProperties",    "maxProperties"};

}  // namespace

std::string_view Name(ParameterIn in) {
  switch (in) {
    case ParameterIn::kPath:
      return "path";
    case ParameterIn::kQuery:
      return "query";
    case ParameterIn::kHeader:
      return "header";
    case ParameterIn::kCookie:
      return "cookie";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

const MediaType* RequestBody::Find(std::string_view content_type) const {
  auto lookup = [this](std::string_view name) -> const MediaType* {
    for (const MediaType& m : content) {
      if (text::EqualFoldAscii(m.name, name)) return &m;
    }
    return nullptr;
  };
  // A missing or blank content type can match nothing but the full wildcard.
  if (text::TrimBlanks(content_type).empty()) return lookup("*/*");
  // The unshortened value comes first so that an entry declared with parameters wins over the bare
  // type.
  if (const MediaType* m = lookup(content_type)) return m;
  std::string_view bare = text::TrimBlanks(content_type.substr(0, content_type.find(';')));
  if (const MediaType* m = lookup(bare)) return m;
  std::size_t slash = bare.find('/');
  // Without a subtype the value is no media type; no wildcard may take it.
  if (slash == std::string_view::npos) return nullptr;
  if (const MediaType* m = lookup(std::string(bare.substr(0, slash)) + "/*")) return m;
  return lookup("*/*");
}

Document::Document() = default;
Document::~Document() = default;

// Null means the name is not defined. LoadSecurity relies on this to reject requirements that name
// an unknown scheme.
const SecurityScheme* Document::FindSecurityScheme(std::string_view name) const {
  auto it = security_schemes_.find(name);
  return it == security_schemes_.end() ? nullptr : &it->second;
}

// Holds the state of one load. It keeps references to the JSON tree and the Document, so both must
// outlive it. Load's tree is gone once Load returns, so nothing stored in the Document may point
// into it.
class Loader {
 public:
  explicit Loader(const json::Value& root, Document& doc) : root_(root), doc_(doc) {}

  // The order matters: LoadSecurity looks names up among the schemes already stored, so
  // securitySchemes must be loaded before the global security and before the operations.
  Status Run() {
    if (!root_.IsObject()) return Failf("document: must be a JSON object");
    const json::Value* version = root_.Find("openapi");
    // Tests the prefix alone, so "3.0.3" and "3.1.0" both pass while "2.0" or a numeric 3.0 is
    // refused.
    if (!version || !version->IsString() || !version->AsString().starts_with("3.")) {
      return Failf("document: unsupported OpenAPI version (want 3.x)");
    }
    doc_.openapi_ = version->AsString();
    if (const json::Value* info = root_.Find("info"); info && info->IsObject()) {
      doc_.title_ = Text(info->Find("title"));
      doc_.version_ = Text(info->Find("version"));
    }
    if (const json::Value* comps = root_.Find("components"); comps && comps->IsObject()) {
      if (const json::Value* schemes = comps->Find("securitySchemes")) {
        if (auto st = LoadSecuritySchemes(*schemes); !st) return st;
      }
    }
    if (const json::Value* sec = root_.Find("security")) {
      auto reqs = LoadSecurity(*sec, "security");
      if (!reqs) return Fail(reqs.error());
      doc_.security_ = std::move(*reqs);
    }
    if (const json::Value* servers = root_.Find("servers")) {
      if (auto st = LoadServers(*servers); !st) return st;
    }
    // With no servers listed, one empty base path is stored, so the list has at least one entry
    // after a successful load.
    if (doc_.server_paths_.empty()) doc_.server_paths_.emplace_back();
    const json::Value* paths = root_.Find("paths");
    if (!paths || !paths->IsObject()) return Failf("paths: must be an object");
    for (const json::Member& m : paths->Members()) {
      if (auto st = LoadPathItem(m.key, m.value); !st) return st;
    }
    return {};
  }

 private:
  // A missing value and one of the wrong type both give an empty string; callers that need the
  // field test for empty.
  static std::string Text(const json::Value* v) {
    return v && v->IsString() ? v->AsString() : std::string();
  }

  Status LoadServers(const json::Value& v) {
    if (!v.IsArray()) return Failf("servers: must be an array");
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      const json::Value& server = v.Items()[i];
      const json::Value* url = server.IsObject() ? server.Find("url") : nullptr;
      if (!url || !url->IsString()) return Failf("servers[{}]: url must be a string", i);
      std::string_view path = url->AsString();
      if (std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
        std::size_t slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
      }
      while (path.ends_with('/')) path.remove_suffix(1);
      auto& paths = doc_.server_paths_;
      // Trailing slashes are gone by now, so "/v1" and "/v1/" count as one base path and are
      // stored once.
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.emplace_back(path);
    }
    return {};
  }

  // Follows a local reference; `where` names the referring place.
  Result<const json::Value*> Resolve(const std::string& ref, const std::string& where) {
    if (!ref.starts_with("#/") && ref != "#") {
      return Failf("{}: external reference \"{}\" is not supported", where, ref);
    }
    const json::Value* cur = &root_;
    std::string_view rest = std::string_view(ref).substr(1);
    while (!rest.empty()) {
      rest.remove_prefix(1);  // '/'
      std::size_t next = rest.find('/');
      std::string token(rest.substr(0, next));
      // The rest keeps its leading slash, which the next round removes; an empty rest ends the
      // walk.
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
      std::string part;
      for (std::size_t i = 0; i < token.size(); ++i) {
        // Both escapes are decoded in a single pass, so a decoded character is not read again:
        // "a~1b" becomes "a/b", and "~01" becomes "~1". Replacing one escape after the other could
        // turn the second into "/".
        if (token[i] == '~' && i + 1 < token.size() &&
            (token[i + 1] == '0' || token[i + 1] == '1')) {
          part += token[i + 1] == '0' ? '~' : '/';
          ++i;
        } else {
          part += token[i];
        }
      }
      if (!cur->IsObject() || !(cur = cur->Find(part))) {
        return Failf("{}: reference \"{}\" not found", where, ref);
      }
    }
    return cur;
  }

  // Returns a schema owned by the Document. A reference yields one shared Schema for each
  // reference text, while an inline schema gets its own. The depth counts inline nesting as well
  // as references and bounds the recursion: a reference met at depth 3 is filled at 4, and its
  // properties load at 5.
  Result<const Schema*> LoadSchema(const json::Value& v, const std::string& where, int depth = 0) {
    if (depth > 64) return Failf("{}: references nest too deeply", where);
    if (!v.IsObject()) return Failf("{}: a schema must be an object", where);
    if (const json::Value* ref = v.Find("$ref")) {
      if (!ref->IsString()) return Failf("{}: $ref must be a string", where);
      const std::string& r = ref->AsString();
      // The entry may still be in the middle of being filled further up the stack. Handing out its
      // address is enough, since the caller stores the pointer and does not read through it during
      // the load, except where a reference is copied.
      if (auto it = by_ref_.find(r); it != by_ref_.end()) return it->second;
      auto target = Resolve(r, where);
      if (!target) return Fail(target.error());
      // Registered before it is filled, so that recursive schemas resolve.
      Schema* s = NewSchema();
      by_ref_[r] = s;
      // The reference text replaces the referring place in messages, so an error inside a shared
      // schema names the schema itself.
      auto filled = FillSchema(**target, *s, r, depth + 1);
      if (!filled) return Fail(filled.error());
      // Set after filling, because copying the target of a chained reference overwrites the whole
      // struct, including this field.
      s->ref = r;
      return s;
    }
    Schema* s = NewSchema();
    auto filled = FillSchema(v, *s, where, depth);
    if (!filled) return Fail(filled.error());
    return s;
  }

  // Each Schema has its own heap allocation, so pointers already handed out stay valid when the
  // vector grows.
  Schema* NewSchema() {
    doc_.schemas_.push_back(std::make_unique<Schema>());
    return doc_.schemas_.back().get();
  }

  static Result<std::uint64_t> Count(const json::Value& v, const std::string& where,
                                     std::string_view key) {
    // The sign is tested first, so that a negative number is reported and does not reach AsUint.
    if (!v.IsInteger() || v.AsInt() < 0) {
      return Failf("{}: {} must be a non-negative integer", where, key);
    }
    return v.AsUint();
  }

  // Fills s from one JSON schema object. Optional keywords that are absent leave the defaults of
  // Schema in place, and a malformed value among those checked here ends the load with the place
  // it was found.
  Status FillSchema(const json::Value& v, Schema& s, const std::string& where, int depth) {
    if (!v.IsObject()) return Failf("{}: a schema must be an object", where);
    if (v.Find("$ref")) {
      // A reference to a reference: load the target and copy it.
      auto target = LoadSchema(v, where, depth + 1);
      if (!target) return Fail(target.error());
      // The copy is shallow: properties and items keep pointing at the same child schemas as the
      // target.
      s = **target;
      return {};
    }
    for (std::string_view kw : kUncheckedKeywords) {
      if (v.Find(kw)) return Failf("{}: schema keyword \"{}\" is not supported", where, kw);
    }
    if (const json::Value* ap = v.Find("additionalProperties")) {
      // True and an empty schema allow whatever the default allows, so they are accepted and need
      // no storage. False or a schema with members would restrict the value and is refused.
      bool open = (ap->IsBool() && ap->AsBool()) || (ap->IsObject() && ap->Members().empty());
      if (!open)
        return Failf("{}: schema keyword \"additionalProperties\" is not supported", where);
    }
    if (const json::Value* t = v.Find("type")) {
      // A single name and a list both end up in types, so later code handles one form. Without the
      // keyword the list stays empty.
      if (t->IsString()) {
        s.types.push_back(t->AsString());
      } else if (t->IsArray()) {
        for (const json::Value& e : t->Items()) {
          if (!e.IsString()) return Failf("{}: type must hold strings", where);
          s.types.push_back(e.AsString());
        }
      } else {
        return Failf("{}: type must be a string", where);
      }
      // Unknown names are refused at load, so a misspelt type cannot slip through as a constraint
      // that nothing matches. "null" is not among the accepted names.
      for (const std::string& name : s.types) {
        static constexpr std::array<std::string_view, 6> kTypes = {"string",  "number", "integer",
                                                                   "boolean", "array",  "object"};
        if (std::find(kTypes.begin(), kTypes.end(), name) == kTypes.end()) {
          return Failf("{}: unknown type \"{}\"", where, name);
        }
      }
    }
    if (const json::Value* n = v.Find("nullable")) s.nullable = n->AsBool();
    if (const json::Value* e = v.Find("enum")) {
      if (!e->IsArray()) return Failf("{}: enum must be an array", where);
      s.enum_values = e->Items();
      // The list is kept both as values and as its JSON text, encoded once here.
      s.enum_text = json::Encode(*e);
    }
    if (const json::Value* m = v.Find("minLength")) {
      auto c = Count(*m, where, "minLength");
      if (!c) return Fail(c.error());
      s.min_length = *c;
    }
    if (const json::Value* m = v.Find("maxLength")) {
      auto c = Count(*m, where, "maxLength");
      if (!c) return Fail(c.error());
      s.max_length = *c;
    }
    if (const json::Value* m = v.Find("minimum")) {
      if (!m->IsNumber()) return Failf("{}: minimum must be a number", where);
      s.minimum = m->AsDouble();
    }
    if (const json::Value* m = v.Find("maximum")) {
      if (!m->IsNumber()) return Failf("{}: maximum must be a number", where);
      s.maximum = m->AsDouble();
    }
    if (const json::Value* p = v.Find("pattern")) {
      if (!p->IsString()) return Failf("{}: pattern must be a string", where);
      s.pattern = p->AsString();
      RE2::Options opts;
      // RE2 would otherwise write its own log line for a bad pattern; the error below already
      // carries the reason.
      opts.set_log_errors(false);
      // Compiled once per schema, and held by shared_ptr because Schema is copied for chained
      // references while an RE2 object cannot be. RE2 has no look-around or back-references, so
      // patterns that use them fail to load.
      auto re = std::make_shared<const RE2>(s.pattern, opts);
      if (!re->ok()) {
        return Failf("{}: pattern \"{}\" cannot be compiled: {}", where, s.pattern, re->error());
      }
      s.compiled_pattern = std::move(re);
    }
    if (const json::Value* r = v.Find("required")) {
      if (!r->IsArray()) return Failf("{}: required must be an array", where);
      for (const json::Value& e : r->Items()) {
        if (!e.IsString()) return Failf("{}: required must hold strings", where);
        // Names are not compared with properties, so a required name without a schema of its own
        // is accepted.
        s.required.push_back(e.AsString());
      }
    }
    if (const json::Value* props = v.Find("properties")) {
      if (!props->IsObject()) return Failf("{}: properties must be an object", where);
      for (const json::Member& m : props->Members()) {
        // The place grows with each level, so a message can read like
        // "paths./a.get.requestBody.content.text/plain.schema.properties.id".
        auto p = LoadSchema(m.value, where + ".properties." + m.key, depth + 1);
        if (!p) return Fail(p.error());
        s.properties[m.key] = *p;
      }
    }
    if (const json::Value* items = v.Find("items")) {
      auto p = LoadSchema(*items, where + ".items", depth + 1);
      if (!p) return Fail(p.error());
      s.items = *p;
    }
    return {};
  }

  // Follows "$ref" chains of components other than schemas.
  Result<const json::Value*> Deref(const json::Value& v, const std::string& where) {
    const json::Value* cur = &v;
    for (int i = 0; i < 16; ++i) {
      const json::Value* ref = cur->IsObject() ? cur->Find("$ref") : nullptr;
      if (!ref) return cur;
      if (!ref->IsString()) return Failf("{}: $ref must be a string", where);
      auto target = Resolve(ref->AsString(), where);
      if (!target) return Fail(target.error());
      cur = *target;
    }
    return Failf("{}: references nest too deeply", where);
  }

  // Checks and stores one parameter. Unlike schemas, parameters are not cached: two uses of the
  // same reference produce two Parameter objects, though a schema they refer to by the same
  // reference text is shared.
  Result<const Parameter*> LoadParameter(const json::Value& raw, const std::string& where) {
    auto v = Deref(raw, where);
    if (!v) return Fail(v.error());
    const json::Value& p = **v;
    if (!p.IsObject()) return Failf("{}: a parameter must be an object", where);
    auto param = std::make_unique<Parameter>();
    param->name = Text(p.Find("name"));
    if (param->name.empty()) return Failf("{}: a parameter needs a name", where);
    std::string in = Text(p.Find("in"));
    if (in == "path") {
      param->in = ParameterIn::kPath;
    } else if (in == "query") {
      param->in = ParameterIn::kQuery;
    } else if (in == "header") {
      param->in = ParameterIn::kHeader;
    } else if (in == "cookie") {
      param->in = ParameterIn::kCookie;
    } else {
      return Failf("{}: parameter \"{}\" has no valid \"in\"", where, param->name);
    }
    if (const json::Value* r = p.Find("required")) param->required = r->AsBool();
    // OpenAPI demands "required" on path parameters, so leaving it out is an error and not a
    // default.
    if (param->in == ParameterIn::kPath && !param->required) {
      return Failf("{}: path parameter \"{}\" must be required", where, param->name);
    }
    if (const json::Value* a = p.Find("allowEmptyValue")) param->allow_empty_value = a->AsBool();
    if (p.Find("content")) {
      return Failf("{}: parameter \"{}\": content-typed parameters are not supported", where,
                   param->name);
    }
    if (const json::Value* s = p.Find("schema")) {
      auto schema = LoadSchema(*s, where + ".schema");
      if (!schema) return Fail(schema.error());
      param->schema = *schema;
      // Looks at the declared types, including each member of a type list, so ["string", "array"]
      // is refused as well.
      for (const std::string& t : param->schema->types) {
        if (t == "array" || t == "object") {
          return Failf("{}: parameter \"{}\": {} parameters are not supported", where, param->name,
                       t);
        }
      }
    }
    // Stored only after the checks have passed. The object sits behind a unique_ptr, so its
    // address survives growth of the vector.
    doc_.parameters_.push_back(std::move(param));
    return doc_.parameters_.back().get();
  }

  Result<std::vector<const Parameter*>> LoadParameters(const json::Value* list,
                                                       const std::string& where) {
    std::vector<const Parameter*> out;
    // An absent list is the same as an empty one; a list of the wrong kind is an error.
    if (!list) return out;
    if (!list->IsArray()) return Failf("{}: parameters must be an array", where);
    for (std::size_t i = 0; i < list->Items().size(); ++i) {
      // The index goes into the place, so the second entry fails as "...parameters[1]".
      auto p = LoadParameter(list->Items()[i], fmt::format("{}[{}]", where, i));
      if (!p) return Fail(p.error());
      out.push_back(*p);
    }
    return out;
  }

  Result<const RequestBody*> LoadRequestBody(const json::Value& raw, const std::string& where) {
    auto v = Deref(raw, where);
    if (!v) return Fail(v.error());
    const json::Value& b = **v;
    if (!b.IsObject()) return Failf("{}: requestBody must be an object", where);
    auto body = std::make_unique<RequestBody>();
    if (const json::Value* r = b.Find("required")) body->required = r->AsBool();
    if (const json::Value* content = b.Find("content")) {
      if (!content->IsObject()) return Failf("{}: content must be an object", where);
      for (const json::Member& m : content->Members()) {
        // A content entry without a schema stays listed with a null pointer, so RequestBody::Find
        // can return a MediaType whose schema is null.
        MediaType mt{m.key, nullptr};
        if (!m.value.IsObject()) return Failf("{}: content.{} must be an object", where, m.key);
        if (const json::Value* s = m.value.Find("schema")) {
          auto schema = LoadSchema(*s, where + ".content." + m.key + ".schema");
          if (!schema) return Fail(schema.error());
          mt.schema = *schema;
        }
        // Document order is kept, and RequestBody::Find takes the first of two names that differ
        // only in case.
        body->content.push_back(std::move(mt));
      }
    }
    doc_.bodies_.push_back(std::move(body));
    return doc_.bodies_.back().get();
  }

  // Each element of the array becomes one requirement, and the schemes named inside it stay
  // together. In OpenAPI the elements are alternatives, while the schemes in one element apply
  // jointly. An empty object yields a requirement with no schemes.
  Result<std::vector<SecurityRequirement>> LoadSecurity(const json::Value& v,
                                                        const std::string& where) {
    if (!v.IsArray()) return Failf("{}: security must be an array", where);
    std::vector<SecurityRequirement> out;
    for (const json::Value& alt : v.Items()) {
      if (!alt.IsObject()) return Failf("{}: a security requirement must be an object", where);
      SecurityRequirement req;
      for (const json::Member& m : alt.Members()) {
        if (!doc_.FindSecurityScheme(m.key)) {
          return Failf("{}: security scheme \"{}\" is not defined", where, m.key);
        }
        std::vector<std::string> scopes;
        for (const json::Value& s : m.value.Items()) scopes.push_back(s.AsString());
        req.schemes.emplace_back(m.key, std::move(scopes));
      }
      out.push_back(std::move(req));
    }
    return out;
  }

  Status LoadSecuritySchemes(const json::Value& v) {
    if (!v.IsObject()) return Failf("components.securitySchemes: must be an object");
    for (const json::Member& m : v.Members()) {
      std::string where = "components.securitySchemes." + m.key;
      auto d = Deref(m.value, where);
      if (!d) return Fail(d.error());
      SecurityScheme s;
      s.type = Text((*d)->Find("type"));
      s.name = Text((*d)->Find("name"));
      s.in = Text((*d)->Find("in"));
      s.scheme = Text((*d)->Find("scheme"));
      s.bearer_format = Text((*d)->Find("bearerFormat"));
      // Only the type is demanded. The other fields may be empty, as which of them matter depends
      // on the type.
      if (s.type.empty()) return Failf("{}: type is missing", where);
      doc_.security_schemes_[m.key] = std::move(s);
    }
    return {};
  }

  Status LoadPathItem(const std::string& path, const json::Value& v) {
    std::string where = "paths." + path;
    if (!path.starts_with("/")) return Failf("{}: a path must begin with \"/\"", where);
    if (!v.IsObject()) return Failf("{}: must be an object", where);
    if (v.Find("$ref")) return Failf("{}: path item references are not supported", where);
    PathItem item;
    item.path = path;
    // Parameters of the path item are kept apart from those of its operations; no merging or
    // overriding takes place here.
    auto params = LoadParameters(v.Find("parameters"), where + ".parameters");
    if (!params) return Fail(params.error());
    item.parameters = std::move(*params);
    // Keys of the path item that are neither a known method nor read above are ignored without an
    // error.
    for (std::string_view method : kMethods) {
      const json::Value* op = v.Find(method);
      if (!op) continue;
      std::string op_where = where + "." + std::string(method);
      if (!op->IsObject()) return Failf("{}: must be an object", op_where);
      Operation o;
      o.method = std::string(method);
      // Stored in upper case, so "get" becomes "GET". The cast to unsigned char is needed because
      // toupper is undefined for negative values.
      for (char& c : o.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      o.operation_id = Text(op->Find("operationId"));
      auto ps = LoadParameters(op->Find("parameters"), op_where + ".parameters");
      if (!ps) return Fail(ps.error());
      o.parameters = std::move(*ps);
      // Without a body the pointer is not assigned here and keeps the default of Operation.
      if (const json::Value* rb = op->Find("requestBody")) {
        auto b = LoadRequestBody(*rb, op_where + ".requestBody");
        if (!b) return Fail(b.error());
        o.request_body = *b;
      }
      if (const json::Value* sec = op->Find("security")) {
        auto reqs = LoadSecurity(*sec, op_where + ".security");
        if (!reqs) return Fail(reqs.error());
        o.security = std::move(*reqs);
      }
      item.operations.push_back(std::move(o));
    }
    // The item is added once all its operations have loaded, so paths_ holds complete items only.
    doc_.paths_.push_back(std::move(item));
    return {};
  }

  const json::Value& root_;
  Document& doc_;
  // Keyed by the literal reference text, so two spellings of one target give two schemas. Entries
  // are added before they are filled, which is how LoadSchema ends recursion.
  std::unordered_map<std::string, const Schema*> by_ref_;
};

// A parse failure keeps the parser's error as its cause, while errors from the Loader are passed
// on as they are. Callers get a pointer to const, so the loaded Document can be shared without
// being changed through it.
Result<std::shared_ptr<const Document>> Document::Load(std::string_view json_text) {
  auto root = json::ParseDocument(json_text);
  if (!root) return Fail(Error::Wrap("cannot parse OpenAPI document", root.error()));
  std::shared_ptr<Document> doc(new Document());
  Loader loader(*root, *doc);
  if (auto st = loader.Run(); !st) return Fail(st.error());
  return std::shared_ptr<const Document>(std::move(doc));
}

}  // namespace brenvix::openapi
