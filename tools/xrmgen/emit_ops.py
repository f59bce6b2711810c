"""Emits the C++ of the SDK's operations: per service group a class with a
method per operation (making its request builder) and one per execute step,
the builders with their setters, the constant description of each operation
that the hand-written engine (client/xrm/ops/operation.h) runs, the
APIServices base that gives APIClient one handle per group (services.h,
which names no record: the client's header includes it), and a smoke test
over every operation.

Type names are always written fully qualified: a setter bears the name of
its body's record, and a list envelope the name of its operation.
"""

import urllib.parse

from emit_cpp import HEADER_GUARD, comment, cpp_string, cpp_type, const_name, include_lines
from ops_model import member_name, snake

OPS = "client/xrm/ops/"
GROUP_SIZE = 20
CTX = "::brenvix::Context"


def header_name(group):
    return "api_%s.h" % snake(group)


def source_names(group, ops):
    n = max(1, -(-len(ops) // GROUP_SIZE))
    return ["api_%s_%02d.cpp" % (snake(group), i) for i in range(n)]


def outputs(api):
    files = ["services.h", "ops.h"]
    for g, ops in groups(api).items():
        files.append(header_name(g))
        files += source_names(g, ops)
    files.append("ops_smoke_test.cpp")
    return files


def groups(api):
    out = {}
    for op in api.ops:
        out.setdefault(op.group, []).append(op)
    return dict(sorted(out.items()))


def builder(op):
    return "Api%sRequest" % op.name


def qbuilder(op):
    return "::xrm::" + builder(op)


def path_cpp(api, p):
    return "std::string" if p.type_text == "string" else "::xrm::" + p.type_text


def result_cpp(op):
    k = op.result_kind
    if k == "none":
        return None
    if k == "text":
        return "std::string"
    if k == "list":
        return "std::vector<%s>" % cpp_type(op.result_type)
    return cpp_type(op.result_type)


def execute_type(op):
    r = result_cpp(op)
    return "::xrm::ExecuteResult<%s>" % (r if r else "void")


def method_args(api, op):
    args = ["const %s& ctx" % CTX]
    args += ["%s %s" % (path_cpp(api, p), p.field) for p in op.path_params]
    return ", ".join(args)


def op_comment(op, indent="  "):
    text = "%s %s" % (op.method, op.path)
    if op.deprecated:
        text += " (deprecated)"
    out = comment(text, indent)
    if op.doc:
        out += comment(op.doc, indent)
    if op.errors:
        # Where a caller finds each documented error body: the record's type,
        # on the error as xrm::ErrNonDefaultResponse (Get<T>()).
        out += comment("Error bodies: " + ", ".join("%d %s" % (e["status"], e["type"])
                                                   for e in op.errors) + ".", indent)
    return out


# ---------------------------------------------------------------- services.h


def emit_services(api):
    out = [HEADER_GUARD]
    out.append("// The service-group members of APIClient, one per group, each a handle on\n"
               "// the client's one Service holder. The groups are only declared here, so\n"
               "// that the client's header names no record; include\n"
               "// client/xrm/ops/api_<group>.h (or ops.h) to call a group's operations.\n"
               "#pragma once\n\n#include \"client/xrm/ops/group.h\"\n\nnamespace xrm {\n\n")
    gs = groups(api)
    for g in gs:
        out.append("class %s;\n" % g)
    out.append("\nstruct APIServices {\n")
    inits = ", ".join("%s(service)" % member_name(g) for g in gs)
    if inits:
        out.append("  explicit APIServices(const ::xrm::Service* service) : %s {}\n\n" % inits)
    else:
        out.append("  explicit APIServices(const ::xrm::Service*) {}\n")
    for g in gs:
        out.append("  ::xrm::ops::Group<::xrm::%s> %s;\n" % (g, member_name(g)))
    out.append("};\n\n}  // namespace xrm\n")
    return "".join(out)


def emit_group_class(api, g, ops):
    out = ["// %s: a view of the client's one Service holder.\n" % g]
    out.append("class %s {\n public:\n" % g)
    out.append("  explicit %s(const ::xrm::Service* service) : service_(service) {}\n\n" % g)
    for op in ops:
        out.append(op_comment(op))
        out.append("  %s %s(%s) const;\n" % (qbuilder(op), op.name, method_args(api, op)))
        out.append("  %s %sExecute(const %s& r) const;\n\n" %
                   (execute_type(op), op.name, qbuilder(op)))
    out.append(" private:\n  const ::xrm::Service* service_;\n};\n\n")
    return "".join(out)


# ---------------------------------------------------------------- api_<group>.h


def field_cpp(p):
    return cpp_type(p.type)


def emit_group_header(api, group, ops, types):
    """`types`: the records and unions the operations use, with all they
    refer to; the header includes those and no others."""
    out = [HEADER_GUARD, "// The request builders of %s.\n#pragma once\n\n" % group]
    for inc in ("map", "optional", "string", "vector"):
        out.append("#include <%s>\n" % inc)
    out.append("\n#include \"client/xrm/api_client.h\"\n"
               "#include \"client/xrm/models/models_fwd.h\"\n")
    out.append(include_lines(types))
    out.append("#include \"client/xrm/ops/result.h\"\n\nnamespace xrm {\n\n")
    for op in ops:
        out.append("struct %s;\n" % builder(op))
    out.append("\n" + emit_group_class(api, group, ops))
    for op in ops:
        b = builder(op)
        out.append(op_comment(op, ""))
        out.append("struct %s {\n" % b)
        out.append("  %s ctx;\n  ::xrm::%s ApiService;\n" % (CTX, group))
        for p in op.path_params:
            out.append("  %s %s;\n" % (path_cpp(api, p), p.field))
        for p in op.params:
            out.append(comment(p.doc, "  "))
            out.append("  std::optional<%s> %s;\n" % (field_cpp(p), p.field))
        if op.params:
            out.append("\n")
        for p in op.params:
            out.append("  ::xrm::%s %s(%s v) const;\n" % (b, p.setter, field_cpp(p)))
        out.append("  %s Execute() const;\n};\n\n" % execute_type(op))
    out.append("}  // namespace xrm\n")
    return "".join(out)


# ---------------------------------------------------------------- sources


def media_array(lists, values):
    key = tuple(values)
    if key not in lists:
        lists[key] = "kMedia%d" % len(lists)
    return lists[key]


def emit_info(op, lists):
    n = op.name
    out = []
    if op.errors:
        rows = ["  {%d, %s, &::xrm::ops::DecodeErrorBody<::xrm::%s>}," %
                (e["status"], cpp_string(e["type"]), e["type"]) for e in op.errors]
        out.append("constexpr ::xrm::ops::ErrorBody k%sErrors[] = {\n%s\n};\n" % (n, "\n".join(rows)))
        errors = "k%sErrors" % n
    else:
        errors = "{}"
    consumes = media_array(lists, op.consumes) if op.consumes else "{}"
    produces = media_array(lists, op.produces) if op.produces else "{}"
    out.append("constexpr ::xrm::ops::OperationInfo k%sInfo{%s, %s, %s, %s, %s, %s};\n" %
               (n, cpp_string(op.span_name), cpp_string(op.method), cpp_string(op.path),
                consumes, produces, errors))
    return "".join(out)


def opt(v):
    return "std::nullopt" if v is None else "std::size_t{%d}" % v


def emit_op_defs(api, group, op):
    b = qbuilder(op)
    n = op.name
    out = []
    # The group method: the builder with its path values, nothing else set.
    inits = ", ".join(["ctx", "*this"] + ["std::move(%s)" % p.field for p in op.path_params])
    # Out-of-class definitions name the class unqualified and give the return
    # type after it: "::xrm::T ::xrm::B::f()" would read as "::xrm::T::xrm::B::f()".
    ub = builder(op)
    out.append("auto %s::%s(%s) const -> %s {\n  return %s{%s};\n}\n\n" %
               (group, n, method_args(api, op), b, b, inits))
    for p in op.params:
        out.append("auto %s::%s(%s v) const -> %s {\n  %s copy = *this;\n"
                   "  copy.%s = std::move(v);\n  return copy;\n}\n" %
                   (ub, p.setter, field_cpp(p), b, b, p.field))
    out.append("auto %s::Execute() const -> %s { return ApiService.%sExecute(*this); }\n\n" %
               (ub, execute_type(op), n))
    out.append("auto %s::%sExecute(const %s& r) const -> %s {\n" % (group, n, b, execute_type(op)))
    out.append("  ::xrm::ops::Call call(k%sInfo, r.ctx);\n" % n)
    for p in op.path_params:
        value = "r.%s" % p.field if p.type_text == "string" else "r.%s.value()" % p.field
        out.append("  call.Path(%s, %s, %s);\n" % (cpp_string(p.key), cpp_string(p.field), value))
    for p in op.path_params:
        if p.min_length is not None or p.max_length is not None:
            value = "r.%s" % p.field if p.type_text == "string" else "r.%s.value()" % p.field
            out.append("  call.Length(%s, %s, %s, %s);\n" %
                       (cpp_string(p.field), value, opt(p.min_length), opt(p.max_length)))
    for p in op.params:
        if p.required:
            out.append("  call.Require(%s, r.%s.has_value());\n" % (cpp_string(p.field), p.field))
    for p in op.params:
        if p.where == "query":
            fmt = p.format or ""
            out.append("  if (r.%s) call.Query(%s, ::xrm::ParamValue(*r.%s), %s);\n" %
                       (p.field, cpp_string(p.key), p.field, cpp_string(fmt)))
        elif p.where == "header":
            out.append("  if (r.%s) call.Header(%s, ::xrm::ParamValue(*r.%s));\n" %
                       (p.field, cpp_string(p.key), p.field))
        else:
            out.append("  if (r.%s) call.Body(*r.%s);\n" % (p.field, p.field))
    k = op.result_kind
    if k == "none":
        out.append("  return call.RunNone(*service_);\n}\n\n")
    elif k == "text":
        out.append("  return call.RunText(*service_);\n}\n\n")
    else:
        out.append("  return call.Run<%s>(*service_);\n}\n\n" % result_cpp(op))
    return "".join(out)


def emit_group_source(api, group, ops):
    lists = {}
    infos = "".join(emit_info(op, lists) for op in ops)
    out = [HEADER_GUARD, "#include <cstddef>\n#include <optional>\n#include <string>\n"
           "#include <string_view>\n#include <utility>\n\n"
           "#include \"%s%s\"\n#include \"client/xrm/ops/operation.h\"\n\n" % (OPS, header_name(group)),
           "namespace xrm {\n\nnamespace {\n\n"]
    for values, name in lists.items():
        out.append("constexpr std::string_view %s[] = {%s};\n" %
                   (name, ", ".join(cpp_string(v) for v in values)))
    out.append("\n" + infos + "\n}  // namespace\n\n")
    for op in ops:
        out.append(emit_op_defs(api, group, op))
    out.append("}  // namespace xrm\n")
    return "".join(out)


def emit_all_header(api):
    out = [HEADER_GUARD, "// Every service group's request builders.\n#pragma once\n\n",
           "#include \"%sservices.h\"\n" % OPS]
    for g in groups(api):
        out.append("#include \"%s%s\"\n" % (OPS, header_name(g)))
    return "".join(out)


# ---------------------------------------------------------------- smoke test


def sample_value(api, t):
    """A C++ expression of type t for the smoke test, and its text (before any
    query encoding)."""
    if t.kind == "list":
        v, text = sample_value(api, t.elem)
        return "%s{%s}" % (cpp_type(t), v), text
    if t.kind == "prim":
        return {"string": ("std::string(\"s p\")", "s p"), "bool": ("true", "true"),
                "int32": ("std::int32_t{-7}", "-7"), "int64": ("std::int64_t{9}", "9"),
                "float64": ("1.5", "1.5")}[t.name]
    e = api.enums[t.name]
    return "::xrm::%s(%s)" % (t.name, cpp_string(e.values[0])), e.values[0]


def success_body(op):
    return {"record": "{}", "list": "[]", "enum": "\"X\"", "value": "null", "text": "a,b",
            "none": "{}"}[op.result_kind]


def emit_smoke_test(api):
    out = [HEADER_GUARD,
           "// Every described operation, sent once with every value set to a recording\n"
           "// server, checked against its description; and the refusals of every required\n"
           "// value missing and of every text path value left empty.\n",
           "#include <gtest/gtest.h>\n\n#include <cstdint>\n#include <string>\n#include <vector>\n\n"
           "#include \"client/xrm/ops/ops.h\"\n#include \"client/xrm/ops/testing/smoke.h\"\n\n"
           "namespace xrm {\nnamespace {\n\n"
           "using ::xrm::ops::testing::Expect;\nusing ::xrm::ops::testing::SmokeTest;\n\n"]
    for g, ops in groups(api).items():
        for op in ops:
            out.append(emit_smoke_case(api, g, op))
    out.append("}  // namespace\n}  // namespace xrm\n")
    return "".join(out)


def emit_smoke_case(api, group, op):
    member = member_name(group)
    args = ["ctx"]
    path = op.path
    for i, p in enumerate(op.path_params):
        if p.type_text == "string":
            text = "v%d/%d" % (i, i)
            args.append(cpp_string(text))
            wire = "v%d%%2F%d" % (i, i)
        else:
            value = api.enums[p.type_text].values[0]
            args.append("::xrm::%s(%s)" % (p.type_text, cpp_string(value)))
            wire = urllib.parse.quote(value, safe="-._~$&+:=@")
        path = path.replace("{%s}" % p.key, wire)
    setters = []
    body_type = None
    query = []
    headers = []
    has_body = False
    for p in op.params:
        if p.where == "body":
            if p.type.kind == "named" and p.type.name in api.unions:
                continue  # a union with no member set has no JSON form
            setters.append((p, "body"))
            body_type = cpp_type(p.type)
            has_body = True
            continue
        v, text = sample_value(api, p.type)
        setters.append((p, v))
        if p.where == "query":
            query.append((urllib.parse.quote_plus(p.key, safe="-_.~"),
                          urllib.parse.quote_plus(text, safe="-_.~")))
        else:
            headers.append((p.key, text))
    sendable = all(not p.required or any(s[0] is p for s in setters) for p in op.params)
    lines = ["TEST(Smoke, %s) {\n" % op.name, "  SmokeTest t(%s);\n" % cpp_string(success_body(op)),
             "  const auto ctx = t.ctx();\n",
             "  auto b = t.client().%s->%s(%s);\n" % (member, op.name, ", ".join(args))]
    chain = "".join(".%s(%s)" % (p.setter, v) for p, v in setters)
    lines.append("  Expect e;\n  e.method = %s;\n  e.path = %s;\n" %
                 (cpp_string(op.method), cpp_string(path)))
    q = "&".join("%s=%s" % (k, v) for k, v in sorted(query, key=lambda kv: kv[0]))
    lines.append("  e.query = %s;\n" % cpp_string(q))
    ct = "application/json" if any(m.lower() == "application/json" for m in op.consumes) else (
        op.consumes[0] if op.consumes else "")
    acc = "application/json" if any(m.lower() == "application/json" for m in op.produces) else (
        ",".join(op.produces))
    lines.append("  e.content_type = %s;\n  e.accept = %s;\n  e.has_body = %s;\n" %
                 (cpp_string(ct), cpp_string(acc), "true" if has_body else "false"))
    for k, v in headers:
        lines.append("  e.headers.emplace_back(%s, %s);\n" % (cpp_string(k), cpp_string(v)))
    if body_type:
        lines.append("  const %s body{};\n" % body_type)
    if sendable:
        # A record whose required union is unset has no JSON form to send.
        guard = "::xrm::ops::testing::Marshals(body)" if body_type else "true"
        lines.append("  if (%s) {\n" % guard)
        lines.append("    auto got = b%s.Execute();\n" % chain)
        lines.append("    t.Check(got.response, got.error, e);\n")
        # Each text path value empty on its own: refused, nothing sent.
        for i, p in enumerate(op.path_params):
            if p.type_text != "string":
                continue
            empty_args = list(args)
            empty_args[i + 1] = "\"\""
            if p.min_length:
                want = "%s must have at least %d elements" % (p.field, p.min_length)
            else:
                want = "%s must not be empty" % p.field
            lines.append("    t.CheckRefused(t.client().%s->%s(%s)%s.Execute().error, %s);\n" %
                         (member, op.name, ", ".join(empty_args), chain, cpp_string(want)))
        lines.append("  }\n")
    # Each required value missing on its own: refused, nothing sent.
    for p in op.params:
        if not p.required:
            continue
        rest = "".join(".%s(%s)" % (s.setter, v) for s, v in setters if s is not p)
        lines.append("  t.CheckRefused(b%s.Execute().error, %s);\n" %
                     (rest, cpp_string("%s is required and must be specified" % p.field)))
    lines.append("}\n\n")
    return "".join(lines)
