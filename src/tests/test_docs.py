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
LINK = re.compile(r"\[[^\]\n]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.+?)\s*#*\s*$", re.M)


def prose(text):
    """The text without its fenced code blocks and code spans, where brackets are code."""
    return CODE_SPAN.sub("", FENCE.sub("", text))


def anchor(heading):
    """The anchor a heading gets where Markdown is shown: lower case, code marks and punctuation
    gone, spaces made hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")


def anchors(page):
    return {anchor(h) for h in HEADING.findall(FENCE.sub("", page.read_text()))}


def relative_links(page):
    """The targets of the page's links that name no scheme (http:, mailto:, ...)."""
    return [t for t in LINK.findall(prose(page.read_text())) if not re.match(r"[a-zA-Z][\w+.-]*:", t)]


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


def test_the_checks_find_what_is_missing(tmp_path):
    """A page with a link to a missing file, one to a missing heading and two good links."""
    (tmp_path / "other.md").write_text("# Other\n\n## Leaving a room and `the exit`\n")
    page = tmp_path / "page.md"
    page.write_text("[a](other.md#leaving-a-room-and-the-exit) [b](missing.md) [c](other.md#nowhere)\n"
                    "`[d](missing-in-code.md)` [e](https://example.invalid/x) [f](#top)\n\n# Top\n")
    assert broken(page) == [f"missing.md: no file {tmp_path / 'missing.md'}",
                            "other.md#nowhere: no heading #nowhere in other.md"]
