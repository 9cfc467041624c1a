#!/usr/bin/env python3
"""The guides hold together: every relative link of README.md and docs/*.md
names a file or folder that exists, and every #anchor a heading of its
target (GitHub's slugs); README.md stays a front door of at most 250 lines.

usage: check_links.py SOURCE_DIR
Each broken link is named with its file and line; the exit status is 1 when
there is any."""
import pathlib
import re
import sys
import unicodedata
from urllib.parse import unquote

README_MAX_LINES = 250
FENCE = re.compile(r'^\s*(```|~~~)')
INDENTED_CODE = re.compile(r'^( {4}|\t)')
INLINE_CODE = re.compile(r'(`+)(?:(?!\1).)+\1')
# [text](target) and ![alt](target); the target ends at the first space
# (a title may follow) or at the closing parenthesis.
LINK = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
REFERENCE = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$')
HEADING = re.compile(r'^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$')
EXTERNAL = re.compile(r'^[a-zA-Z][a-zA-Z0-9+.-]*:')


def prose_lines(text):
    """(number, line) of the lines outside code blocks, inline code blanked."""
    in_fence = False
    previous_blank = True
    for number, line in enumerate(text.split('\n'), 1):
        if FENCE.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        # An indented block starts after a blank line (a list item's
        # continuation lines are indented too, but follow text).
        if INDENTED_CODE.match(line) and previous_blank:
            continue
        previous_blank = not line.strip()
        yield number, INLINE_CODE.sub(lambda m: ' ' * len(m.group(0)), line)


def slug(heading):
    """GitHub's anchor for a heading's text."""
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', heading)  # a link's text stays
    text = text.strip().lower()
    kept = []
    for char in text:
        category = unicodedata.category(char)
        if char in ' -_' or category[0] in 'LN' or category == 'Mn':
            kept.append('-' if char == ' ' else char)
    return ''.join(kept)


def anchors(path, cache={}):
    if path not in cache:
        seen = {}
        found = set()
        in_fence = False
        for line in path.read_text(encoding='utf-8').split('\n'):
            if FENCE.match(line):
                in_fence = not in_fence
                continue
            match = None if in_fence else HEADING.match(line)
            if not match:
                continue
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f'{base}-{count}')
        cache[path] = found
    return cache[path]


def problems_of(document, root):
    text = document.read_text(encoding='utf-8')
    for number, line in prose_lines(text):
        targets = [m.group(1) for m in LINK.finditer(line)]
        reference = REFERENCE.match(line)
        if reference:
            targets.append(reference.group(1))
        for target in targets:
            if not target or EXTERNAL.match(target):
                continue
            where = f'{document.relative_to(root)}:{number}: link "{target}"'
            file_part, _, anchor = target.partition('#')
            resolved = (document.parent / unquote(file_part)).resolve() if file_part else document
            if not resolved.exists():
                yield f'{where}: {resolved.relative_to(root) if resolved.is_relative_to(root) else resolved} does not exist'
                continue
            if anchor:
                if resolved.is_dir() or resolved.suffix.lower() != '.md':
                    yield f'{where}: #{anchor} points into a file that has no headings'
                elif unquote(anchor).lower() not in anchors(resolved):
                    yield f'{where}: {resolved.relative_to(root)} has no heading #{anchor}'


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = pathlib.Path(sys.argv[1]).resolve()
    readme = root / 'README.md'
    documents = [readme] + sorted((root / 'docs').glob('*.md'))
    problems = []
    for document in documents:
        if not document.exists():
            problems.append(f'{document.relative_to(root)} is missing')
            continue
        problems.extend(problems_of(document, root))
    if readme.exists():
        lines = len(readme.read_text(encoding='utf-8').splitlines())
        if lines > README_MAX_LINES:
            problems.append(f'README.md has {lines} lines, more than {README_MAX_LINES}: '
                            'move the detail into a guide of docs/')
    for problem in problems:
        print(problem)
    checked = ', '.join(str(d.relative_to(root)) for d in documents)
    print(f'{len(problems)} broken in {checked}')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
