#!/usr/bin/env python3
"""Writes the hcl1 fuzzer's seeds at the parser's nesting bound (500 levels)
into corpus_bounds: blocks, lists and JSON objects just at it and one level
past it. The reference parser of the test corpus runs out of stack at these
depths, so they cannot join that corpus. The labelled blocks stay at 300
levels: each label nests a level in the decoder, whose recursion under ASan
runs out of stack near 450."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def blocks(n, label):
    opens = "".join((f'group "team-{i}" {{\n' if label else "group {\n") + "enabled = true\n"
                    for i in range(n))
    return opens + "}\n" * n


SEEDS = {
    "blocks_500": blocks(500, False),
    "blocks_501": blocks(501, False),
    "labeled_blocks_300": blocks(300, True),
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
