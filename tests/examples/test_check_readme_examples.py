"""The README check finds every kind of drift between a README and its examples."""
import importlib.util
import tempfile
import unittest
from pathlib import Path

_spec = importlib.util.spec_from_file_location(
    "check_readme_examples", Path(__file__).with_name("check-readme-examples.py"))
checker = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(checker)

SOURCE = "int main(void)\n{\n    return 0;\n}\n"


def readme_for(body, marker="<!-- example: examples/c/notes.c -->"):
    return f"# Title\n\n{marker}\n```c\n{body}```\n\nMore text.\n"


class CheckReadmeExamplesTest(unittest.TestCase):
    def run_check(self, readme_text, files):
        with tempfile.TemporaryDirectory() as folder:
            root = Path(folder)
            for name, content in files.items():
                path = root / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(content.encode("utf-8"))
            (root / "README.md").write_bytes(readme_text.encode("utf-8"))
            return checker.check(root / "README.md", root / "examples")[0]

    def test_cases(self):
        cases = [
            # (what, README, files, a word each expected problem holds)
            ("block equal to the file", readme_for(SOURCE), {"examples/c/notes.c": SOURCE}, []),
            ("non-ASCII text equal", readme_for("// Grüße ✓\n"), {"examples/c/notes.c": "// Grüße ✓\n"}, []),
            ("one line changed", readme_for(SOURCE.replace("0", "1")), {"examples/c/notes.c": SOURCE},
             ["differs"]),
            ("a line missing at the end", readme_for(SOURCE[:-2] + "\n"), {"examples/c/notes.c": SOURCE},
             ["differs"]),
            ("trailing space in the block", readme_for(SOURCE.replace("{", "{ ")),
             {"examples/c/notes.c": SOURCE}, ["differs"]),
            ("named file missing", readme_for(SOURCE), {"examples/c/other.c": SOURCE}, ["no such file"]),
            ("file without final newline", readme_for(SOURCE), {"examples/c/notes.c": SOURCE[:-1]},
             ["exactly one newline"]),
            ("file with a blank last line", readme_for(SOURCE + "\n"), {"examples/c/notes.c": SOURCE + "\n"},
             ["exactly one newline"]),
            ("folder named by no marker", readme_for(SOURCE),
             {"examples/c/notes.c": SOURCE, "examples/go/main.go": "package main\n"}, ["examples/go/"]),
            ("blank line between marker and block",
             readme_for(SOURCE).replace("-->\n```", "-->\n\n```"), {"examples/c/notes.c": SOURCE},
             ["no fenced code block"]),
            ("marker outside examples/", readme_for(SOURCE, "<!-- example: notes.c -->"),
             {"notes.c": SOURCE}, ["not a file under examples"]),
            ("malformed marker", readme_for(SOURCE, "<!-- example:examples/c/notes.c-->"),
             {"examples/c/notes.c": SOURCE}, ["malformed", "examples/c/"]),
            ("excerpt of lines in a row", readme_for("{\n    return 0;\n", "<!-- excerpt: examples/c/notes.c -->"),
             {"examples/c/notes.c": SOURCE}, []),
            ("excerpt with a changed line",
             readme_for("{\n    return 1;\n", "<!-- excerpt: examples/c/notes.c -->"),
             {"examples/c/notes.c": SOURCE}, ["not lines of the file"]),
            ("excerpt of lines not in a row",
             readme_for("int main(void)\n    return 0;\n", "<!-- excerpt: examples/c/notes.c -->"),
             {"examples/c/notes.c": SOURCE}, ["not lines of the file"]),
            ("excerpt of part of a line", readme_for("eturn 0;\n", "<!-- excerpt: examples/c/notes.c -->"),
             {"examples/c/notes.c": SOURCE}, ["not lines of the file"]),
        ]
        for what, readme, files, expected in cases:
            with self.subTest(what):
                problems = self.run_check(readme, files)
                self.assertEqual(len(problems) > 0, bool(expected), problems)
                for word in expected:
                    self.assertTrue(any(word in problem for problem in problems), (word, problems))


if __name__ == "__main__":
    unittest.main()
