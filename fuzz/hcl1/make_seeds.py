#!/usr/bin/env python3
"""Writes the hcl1 fuzzer's seeds at the parser's nesting bound (500 levels)
into corpus_bounds: blocks, lists and JSON objects just at it and one level
past it. Each label of a block counts as a level, as a brace does: labelled
blocks at and past the bound, and many labels on one block. Past the bound
the reference parser of the test corpus reads what this parser refuses, so
these cannot join that corpus (hcl1_oracle_test.cpp compares the ones within
it). labels_1000 and labeled_blocks_480 once ran the decoder out of stack."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def blocks(n, label):
    opens = "".join((f'group "team-{i}" {{\n' if label else "group {\n") + "enabled = true\n"
                    for i in range(n))
    return opens + "}\n" * n


def labels(n):
    return "group" + ' "a"' * n + " {\nenabled = true\n}\n"


SEEDS = {
    "blocks_500": blocks(500, False),
    "blocks_501": blocks(501, False),
    "labeled_blocks_250": blocks(250, True),
    "labeled_blocks_251": blocks(251, True),
    "labeled_blocks_480": 'group "t" {\n' * 480 + "}\n" * 480,
    "labels_499": labels(499),
    "labels_500": labels(500),
    "labels_1000": labels(1000),
    "lists_500": "matrix = " + "[" * 500 + "1" + "]" * 500 + "\n",
    "lists_501": "matrix = " + "[" * 501 + "1" + "]" * 501 + "\n",
    "json_objects_500": '{"a":' * 500 + "1" + "}" * 500 + "\n",
    "json_objects_501": '{"a":' * 501 + "1" + "}" * 501 + "\n",
}


def main():
    out = os.path.join(HERE, "corpus_bounds")
    os.makedirs(out, exist_ok=True)
    for name, text in SEEDS.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
