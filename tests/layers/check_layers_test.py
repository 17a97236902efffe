#!/usr/bin/env python3
"""Tests the layer check against the fixture tree beside this file, whose forbidden includes are
marked with a "// forbidden" comment on their line."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "scripts", "check-layers")
FIXTURE = os.path.join(HERE, "fixture")

loader = importlib.machinery.SourceFileLoader("check_layers", CHECKER)
spec = importlib.util.spec_from_loader("check_layers", loader)
check_layers = importlib.util.module_from_spec(spec)
loader.exec_module(check_layers)


def marked_lines():
    marked = set()
    src = os.path.join(FIXTURE, "src")
    for folder, _, files in os.walk(src):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    if "// forbidden" in line:
                        marked.add(f"src/{os.path.relpath(path, src)}:{number}")
    return marked


def locations(problems):
    return {":".join(p.split(":")[:2]) for p in problems}


class LayerCheckTest(unittest.TestCase):
    def test_reports_exactly_the_forbidden_includes(self):
        problems, stale = check_layers.check(FIXTURE, set())
        self.assertEqual(locations(problems), marked_lines())
        self.assertEqual(stale, [])

    def test_fails_the_run_on_a_forbidden_include(self):
        run = subprocess.run([sys.executable, CHECKER, "--root", FIXTURE, "--allow", ""],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn("src/platform/webview/WebView.h:3: platform/ui/Geometry.h: "
                      "platform/ui comes after platform/webview in the module order", run.stdout)

    def test_refuses_a_plug_in_reaching_the_delegate(self):
        problems, _ = check_layers.check(FIXTURE, set())
        reason = "a plug-in reaches the container through its PluginContext, never the delegate"
        self.assertIn(f"src/plugins/device/PTSound.cpp:2: container/PorticoDelegate.h: {reason}",
                      problems)
        self.assertIn(f"src/plugins/device/PTSound.cpp:4: PorticoDelegate::isLogOutput: {reason}",
                      problems)
        self.assertIn(f"src/plugins/device/PTSound.cpp:5: appDelegate(: {reason}", problems)
        # The container itself uses its delegate freely.
        self.assertFalse([p for p in problems if p.startswith("src/container/Launch2.cpp")])

    def test_refuses_registrations_read_by_name_outside_sdk_common(self):
        problems, _ = check_layers.check(FIXTURE, set())
        named = [p for p in problems
                 if '"PorticoRegistrations"' in p or "kRegistrationsKey" in p]
        self.assertEqual(locations(named),
                         {"src/plugins/device/PTSound.cpp:8", "src/plugins/device/PTSound.cpp:10"})

    def test_refuses_sqlite_connections_opened_outside_the_one_place(self):
        problems, _ = check_layers.check(FIXTURE, set())
        opened = [p for p in problems if "openSqliteDatabase" in p]
        self.assertEqual(locations(opened), {"src/plugins/utility/PTStorage.cpp:2",
                                             "src/plugins/utility/PTStorage.cpp:3"})
        self.assertIn("src/plugins/utility/PTStorage.cpp:2: sqlite3_open_v2: ", opened[0])

    def test_allow_list_silences_its_edges_and_names_stale_ones(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as allow:
            allow.write("# being removed\n")
            allow.write("plugins/device/PTConnection.cpp plugins/utility/PTBase64.h\n")
            allow.write("plugins/device/PTConnection.cpp plugins/utility/Gone.h\n")
        try:
            problems, stale = check_layers.check(FIXTURE, check_layers.read_allow_list(allow.name))
        finally:
            os.unlink(allow.name)
        self.assertNotIn("src/plugins/device/PTConnection.cpp:4", locations(problems))
        self.assertIn("src/plugins/device/PTConnection.cpp:5", locations(problems))
        self.assertEqual(stale, [("plugins/device/PTConnection.cpp", "plugins/utility/Gone.h")])


if __name__ == "__main__":
    unittest.main()
