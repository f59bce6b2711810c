#!/usr/bin/python3
"""The SDK's README shows the example application's code: every C++ block
of client/xrm/README.md stands, line for line, in examples/xrm_client/main.cpp."""

import os
import re
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def cpp_blocks(markdown):
    return re.findall(r"^```cpp\n(.*?)^```$", markdown, re.M | re.S)


class ReadmeShowsTheExample(unittest.TestCase):
    def test_every_block_is_in_the_example(self):
        example = read("examples", "xrm_client", "main.cpp")
        blocks = cpp_blocks(read("client", "xrm", "README.md"))
        self.assertGreater(len(blocks), 0)
        for block in blocks:
            with self.subTest(block=block.splitlines()[0]):
                self.assertIn(block, example,
                              "a C++ block of client/xrm/README.md differs from "
                              "examples/xrm_client/main.cpp")

    def test_blocks_are_found(self):
        md = "text\n```cpp\nint a;\n```\n```sh\nls\n```\n```cpp\nint b;\nint c;\n```\n"
        self.assertEqual(cpp_blocks(md), ["int a;\n", "int b;\nint c;\n"])


if __name__ == "__main__":
    sys.exit(unittest.main())
