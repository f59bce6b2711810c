#!/usr/bin/python3
"""Checks that the generator refuses faulty operation entries and accepts
the shapes the API uses."""

import copy
import json
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import model  # noqa: E402
import ops_model  # noqa: E402

TOTALS = {"records": 419, "envelopes": 86, "unions": 38, "enums": 95, "operations": 313,
          "service_groups": 34, "complete": False}

RECORDS = {"family": "recs", "counts": {"records": 3, "enums": 1}, "records": [
    {"name": "Body", "fields": [{"name": "X", "key": "x", "type": "string", "kind": "optional"}]},
    {"name": "Thing", "fields": []},
    {"name": "NotFoundResponse", "fields": []}],
    "enums": [{"name": "Kind", "values": ["A", "B"]}]}

GOOD_OP = {
    "name": "UpdateThing", "method": "PUT",
    "path": "/v1/teams/{team_name}/things/{thing_id}",
    "path_params": [{"key": "team_name", "field": "teamName"},
                    {"key": "thing_id", "field": "thingId", "min_length": 1, "max_length": 29}],
    "params": [
        {"in": "header", "key": "If-Match", "field": "ifMatch", "setter": "IfMatch",
         "type": "string", "required": True},
        {"in": "query", "key": "type", "field": "type_", "setter": "Type_",
         "type": "list<Kind>", "format": "multi"},
        {"in": "query", "key": "count", "field": "count", "setter": "Count", "type": "int32"},
        {"in": "body", "field": "body", "setter": "Body", "type": "list<Body>", "required": True}],
    "consumes": ["application/json"], "produces": ["application/json"],
    "result": {"kind": "record", "type": "Thing"},
    "errors": [{"status": 404, "type": "NotFoundResponse"}]}


class OperationChecks(unittest.TestCase):
    def load(self, ops, totals=TOTALS, extra=None, group="ThingsAPIService", **file_keys):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "totals.json"), "w") as f:
                json.dump(totals, f)
            with open(os.path.join(d, "recs.json"), "w") as f:
                json.dump(RECORDS, f)
            doc = {"family": "ops_things", "group": group, "counts": {"operations": len(ops)},
                   "operations": ops}
            doc.update(file_keys)
            with open(os.path.join(d, "ops_things.json"), "w") as f:
                json.dump(doc, f)
            for name, other in (extra or {}).items():
                other = dict(other, family=name)
                with open(os.path.join(d, name + ".json"), "w") as f:
                    json.dump(other, f)
            return model.load(d)

    def errors(self, ops, **kw):
        return "\n".join(self.load(ops, **kw).errors)

    def changed(self, **changes):
        op = copy.deepcopy(GOOD_OP)
        for k, v in changes.items():
            if v is None:
                op.pop(k, None)
            else:
                op[k] = v
        return op

    def test_operation_figures(self):
        # GOOD_OP has a required body named body, a required header, a list
        # query value, a length limit and a result.
        figures = {"with_body": 1, "required_body": 1, "without_result": 0, "list_query": 1,
                   "without_path_value": 0, "body_named_body": 1, "if_none_match": 0,
                   "required_header": 1, "length_limits": 1}
        self.assertEqual(self.errors([GOOD_OP], totals=dict(TOTALS, operation_figures=figures)),
                         "")
        # Incomplete totals only refuse a figure that is exceeded.
        low = dict(figures, with_body=0)
        self.assertIn("1 operations with body described, the API has 0",
                      self.errors([GOOD_OP], totals=dict(TOTALS, operation_figures=low)))
        high = dict(figures, if_none_match=4)
        self.assertEqual(self.errors([GOOD_OP], totals=dict(TOTALS, operation_figures=high)), "")
        self.assertIn("unknown operation figure bodies", self.errors(
            [GOOD_OP], totals=dict(TOTALS, operation_figures={"bodies": 1})))

    def test_good_operation(self):
        api = self.load([GOOD_OP], group_operations=3)
        self.assertEqual(api.errors, [])
        op = api.ops[0]
        self.assertEqual(op.span_name, "thingsapi.updateThing")
        self.assertEqual(api.service_groups, ["ThingsAPIService"])
        self.assertEqual(api.operations, 1)

    def test_derived_names(self):
        for group, snake in [("TeamsAPIService", "teams"),
                             ("ActiveDirectoryAccountsAPIService", "active_directory_accounts"),
                             ("MfaApprovalsAPIService", "mfa_approvals"),
                             ("SaasAppAccountsAPIService", "saas_app_accounts"),
                             ("BrenvoPeoplestoreAccountsAPIService", "brenvo_peoplestore_accounts")]:
            self.assertEqual(ops_model.snake(group), snake)
        self.assertEqual(ops_model.member_name("TeamsAPIService"), "TeamsAPI")

    def test_refusals(self):
        pp = GOOD_OP["path_params"]
        params = GOOD_OP["params"]
        cases = [
            (self.changed(method="FETCH"), "unknown method"),
            (self.changed(path="/v1/teams/{team_name}/things"), "path parameters not in the path"),
            (self.changed(path_params=pp[:1]), "placeholders without a path parameter: thing_id"),
            (self.changed(path_params=[pp[1], pp[0]]), "must follow the template order"),
            (self.changed(path_params=[pp[0], dict(pp[1], type="Nope")]),
             "type must be string or an enumeration"),
            (self.changed(params=params + [dict(params[2], field="count2")]), "query 'count' twice"),
            (self.changed(params=params + [{"in": "body", "field": "b2", "setter": "B2",
                                            "type": "Body"}]), "more than one body"),
            (self.changed(params=[dict(params[0], field="namespace")]), "is a C++ keyword"),
            (self.changed(params=[dict(params[0], field="ctx")]), "taken by every builder"),
            (self.changed(params=[dict(params[0], setter="Execute")]), "taken by every builder"),
            (self.changed(params=[dict(params[0], type="Thing")]), "must be a scalar"),
            (self.changed(params=[dict(params[1], format="")]), "needs its format"),
            (self.changed(params=[dict(params[1], type="list<Nope>")]), "unknown type Nope"),
            (self.changed(params=[dict(params[0], setter="Count"), params[2]]),
             "duplicate setter names"),
            (self.changed(params=[params[0]]), "consumes without a body"),
            (self.changed(consumes=None), "lists its request media type in consumes"),
            (self.changed(produces=["json"]), "produces must be a list of media types"),
            (self.changed(result={"kind": "record", "type": "Kind"}), "names a record or union"),
            (self.changed(result={"kind": "enum", "type": "Thing"}), "names an enumeration"),
            (self.changed(result={"kind": "none", "type": "Thing"}), "a none result has no type"),
            (self.changed(result={"kind": "list", "type": "list<Thing>"}),
             "names its element type"),
            (self.changed(result={"kind": "table"}), "result kind must be one of"),
            (self.changed(errors=[{"status": 404, "type": "NotFoundResponse"},
                                  {"status": 401, "type": "NotFoundResponse"}]), "must ascend"),
            (self.changed(errors=[{"status": 302, "type": "NotFoundResponse"}]), "not 400..599"),
            (self.changed(errors=[{"status": 404, "type": "Nope"}]), "unknown record Nope"),
            (self.changed(extra=1), "unknown keys extra"),
        ]
        for op, want in cases:
            with self.subTest(want=want):
                self.assertIn(want, self.errors([op]))

    def test_names_across_operations(self):
        self.assertIn("duplicate operation name", self.errors([GOOD_OP, GOOD_OP]))
        twin = self.changed(name="UpdateThingExecute")
        self.assertIn("clashes with operation", self.errors([GOOD_OP, twin]))
        self.assertIn("\"group\" must name the service group",
                      self.errors([GOOD_OP], group="Things"))

    def test_counts_and_totals(self):
        self.assertIn("counts.operations is 0 but the file holds 1",
                      self.errors([GOOD_OP], counts={}))
        self.assertIn("has 2 operations described, group_operations says 1",
                      self.errors([GOOD_OP, self.changed(name="Other")], group_operations=1,
                                  counts={"operations": 2}))
        self.assertIn("has 1 operations described, group_operations says 2",
                      self.errors([GOOD_OP], group_operations=2,
                                  totals=dict(TOTALS, complete=True)))
        self.assertIn("1 operations described, the API has 0",
                      self.errors([GOOD_OP], totals=dict(TOTALS, operations=0)))
        self.assertIn("1 service_groups described, the API has 0",
                      self.errors([GOOD_OP], totals=dict(TOTALS, service_groups=0)))

    def test_pending_records_of_operations(self):
        op = self.changed(result={"kind": "record", "type": "Later"})
        self.assertIn("unknown type Later", self.errors([op]))
        api = self.load([op], pending=["Later"])
        self.assertEqual(api.errors, [])
        self.assertTrue(api.records["Later"].placeholder)
        # Described elsewhere: no placeholder, and the summary says to drop it.
        later = {"counts": {"records": 1}, "records": [{"name": "Later", "fields": []}]}
        api = self.load([op], pending=["Later"], extra={"later": later})
        self.assertEqual(api.errors, [])
        self.assertFalse(api.records["Later"].placeholder)
        self.assertEqual(api.described_file_pending, ["Later (ops_things.json)"])

    def test_operation_files_hold_operations_only(self):
        self.assertIn("holds operations only", self.errors(
            [GOOD_OP], records=[{"name": "Extra", "fields": []}], counts={"operations": 1,
                                                                          "records": 1}))
        provisional = [{"name": "Later", "values": ["X"], "provisional": True}]
        op = self.changed(result={"kind": "enum", "type": "Later"})
        self.assertEqual(self.errors([op], enums=provisional), "")
        elsewhere = {"group": "ThingsAPIService", "operations": [GOOD_OP],
                     "counts": {"operations": 1}}
        self.assertIn("operations belong in a file named ops_",
                      self.errors([], extra={"things": elsewhere}))


if __name__ == "__main__":
    unittest.main()
