#!/usr/bin/env python3
"""The layer check against small trees: each fault it exists for is reported."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

LAYERS = [["base"], ["left", "right"], ["top"]]


class CheckLayersTest(unittest.TestCase):
    def tree(self, files):
        root = tempfile.mkdtemp(prefix="layers.")
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        return root

    def problems(self, files):
        return check_layers.check(self.tree(files), LAYERS)

    def test_downward_and_own_includes_pass(self):
        self.assertEqual(self.problems({
            "base/a.h": "#pragma once\n#include <vector>\n",
            "left/b.h": '#include "base/a.h"\n#include "left/c.h"\n',
            "left/c.h": "",
            "top/d.cpp": '#include "left/b.h"\n#include "right/e.h"\n#include "base/a.h"\n',
            "right/e.h": "",
            "right/gen.cpp": '#include "right/proto/x.pb.h"\n',
        }), [])

    def test_each_wrong_include_is_named(self):
        cases = [
            ({"base/a.h": '#include "top/d.h"\n', "top/d.h": ""}, 'base/a.h:1: "top/d.h": base (layer 0) may not use top'),
            ({"left/b.h": '#include "right/e.h"\n', "right/e.h": ""}, "left and right share a layer"),
            ({"other/x.h": ""}, "other/x.h: in no module of the layer table"),
            ({"top/d.h": '#include "elsewhere/y.h"\n'}, '"elsewhere/y.h" is in no module'),
        ]
        for files, expected in cases:
            with self.subTest(expected=expected):
                found = self.problems(files)
                self.assertEqual(len(found), 1, found)
                self.assertIn(expected, found[0])

    def test_cycle_inside_a_module_is_found(self):
        found = self.problems({
            "left/a.h": '#include "left/b.h"\n',
            "left/b.h": '#include "c.h"\n',  # found beside the including file
            "left/c.h": '#include "left/a.h"\n',
        })
        self.assertEqual(found, ["include cycle: left/a.h -> left/b.h -> left/c.h -> left/a.h"])

    def test_the_deepest_module_decides(self):
        layers = [["top/inner"], ["top"]]
        root = self.tree({"top/inner/a.h": '#include "top/b.h"\n', "top/b.h": ""})
        found = check_layers.check(root, layers)
        self.assertEqual(len(found), 1, found)
        self.assertIn("top/inner (layer 0) may not use top (layer 1)", found[0])


if __name__ == "__main__":
    unittest.main()
