"""The examples of the README, docs/ and the manual pages, run as written.

An example is a transcript: `$ command` lines, each followed by what it
prints (standard output and standard error, as a terminal shows them), in a
fenced code block of a Markdown file or between .EX and .EE of a manual page.
A transcript that shows some output is run, command after command, in a new
directory of its own: its commands make the files they read. `...` in the
shown output stands for any text. A `$ python3` (or any `python` command)
followed by `>>> ` lines is a session of the interpreter, run as a doctest.
A transcript that shows no output at all is shown only, and not run (its
files may not exist, or take minutes to make).

The commands find veltrano and veltrano-gen on the PATH, and build/,
build-run/ and build-test/ in their directory lead to the build under test,
so that the paths of a build by hand and of scripts/run work as written.
"""

import doctest
import os
import re
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import support

DOCUMENTS = sorted(
    [support.ROOT / "README.md", *(support.ROOT / "docs").glob("*.md"), *(support.ROOT / "docs" / "man").glob("*.in")]
)
BUILD_NAMES = ("build", "build-run", "build-test")
# A hang guard, far above any example's time.
COMMAND_TIMEOUT = 120

# The roff escapes that examples in the manual pages use, as the page shows them.
ROFF_ESCAPES = {
    r"\-": "-",
    r"\e": "\\",
    r"\&": "",
    r"\(aq": "'",
    r"\(dq": '"',
    r"\(lq": "\u201c",
    r"\(rq": "\u201d",
    r"\(~n": "\u00f1",
    r"\(:u": "\u00fc",
    r"\(:o": "\u00f6",
    r"\(ga": "`",
    r"\(ti": "~",
    r"\(ha": "^",
}
ROFF_ESCAPE = re.compile(r"\\\(..|\\.")


@dataclass
class Step:
    command: str
    shown: list = field(default_factory=list)


@dataclass
class Transcript:
    where: str
    steps: list

    def shows_output(self):
        return any(step.shown for step in self.steps)


def unroff(line, where):
    def one(match):
        if match.group(0) not in ROFF_ESCAPES:
            raise ValueError(f"{where}: roff escape {match.group(0)} in an example: add it to ROFF_ESCAPES")
        return ROFF_ESCAPES[match.group(0)]

    return ROFF_ESCAPE.sub(one, line)


def markdown_blocks(path):
    """(line number, lines) of each fenced code block, its indentation removed."""
    fence = re.compile(r"^(\s*)(```+)")
    block = None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if block is None:
            opening = fence.match(line)
            if opening:
                indent, marks, block = opening.group(1), opening.group(2), (number + 1, [])
        elif line.strip() == marks:
            yield block
            block = None
        else:
            block[1].append(line[len(indent):] if line.startswith(indent) else line.lstrip())


def man_blocks(path):
    """(line number, lines) of each .EX/.EE example, as roff source."""
    block = None
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith(".EX"):
            block = (number + 1, [])
        elif line.startswith(".EE"):
            yield block
            block = None
        elif block is not None:
            block[1].append(line)


def transcripts(path):
    """The transcripts of a document: its blocks that begin with `$ `."""
    man = path.name.endswith(".in")
    relative = path.relative_to(support.ROOT)
    for number, lines in man_blocks(path) if man else markdown_blocks(path):
        if not lines or not lines[0].startswith("$ "):
            continue
        if man:
            lines = [unroff(line, f"{relative}:{number + i}") for i, line in enumerate(lines)]
        steps = []
        lines = iter(lines)
        for line in lines:
            if line.startswith("$ "):
                command = line[2:]
                # A command continued on the next line.
                while command.endswith("\\"):
                    command = command[:-1] + next(lines)
                steps.append(Step(command))
            else:
                steps[-1].shown.append(line)
        yield Transcript(f"{relative}:{number}", steps)


RUN = [t for path in DOCUMENTS for t in transcripts(path) if t.shows_output()]


def test_the_documents_have_examples_to_run():
    # A change of markup that the parsers miss must not leave every example
    # unchecked.
    for name in ("README.md", "docs/man/veltrano.1.in", "docs/man/veltrano-gen.1.in"):
        assert any(t.where.startswith(name + ":") for t in RUN), f"no example with output found in {name}"


def interpreter(command):
    return re.fullmatch(r"(\S*/)?python[0-9.]*", command.strip()) is not None


def shown_pattern(shown):
    """The shown output as a regular expression: `...` is any text."""
    return ".*?".join(re.escape(part) for part in "\n".join(shown).split("..."))


def run_python(step, where, directory, monkeypatch):
    monkeypatch.chdir(directory)
    text = "\n".join(step.shown) + "\n"
    test = doctest.DocTestParser().get_doctest(text, {}, where, where, 0)
    assert test.examples, f"{where}: `$ {step.command}` with output that is no >>> session"
    out = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=out.append)
    if runner.failures:
        pytest.fail("".join(out), pytrace=False)


def run_shell(step, where, directory, env):
    done = subprocess.run(
        ["bash", "-c", step.command], cwd=directory, env=env, stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT,
    )
    # A terminal shows a CR LF line end (CSV's) as a newline.
    printed = done.stdout.decode("utf-8", "replace").replace("\r\n", "\n").removesuffix("\n")
    if not re.fullmatch(shown_pattern(step.shown), printed, re.DOTALL):
        pytest.fail(
            f"{where}: `$ {step.command}` (status {done.returncode}) printed\n{printed}\n"
            "where the document shows\n" + "\n".join(step.shown), pytrace=False,
        )


@pytest.mark.parametrize("transcript", RUN, ids=[t.where for t in RUN])
def test_example_prints_what_the_document_shows(transcript, tmp_path, monkeypatch):
    for name in BUILD_NAMES:
        (tmp_path / name).symlink_to(support.BUILD, target_is_directory=True)
    env = dict(os.environ, LC_ALL="C.UTF-8")
    env["PATH"] = os.pathsep.join([str(support.COMMAND.parent), str(support.GENERATOR.parent), env["PATH"]])
    for step in transcript.steps:
        if interpreter(step.command) and step.shown:
            run_python(step, transcript.where, tmp_path, monkeypatch)
        else:
            run_shell(step, transcript.where, tmp_path, env)
