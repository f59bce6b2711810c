#!/usr/bin/python3
"""Drafts description entries from the field tables of a Markdown API text.

    extract_tables.py DOC.md FIRST[-LAST] [--family NAME]

FIRST and LAST are section numbers such as 4.101 (a single number takes one
section). Prints one description file (see client/xrm/api/FORMAT.md) holding
every record table and every enumeration found in those sections. The output
is a draft: check it against the text by hand. Whatever the script cannot
read is left for a human to settle:
  - a type it does not understand comes out as "?<original text>" (the
    generator refuses it as an unknown type);
  - a record whose lead line mentions copied or shared field sets carries a
    "_check" entry with that line (the generator refuses unknown keys, so
    the entry must be resolved, e.g. into a {"copy": ...} field);
  - unions are not extracted: their tables vary too much; write them by hand.
Standard library only.
"""

import argparse
import json
import re
import sys

SECTION_RE = re.compile(r"^# Part (\d+)\.(\d+)\b")
NAME_RE = re.compile(r"`([A-Z][A-Za-z0-9]*)`")
ENUM_INLINE_RE = re.compile(
    r"[Ee]numeration `([A-Z][A-Za-z0-9]*)`[^:]*?(?:allowed values[^:]*)?:\s*(\"[^\n]*)")
ENUM_PAREN_RE = re.compile(r"^`([A-Z][A-Za-z0-9]*)` \(enumeration\):\s*(\"[^\n]*)")
ENUM_TABLE_RE = re.compile(r"^`([A-Z][A-Za-z0-9]*)`: a text enumeration[^\"]*:$")
ENUM_LEAD_RE = re.compile(r"^`([A-Z][A-Za-z0-9]*)`: a text enumeration[^\"]*?(\"[^\n]*)")
QUOTED_RE = re.compile(r"\"((?:[^\"\\]|\\.)*)\"")

PRIMITIVES = [
    (re.compile(r"^(text|string)\b"), "string"),
    (re.compile(r"^(boolean|bool)\b"), "bool"),
    (re.compile(r"^(32-bit integer|int32)\b"), "int32"),
    (re.compile(r"^(64-bit integer|int64)\b"), "int64"),
    (re.compile(r"^(64-bit floating[- ]point( number)?|float64|number)\b"), "float64"),
    (re.compile(r"^time\b"), "time"),
    (re.compile(r"^any JSON value\b"), "any"),
    (re.compile(r"^JSON object\b"), "map<any>"),
]
CORE_NULLABLES = {
    "NullableBool": "bool", "NullableInt32": "int32", "NullableInt64": "int64",
    "NullableString": "string", "NullableTime": "time",
}
KINDS = {
    "required": "required",
    "optional": "optional",
    "nullable optional": "nullable_optional",
    "nullable required": "nullable_required",
    "nullable required list": "nullable_required_list",
}


def strip_refs(text):
    text = re.sub(r"\s*\((Part [0-9.]+|enumeration[^)]*|union[^)]*|record[^)]*)\)", "", text)
    return text.strip()


def map_type(text):
    """Returns (type, flags) for a Type cell, or ("?"+text, {}) when unknown."""
    original = text
    flags = {}
    t = strip_refs(text)
    if re.search(r",?\s*held by reference", t):
        flags["map_by_reference"] = True
        t = re.sub(r",?\s*held by reference", "", t).strip()
    t = re.sub(r",?\s*held by value", "", t).strip()
    held = re.match(r"^(.*?),?\s*held in `(\w+)`$", t)
    if held:
        t = held.group(1).strip()
    m = re.match(r"^`(Nullable\w+)`\s*\((.*)\)$", t)
    if m:
        inner = m.group(2)
        sub = NAME_RE.fullmatch(inner.strip())
        t = inner if not sub else "`%s`" % sub.group(1)
    if t.startswith("record "):
        t = t[len("record "):].strip()
    if t.startswith("enum "):
        t = t[len("enum "):].strip()
    m = re.match(r"^lists? of lists? of (.*)$", t)
    if m:
        inner, f = map_type(m.group(1))
        return ("list<list<%s>>" % inner if not inner.startswith("?") else "?" + original), flags
    m = re.match(r"^list of (.*?)( records)?$", t)
    if m:
        inner, _ = map_type(m.group(1))
        return ("list<%s>" % inner if not inner.startswith("?") else "?" + original), flags
    m = re.match(r"^(?:reference to a )?map (?:of|from) text to (.*)$", t)
    if m:
        inner, _ = map_type(m.group(1))
        return ("map<%s>" % inner if not inner.startswith("?") else "?" + original), flags
    for rx, name in PRIMITIVES:
        if rx.match(t):
            return name, flags
    m = NAME_RE.fullmatch(t)
    if m:
        name = m.group(1)
        return CORE_NULLABLES.get(name, name), flags
    return "?" + original, flags


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def unquote(cell):
    cell = cell.strip()
    if len(cell) >= 2 and cell[0] in "\"`" and cell[-1] == cell[0]:
        return cell[1:-1]
    return cell


def column(header, *names):
    for i, h in enumerate(header):
        hl = h.lower()
        for n in names:
            if hl == n or hl.startswith(n + " "):
                return i
    return None


def lead_names(line):
    """Record names a table belongs to, from the line that introduces it."""
    names = NAME_RE.findall(line)
    if not names:
        return [], False
    head = line.split(":")[0]
    many = re.match(r"^`\w+`(, `\w+`)* and `\w+`", line.strip())
    if many and ("each" in line or "distinct" in line or "same" in line):
        return NAME_RE.findall(head.split(" each")[0].split(" are ")[0]), False
    check = (len(set(names)) > 1 and "fields of" in line) or (
        "same" in line and "field" in line)
    return [names[0]], check


def extract(lines, first, last):
    out = {"records": [], "enums": []}
    in_range = False
    lead = ""
    i = 0
    while i < len(lines):
        line = lines[i]
        m = SECTION_RE.match(line)
        if m:
            num = (int(m.group(1)), int(m.group(2)))
            in_range = first <= num <= last
            i += 1
            continue
        if line.startswith("# "):
            in_range = False
        if not in_range:
            i += 1
            continue
        stripped = line.strip()
        em = (ENUM_INLINE_RE.search(line) or ENUM_PAREN_RE.match(stripped) or
              ENUM_LEAD_RE.match(stripped))
        if em and not stripped.startswith("|"):
            values = QUOTED_RE.findall(em.group(2))
            out["enums"].append({"name": em.group(1), "values": values})
        if ENUM_TABLE_RE.match(stripped):
            name = ENUM_TABLE_RE.match(stripped).group(1)
            j = i + 1
            while j < len(lines) and not lines[j].startswith("|"):
                j += 1
            header = cells(lines[j]) if j < len(lines) else []
            values = []
            j += 2
            while j < len(lines) and lines[j].startswith("|"):
                c = cells(lines[j])
                vi = column(header, "value")
                values.append(unquote(c[vi if vi is not None else 0]))
                j += 1
            out["enums"].append({"name": name, "values": values})
            i = j
            continue
        if stripped.startswith("|"):
            header = cells(line)
            key_col = column(header, "json key")
            name_col = column(header, "field", "member")
            type_col = column(header, "type", "value")
            kind_col = column(header, "presence", "kind")
            if None in (key_col, name_col, type_col, kind_col):
                while i < len(lines) and lines[i].startswith("|"):
                    i += 1
                continue
            fields = []
            i += 2
            while i < len(lines) and lines[i].startswith("|"):
                c = cells(lines[i])
                ftype, flags = map_type(c[type_col])
                kind = KINDS.get(c[kind_col].strip().lower(), "?" + c[kind_col])
                f = {"name": unquote(c[name_col]).split(" ")[0].strip("`"),
                     "key": unquote(c[key_col]), "type": ftype, "kind": kind}
                f.update(flags)
                fields.append(f)
                i += 1
            names, check = lead_names(lead)
            if not names:
                names, check = ["?"], True
            for n in names:
                rec = {"name": n, "fields": fields}
                if check:
                    rec["_check"] = lead.strip()
                out["records"].append(rec)
            continue
        if stripped:
            lead = stripped
        i += 1
    return out


def parse_num(s):
    a, b = s.split(".")
    return (int(a), int(b))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("doc")
    ap.add_argument("range")
    ap.add_argument("--family", default="")
    args = ap.parse_args()
    lo, _, hi = args.range.partition("-")
    first = parse_num(lo)
    last = parse_num(hi) if hi else first
    with open(args.doc, encoding="utf-8") as f:
        lines = f.read().splitlines()
    out = extract(lines, first, last)
    doc = {"family": args.family, "counts": {
        "records": len(out["records"]), "enums": len(out["enums"]), "unions": 0}}
    doc.update(out)
    doc["unions"] = []
    json.dump(doc, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
