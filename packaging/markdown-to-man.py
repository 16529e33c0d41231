#!/usr/bin/env python3
"""Renders one manual page written in Markdown into man(7) roff.

    markdown-to-man.py SOURCE.md OUTPUT VERSION

The pages in docs/man/ are read on the web and installed as manual pages, so they keep
to a small subset of Markdown that maps onto man(7):

  # name(section)          first line: the page's name and section (.TH)
  ## HEADING               a section (.SH); "NAME" holds "name - summary"
  ### heading              a subsection (.SS)
  ```...```                a literal block, whatever its info string (.nf)
  | tag | text |           a table: each body row becomes a tagged paragraph (.TP)
  - item                   a bulleted item; indented lines continue it (.IP)
  `code`, **bold**, *em*   bold, bold, italic; [text](link) keeps only the text

Anything else is running text. Output is ASCII: other characters become groff's
\\[uXXXX] escapes, so no locale or preprocessor is needed to render the page.
"""

import re
import sys

INLINE = re.compile(r"`([^`]+)`|\*\*(.+?)\*\*|\*([^*\s][^*]*)\*|\[([^\]]+)\]\([^)]*\)")


def escape(text, literal=False):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif literal and ch == "-":
            # A real minus, so options can be searched for and pasted.
            out.append("\\-")
        elif ord(ch) > 127:
            out.append("\\[u%04X]" % ord(ch))
        else:
            out.append(ch)
    return "".join(out)


def inline(text):
    out, at = [], 0
    for match in INLINE.finditer(text):
        out.append(escape(text[at:match.start()]))
        code, bold, em, link = match.groups()
        if code is not None:
            out.append("\\fB" + escape(code, literal=True) + "\\fR")
        elif bold is not None:
            out.append("\\fB" + inline(bold) + "\\fR")
        elif em is not None:
            out.append("\\fI" + inline(em) + "\\fR")
        else:
            out.append(inline(link))
        at = match.end()
    out.append(escape(text[at:]))
    return "".join(out)


def line(text):
    # A line that starts with a control character would be read as a request.
    return "\\&" + text if text.startswith((".", "'")) else text


def cells(row):
    """Splits a table row at the bars that lie outside code spans."""
    parts, current, in_code = [], [], False
    for ch in row.strip().strip("|"):
        if ch == "`":
            in_code = not in_code
        if ch == "|" and not in_code:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
    parts.append("".join(current).strip())
    return parts


def render(source, version):
    lines = source.split("\n")
    title = re.fullmatch(r"# ([\w.-]+)\((\d)\)\s*", lines[0])
    if not title:
        raise ValueError("the first line must be '# name(section)'")
    name, section = title.groups()
    manual = "System Administration" if section == "8" else "User Commands"
    out = ['.TH "%s" "%s" "" "oxmere %s" "%s"' % (escape(name.upper(), True), section, version, manual)]
    # Paths, options and variable names must not be hyphenated or stretched.
    out += [".nh", ".ad l"]
    heading = ""
    paragraph = []

    def flush():
        if paragraph:
            text = inline(" ".join(paragraph))
            if heading == "NAME":
                # "name \- summary" is what whatis and apropos index.
                text = text.replace(" - ", " \\- ", 1)
            out.append(".PP")
            out.append(line(text))
            paragraph.clear()

    i = 1
    while i < len(lines):
        current = lines[i]
        stripped = current.strip()
        if stripped.startswith("```"):
            flush()
            out += [".PP", ".RS 4", ".nf"]
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                out.append(line(escape(lines[i], literal=True)))
                i += 1
            out += [".fi", ".RE"]
        elif current.startswith("## "):
            flush()
            heading = current[3:].strip().upper()
            out.append(".SH " + inline(heading))
        elif current.startswith("### "):
            flush()
            out.append(".SS " + inline(current[4:].strip()))
        elif stripped.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(cells(lines[i]))
                i += 1
            i -= 1
            for row in rows[2:]:  # after the header and its rule
                out += [".TP", line(inline(row[0])), line(inline(" ".join(row[1:])))]
        elif current.startswith("- "):
            flush()
            item = [current[2:].strip()]
            while i + 1 < len(lines) and lines[i + 1].startswith("  ") and lines[i + 1].strip():
                i += 1
                item.append(lines[i].strip())
            out += [".IP \\(bu 2", line(inline(" ".join(item)))]
        elif stripped.startswith("<!--"):
            while i < len(lines) and "-->" not in lines[i]:
                i += 1
        elif not stripped:
            flush()
        else:
            paragraph.append(stripped)
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: markdown-to-man.py SOURCE.md OUTPUT VERSION")
    with open(sys.argv[1], encoding="utf-8") as source:
        text = render(source.read(), sys.argv[3])
    with open(sys.argv[2], "w", encoding="ascii") as output:
        output.write(text)


if __name__ == "__main__":
    main()
