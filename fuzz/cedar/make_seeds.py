#!/usr/bin/env python3
"""Writes the cedar fuzzer's seeds at the parser's nesting bound (256
levels, kMaxExprDepth in platform/cedar/parser.h): for each way of nesting,
one policy just inside the bound and one just past it. The else-if
chain, written as a policy author would, is longer than the 8 KiB a fuzz
input used to be cut at."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
BOUND = 256
HEAD = "permit (\n  principal,\n  action == Action::\"getBVXAT\",\n  resource\n)\nwhen {\n  "


def nested_if(n):
    # An else-if chain over source addresses.
    text = "false"
    for i in reversed(range(n)):
        text = f'if context.source_ip == "10.0.{i // 256}.{i % 256}" then true\n  else {text}'
    return text


def parens(n):
    return "(" * n + 'principal.sub == "alice"' + ")" * n


def records(n):
    text = '"alice"'
    for _ in range(n):
        text = "{ sub: " + text + " }"
    return f"{text} != principal"


def sums(n):
    return " + ".join(["1"] * n) + " > 0"


def members(n):
    return "principal" + ".sub" * n + ' == "alice"'


def sets(n):
    return "[" * n + "principal" + "]" * n + ".contains(principal)"


KINDS = {"if": nested_if, "parens": parens, "records": records, "sums": sums,
         "members": members, "sets": sets}


def main():
    out = os.path.join(HERE, "corpus")
    for kind, make in KINDS.items():
        for name, n in (("inside", BOUND - 2), ("past", BOUND + 2)):
            with open(os.path.join(out, f"depth_{kind}_{name}"), "w") as f:
                f.write(HEAD + make(n) + "\n};\n")


if __name__ == "__main__":
    main()
