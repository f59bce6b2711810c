#!/usr/bin/python3
"""Generates the SDK's records from the API description.

    xrmgen.py --api client/xrm/api --check
    xrmgen.py --api client/xrm/api --list-groups
    xrmgen.py --api client/xrm/api --out DIR --groups N

--check validates the description and prints a summary. --list-groups prints
how many grouped sources the description needs. --out writes
DIR/client/xrm/models/{models.h, models_NN.cpp, models_roundtrip_test.cpp},
touching only files whose content changed. Any problem in the description is
printed and fails with exit status 1. Standard library only.
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit_cpp  # noqa: E402
import model  # noqa: E402
import samples  # noqa: E402

GROUP_SIZE = 20


def type_order(api):
    """Records and unions so that each comes after what it holds by value.
    Lists and maps may refer forward, which breaks cycles through them."""
    deps = {}
    for name, rec in api.records.items():
        strong, weak = set(), set()
        if rec.flatten:
            strong.add(rec.flatten)
        for f in rec.fields:
            if f.type is None:
                continue
            target = weak if f.type.is_container() else strong
            target.update(n for n in f.type.names() if n not in api.enums)
        deps[("record", name)] = (strong, weak)
    for name, u in api.unions.items():
        deps[("union", name)] = ({m for m in u.members if m in api.records}, set())
    kind_of = {n: k for (k, n) in deps}
    order, state = [], {}

    def visit(key, path, use_weak):
        st = state.get(key)
        if st == 2:
            return True
        if st == 1:
            return False
        state[key] = 1
        strong, weak = deps[key]
        for n in sorted(strong | (weak if use_weak else set())):
            if n not in kind_of:
                continue
            if not visit((kind_of[n], n), path + [n], use_weak):
                if n in strong or not use_weak:
                    api.err("types hold each other by value: %s" % " -> ".join(path + [n]))
                    state[key] = 2
                    return True
        state[key] = 2
        order.append(key)
        return True

    # Prefer an order that honours lists too (definitions read naturally);
    # fall back to value dependencies only.
    trial_errors = len(api.errors)
    for key in sorted(deps, key=lambda k: (k[1], k[0])):
        visit(key, [key[1]], True)
    if len(api.errors) > trial_errors or len(order) != len(deps):
        del api.errors[trial_errors:]
        order.clear()
        state.clear()
        for key in sorted(deps, key=lambda k: (k[1], k[0])):
            visit(key, [key[1]], False)
    return [(k, n) for (k, n) in order]


def groups_of(order, count):
    defined = list(order)
    size = max(1, -(-len(defined) // count)) if count else GROUP_SIZE
    return [defined[i * size:(i + 1) * size] for i in range(count)]


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def summary(api):
    lines = list(api.notes)
    ph = sorted(r.name for r in api.records.values() if r.placeholder)
    lines.append("%d referenced records remain placeholders%s" %
                 (len(ph), (": " + ", ".join(ph)) if ph else ""))
    if api.dropped_provisional:
        lines.append("provisional types replaced by their own description: " +
                     ", ".join(sorted(set(api.dropped_provisional))))
    if api.unused_placeholders:
        lines.append("pending.json lists names no record references: " +
                     ", ".join(api.unused_placeholders))
    affected = model.trial_affected(api)
    lines.append("unions by trial whose record members need all their required keys to match: %s"
                 % (", ".join(affected) if affected else "none"))
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--api", required=True)
    ap.add_argument("--out")
    ap.add_argument("--groups", type=int)
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--list-groups", action="store_true")
    ap.add_argument("--quiet", action="store_true")
    args = ap.parse_args()

    api = model.load(args.api)
    order = type_order(api)
    if args.list_groups:
        print(max(1, -(-len(order) // GROUP_SIZE)))
        return 0
    if api.errors:
        for e in api.errors:
            print("xrmgen: error: " + e, file=sys.stderr)
        return 1
    if not args.quiet or args.check:
        for line in summary(api):
            print("xrmgen: " + line)
    if args.check:
        return 0
    if not args.out or not args.groups:
        print("xrmgen: --out and --groups are needed to write files", file=sys.stderr)
        return 2
    base = os.path.join(args.out, "client", "xrm", "models")
    write_if_changed(os.path.join(base, "models.h"), emit_cpp.emit_header(api, order))
    groups = groups_of(order, args.groups)
    nullables = [w for w in sorted(api.nullables.values(), key=lambda w: w.name) if w.constructor]
    for i, items in enumerate(groups):
        write_if_changed(os.path.join(base, "models_%02d.cpp" % i),
                         emit_cpp.emit_group(api, items, nullables if i == 0 else []))
    write_if_changed(os.path.join(base, "models_roundtrip_test.cpp"),
                     samples.emit_roundtrip_test(api, order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
