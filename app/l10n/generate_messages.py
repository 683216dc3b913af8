#!/usr/bin/env python3
"""Turns the message tables and the catalogue of app/l10n into C++.

Usage: generate_messages.py SOURCE_DIR OUTPUT_DIR

Inputs (in SOURCE_DIR):
  catalogue.txt        every message key, in catalogue order, with the kind of
                       its accessor: simple, param, plural, computed (reached
                       by a name the caller builds) or none; an
                       accessor whose English text differs from the English
                       table's carries it as a quoted text after the kind.
  messages_<name>.txt  one table per locale name (en, ja, ru, zh_CN):
                         key = "text"
                         key(arg, ...) = "piece" arg "piece" ...
                         key(count) = plural one: ... [few: ...] [many: ...] other: ...
                       Quoted texts take the escapes \\n, \\" and \\\\;
                       braces in a quoted text are plain characters.

Outputs (in OUTPUT_DIR): messages_<name>.cpp with each table as constant
arrays, catalogue.cpp with the key list and accessor descriptions, and
l10n.hpp / l10n.cpp with the QObject `L10n` (one read-only property per
simple accessor, one invokable per parametrised or plural accessor).
Any malformed line, repeated key or key outside the catalogue stops the
build with the file and line.
"""

import os
import re
import sys

TABLES = [("en", "En"), ("ja", "Ja"), ("ru", "Ru"), ("zh_CN", "ZhCn")]
NUMBER_ARGS = {"count", "days", "filtered", "total"}
FORMS = ("one", "few", "many", "other")
# Accessor names that are not usable as C++ function names.
CXX_RESERVED = {"delete", "import", "export", "default", "new", "this", "class", "register",
                "operator", "template", "union", "switch", "case", "auto", "namespace"}
TOKEN = re.compile(r'\s*(?:("(?:[^"\\]|\\.)*")|([A-Za-z_][A-Za-z0-9_]*)|([=():,]))')


class Fail(Exception):
    pass


def unquote(tok, where):
    out, i, body = [], 0, tok[1:-1]
    while i < len(body):
        c = body[i]
        if c == "\\":
            i += 1
            e = body[i] if i < len(body) else ""
            if e == "n":
                out.append("\n")
            elif e in ('"', "\\"):
                out.append(e)
            else:
                raise Fail(f"{where}: unknown escape \\{e}")
        else:
            out.append(c)
        i += 1
    return "".join(out)


def tokens(line, where):
    pos, out = 0, []
    while pos < len(line):
        if line[pos:].strip() == "":
            break
        m = TOKEN.match(line, pos)
        if not m:
            raise Fail(f"{where}: cannot read {line[pos:]!r}")
        pos = m.end()
        if m.group(1):
            out.append(("text", unquote(m.group(1), where)))
        elif m.group(2):
            out.append(("name", m.group(2)))
        else:
            out.append(("punct", m.group(3)))
    return out


def token_lines(path):
    """(where, tokens) of every line that is neither blank nor a comment; the
    tokens end in ("end", "") so that a short line fails with its place."""
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.strip() and not line.lstrip().startswith("#"):
                where = f"{path}:{n}"
                yield where, tokens(line, where) + [("end", "")]


def read_table(path, catalogue_keys):
    messages, seen = [], set()
    for where, toks in token_lines(path):
        if len(toks) < 4 or toks[0][0] != "name":
            raise Fail(f"{where}: expected 'key = ...'")
        key, i, args = toks[0][1], 1, []
        if toks[i] == ("punct", "("):
            i += 1
            while True:
                if toks[i][0] != "name":
                    raise Fail(f"{where}: expected an argument name")
                args.append(toks[i][1])
                i += 1
                if toks[i] == ("punct", ","):
                    i += 1
                    continue
                if toks[i] == ("punct", ")"):
                    i += 1
                    break
                raise Fail(f"{where}: expected ',' or ')'")
        if toks[i] != ("punct", "="):
            raise Fail(f"{where}: expected '='")
        body = toks[i + 1:-1]
        if key in seen:
            raise Fail(f"{where}: key {key} appears twice")
        if key not in catalogue_keys:
            raise Fail(f"{where}: key {key} is not in the catalogue")
        seen.add(key)

        def pieces(items):
            out = []
            for kind, value in items:
                if kind == "text":
                    out.append((value, -1))
                elif kind == "name" and value in args:
                    out.append(("", args.index(value)))
                else:
                    raise Fail(f"{where}: {value!r} is not an argument of {key}")
            return out

        if not args:
            if len(body) != 1 or body[0][0] != "text":
                raise Fail(f"{where}: a simple message is one quoted text")
            messages.append({"key": key, "shape": "text", "text": body[0][1], "args": []})
        elif body and body[0] == ("name", "plural"):
            forms, current, j = {}, None, 1
            while j < len(body):
                if (body[j][0] == "name" and body[j][1] in FORMS and j + 1 < len(body)
                        and body[j + 1] == ("punct", ":")):
                    current = body[j][1]
                    if current in forms:
                        raise Fail(f"{where}: form {current} given twice")
                    forms[current] = []
                    j += 2
                    continue
                if current is None:
                    raise Fail(f"{where}: expected a plural form name")
                forms[current].append(body[j])
                j += 1
            if "other" not in forms:
                raise Fail(f"{where}: a plural message needs the form other")
            if args != ["count"]:
                raise Fail(f"{where}: a plural message takes count alone")
            messages.append({"key": key, "shape": "plural", "args": args,
                             "forms": {f: pieces(v) for f, v in forms.items()}})
        else:
            messages.append({"key": key, "shape": "pieces", "args": args,
                             "pieces": pieces(body)})
    return messages


def read_catalogue(path):
    entries = []
    for where, toks in token_lines(path):
        if len(toks) < 3 or toks[0][0] != "name":
            raise Fail(f"{where}: expected 'key kind [\"accessor text\"]'")
        kind = toks[1][1]
        if kind not in ("simple", "param", "plural", "computed", "none"):
            raise Fail(f"{where}: unknown accessor kind {kind}")
        text = None
        if len(toks) == 4 and toks[2][0] == "text":
            text = toks[2][1]
        elif len(toks) != 3:
            raise Fail(f"{where}: trailing input")
        entries.append({"key": toks[0][1], "kind": kind, "text": text})
    keys = [e["key"] for e in entries]
    if len(set(keys)) != len(keys):
        raise Fail(f"{path}: a key appears twice")
    return entries


def u16(text):
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20:
            out.append(f"\\x{ord(ch):02x}")
        else:
            out.append(ch)
    return 'u"' + "".join(out) + '"'


def emit_pieces(name, items, lines):
    body = ", ".join(f"{{{u16(t)}, {a}}}" for t, a in items) or "{}"
    lines.append(f"constexpr Piece {name}[] = {{{body}}};")


def span(name, items):
    return f"std::span<const Piece>({name})" if items else "{}"


def emit_table(messages, locale, suffix, out_dir):
    lines = ["// Generated by app/l10n/generate_messages.py from messages_%s.txt. Do not edit." % locale,
             '#include "l10n/message_table.hpp"', "", "namespace tarvix::l10n {", "namespace {", "",
             "using namespace std::string_view_literals;", ""]
    arg_sets = {}
    rows = []
    for i, m in enumerate(messages):
        args = "{}"
        if m["args"]:
            sig = tuple(m["args"])
            if sig not in arg_sets:
                arg_sets[sig] = f"kArgs{len(arg_sets)}"
                names = ", ".join(f'"{a}"sv' for a in sig)
                lines.append(f"constexpr std::string_view {arg_sets[sig]}[] = {{{names}}};")
            args = f"std::span<const std::string_view>({arg_sets[sig]})"
        if m["shape"] == "text":
            rows.append(f'  {{"{m["key"]}"sv, MessageShape::text, {u16(m["text"])}, {{}}, {{}}, {{}}, {{}}, {{}}}},')
        elif m["shape"] == "pieces":
            emit_pieces(f"kP{i}", m["pieces"], lines)
            rows.append(f'  {{"{m["key"]}"sv, MessageShape::pieces, {{}}, {args}, {span(f"kP{i}", m["pieces"])}, {{}}, {{}}, {{}}}},')
        else:
            forms = m["forms"]
            spans = {}
            for f in FORMS:
                if f in forms:
                    emit_pieces(f"kP{i}_{f}", forms[f], lines)
                    spans[f] = span(f"kP{i}_{f}", forms[f])
                else:
                    spans[f] = "{}"
            rows.append(f'  {{"{m["key"]}"sv, MessageShape::plural, {{}}, {args}, {spans["other"]}, '
                        f'{spans["one"]}, {spans["few"]}, {spans["many"]}}},')
    lines += ["", "constexpr Message kMessages[] = {"] + rows + ["};", "", "}  // namespace", "",
              f"const TableData& tableData{suffix}() {{",
              f'  static constexpr TableData data{{"{locale}"sv, std::span<const Message>(kMessages)}};',
              "  return data;", "}", "", "}  // namespace tarvix::l10n", ""]
    write(os.path.join(out_dir, f"messages_{locale.lower()}.cpp"), lines)


def cxx_name(key):
    return key + "_" if key in CXX_RESERVED else key


def arg_type(a):
    return "int" if a in NUMBER_ARGS else "const QString&"


def emit_catalogue(catalogue, english, out_dir):
    en = {m["key"]: m for m in english}
    lines = ["// Generated by app/l10n/generate_messages.py from catalogue.txt. Do not edit.",
             '#include "l10n/catalogue.hpp"', "", "namespace tarvix::l10n {", "namespace {", "",
             "using namespace std::string_view_literals;", "", "constexpr CatalogueEntry kCatalogue[] = {"]
    kinds = {"simple": "AccessorKind::simple", "param": "AccessorKind::parametrised",
             "plural": "AccessorKind::plural", "computed": "AccessorKind::computedName",
             "none": "AccessorKind::none"}
    for e in catalogue:
        text = e["text"]
        if text is None and e["kind"] == "simple":
            text = en[e["key"]]["text"]
        lines.append(f'  {{"{e["key"]}"sv, {kinds[e["kind"]]}, {u16(text) if text is not None else "{}"}}},')
    lines += ["};", "", "}  // namespace", "",
              "std::span<const CatalogueEntry> catalogue() { return kCatalogue; }", "",
              "}  // namespace tarvix::l10n", ""]
    write(os.path.join(out_dir, "catalogue.cpp"), lines)


def emit_accessors(catalogue, english, out_dir):
    en = {m["key"]: m for m in english}
    hpp = ["// Generated by app/l10n/generate_messages.py from catalogue.txt and messages_en.txt.",
           "// Do not edit: change the data files instead.",
           "#pragma once", "", "#include <QtCore/QObject>", "#include <QtCore/QString>",
           "#include <QtQml/qqmlregistration.h>", "", "#include <memory>", "", "class QQmlEngine;",
           "class QJSEngine;", "", "namespace tarvix::l10n {", "",
           "// The app's texts, one accessor per message key. Every accessor reads the",
           "// process-wide message state (the loaded locale) and ignores the instance,",
           "// so all instances give the same texts; `languageChanged` fires on every",
           "// instance after each load, so QML bindings read the new language.",
           "class L10n : public QObject {", "  Q_OBJECT", "  QML_ELEMENT", "  QML_SINGLETON"]
    methods, cpp_defs, props = [], [], []
    cpp = ["// Generated by app/l10n/generate_messages.py. Do not edit.", '#include "l10n/l10n.hpp"', "",
           '#include "l10n/message_lookup.hpp"', "", "#include <array>", "", "namespace tarvix::l10n {", "",
           "namespace {", "", "using namespace std::string_view_literals;", ""]
    for i, e in enumerate(catalogue):
        key, kind = e["key"], e["kind"]
        if kind in ("none", "computed"):
            continue
        m = en.get(key)
        if m is None:
            raise Fail(f"catalogue: accessor {key} has no English message")
        name = cxx_name(key)
        if kind == "simple":
            if m["shape"] != "text":
                raise Fail(f"catalogue: {key} is simple but its English message takes arguments")
            text = e["text"] if e["text"] is not None else m["text"]
            props.append(f"  Q_PROPERTY(QString {key} READ {name} NOTIFY languageChanged)")
            methods.append(f"  QString {name}() const;")
            cpp_defs.append(f'QString L10n::{name}() const {{ return lookupText({u16(text)}, "{key}"sv); }}')
            continue
        if e["text"] is not None:
            raise Fail(f"catalogue: only simple accessors carry their own text ({key})")
        params = ", ".join(f"{arg_type(a)} {a}" for a in m["args"])
        argv = ", ".join(f"MessageArg({a})" for a in m["args"])
        methods.append(f"  Q_INVOKABLE QString {name}({params}) const;")
        if kind == "param":
            if m["shape"] != "pieces":
                raise Fail(f"catalogue: {key} is parametrised but its English message is not")
            emit_pieces(f"kEn{i}", m["pieces"], cpp)
            cpp.append(f'constexpr Message kAccessor{i}{{"{key}"sv, MessageShape::pieces, {{}}, {{}}, '
                       f"std::span<const Piece>(kEn{i}), {{}}, {{}}, {{}}}};")
            cpp_defs.append(f"QString L10n::{name}({params}) const {{\n"
                            f"  captureLanguage();\n"
                            f"  const std::array<MessageArg, {len(m['args'])}> args{{{argv}}};\n"
                            f"  return lookupWithArguments(kAccessor{i}, args);\n}}")
        else:
            if m["shape"] != "plural":
                raise Fail(f"catalogue: {key} is a plural accessor but its English message is not")
            forms = m["forms"]
            emit_pieces(f"kEn{i}_one", forms["one"], cpp)
            emit_pieces(f"kEn{i}_other", forms["other"], cpp)
            cpp.append(f'constexpr Message kAccessor{i}{{"{key}"sv, MessageShape::plural, {{}}, {{}}, '
                       f"std::span<const Piece>(kEn{i}_other), std::span<const Piece>(kEn{i}_one), {{}}, {{}}}};")
            cpp_defs.append(f"QString L10n::{name}(int count) const {{\n"
                            f"  captureLanguage();\n"
                            f"  const std::array<MessageArg, 1> args{{MessageArg(count)}};\n"
                            f"  return lookupPlural(count, kAccessor{i}, args);\n}}")
    props.append("  // The loaded locale's name; every accessor changes with it.")
    props.append("  Q_PROPERTY(QString localeName READ localeName NOTIFY languageChanged)")
    hpp += props
    hpp += ["", " public:", "  explicit L10n(QObject* parent = nullptr);", "  ~L10n() override;", "",
            "  // The instance the most recent load made; none before the first load.",
            "  static std::shared_ptr<L10n> current();",
            "  // The QML singleton: an instance owned by the engine.",
            "  static L10n* create(QQmlEngine*, QJSEngine*);",
            "  // Emits `languageChanged` on every live instance (called by `load`).",
            "  static void announceLanguageChange();", "",
            "  QString localeName() const;",
            "  // A text by a name the caller builds (\"action_\" + an action's name, a",
            "  // mode's or a page's name): the table's text, else the name itself.",
            "  Q_INVOKABLE QString message(const QString& name) const;",
            "  // The label of a hotkey action by its name (start, view, mode, proxy, tun).",
            "  Q_INVOKABLE QString hotActionLabel(const QString& actionName) const;", ""]
    hpp += methods
    hpp += ["", " signals:", "  void languageChanged();", "",
            " private:",
            "  // A QML binding that calls an operation depends on the language the",
            "  // way one that reads a property does.",
            "  void captureLanguage() const;", "};", "", "}  // namespace tarvix::l10n", ""]
    cpp += ["", "}  // namespace", ""] + cpp_defs + ["", "}  // namespace tarvix::l10n", ""]
    write(os.path.join(out_dir, "l10n", "l10n.hpp"), hpp)
    write(os.path.join(out_dir, "l10n_accessors.cpp"), cpp)


def write(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = "\n".join(lines)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep the time stamp, nothing recompiles
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    src, out = sys.argv[1], sys.argv[2]
    try:
        catalogue = read_catalogue(os.path.join(src, "catalogue.txt"))
        keys = {e["key"] for e in catalogue}
        tables = {}
        for locale, suffix in TABLES:
            tables[locale] = read_table(os.path.join(src, f"messages_{locale}.txt"), keys)
            emit_table(tables[locale], locale, suffix, out)
        emit_catalogue(catalogue, tables["en"], out)
        emit_accessors(catalogue, tables["en"], out)
    except Fail as e:
        print(f"generate_messages: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
