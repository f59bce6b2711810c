"""Loads and checks the API description (client/xrm/api/*.json).

Every problem found is collected as one line of text; the caller fails the
build when there is any. See client/xrm/api/FORMAT.md for the format.
"""

import json
import os
import re

import ops_model

PRIMITIVES = {"string", "bool", "int32", "int64", "float64", "time", "any", "EncryptedString"}
NULLABLE_PRIMITIVES = {"string", "bool", "int32", "int64", "time"}
KINDS = ("required", "optional", "nullable_optional", "nullable_required",
         "nullable_required_list")
IDENT = re.compile(r"^[A-Z][A-Za-z0-9]*$")
FILE_KEYS = {"family", "counts", "records", "envelopes", "enums", "unions", "nullables",
             "operations", "group", "group_operations", "pending"}
RECORD_KEYS = {"name", "fields", "overrides", "flatten", "constructor", "expect", "provisional",
               "doc"}
FIELD_KEYS = {"name", "key", "type", "kind", "map_by_reference", "secret", "doc"}
ENUM_KEYS = {"name", "values", "expect", "provisional", "doc"}
UNION_KEYS = {"name", "members", "discriminator", "mapping", "trial", "expect", "provisional",
              "doc"}
NULLABLE_KEYS = {"type", "constructor", "provisional"}
ENVELOPE_KEYS = {"name", "element", "list", "doc"}
ENVELOPE_LISTS = ("optional", "required")
TOTAL_KEYS = {"records", "envelopes", "unions", "enums", "operations", "service_groups", "operation_figures",
              "complete"}
UNION_PRIMITIVES = {"int32": "Int32", "string": "String"}


class Type:
    """A parsed field type: kind is 'prim', 'list', 'map' or 'named'."""

    def __init__(self, kind, name=None, elem=None):
        self.kind, self.name, self.elem = kind, name, elem

    def names(self):
        if self.kind == "named":
            return [self.name]
        if self.elem is not None:
            return self.elem.names()
        return []

    def is_container(self):
        return self.kind in ("list", "map")

    def __str__(self):
        if self.kind in ("prim", "named"):
            return self.name
        return "%s<%s>" % (self.kind, self.elem)


def parse_type(text):
    text = text.strip()
    m = re.match(r"^(list|map)<(.*)>$", text)
    if m:
        inner = parse_type(m.group(2))
        return None if inner is None else Type(m.group(1), elem=inner)
    if text in PRIMITIVES:
        return Type("prim", text)
    if IDENT.match(text):
        return Type("named", text)
    return None


class Field:
    def __init__(self, d):
        self.name = d["name"]
        self.key = d["key"]
        self.type_text = d["type"]
        self.type = parse_type(d["type"])
        self.kind = d["kind"]
        self.map_by_reference = bool(d.get("map_by_reference"))
        self.secret = bool(d.get("secret"))
        self.doc = d.get("doc", "")


class Record:
    def __init__(self, d, family):
        self.name = d["name"]
        self.family = family
        self.raw_fields = d.get("fields", [])
        self.overrides = d.get("overrides", {})
        self.flatten = d.get("flatten")
        # None: no constructor; else the fields it takes, in argument order.
        c = d.get("constructor")
        self.constructor_entry = c
        self.constructor = [] if c is True else (c.get("args") if isinstance(c, dict) else None)
        self.expect = d.get("expect", {})
        self.provisional = bool(d.get("provisional"))
        self.doc = d.get("doc", "")
        self.fields = None  # resolved list of Field
        self.placeholder = False
        self.envelope = False


class Enum:
    def __init__(self, d, family):
        self.name = d["name"]
        self.family = family
        self.values = d.get("values", [])
        self.expect = d.get("expect", {})
        self.provisional = bool(d.get("provisional"))
        self.doc = d.get("doc", "")


class Union:
    def __init__(self, d, family):
        self.name = d["name"]
        self.family = family
        self.members = d.get("members", [])
        self.discriminator = d.get("discriminator", "")
        self.mapping = d.get("mapping", [])
        self.trial = bool(d.get("trial"))
        # Record members without a field of the discriminator key (set by
        # the check): the union reads and writes the key for them.
        self.outside = []
        self.expect = d.get("expect", {})
        self.provisional = bool(d.get("provisional"))
        self.doc = d.get("doc", "")


class Nullable:
    def __init__(self, d, family):
        self.type = d["type"]
        self.name = "Nullable" + d["type"]
        self.family = family
        self.constructor = bool(d.get("constructor"))
        self.provisional = bool(d.get("provisional"))


class Api:
    def __init__(self):
        self.records, self.enums, self.unions, self.nullables = {}, {}, {}, {}
        self.placeholders = []
        self.errors = []
        self.notes = []
        self.operations = 0
        self.ops = []
        self.group_totals = {}
        self.service_groups = []
        self.file_pending = {}
        self.totals = {}
        self.families = []
        self.dropped_provisional = []

    def err(self, text):
        self.errors.append(text)


def _check_keys(api, where, d, allowed):
    if not isinstance(d, dict):
        api.err("%s: not an object" % where)
        return False
    extra = sorted(set(d) - allowed)
    if extra:
        api.err("%s: unknown keys %s" % (where, ", ".join(extra)))
    return True


def _add(api, table, item, where):
    old = table.get(item.name)
    if old is None:
        table[item.name] = item
        return
    if old.provisional and not item.provisional:
        api.dropped_provisional.append(item.name)
        table[item.name] = item
    elif item.provisional and not old.provisional:
        api.dropped_provisional.append(item.name)
    else:
        api.err("%s: duplicate name %s (also in %s)" % (where, item.name, old.family))


def load(api_dir):
    api = Api()
    names = sorted(n for n in os.listdir(api_dir) if n.endswith(".json"))
    for n in names:
        path = os.path.join(api_dir, n)
        try:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
        except (OSError, ValueError) as e:
            api.err("%s: %s" % (n, e))
            continue
        if n == "totals.json":
            if _check_keys(api, n, doc, TOTAL_KEYS):
                api.totals = doc
            continue
        if n == "pending.json":
            if _check_keys(api, n, doc, {"placeholders"}):
                api.placeholders = list(doc.get("placeholders", []))
            continue
        if not _check_keys(api, n, doc, FILE_KEYS):
            continue
        family = n[:-len(".json")]
        api.families.append(family)
        if doc.get("family") != family:
            api.err("%s: \"family\" must be %r" % (n, family))
        counted = {"records": 0, "envelopes": 0, "enums": 0, "unions": 0, "nullables": 0,
                   "operations": 0}
        for i, d in enumerate(doc.get("records", [])):
            where = "%s: records[%d]" % (n, i)
            if _check_keys(api, where, d, RECORD_KEYS) and _need(api, where, d, ("name",)):
                r = Record(d, family)
                _add(api, api.records, r, where)
                counted["records"] += not r.provisional
        for i, d in enumerate(doc.get("envelopes", [])):
            where = "%s: envelopes[%d]" % (n, i)
            if _check_keys(api, where, d, ENVELOPE_KEYS) and _need(api, where, d,
                                                                  ("name", "element")):
                r = envelope_record(api, where, d, family)
                if r is not None:
                    _add(api, api.records, r, where)
                    counted["envelopes"] += 1
        for i, d in enumerate(doc.get("enums", [])):
            where = "%s: enums[%d]" % (n, i)
            if _check_keys(api, where, d, ENUM_KEYS) and _need(api, where, d, ("name", "values")):
                e = Enum(d, family)
                _add(api, api.enums, e, where)
                counted["enums"] += not e.provisional
        for i, d in enumerate(doc.get("unions", [])):
            where = "%s: unions[%d]" % (n, i)
            if _check_keys(api, where, d, UNION_KEYS) and _need(api, where, d,
                                                               ("name", "members")):
                u = Union(d, family)
                _add(api, api.unions, u, where)
                counted["unions"] += not u.provisional
        for i, d in enumerate(doc.get("nullables", [])):
            where = "%s: nullables[%d]" % (n, i)
            if _check_keys(api, where, d, NULLABLE_KEYS) and _need(api, where, d, ("type",)):
                w = Nullable(d, family)
                _add(api, api.nullables, w, where)
                counted["nullables"] += not w.provisional
        counted["operations"] = ops_model.load_file(api, n, doc, family, parse_type)
        api.operations += counted["operations"]
        pending = doc.get("pending", [])
        if not isinstance(pending, list) or not all(isinstance(p, str) for p in pending):
            api.err("%s: pending must be a list of record names" % n)
        else:
            for p in pending:
                api.file_pending.setdefault(p, n)
        counts = doc.get("counts", {})
        for k, v in counted.items():
            if counts.get(k, 0) != v:
                api.err("%s: counts.%s is %s but the file holds %d" % (n, k, counts.get(k, 0), v))
    _resolve(api)
    return api


def envelope_record(api, where, d, family):
    """A list envelope: a record whose one field List (key "list") holds a
    list of the element type, optional unless "list" says "required"."""
    kind = d.get("list", "optional")
    if kind not in ENVELOPE_LISTS:
        api.err("%s: list must be one of %s" % (where, ", ".join(ENVELOPE_LISTS)))
        return None
    field = {"name": "List", "key": "list", "type": "list<%s>" % d["element"], "kind": kind}
    r = Record({"name": d["name"], "fields": [field], "doc": d.get("doc", "")}, family)
    r.envelope = True
    return r


def _need(api, where, d, keys):
    missing = [k for k in keys if k not in d]
    if missing:
        api.err("%s: missing %s" % (where, ", ".join(missing)))
        return False
    return True


def _resolve_fields(api, rec, stack):
    if rec.fields is not None:
        return rec.fields
    if rec.name in stack:
        api.err("record %s: copies itself through %s" % (rec.name, " -> ".join(stack)))
        return []
    stack = stack + [rec.name]
    fields = []
    for i, d in enumerate(rec.raw_fields):
        where = "record %s: fields[%d]" % (rec.name, i)
        if isinstance(d, dict) and set(d) == {"copy"}:
            src = api.records.get(d["copy"])
            if src is None:
                api.err("%s: copy of unknown record %s" % (where, d["copy"]))
                continue
            fields.extend(Field(vars_of(f)) for f in _resolve_fields(api, src, stack))
            continue
        if not _check_keys(api, where, d, FIELD_KEYS) or not _need(api, where, d,
                                                                  ("name", "key", "type", "kind")):
            continue
        fields.append(Field(d))
    by_name = {f.name: f for f in fields}
    for fname, change in rec.overrides.items():
        f = by_name.get(fname)
        if f is None:
            api.err("record %s: override of unknown field %s" % (rec.name, fname))
            continue
        for k, v in change.items():
            if k == "kind":
                f.kind = v
            elif k == "type":
                f.type_text, f.type = v, parse_type(v)
            elif k in ("map_by_reference", "secret"):
                setattr(f, k, bool(v))
            else:
                api.err("record %s: override %s.%s not allowed" % (rec.name, fname, k))
    rec.fields = fields
    return fields


def vars_of(f):
    d = {"name": f.name, "key": f.key, "type": f.type_text, "kind": f.kind, "doc": f.doc}
    if f.map_by_reference:
        d["map_by_reference"] = True
    if f.secret:
        d["secret"] = True
    return d


def _resolve(api):
    for rec in list(api.records.values()):
        _resolve_fields(api, rec, [])
    # Placeholders: referenced records that no file describes yet.
    referenced = set()
    for rec in api.records.values():
        for f in rec.fields:
            if f.type is not None:
                referenced.update(f.type.names())
    for u in api.unions.values():
        referenced.update(m for m in u.members if m not in UNION_PRIMITIVES)
    for op in api.ops:
        referenced.update(op.names())
    known = set(api.records) | set(api.enums) | set(api.unions)
    api.described_file_pending = sorted(
        "%s (%s)" % (name, where) for name, where in api.file_pending.items() if name in known)
    # A name an operation file lists as pending simply stops being one once
    # any file describes it (the summary says so).
    from_files = sorted(set(api.file_pending) - set(api.placeholders) - known)
    for name in list(api.placeholders) + from_files:
        if name in api.enums or name in api.unions:
            api.err("pending.json: %s is described as an enumeration or union" % name)
        elif name not in api.records and name in referenced:
            p = Record({"name": name, "fields": []}, "pending")
            p.fields = []
            p.placeholder = True
            api.records[name] = p
    api.unused_placeholders = sorted((set(api.placeholders) | set(api.file_pending)) - referenced
                                     - known)
    api.described_placeholders = sorted(set(api.placeholders) & known)
    for rec in api.records.values():
        _check_record(api, rec)
    for e in api.enums.values():
        _check_enum(api, e)
    for u in api.unions.values():
        _check_union(api, u)
    for w in api.nullables.values():
        if w.type not in api.records and w.type not in api.enums:
            api.err("nullable %s: unknown record or enumeration %s" % (w.name, w.type))
    clash = set(api.records) & set(api.enums) | set(api.records) & set(api.unions) | set(
        api.enums) & set(api.unions)
    for name in sorted(clash):
        api.err("duplicate name %s (record, enumeration or union)" % name)
    for w in api.nullables.values():
        if w.name in api.records or w.name in api.enums or w.name in api.unions:
            api.err("duplicate name %s" % w.name)
    ops_model.check(api)
    _check_totals(api)


def _named_ok(api, name):
    return name in api.records or name in api.enums or name in api.unions


def _check_record(api, rec):
    if rec.placeholder:
        return
    where = "record %s" % rec.name
    if not IDENT.match(rec.name):
        api.err("%s: bad name" % where)
    if rec.flatten and rec.flatten not in api.records:
        api.err("%s: flattens unknown record %s" % (where, rec.flatten))
    names, keys = set(), set()
    members = set()
    for f in rec.fields:
        fw = "%s.%s" % (where, f.name)
        if not IDENT.match(f.name):
            api.err("%s: bad field name" % fw)
        if f.name in names:
            api.err("%s: duplicate field name" % fw)
        if f.key in keys:
            api.err("%s: duplicate JSON key %r" % (fw, f.key))
        names.add(f.name)
        keys.add(f.key)
        if not f.key:
            api.err("%s: empty JSON key" % fw)
        if f.kind not in KINDS:
            api.err("%s: unknown kind %r" % (fw, f.kind))
        if f.type is None:
            api.err("%s: unknown type %r" % (fw, f.type_text))
            continue
        for n in f.type.names():
            if not _named_ok(api, n):
                api.err("%s: unknown type %s" % (fw, n))
        if f.kind == "nullable_required_list" and f.type.kind != "list":
            api.err("%s: nullable_required_list needs a list type" % fw)
        if f.map_by_reference and (f.kind != "optional" or f.type.kind != "map"):
            api.err("%s: map_by_reference needs an optional map" % fw)
        if f.kind in ("nullable_optional", "nullable_required"):
            t = f.type
            if t.kind == "prim" and t.name not in NULLABLE_PRIMITIVES:
                api.err("%s: no nullable wrapper of %s" % (fw, t.name))
            if t.kind == "named" and t.name not in api.unions and (
                    "Nullable" + t.name) not in api.nullables:
                api.err("%s: nullable field needs the wrapper Nullable%s declared" % (fw, t.name))
        for m in accessor_names(f):
            if m in members:
                api.err("%s: accessor %s clashes" % (fw, m))
            members.add(m)
    for m in ("ToMap", "MarshalJSON"):
        if m in members:
            api.err("%s: a field clashes with %s" % (where, m))
    _check_constructor(api, rec, where, names)
    exp = rec.expect
    for k, v in exp.items():
        got = len(rec.fields) if k == "fields" else sum(1 for f in rec.fields if f.kind == k)
        if k != "fields" and k not in KINDS:
            api.err("%s: unknown expect key %s" % (where, k))
        elif got != v:
            api.err("%s: expects %d %s, holds %d" % (where, v, k, got))


def _check_constructor(api, rec, where, field_names):
    c = rec.constructor_entry
    if c is None or c is False:
        rec.constructor = None
        return
    if c is not True and not (isinstance(c, dict) and set(c) == {"args"} and
                              isinstance(c["args"], list)):
        api.err("%s: constructor must be true or {\"args\": [field names]}" % where)
        rec.constructor = None
        return
    args = rec.constructor
    if not all(isinstance(a, str) for a in args):
        api.err("%s: constructor args must be field names" % where)
        rec.constructor = None
        return
    for a in args:
        if a not in field_names:
            api.err("%s: constructor argument %s is no field of the record" % (where, a))
    if len(set(args)) != len(args):
        api.err("%s: constructor names a field twice" % where)


def accessor_names(f):
    out = [f.name, "Get" + f.name, "Get" + f.name + "Ok", "Set" + f.name]
    if f.kind in ("optional", "nullable_optional"):
        out.append("Has" + f.name)
    if f.kind == "nullable_optional":
        out += ["Set" + f.name + "Nil", "Unset" + f.name]
    return out


def _check_enum(api, e):
    where = "enumeration %s" % e.name
    if not IDENT.match(e.name):
        api.err("%s: bad name" % where)
    if not e.values or not all(isinstance(v, str) for v in e.values):
        api.err("%s: values must be a non-empty list of texts" % where)
    if len(set(e.values)) != len(e.values):
        api.err("%s: duplicate values" % where)
    for k, v in e.expect.items():
        if k != "values":
            api.err("%s: unknown expect key %s" % (where, k))
        elif v != len(e.values):
            api.err("%s: expects %d values, holds %d" % (where, v, len(e.values)))


def _check_union(api, u):
    where = "union %s" % u.name
    if not IDENT.match(u.name):
        api.err("%s: bad name" % where)
    if bool(u.trial) == bool(u.discriminator):
        api.err("%s: needs exactly one of discriminator and trial" % where)
    if len(set(u.members)) != len(u.members) or not u.members:
        api.err("%s: members must be distinct and not empty" % where)
    for m in u.members:
        if m not in UNION_PRIMITIVES and m not in api.records:
            api.err("%s: unknown member %s" % (where, m))
    if u.trial and u.mapping:
        api.err("%s: a union by trial has no mapping" % where)
    if u.discriminator:
        u.outside = [m for m in u.members
                     if m in api.records and not holds_key(api, api.records[m], u.discriminator)]
    seen = set()
    for i, m in enumerate(u.mapping):
        if not isinstance(m, dict) or set(m) != {"value", "member"}:
            api.err("%s: mapping[%d] needs exactly value and member" % (where, i))
            continue
        if m["member"] not in u.members:
            api.err("%s: mapping[%d] names %s, no member" % (where, i, m["member"]))
        if m["value"] in seen:
            api.err("%s: mapping value %r twice" % (where, m["value"]))
        seen.add(m["value"])
    for k, v in u.expect.items():
        got = {"members": len(u.members), "mapping": len(u.mapping)}.get(k)
        if got is None:
            api.err("%s: unknown expect key %s" % (where, k))
        elif got != v:
            api.err("%s: expects %d %s, holds %d" % (where, v, k, got))


def _check_totals(api):
    t = api.totals
    if not t:
        api.err("totals.json missing")
        return
    described = [r for r in api.records.values() if not r.placeholder]
    records = sum(1 for r in described if not r.envelope)
    envelopes = len(described) - records
    have = {"records": records, "envelopes": envelopes, "unions": len(api.unions),
            "enums": len(api.enums), "operations": api.operations,
            "service_groups": len(api.service_groups)}
    complete = bool(t.get("complete"))
    for k, v in have.items():
        want = t.get(k, 0)
        if v > want or (complete and v != want):
            api.err("totals: %d %s described, the API has %d" % (v, k, want))
    api.notes.append("%d records (%d envelopes, %d placeholders), %d enumerations, %d unions, "
                     "%d nullable wrappers, %d operations in %d service groups described" %
                     (len(described), envelopes,
                      sum(1 for r in api.records.values() if r.placeholder),
                      len(api.enums), len(api.unions), len(api.nullables), api.operations,
                      len(api.service_groups)))
    if not complete:
        api.notes.append("remaining: " + ", ".join(
            "%d %s" % (t.get(k, 0) - v, k.replace("_", " ")) for k, v in have.items()))


def trial_affected(api):
    """Unions by trial where reading alone would let one object match two
    record members: at least two record members have required keys, or a
    member with required keys meets one that takes any object."""
    out = []
    for u in api.unions.values():
        if not u.trial:
            continue
        recs = [api.records[m] for m in u.members if m in api.records]
        with_required = [r for r in recs if required_keys(api, r)]
        if len(recs) >= 2 and with_required:
            out.append(u.name)
    return sorted(out)


def required_keys(api, rec):
    keys = []
    if rec.flatten and rec.flatten in api.records:
        keys += required_keys(api, api.records[rec.flatten])
    keys += [f.key for f in (rec.fields or []) if f.kind in ("required", "nullable_required")]
    return keys


def holds_key(api, rec, key):
    """Whether the record writes `key` itself (its own fields or the parent
    it flattens)."""
    if rec.flatten and rec.flatten in api.records and holds_key(api, api.records[rec.flatten], key):
        return True
    return any(f.key == key for f in (rec.fields or []))
