#!/usr/bin/python3
"""Generates the SDK's records from the API description.

    xrmgen.py --api client/xrm/api --check
    xrmgen.py --api client/xrm/api --list-outputs
    xrmgen.py --api client/xrm/api --out DIR

--check validates the description and prints a summary. --list-outputs
prints the names of the files it would write. --out writes them under
DIR/client/xrm/models: models_fwd.h (enumerations and declarations),
types/<type>.h (one record or union each), models_NN.cpp (about twenty types
each, in dependency order), one header per family and models.h with
everything, the round-trip test and the test of values that ToMap keeps
unwritten;
only files whose content changed are touched. Any problem in the description is
printed and fails with exit status 1. Standard library only.

    xrmgen.py --api client/xrm/api --emit operations --list-outputs
    xrmgen.py --api client/xrm/api --emit operations --out DIR

write the operations instead, under DIR/client/xrm/ops: services.h (the group
classes and APIClient's members), api_<group>.h with the request builders
(including the headers of the types its operations use, and no others),
api_<group>_NN.cpp (about twenty operations each), ops.h and the smoke test.
"""

import argparse
import heapq
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit_cpp  # noqa: E402
import emit_ops  # noqa: E402
import model  # noqa: E402
import samples  # noqa: E402
import unwritable  # noqa: E402

GROUP_SIZE = 20


def dependencies(api):
    """(strong, weak) names each record and union refers to: strong ones are
    held by value and must be defined first; weak ones sit in lists or maps."""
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
        deps[name] = (strong, weak)
    for name, u in api.unions.items():
        deps[name] = ({m for m in u.members if m in api.records}, set())
    return deps


def type_order(api):
    """Records and unions, each after what it holds by value, and otherwise
    family by family in the order the files give them."""
    deps = dependencies(api)
    kind = {n: "record" for n in api.records}
    kind.update({n: "union" for n in api.unions})
    fam_rank = {f: i for i, f in enumerate(api.families)}
    seq = {}
    for i, n in enumerate(list(api.records) + list(api.unions)):
        item = api.records.get(n) or api.unions.get(n)
        seq[n] = (-1 if getattr(item, "placeholder", False) else fam_rank.get(item.family, 0), i)
    waiting = {n: {d for d in deps[n][0] if d in deps and d != n} for n in deps}
    users = {n: set() for n in deps}
    for n, ds in waiting.items():
        for d in ds:
            users[d].add(n)
    ready = [(seq[n], n) for n, ds in waiting.items() if not ds]
    heapq.heapify(ready)
    order = []
    while ready:
        _, n = heapq.heappop(ready)
        order.append((kind[n], n))
        for u in users[n]:
            waiting[u].discard(n)
            if not waiting[u]:
                heapq.heappush(ready, (seq[u], u))
    stuck = sorted(n for n, ds in waiting.items() if ds)
    if stuck:
        api.err("types hold each other by value: %s" % ", ".join(stuck))
        order += [(kind[n], n) for n in stuck]
    return order


class Plan:
    """Which source defines each type, and what every generated file includes:
    a type's header includes the headers of what it holds by value; a file
    that uses types whole includes their closure (lists and maps too)."""

    def __init__(self, api, order, groups):
        self.order = order
        size = max(1, -(-len(order) // groups)) if order else 1
        self.groups = [order[i * size:(i + 1) * size] for i in range(groups)]
        self.group_of = {n: g for g, items in enumerate(self.groups) for _, n in items}
        self.deps = dependencies(api)
        self.type_includes = {n: sorted(d for d in self.deps[n][0] if d in self.deps and d != n)
                              for _, n in order}
        self.source_includes = [self.closure([n for _, n in items]) for items in self.groups]
        self.families = {}
        for name, item in list(api.records.items()) + list(api.unions.items()):
            if getattr(item, "placeholder", False):
                continue
            self.families.setdefault(item.family, []).append(name)
        self.family_includes = {f: self.closure(names) for f, names in self.families.items()}

    def closure(self, names):
        """`names` and every record and union they refer to, directly or not."""
        seen, todo = set(), list(names)
        while todo:
            n = todo.pop()
            if n in seen or n not in self.deps:
                continue
            seen.add(n)
            todo.extend(self.deps[n][0] | self.deps[n][1])
        return seen


def check_header_names(api, order):
    """Two types whose headers would share a file name."""
    seen = {}
    for _, n in order:
        h = emit_cpp.type_header(n)
        if h in seen:
            api.err("%s and %s would share the header %s" % (seen[h], n, h))
        seen.setdefault(h, n)


def group_count(order):
    return max(1, -(-len(order) // GROUP_SIZE))


def outputs(api, plan):
    files = ["models_fwd.h", "models.h"]
    files += ["models_%02d.cpp" % g for g in range(len(plan.groups))]
    files += [emit_cpp.type_header(n) for _, n in plan.order]
    files += ["%s.h" % f for f in sorted(plan.families)]
    files.append("models_roundtrip_test.cpp")
    files.append("models_tomap_test.cpp")
    return files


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
    if api.described_file_pending:
        lines.append("operation files list as pending what is now described (remove them): " +
                     ", ".join(api.described_file_pending))
    if api.unused_placeholders:
        lines.append("pending.json lists names no record references: " +
                     ", ".join(api.unused_placeholders))
    affected = model.trial_affected(api)
    lines.append("unions by trial whose record members need all their required keys to match: %s"
                 % (", ".join(affected) if affected else "none"))
    outside = sorted(u.name for u in api.unions.values() if u.outside)
    lines.append("unions by discriminator that read and write it for a member without its field: %s"
                 % (", ".join(outside) if outside else "none"))
    return lines


def write_ops(api, base, plan):
    write = lambda name, text: write_if_changed(os.path.join(base, name), text)
    write("services.h", emit_ops.emit_services(api))
    write("ops.h", emit_ops.emit_all_header(api))
    for g, ops in emit_ops.groups(api).items():
        # A group's header holds what its operations take and give back,
        # error bodies included, whole; nothing else.
        used = plan.closure([n for op in ops for n in op.names()])
        write(emit_ops.header_name(g), emit_ops.emit_group_header(api, g, ops, used))
        for i, name in enumerate(emit_ops.source_names(g, ops)):
            chunk = ops[i * emit_ops.GROUP_SIZE:(i + 1) * emit_ops.GROUP_SIZE]
            write(name, emit_ops.emit_group_source(api, g, chunk))
    write("ops_smoke_test.cpp", emit_ops.emit_smoke_test(api))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--api", required=True)
    ap.add_argument("--out")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--list-outputs", action="store_true")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--emit", choices=("records", "operations"), default="records",
                    help="what to list or write: the records (default) or the operations")
    args = ap.parse_args()

    api = model.load(args.api)
    order = type_order(api)
    check_header_names(api, order)
    for f in api.families:
        if f.startswith("models"):
            api.err("%s.json: family names starting with \"models\" are taken" % f)
    if args.list_outputs and args.emit == "operations":
        print("\n".join(emit_ops.outputs(api)))
        return 0
    if args.list_outputs:
        plan = Plan(api, order, group_count(order))
        print("\n".join(outputs(api, plan)))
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
    if not args.out:
        print("xrmgen: --out is needed to write files", file=sys.stderr)
        return 2
    plan = Plan(api, order, group_count(order))
    if args.emit == "operations":
        write_ops(api, os.path.join(args.out, "client", "xrm", "ops"), plan)
        return 0
    base = os.path.join(args.out, "client", "xrm", "models")
    write = lambda name, text: write_if_changed(os.path.join(base, name), text)
    write("models_fwd.h", emit_cpp.emit_fwd_header(api, order))
    write("models.h", emit_cpp.emit_include_header(
        "Every record, enumeration, union and nullable wrapper of the product's REST API. Fields "
        "are public; the accessors follow one pattern for every record (Get, GetOk, Has, Set, "
        "SetNil, Unset by the field's kind).", [n for _, n in order]))
    for kind, n in order:
        write(emit_cpp.type_header(n),
              emit_cpp.emit_type_header(api, kind, n, plan.type_includes[n]))
    # A wrapper's constructor goes with its record (an enumeration's, to the
    # first group: enumerations are complete everywhere).
    nullables = [w for w in sorted(api.nullables.values(), key=lambda w: w.name) if w.constructor]
    for g, items in enumerate(plan.groups):
        here = [w for w in nullables if plan.group_of.get(w.type, 0) == g]
        write("models_%02d.cpp" % g, emit_cpp.emit_group(api, items, here,
                                                        plan.source_includes[g]))
    for f, names in plan.family_includes.items():
        write("%s.h" % f, emit_cpp.emit_include_header(
            "The %s records of the product's REST API, with all they refer to." %
            f.replace("_", " "), names))
    write("models_roundtrip_test.cpp", samples.emit_roundtrip_test(api, order))
    write("models_tomap_test.cpp", unwritable.emit_test(api, order))
    return 0


if __name__ == "__main__":
    sys.exit(main())
