#!/usr/bin/env python3
"""A build folder copied or moved with its tree (scripts/build-folder.sh): the scripts configure it
anew instead of failing on CMake's cache of the old place."""
import os
import shutil
import subprocess
import tempfile
import unittest

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "build-folder.sh")

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(copied NONE)
"""


def configure(tree, fresh):
    """Configures tree/build as the scripts do; (exit code, output)."""
    script = f'. "{HELPER}"; cmake $(fresh_flag build) -S . -B build' if fresh else "cmake -S . -B build"
    run = subprocess.run(["bash", "-c", script], cwd=tree, capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


class BuildFolder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.tree = os.path.join(self.dir, "tree")
        os.makedirs(self.tree)
        with open(os.path.join(self.tree, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(PROJECT)
        code, out = configure(self.tree, fresh=True)
        self.assertEqual(code, 0, out)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_a_folder_of_this_tree_is_used_as_it_is(self):
        code, out = configure(self.tree, fresh=True)
        self.assertEqual(code, 0, out)
        self.assertNotIn("configuring it anew", out)

    def test_a_copied_or_moved_tree(self):
        for how in ["copied", "moved"]:
            with self.subTest(how):
                elsewhere = os.path.join(self.dir, how + " tree")  # a blank in the name, too
                if how == "copied":
                    shutil.copytree(self.tree, elsewhere, symlinks=True)
                else:
                    shutil.move(self.tree, elsewhere)
                code, out = configure(elsewhere, fresh=False)
                self.assertNotEqual(code, 0, "cmake itself refuses the old cache")
                code, out = configure(elsewhere, fresh=True)
                self.assertEqual(code, 0, out)
                self.assertIn("configuring it anew", out)
                code, out = configure(elsewhere, fresh=True)
                self.assertEqual(code, 0, out)
                self.assertNotIn("configuring it anew", out, "once configured there, it is that tree's")
                if how == "moved":
                    shutil.move(elsewhere, self.tree)


if __name__ == "__main__":
    unittest.main()
