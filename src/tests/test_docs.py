"""The README and the pages of docs/: every relative link points to a file of the checkout, and a
link to a heading (`page.md#heading`, `#heading`) to a heading that the page has; every page of
docs/ is reached from the README. The README's example program is run by
test_example_voice_room.py."""
import os
import pathlib
import re

import pytest

SOURCE = pathlib.Path(os.environ.get("VESK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PAGES = [SOURCE / "README.md", *sorted((SOURCE / "docs").glob("*.md"))]

FENCE = re.compile(r"^```.*?^```", re.S | re.M)
CODE_SPAN = re.compile(r"`[^`\n]*`")
# An inline link, its target maybe followed by a title ("...", '...' or (...)).
LINK = re.compile(r"""\[[^\]\n]*\]\(\s*([^)\s]+)(?:\s+(?:"[^"\n]*"|'[^'\n]*'|\([^)\n]*\)))?\s*\)""")
# A reference definition, "[label]: target" (maybe "<target>", maybe a title after it).
REFERENCE = re.compile(r"^ {0,3}\[[^\]\n]+\]:[ \t]*<?([^\s>]+)>?", re.M)
HEADING = re.compile(r"^#{1,6}\s+(.+?)\s*#*\s*$", re.M)


def without_indented_code(text):
    """The text without its indented code blocks: a run of lines indented by four spaces (or a
    tab) that begins after a blank line or at the start, blank lines within it included. A line so
    indented right after a line of text continues that text, and stays. (The pages indent no
    paragraph of a list item by four spaces after a blank line, which this would take for code.)"""
    kept, code, after_blank = [], False, True
    for line in text.splitlines():
        if not line.strip():
            kept.append(line)
            after_blank = True
            continue
        code = line.startswith(("    ", "\t")) and (code or after_blank)
        kept.append("" if code else line)
        after_blank = False
    return "\n".join(kept)


def prose(text):
    """The text without its fenced and indented code blocks and its code spans, where brackets
    are code."""
    return CODE_SPAN.sub("", without_indented_code(FENCE.sub("", text)))


def anchor(heading):
    """The anchor a heading gets where Markdown is shown: lower case, code marks and punctuation
    gone, spaces made hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")


def anchors(page):
    return {anchor(h) for h in HEADING.findall(FENCE.sub("", page.read_text()))}


def relative_links(page):
    """The targets of the page's links and reference definitions that name no scheme (http:,
    mailto:, ...)."""
    text = prose(page.read_text())
    targets = LINK.findall(text) + REFERENCE.findall(text)
    return [t for t in targets if not re.match(r"[a-zA-Z][\w+.-]*:", t)]


def broken(page):
    """Each relative link of the page that points nowhere, with what is missing."""
    found = []
    for target in relative_links(page):
        path, _, heading = target.partition("#")
        dest = (page.parent / path).resolve() if path else page
        if not dest.exists():
            found.append(f"{target}: no file {dest}")
        elif heading and (dest.suffix != ".md" or heading not in anchors(dest)):
            found.append(f"{target}: no heading #{heading} in {dest.name}")
    return found


@pytest.mark.parametrize("page", PAGES, ids=[p.relative_to(SOURCE).as_posix() for p in PAGES])
def test_relative_links_point_to_what_exists(page):
    assert broken(page) == []


def test_every_page_of_docs_is_reached_from_the_readme():
    readme = SOURCE / "README.md"
    linked = {(readme.parent / t.partition("#")[0]).resolve() for t in relative_links(readme)}
    assert [p.name for p in PAGES[1:] if p.resolve() not in linked] == []


# The checks on one page each: its text (a heading "# Top" is added), and what `broken` finds in it,
# MISSING and NOWHERE standing for a link to a missing file and one to a missing heading.
MISSING, NOWHERE = "missing", "nowhere"
CHECKED = [
    ("[a](other.md#leaving-a-room-and-the-exit)", []),
    ("[b](missing.md)", [MISSING]),
    ("[c](other.md#nowhere)", [NOWHERE]),
    ("`[d](missing.md)`", []),
    ("[e](https://example.invalid/x)", []),
    ("[f](#top)", []),
    ('[g](missing.md "a title")', [MISSING]),
    ("[h](other.md#nowhere 'a title')", [NOWHERE]),
    ("[i](other.md (a title))", []),
    ("[j][ref]\n\n[ref]: missing.md", [MISSING]),
    ('[ref]: other.md#nowhere "a title"', [NOWHERE]),
    ("[ref]: <other.md>", []),
    ("[ref]: https://example.invalid/x", []),
    ("Code:\n\n    [k](missing.md)\n\n    [ref]: missing.md\n\nText.", []),
    ("```\n[l](missing.md)\n```", []),
    ("A line of text\n    [m](missing.md) that goes on, indented", [MISSING]),
]


@pytest.mark.parametrize("text, found", CHECKED, ids=[text for text, _ in CHECKED])
def test_the_checks_find_what_is_missing(tmp_path, text, found):
    (tmp_path / "other.md").write_text("# Other\n\n## Leaving a room and `the exit`\n")
    page = tmp_path / "page.md"
    page.write_text(text + "\n\n# Top\n")
    expected = {MISSING: f"missing.md: no file {tmp_path / 'missing.md'}",
                NOWHERE: "other.md#nowhere: no heading #nowhere in other.md"}
    assert broken(page) == [expected[f] for f in found]
