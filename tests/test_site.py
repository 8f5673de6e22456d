"""The user guide in docs/: the MkDocs site builds without warnings, and
every Python block of its pages runs as written."""
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(ROOT, "docs")
PAGES = sorted(glob.glob(os.path.join(DOCS, "*.md")))
MKDOCS = os.path.join(os.path.dirname(sys.executable), "mkdocs")


def build(project_dir, site_dir):
    """Runs a strict build; returns (exit code, everything it printed)."""
    done = subprocess.run([MKDOCS, "build", "--strict", "--site-dir", str(site_dir)], cwd=project_dir,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    return done.returncode, done.stdout


def test_site_builds_without_warnings(tmp_path):
    code, output = build(ROOT, tmp_path / "site")
    assert code == 0, output
    assert "WARNING" not in output, output
    for page in PAGES:
        name = os.path.splitext(os.path.basename(page))[0]
        built = "index.html" if name == "index" else os.path.join(name, "index.html")
        assert (tmp_path / "site" / built).is_file(), name


# Faults a reader would meet as a dead link or a page nobody can reach: the
# configuration must turn each into a failed build, or the test above proves nothing.
FAULTS = [
    ("models.md", "\nSee [the missing page](missing.md).\n", "missing.md"),
    ("models.md", "\nSee [a missing section](conventions.md#no-such-section).\n", "no-such-section"),
    ("orphan.md", "# Orphan\n\nA page left out of the navigation.\n", "orphan.md"),
]


@pytest.mark.parametrize("page,text,named", FAULTS, ids=["dead link", "dead anchor", "page outside nav"])
def test_strict_build_fails_on_a_fault(tmp_path, page, text, named):
    project = tmp_path / "project"
    shutil.copytree(DOCS, project / "docs")
    shutil.copy(os.path.join(ROOT, "mkdocs.yml"), project / "mkdocs.yml")
    with open(project / "docs" / page, "a") as f:
        f.write(text)
    code, output = build(project, tmp_path / "site")
    assert code != 0 and named in output, output


def fenced_blocks(text):
    """(language, code) of every fenced block. A fence line inside a block must
    close it: a stray opening fence would otherwise hide the code after it."""
    blocks, language, code = [], None, []
    for number, line in enumerate(text.split("\n"), 1):
        if language is None:
            if line.startswith("```"):
                language, code = line[3:].strip(), []
        elif line.startswith("```"):
            assert line.strip() == "```", f"line {number}: a fence opens inside a block"
            blocks.append((language, "\n".join(code) + "\n"))
            language = None
        else:
            code.append(line)
    assert language is None, "a block is never closed"
    return blocks


def python_blocks(path):
    with open(path) as f:
        return [code for language, code in fenced_blocks(f.read()) if language == "python"]


@pytest.mark.parametrize("text", ["```python\nx = 1\n\n```python\ny = 2\n```\n", "```python\nx = 1\n"],
                         ids=["fence inside a block", "unclosed block"])
def test_malformed_fences_are_refused(text):
    with pytest.raises(AssertionError):
        fenced_blocks(text)


def test_every_page_is_read_for_blocks():
    # The block pattern must see the examples: pages with code have python blocks.
    with_blocks = {os.path.basename(p) for p in PAGES if python_blocks(p)}
    assert {"index.md", "models.md", "conventions.md", "examples.md", "helpers.md",
            "valid-inputs.md"} <= with_blocks
    # And the README's own test, whose simpler pattern pairs fences blindly, sees well-formed blocks.
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    assert [c for lang, c in fenced_blocks(readme) if lang == "python"] == \
        re.findall(r"```python\n(.*?)```", readme, re.S)


@pytest.mark.parametrize("page", PAGES, ids=[os.path.basename(p) for p in PAGES])
def test_page_examples_run(page):
    # Blocks of a page run in order in one namespace: later ones build on earlier ones.
    namespace = {}
    for number, code in enumerate(python_blocks(page)):
        exec(compile(code, f"{page} (block {number})", "exec"), namespace)
