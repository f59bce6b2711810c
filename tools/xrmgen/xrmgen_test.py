#!/usr/bin/python3
"""Checks that the generator loads a sound description and refuses a faulty one."""

import json
import os
import re
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import emit_cpp  # noqa: E402
import model  # noqa: E402
import xrmgen  # noqa: E402

TOTALS = {"records": 419, "envelopes": 86, "unions": 38, "enums": 95, "operations": 313,
          "service_groups": 34, "complete": False}


def write(path, doc):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(doc, f)


def field(name, key, type_, kind="required", **extra):
    d = {"name": name, "key": key, "type": type_, "kind": kind}
    d.update(extra)
    return d


class GeneratorChecks(unittest.TestCase):
    def load(self, files, totals=TOTALS, pending=None):
        with tempfile.TemporaryDirectory() as d:
            write(os.path.join(d, "totals.json"), totals)
            if pending is not None:
                write(os.path.join(d, "pending.json"), {"placeholders": pending})
            for name, doc in files.items():
                doc = dict(doc)
                doc.setdefault("family", name)
                write(os.path.join(d, name + ".json"), doc)
            api = model.load(d)
            xrmgen.type_order(api)
            return api

    def errors(self, files, **kw):
        return "\n".join(self.load(files, **kw).errors)

    def test_good_description_loads(self):
        api = self.load({"a": {"counts": {"records": 2, "enums": 1}, "records": [
            {"name": "A", "fields": [field("B", "b", "list<B>", "optional"),
                                     field("C", "c", "Color", "optional")]},
            {"name": "B", "fields": [field("X", "x", "map<any>")]}],
            "enums": [{"name": "Color", "values": ["red"]}]}})
        self.assertEqual(api.errors, [])

    def test_unknown_type(self):
        self.assertIn("unknown type Nope", self.errors({"a": {"counts": {"records": 1}, "records": [
            {"name": "A", "fields": [field("X", "x", "list<Nope>")]}]}}))
        self.assertIn("unknown type 'list<>'", self.errors({"a": {"counts": {"records": 1},
                                                                 "records": [
            {"name": "A", "fields": [field("X", "x", "list<>")]}]}}))

    def test_placeholders_only_when_pending(self):
        api = self.load({"a": {"counts": {"records": 1}, "records": [
            {"name": "A", "fields": [field("S", "s", "Server")]}]}}, pending=["Server"])
        self.assertEqual(api.errors, [])
        self.assertTrue(api.records["Server"].placeholder)

    def test_duplicates(self):
        rec = {"name": "A", "fields": [field("X", "x", "string")]}
        self.assertIn("duplicate name A", self.errors({
            "a": {"counts": {"records": 1}, "records": [rec]},
            "b": {"counts": {"records": 1}, "records": [rec]}}))
        self.assertIn("duplicate JSON key", self.errors({"a": {"counts": {"records": 1}, "records": [
            {"name": "A", "fields": [field("X", "x", "string"), field("Y", "x", "string")]}]}}))
        self.assertIn("duplicate field name", self.errors({"a": {"counts": {"records": 1},
                                                                "records": [
            {"name": "A", "fields": [field("X", "x", "string"), field("X", "y", "string")]}]}}))

    def test_provisional_gives_way(self):
        api = self.load({
            "a": {"counts": {"records": 0}, "records": [
                {"name": "A", "fields": [field("X", "x", "string")], "provisional": True}]},
            "b": {"counts": {"records": 1}, "records": [
                {"name": "A", "fields": [field("Y", "y", "int32")]}]}})
        self.assertEqual(api.errors, [])
        self.assertEqual(api.records["A"].fields[0].name, "Y")

    def test_counts(self):
        self.assertIn("counts.records is 2 but the file holds 1", self.errors({
            "a": {"counts": {"records": 2}, "records": [{"name": "A", "fields": []}]}}))
        self.assertIn("expects 3 required, holds 1", self.errors({"a": {"counts": {"records": 1},
                                                                       "records": [
            {"name": "A", "fields": [field("X", "x", "string")], "expect": {"required": 3}}]}}))
        self.assertIn("expects 2 values", self.errors({"a": {"counts": {"enums": 1}, "enums": [
            {"name": "E", "values": ["a"], "expect": {"values": 2}}]}}))
        self.assertIn("expects 3 mapping", self.errors({"a": {"counts": {"records": 1, "unions": 1},
                                                             "records": [{"name": "A", "fields": []}],
                                                             "unions": [{"name": "U", "members": ["A"], "discriminator": "t", "mapping": [{"value": "a", "member": "A"}], "expect": {"mapping": 3}}]}}))
        self.assertIn("2 unions described, the API has 1", self.errors({
            "a": {"counts": {"unions": 2}, "unions": [
                {"name": "U", "members": ["int32", "string"], "trial": True},
                {"name": "V", "members": ["int32", "string"], "trial": True}]}},
            totals=dict(TOTALS, unions=1)))
        self.assertIn("0 unions described, the API has 38", self.errors(
            {}, totals=dict(TOTALS, complete=True)))

    def test_complete_totals_are_exact(self):
        records = [{"name": "R%d" % i, "fields": [field("X", "x", "string")]} for i in range(40)]
        files = {"a": {"counts": {"records": 40, "envelopes": 1}, "records": records,
                       "envelopes": [{"name": "ListR0", "element": "R0"}]}}
        exact = dict(TOTALS, records=40, envelopes=1, unions=0, enums=0, operations=0,
                     service_groups=0, complete=True)
        self.assertEqual(self.errors(files, totals=exact), "")
        # One record more or less than stated fails, however many there are.
        for key, stated, message in [
                ("records", 41, "40 records described, the API has 41"),
                ("records", 39, "40 records described, the API has 39"),
                ("envelopes", 2, "1 envelopes described, the API has 2"),
                ("envelopes", 0, "1 envelopes described, the API has 0")]:
            with self.subTest(key=key, stated=stated):
                self.assertIn(message, self.errors(files, totals=dict(exact, **{key: stated})))
        # A placeholder is no described record.
        records[1]["fields"].append(field("P", "p", "Later", "optional"))
        self.assertEqual(self.errors(files, totals=exact, pending=["Later"]), "")

    def test_copies_and_overrides(self):
        api = self.load({"a": {"counts": {"records": 2}, "records": [
            {"name": "A", "fields": [field("X", "x", "list<string>", "optional")]},
            {"name": "B", "fields": [{"copy": "A"}, field("Y", "y", "string")],
             "overrides": {"X": {"kind": "required"}}, "expect": {"required": 2}}]}})
        self.assertEqual(api.errors, [])
        self.assertEqual(api.records["A"].fields[0].kind, "optional")

    def test_nullable_needs_its_wrapper(self):
        files = {"a": {"counts": {"records": 2}, "records": [
            {"name": "A", "fields": [field("B", "b", "B", "nullable_optional")]},
            {"name": "B", "fields": []}]}}
        self.assertIn("needs the wrapper NullableB declared", self.errors(files))
        files["a"]["nullables"] = [{"type": "B"}]
        files["a"]["counts"]["nullables"] = 1
        self.assertEqual(self.errors(files), "")

    def test_value_cycles_are_refused(self):
        self.assertIn("hold each other by value", self.errors({"a": {"counts": {"records": 2},
                                                                    "records": [
            {"name": "A", "fields": [field("B", "b", "B")]},
            {"name": "B", "fields": [field("A", "a", "A", "optional")]}]}}))
        self.assertEqual(self.errors({"a": {"counts": {"records": 1}, "records": [
            {"name": "Tree", "fields": [field("Kids", "kids", "list<Tree>", "optional")]}]}}), "")

    def test_constructors(self):
        def rec(constructor):
            return {"a": {"counts": {"records": 1}, "records": [
                {"name": "A", "fields": [field("X", "x", "string"),
                                         field("Class", "class", "int32", "optional")],
                 "constructor": constructor}]}}
        for good in (True, {"args": []}, {"args": ["Class", "X"]}):
            with self.subTest(constructor=good):
                self.assertEqual(self.errors(rec(good)), "")
        api = self.load(rec({"args": ["Class", "X"]}))
        self.assertEqual(emit_cpp.constructor_signature(api.records["A"]),
                         "A NewA(std::optional<std::int32_t> class_, std::string x)")
        self.assertEqual(self.load(rec(False)).records["A"].constructor, None)
        for bad, message in [
                ({"args": ["Y"]}, "constructor argument Y is no field of the record"),
                ({"args": ["X", "X"]}, "constructor names a field twice"),
                ({"args": "X"}, "constructor must be true or"),
                ({"arguments": ["X"]}, "constructor must be true or"),
                ({"args": [1]}, "constructor args must be field names")]:
            with self.subTest(constructor=bad):
                self.assertIn(message, self.errors(rec(bad)))

    def test_unknown_keys_refused(self):
        self.assertIn("unknown keys _check", self.errors({"a": {"counts": {"records": 1}, "records": [
            {"name": "A", "fields": [], "_check": "see text"}]}}))

    def test_trial_unions_listed(self):
        api = self.load({"a": {"counts": {"records": 2, "unions": 1}, "records": [
            {"name": "A", "fields": [field("X", "x", "string")]},
            {"name": "B", "fields": [field("Y", "y", "string", "optional")]}],
            "unions": [{"name": "U", "members": ["A", "B"], "trial": True}]}})
        self.assertEqual(model.trial_affected(api), ["U"])

    def test_discriminator_outside_a_member(self):
        # A holds the key itself, B through the parent it flattens, C not at all.
        api = self.load({"a": {"counts": {"records": 4, "unions": 1}, "records": [
            {"name": "P", "fields": [field("T", "_type", "string")]},
            {"name": "A", "fields": [field("T", "_type", "string")]},
            {"name": "B", "flatten": "P", "fields": [field("Y", "y", "string")]},
            {"name": "C", "fields": [field("Z", "z", "string")]}],
            "unions": [{"name": "U", "members": ["A", "B", "C"], "discriminator": "_type",
                        "mapping": [{"value": "C", "member": "C"}, {"value": "c", "member": "C"},
                                    {"value": "a", "member": "A"},
                                    {"value": "b", "member": "B"}]}]}})
        self.assertEqual(api.errors, [])
        u = api.unions["U"]
        self.assertEqual(u.outside, ["C"])
        self.assertIn("std::optional<std::string> Discriminator;", emit_cpp.emit_union_decl(u))
        defs = emit_cpp.emit_union_def(api, u)
        self.assertIn("offsetof(U, Discriminator)", defs)
        flags = [line.rstrip("},").rsplit(", ", 1)[1] for line in defs.splitlines()
                 if "SlotCodec" in line]
        self.assertEqual(flags, ["false", "false", "true"])
        self.assertIn("unions by discriminator that read and write it for a member without its "
                      "field: U", "\n".join(xrmgen.summary(api)))

    def test_envelopes(self):
        api = self.load({"a": {"counts": {"records": 1, "envelopes": 3}, "records": [
            {"name": "A", "fields": [field("X", "x", "string")]}], "envelopes": [
            {"name": "ListA", "element": "A"},
            {"name": "ListARequired", "element": "A", "list": "required"},
            {"name": "ListOfListsOfA", "element": "list<A>"}]}})
        self.assertEqual(api.errors, [])
        f = api.records["ListA"].fields
        self.assertEqual([(x.name, x.key, str(x.type), x.kind) for x in f],
                         [("List", "list", "list<A>", "optional")])
        self.assertEqual(api.records["ListARequired"].fields[0].kind, "required")
        self.assertEqual(emit_cpp.storage(api.records["ListOfListsOfA"].fields[0]),
                         "std::optional<std::vector<std::optional<std::vector<::xrm::A>>>>")
        errs = self.errors({"a": {"counts": {"envelopes": 2}, "envelopes": [
            {"name": "ListB", "element": "B"},
            {"name": "ListC", "element": "string", "list": "sometimes"}]}})
        self.assertIn("ListB.List: unknown type B", errs)
        self.assertIn("list must be one of optional, required", errs)
        self.assertIn("counts.envelopes is 2 but the file holds 1", errs)

    def test_headers_include_what_they_use(self):
        # A holds B by value and C in a list; D holds A; E is GetA's error body.
        op = {"name": "GetA", "method": "GET", "path": "/v1/a", "produces": ["application/json"],
              "result": {"kind": "record", "type": "A"},
              "errors": [{"status": 404, "type": "E"}]}
        api = self.load({
            "recs": {"counts": {"records": 5}, "records": [
                {"name": "A", "fields": [field("B", "b", "B"),
                                         field("Cs", "cs", "list<C>", "optional")]},
                {"name": "B", "fields": [field("X", "x", "string")]},
                {"name": "C", "fields": [field("X", "x", "string")]},
                {"name": "D", "fields": [field("A", "a", "A")]},
                {"name": "E", "fields": [field("X", "x", "string")]}]},
            "ops_things": {"group": "ThingsAPIService", "counts": {"operations": 1},
                           "operations": [op]}})
        self.assertEqual(api.errors, [])
        order = xrmgen.type_order(api)
        plan = xrmgen.Plan(api, order, 1)

        def includes(text):
            return re.findall(r'#include "client/xrm/models/types/(\w+)\.h"', text)

        header = {n: includes(emit_cpp.emit_type_header(api, k, n, plan.type_includes[n]))
                  for k, n in order}
        self.assertEqual(header, {"A": ["b"], "B": [], "C": [], "D": ["a"], "E": []})
        with tempfile.TemporaryDirectory() as d:
            xrmgen.write_ops(api, d, plan)
            with open(os.path.join(d, "api_things.h"), encoding="utf-8") as f:
                self.assertEqual(includes(f.read()), ["a", "b", "c", "e"])

    def test_header_names_distinct(self):
        api = self.load({"a": {"counts": {"records": 3}, "records": [
            {"name": n, "fields": [field("X", "x", "string")]}
            for n in ("APIKey", "ApiKey", "WorkloadConnectionAWSIAMConfig")]}})
        xrmgen.check_header_names(api, xrmgen.type_order(api))
        self.assertEqual(api.errors, ["APIKey and ApiKey would share the header types/api_key.h"])
        self.assertEqual(emit_cpp.type_header("WorkloadConnectionAWSIAMConfig"),
                         "types/workload_connection_awsiam_config.h")


if __name__ == "__main__":
    unittest.main()
