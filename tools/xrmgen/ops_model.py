"""Loads and checks the operations of the API description (ops_*.json).

See client/xrm/api/FORMAT.md, section Operations. Every problem is added to
the Api's error list; model.load calls in here for each operation file and
once more after every type is known.
"""

import re

METHODS = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}
OP_KEYS = {"name", "method", "path", "path_params", "params", "consumes", "produces", "result",
           "errors", "deprecated", "doc"}
PATH_KEYS = {"key", "field", "type", "min_length", "max_length"}
PARAM_KEYS = {"in", "key", "field", "setter", "type", "format", "required", "doc"}
RESULT_KINDS = {"record", "list", "enum", "value", "text", "none"}
SCALARS = {"string", "bool", "int32", "int64", "float64"}
FORMATS = {"multi", "csv"}
GROUP = re.compile(r"^[A-Z][A-Za-z0-9]*APIService$")
OP_NAME = re.compile(r"^[A-Z][A-Za-z0-9_]*$")
FIELD = re.compile(r"^[a-z_][A-Za-z0-9_]*$")
SETTER = re.compile(r"^[A-Z][A-Za-z0-9_]*$")
TOKEN = re.compile(r"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")
MEDIA = re.compile(r"^[A-Za-z0-9.+*-]+/[A-Za-z0-9.+*-]+$")
PLACEHOLDER = re.compile(r"\{([^{}]*)\}")
# Builder members that every builder has.
RESERVED_FIELDS = {"ctx", "ApiService"}
RESERVED_SETTERS = {"Execute"}
CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast requires return
short signed sizeof static static_assert static_cast struct switch template this thread_local
throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while
xor xor_eq final override import module errno assert NULL
""".split())


class PathParam:
    def __init__(self, d):
        self.key = d.get("key", "")
        self.field = d.get("field", "")
        self.type_text = d.get("type", "string")
        self.min_length = d.get("min_length")
        self.max_length = d.get("max_length")


class Param:
    def __init__(self, d):
        self.where = d.get("in", "")
        self.key = d.get("key", "")
        self.field = d.get("field", "")
        self.setter = d.get("setter", "")
        self.type_text = d.get("type", "")
        self.type = None
        self.format = d.get("format", "")
        self.required = bool(d.get("required"))
        self.doc = d.get("doc", "")


class Operation:
    def __init__(self, d, group, family):
        self.name = d.get("name", "")
        self.group = group
        self.family = family
        self.method = d.get("method", "")
        self.path = d.get("path", "")
        self.path_params = [PathParam(p) for p in d.get("path_params", []) if isinstance(p, dict)]
        self.params = [Param(p) for p in d.get("params", []) if isinstance(p, dict)]
        self.consumes = d.get("consumes", [])
        self.produces = d.get("produces", [])
        result = d.get("result", {})
        self.result_kind = result.get("kind", "") if isinstance(result, dict) else ""
        self.result_type_text = result.get("type", "") if isinstance(result, dict) else ""
        self.result_type = None
        self.errors = [e for e in d.get("errors", []) if isinstance(e, dict)]
        self.deprecated = bool(d.get("deprecated"))
        self.doc = d.get("doc", "")

    @property
    def body(self):
        return next((p for p in self.params if p.where == "body"), None)

    @property
    def span_name(self):
        group = self.group[:-len("Service")].lower()
        return "%s.%s%s" % (group, self.name[:1].lower(), self.name[1:])

    def names(self):
        """Every type name the operation refers to."""
        out = []
        for t in [p.type for p in self.params] + [self.result_type]:
            if t is not None:
                out += t.names()
        out += [p.type_text for p in self.path_params if p.type_text != "string"]
        out += [e.get("type", "") for e in self.errors]
        return out


def member_name(group):
    """The APIClient member of a group: TeamsAPIService -> TeamsAPI."""
    return group[:-len("Service")]


def snake_case(name):
    """ResourceGroup -> resource_group; APIKey -> api_key."""
    words = re.findall(r"[A-Z]+(?=[A-Z][a-z0-9]|$)|[A-Z]?[a-z0-9]+|[A-Z]+", name)
    return "_".join(w.lower() for w in words)


def snake(group):
    """TeamsAPIService -> teams; ActiveDirectoryAccountsAPIService ->
    active_directory_accounts; MfaApprovalsAPIService -> mfa_approvals."""
    return snake_case(group[:-len("APIService")])


def load_file(api, n, doc, family, parse_type):
    """The operations of one file; returns how many it holds."""
    ops = doc.get("operations", [])
    if family.startswith("ops_"):
        if any(doc.get(k) for k in ("records", "envelopes", "unions", "nullables")) or any(
                isinstance(e, dict) and not e.get("provisional") for e in doc.get("enums", [])):
            api.err("%s: an operation file holds operations only (and provisional enumerations)"
                    % n)
    elif doc.get("group") or doc.get("group_operations"):
        api.err("%s: group and group_operations belong in an operation file (ops_*.json)" % n)
    if not ops:
        return 0
    group = doc.get("group", "")
    if not isinstance(group, str) or not GROUP.match(group):
        api.err("%s: \"group\" must name the service group (..APIService) of its operations" % n)
        return len(ops)
    if not family.startswith("ops_"):
        api.err("%s: operations belong in a file named ops_<group>.json" % n)
    stated = doc.get("group_operations")
    if stated is not None:
        if not isinstance(stated, int) or stated < 1:
            api.err("%s: group_operations must be a positive whole number" % n)
        else:
            old = api.group_totals.get(group)
            if old is not None and old[0] != stated:
                api.err("%s: group_operations of %s is %d, %s says %d" %
                        (n, group, stated, old[1], old[0]))
            api.group_totals.setdefault(group, (stated, n))
    from model import _check_keys  # noqa: E402  (shared key check)
    for i, d in enumerate(ops):
        where = "%s: operations[%d]" % (n, i)
        if not _check_keys(api, where, d, OP_KEYS):
            continue
        for k in ("name", "method", "path", "result"):
            if k not in d:
                api.err("%s: missing %s" % (where, k))
        op = Operation(d, group, family)
        op.where = "%s (%s)" % (where, op.name)
        for j, p in enumerate(d.get("path_params", [])):
            _check_keys(api, "%s: path_params[%d]" % (op.where, j), p, PATH_KEYS)
        for j, p in enumerate(d.get("params", [])):
            _check_keys(api, "%s: params[%d]" % (op.where, j), p, PARAM_KEYS)
        for p in op.params:
            p.type = parse_type(p.type_text) if p.type_text else None
        if op.result_type_text:
            op.result_type = parse_type(op.result_type_text)
        api.ops.append(op)
    return len(ops)


def _known(api, name):
    return name in api.records or name in api.enums or name in api.unions


def _check_type_names(api, where, t, text):
    if t is None:
        api.err("%s: unknown type %r" % (where, text))
        return False
    ok = True
    for n in t.names():
        if not _known(api, n):
            api.err("%s: unknown type %s" % (where, n))
            ok = False
    return ok


def _param_type_ok(api, t):
    """Query and header values: scalars, text enumerations, and lists of them."""
    if t.kind == "list":
        t = t.elem
    if t.kind == "prim":
        return t.name in SCALARS
    return t.kind == "named" and t.name in api.enums


def check(api):
    """Checks every operation once all types are loaded."""
    seen = {}
    members = {}
    for op in api.ops:
        w = op.where
        if not OP_NAME.match(op.name):
            api.err("%s: bad operation name" % w)
        if op.name in seen:
            api.err("%s: duplicate operation name %s (also in %s)" % (w, op.name, seen[op.name]))
        seen.setdefault(op.name, op.family)
        for m in (op.name, op.name + "Execute"):
            key = (op.group, m)
            if key in members and members[key] is not op:
                api.err("%s: group method %s clashes with operation %s" % (w, m, members[key].name))
            members.setdefault(key, op)
        for builder in ("Api%sRequest" % op.name,):
            if _known(api, builder):
                api.err("%s: builder %s clashes with a type of that name" % (w, builder))
        if op.method not in METHODS:
            api.err("%s: unknown method %r" % (w, op.method))
        _check_path(api, op)
        _check_params(api, op)
        _check_media(api, op)
        _check_result(api, op)
        _check_errors(api, op)
    groups = sorted({op.group for op in api.ops})
    for g in groups:
        if _known(api, g) or _known(api, member_name(g)):
            api.err("service group %s clashes with a type name" % g)
    api.service_groups = groups
    counts = {}
    for op in api.ops:
        counts[op.group] = counts.get(op.group, 0) + 1
    complete = bool(api.totals.get("complete"))
    for g, (stated, where) in sorted(api.group_totals.items()):
        got = counts.get(g, 0)
        if got > stated or (complete and got != stated):
            api.err("%s: %s has %d operations described, group_operations says %d" %
                    (where, g, got, stated))
    _check_figures(api, complete)
    snakes = {}
    for g in groups:
        s = snake(g)
        if s in snakes:
            api.err("service groups %s and %s share the file name api_%s" % (snakes[s], g, s))
        snakes[s] = g


def _check_path(api, op):
    w = op.where
    if not op.path.startswith("/"):
        api.err("%s: path must start with /" % w)
    placeholders = PLACEHOLDER.findall(op.path)
    if "{" in PLACEHOLDER.sub("", op.path) or "}" in PLACEHOLDER.sub("", op.path):
        api.err("%s: unbalanced braces in the path" % w)
    keys = [p.key for p in op.path_params]
    if len(set(keys)) != len(keys):
        api.err("%s: a path parameter is listed twice" % w)
    order = []
    for ph in placeholders:
        if ph not in order:
            order.append(ph)
    if set(order) != set(keys):
        missing = sorted(set(order) - set(keys))
        extra = sorted(set(keys) - set(order))
        if missing:
            api.err("%s: placeholders without a path parameter: %s" % (w, ", ".join(missing)))
        if extra:
            api.err("%s: path parameters not in the path: %s" % (w, ", ".join(extra)))
    elif order != keys:
        api.err("%s: path_params must follow the template order (%s)" % (w, ", ".join(order)))
    for p in op.path_params:
        pw = "%s: path parameter %s" % (w, p.key)
        _check_field(api, pw, p.field)
        if p.type_text != "string" and p.type_text not in api.enums:
            api.err("%s: type must be string or an enumeration, not %r" % (pw, p.type_text))
        for k in ("min_length", "max_length"):
            v = getattr(p, k)
            if v is not None and (not isinstance(v, int) or isinstance(v, bool) or v < 0):
                api.err("%s: %s must be a whole number" % (pw, k))
        if isinstance(p.min_length, int) and isinstance(p.max_length, int) and \
                p.min_length > p.max_length:
            api.err("%s: min_length above max_length" % pw)


def _check_field(api, where, name):
    if not FIELD.match(name or ""):
        api.err("%s: bad field name %r (lower camel case)" % (where, name))
    elif name in CPP_KEYWORDS:
        api.err("%s: field name %r is a C++ keyword; add an underscore (%s_)" %
                (where, name, name))
    elif name in RESERVED_FIELDS:
        api.err("%s: field name %r is taken by every builder" % (where, name))


def _check_params(api, op):
    w = op.where
    fields = [p.field for p in op.path_params]
    setters, keys = [], set()
    bodies = [p for p in op.params if p.where == "body"]
    if len(bodies) > 1:
        api.err("%s: more than one body" % w)
    for i, p in enumerate(op.params):
        pw = "%s: params[%d] (%s)" % (w, i, p.field)
        if p.where not in ("query", "header", "body"):
            api.err("%s: \"in\" must be query, header or body" % pw)
            continue
        _check_field(api, pw, p.field)
        fields.append(p.field)
        if not SETTER.match(p.setter or ""):
            api.err("%s: bad setter name %r (upper camel case)" % (pw, p.setter))
        elif p.setter in RESERVED_SETTERS:
            api.err("%s: setter %s is taken by every builder" % (pw, p.setter))
        setters.append(p.setter)
        if not _check_type_names(api, pw, p.type, p.type_text):
            continue
        if p.where == "body":
            if p.key:
                api.err("%s: a body has no key" % pw)
            if p.format:
                api.err("%s: a body has no list format" % pw)
            continue
        if not p.key:
            api.err("%s: missing key" % pw)
        elif p.where == "header" and not TOKEN.match(p.key):
            api.err("%s: bad header name %r" % (pw, p.key))
        if (p.where, p.key.lower() if p.where == "header" else p.key) in keys:
            api.err("%s: %s %r twice" % (pw, p.where, p.key))
        keys.add((p.where, p.key.lower() if p.where == "header" else p.key))
        if not _param_type_ok(api, p.type):
            api.err("%s: a %s value must be a scalar, a text enumeration or a list of them, not "
                    "%s" % (pw, p.where, p.type_text))
        if p.format and p.format not in FORMATS:
            api.err("%s: format must be multi or csv" % pw)
        if p.format and (p.type.kind != "list" or p.where != "query"):
            api.err("%s: a list format is for list query values only" % pw)
        if p.type.kind == "list" and p.where == "header":
            api.err("%s: a header value cannot be a list" % pw)
        if p.type.kind == "list" and p.where == "query" and not p.format:
            api.err("%s: a list query value needs its format (multi or csv)" % pw)
    if len(set(fields)) != len(fields):
        api.err("%s: duplicate builder field names" % w)
    if len(set(setters)) != len(setters):
        api.err("%s: duplicate setter names" % w)
    if set(setters) & set(fields):
        api.err("%s: a setter is named like a field" % w)


def _check_media(api, op):
    w = op.where
    for k in ("consumes", "produces"):
        v = getattr(op, k)
        if not isinstance(v, list) or not all(isinstance(m, str) and MEDIA.match(m) for m in v):
            api.err("%s: %s must be a list of media types" % (w, k))
    if op.body and not op.consumes:
        api.err("%s: an operation with a body lists its request media type in consumes" % w)
    if not op.body and op.consumes:
        api.err("%s: consumes without a body" % w)


def _check_result(api, op):
    w = op.where
    k = op.result_kind
    if k not in RESULT_KINDS:
        api.err("%s: result kind must be one of %s" % (w, ", ".join(sorted(RESULT_KINDS))))
        return
    if k in ("none", "text"):
        if op.result_type_text:
            api.err("%s: a %s result has no type" % (w, k))
        return
    if not op.result_type_text:
        api.err("%s: a %s result needs its type" % (w, k))
        return
    t = op.result_type
    if not _check_type_names(api, w + ": result", t, op.result_type_text):
        return
    if k == "record" and not (t.kind == "named" and (t.name in api.records or
                                                     t.name in api.unions)):
        api.err("%s: a record result names a record or union, not %s" % (w, op.result_type_text))
    if k == "enum" and not (t.kind == "named" and t.name in api.enums):
        api.err("%s: an enum result names an enumeration, not %s" % (w, op.result_type_text))
    if k == "list" and t.kind == "list":
        api.err("%s: a list result names its element type (list of %s)" % (w, t.elem))


def _check_errors(api, op):
    w = op.where
    last = 0
    for e in op.errors:
        if set(e) != {"status", "type"}:
            api.err("%s: an error entry holds exactly status and type" % w)
            continue
        s = e["status"]
        if not isinstance(s, int) or isinstance(s, bool) or not 400 <= s <= 599:
            api.err("%s: error status %r is not 400..599" % (w, s))
            continue
        if s <= last:
            api.err("%s: error statuses must ascend without repeats (%d)" % (w, s))
        last = s
        t = e["type"]
        if t not in api.records and t not in api.unions:
            api.err("%s: error body of %d names unknown record %s" % (w, s, t))


# The SDK-wide figures of the operations that the API text states; each is
# a count of operations.
FIGURES = {
    "with_body": lambda op: op.body is not None,
    "required_body": lambda op: op.body is not None and op.body.required,
    "without_result": lambda op: op.result_kind == "none",
    "list_query": lambda op: any(p.where == "query" and p.type_text.startswith("list<")
                                 for p in op.params),
    "without_path_value": lambda op: not op.path_params,
    "body_named_body": lambda op: op.body is not None and op.body.field == "body",
    "if_none_match": lambda op: any(p.where == "header" and p.key == "If-None-Match"
                                    for p in op.params),
    "required_header": lambda op: any(p.where == "header" and p.required for p in op.params),
    "length_limits": lambda op: any(pp.min_length is not None or pp.max_length is not None
                                    for pp in op.path_params),
}


def _check_figures(api, complete):
    stated = api.totals.get("operation_figures", {})
    if not isinstance(stated, dict):
        api.err("totals.json: operation_figures must be an object")
        return
    for k in stated:
        if k not in FIGURES:
            api.err("totals.json: unknown operation figure %s" % k)
    for k, test in FIGURES.items():
        if k not in stated:
            continue
        got = sum(1 for op in api.ops if test(op))
        if got > stated[k] or (complete and got != stated[k]):
            api.err("totals: %d operations %s described, the API has %d" %
                    (got, k.replace("_", " "), stated[k]))
