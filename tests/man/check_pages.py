#!/usr/bin/env python3
"""The manual pages as man shows them.

- Both pages render with `man -l` without a warning.
- velostrim.xml(5) documents every section of the schema, and under it, in
  the schema's order, every global field and every kind of entry with each
  of its fields: name, label, type, default and description as the schema
  gives them, and every option of an option field. The schema is read here
  on its own, not through the generator, and the page is read as rendered,
  so a field left out, a default that drifted or text that roff swallowed
  (a leading dot, a backslash) all fail.
- velostrim(8) documents every option the program's usage text lists, and
  has the parts an administrator looks for.
"""

import argparse
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

CHOICE_TYPES = {"STRING_SELECT_ONE", "STRING_SELECT_MANY", "STRING_RANGE"}

failures = []


def fail(msg):
    failures.append(msg)


def render(page):
    env = dict(os.environ, MANWIDTH="200", LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("MAN_KEEP_FORMATTING", None)
    r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True, env=env, timeout=30)
    if r.returncode != 0:
        fail("%s: man exits %d: %s" % (page, r.returncode, r.stderr.strip()))
    if r.stderr.strip():
        fail("%s: man warns:\n%s" % (page, r.stderr.strip()))
    return r.stdout


def words(s):
    return " ".join((s or "").split())


def child_text(node, name):
    c = node.find(name)
    return c.text if c is not None and c.text else ""


def fields_of(list_node):
    if list_node is None:
        return []
    return sorted((f for f in list_node if "n" in f.attrib), key=lambda f: int(f.attrib["n"]))


class Cursor:
    """Finds texts one after another in the rendered page."""

    def __init__(self, page, start, end):
        self.page, self.pos, self.end = page, start, end

    def expect(self, what, where):
        i = self.page.find(what, self.pos, self.end)
        if i < 0:
            fail("%s: %r not found where expected" % (where, what[:160]))
            return False
        self.pos = i + len(what)
        return True


def check_field(cur, field, selects, where):
    name = field.tag
    ftype = child_text(field, "type")
    value = child_text(field, "value")
    if ftype in CHOICE_TYPES:
        options = selects.get(value, [])
        value = ",".join(o.tag for o in options if child_text(o, "value").strip() == "true")
    else:
        options = []
    default = "\u201c%s\u201d" % words(value) if value != "" else "empty"
    optional = ", optional" if child_text(field, "optional").strip() == "true" else ""
    where = "%s field %s" % (where, name)
    if not cur.expect("%s %s (%s, default: %s%s)" % (name, words(child_text(field, "comment")), ftype, default,
                                                    optional), where):
        return
    cur.expect(words(child_text(field, "desc")), where + " description")
    for o in options:
        cur.expect("\u2022 %s: %s" % (o.tag, words(child_text(o, "comment")) or o.tag), where + " option " + o.tag)


def check_config_page(schema, page_file):
    page = words(render(page_file))
    root = ET.parse(schema).getroot()
    sections = list(root)
    heads = []
    for s in sections:
        head = "%s \u2014 %s" % (s.tag, words(child_text(s, "comment")))
        i = page.find(head)
        if i < 0:
            fail("section %s: heading %r not in the page" % (s.tag, head))
        heads.append(i)
    if failures:
        return
    bounds = sorted(heads) + [len(page)]
    for s, start in zip(sections, heads):
        end = bounds[bounds.index(start) + 1]
        cur = Cursor(page, start, end)
        where = "section " + s.tag
        cur.expect(words(child_text(s, "desc")), where + " description")
        sel = s.find("select")
        selects = {lst.tag: list(lst) for lst in (sel if sel is not None else [])}
        for f in fields_of(s.find("global")):
            check_field(cur, f, selects, where + " global")
        tpl = s.find("template")
        templates = {t.tag: t for t in (tpl if tpl is not None else [])}
        sub = s.find("subsection")
        for kind in (sub if sub is not None else []):
            kwhere = "%s entry %s" % (where, kind.tag)
            if not cur.expect("Entries <%s> (%s): %s" % (kind.tag, words(child_text(kind, "comment")),
                                                         words(child_text(kind, "desc"))), kwhere):
                continue
            for f in fields_of(templates.get(child_text(kind, "template"))):
                check_field(cur, f, selects, kwhere)


def check_program_page(page_file, program):
    page = render(page_file)
    flat = words(page)
    r = subprocess.run([program, "-h"], capture_output=True, text=True, timeout=30)
    usage = r.stdout + r.stderr
    options = sorted(set(re.findall(r"^ +(--?[A-Za-z][\w-]*)", usage, re.M)))
    if len(options) < 10:
        fail("the usage text of %s lists no options:\n%s" % (program, usage))
    for opt in options:
        if not re.search(r"^ {7}" + re.escape(opt) + r"\b", page, re.M):
            fail("velostrim(8) does not document %s (in the usage text)" % opt)
    for part in ("SYNOPSIS", "OPTIONS", "SIGNALS", "FILES", "EXIT STATUS", "SIGUSR1", "SIGTERM", "SIGHUP"):
        if part not in page:
            fail("velostrim(8) has no %s" % part)
    for must in ("/etc/velostrim/velostrim.xml", "/usr/share/velostrim/section.xml", "velostrim.xml(5)"):
        if must not in flat:
            fail("velostrim(8) does not name %s" % must)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--schema", required=True)
    ap.add_argument("--config-page", required=True)
    ap.add_argument("--program-page", required=True)
    ap.add_argument("--program", required=True)
    args = ap.parse_args()
    check_config_page(args.schema, args.config_page)
    check_program_page(args.program_page, args.program)
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
