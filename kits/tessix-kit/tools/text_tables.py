#!/usr/bin/python3
"""Turns the kit's text data into static C++ tables at build time.

The input is a table of tab-separated rows: a header naming the key column
and the ten UI languages in their byte order (en, zh-CN, zh-Hant, ja, ko, de,
fr, es, pt, ru), then one row per key. Every cell must be filled, every key
must be unique, and every translation must use exactly the placeholders of
its English text ("{name}" with a name of ASCII letters, digits and "_" not
starting with a digit; "{{" and "}}" are literal braces).

  text_tables.py catalog --name NAME --namespace NS --header H IN OUT.cpp
      The English table as NAME_default_table and the nine translations as
      NAME_language_tables (spans), in the namespace NS; H is the header that
      declares CatalogEntry and LanguageTable.
  text_tables.py records --namespace NS IN OUT.hpp OUT.cpp
      The DialogTexts record (one std::string_view per row, in row order),
      its entry names and the constant records of the ten languages as
      dialog_texts_by_language.

A refused input prints "FILE:LINE: reason" and exits with 1, writing nothing.
"""
import argparse
import os
import re
import sys

LANGUAGES = ["en", "zh-CN", "zh-Hant", "ja", "ko", "de", "fr", "es", "pt", "ru"]
ENUMERATORS = ["En", "ZhCn", "ZhHant", "Ja", "Ko", "De", "Fr", "Es", "Pt", "Ru"]
KEY_CATALOG = re.compile(r"^[a-z0-9_]+(\.[a-z0-9_]+)*$")
KEY_RECORD = re.compile(r"^[a-z_][a-z0-9_]*$")
# Entry names that are C++ keywords get a trailing "_" as members.
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
    "char", "class", "compl", "concept", "const", "consteval", "constexpr", "constinit", "const_cast", "continue",
    "co_await", "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast", "else",
    "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq", "private",
    "protected", "public", "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof",
    "static", "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local", "throw",
    "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "wchar_t", "while", "xor", "xor_eq",
}


def member(name):
    return name + "_" if name in CPP_KEYWORDS else name


class Refused(Exception):
    pass


def placeholders(text):
    """The placeholder names of a template, in order, as the formatter reads it."""
    names = []
    i = 0
    while i < len(text):
        if text.startswith("{{", i) or text.startswith("}}", i):
            i += 2
            continue
        if text[i] == "{":
            j = i + 1
            while j < len(text) and text[j] not in "{}":
                j += 1
            if j < len(text) and text[j] == "}":
                name = text[i + 1:j]
                if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
                    names.append(name)
                i = j + 1
                continue
            i = j
            continue
        i += 1
    return names


def read_rows(path, key_rule):
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        raise Refused(f"{path}:1: empty table")
    header = lines[0].split("\t")
    if header[1:] != LANGUAGES:
        raise Refused(f"{path}:1: the columns must be a key column and " + ", ".join(LANGUAGES))
    rows = []
    seen = {}
    for number, line in enumerate(lines[1:], start=2):
        cells = line.split("\t")
        where = f"{path}:{number}"
        if len(cells) != len(header):
            raise Refused(f"{where}: {len(cells)} cells, expected {len(header)}")
        key = cells[0]
        if not key_rule.match(key):
            raise Refused(f"{where}: key \"{key}\" is not of the form the table uses")
        if key in seen:
            raise Refused(f"{where}: duplicate key \"{key}\" (first on line {seen[key]})")
        seen[key] = number
        for language, cell in zip(LANGUAGES, cells[1:]):
            if cell.strip() == "":
                raise Refused(f"{where}: empty {language} text of \"{key}\"")
            if "\r" in cell:
                raise Refused(f"{where}: carriage return in the {language} text of \"{key}\"")
        english = sorted(placeholders(cells[1]))
        for language, cell in zip(LANGUAGES[1:], cells[2:]):
            if sorted(placeholders(cell)) != english:
                raise Refused(f"{where}: the {language} text of \"{key}\" has placeholders "
                              f"{sorted(placeholders(cell))}, English has {english}")
        rows.append((key, cells[1:]))
    if not rows:
        raise Refused(f"{path}:2: no rows")
    return rows


def literal(text):
    """A C++ UTF-8 string literal of the text."""
    out = []
    for byte in text.encode("utf-8"):
        c = chr(byte)
        if c == "\\" or c == "\"":
            out.append("\\" + c)
        elif 0x20 <= byte < 0x7F and c != "?":
            out.append(c)
        else:
            out.append(f"\\{byte:03o}")
    return "\"" + "".join(out) + "\""


def identifier(language):
    return language.replace("-", "_").lower()


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def catalog(args):
    rows = read_rows(args.input, KEY_CATALOG)
    out = [f"// Generated from {os.path.basename(args.input)} by text_tables.py; do not edit.",
           f"#include \"{args.header}\"", "", f"namespace {args.namespace} {{", "", "namespace {", ""]
    for index, language in enumerate(LANGUAGES):
        out.append(f"const CatalogEntry {identifier(language)}[{len(rows)}] = {{")
        for key, cells in rows:
            out.append(f"    {{{literal(key)}, {literal(cells[index])}}},")
        out.append("};")
        out.append("")
    out.append(f"const LanguageTable languages[{len(LANGUAGES) - 1}] = {{")
    for language, enumerator in zip(LANGUAGES[1:], ENUMERATORS[1:]):
        out.append(f"    {{UiLanguage::{enumerator}, {identifier(language)}}},")
    out.append("};")
    out.append("")
    out.append("}  // namespace")
    out.append("")
    out.append(f"extern const std::span<const CatalogEntry> {args.name}_default_table;")
    out.append(f"extern const std::span<const LanguageTable> {args.name}_language_tables;")
    out.append(f"const std::span<const CatalogEntry> {args.name}_default_table = en;")
    out.append(f"const std::span<const LanguageTable> {args.name}_language_tables = languages;")
    out.append("")
    out.append(f"}}  // namespace {args.namespace}")
    write(args.output, "\n".join(out) + "\n")


def records(args):
    rows = read_rows(args.input, KEY_RECORD)
    count = len(rows)
    hpp = ["// Generated from " + os.path.basename(args.input) + " by text_tables.py; do not edit.",
           "// The dialogs' fixed texts of one UI language, by entry name in table order",
           "// (an entry named as a C++ keyword is a member with a trailing \"_\").",
           "#pragma once", "", "#include <array>", "#include <cstddef>", "#include <string_view>", "",
           f"namespace {args.namespace} {{", "", "struct DialogTexts {"]
    for key, _ in rows:
        hpp.append(f"  std::string_view {member(key)};")
    hpp.append("")
    hpp.append(f"  static constexpr std::size_t kEntryCount = {count};")
    hpp.append("  // The entry names, in order, and the member of each.")
    hpp.append("  static const std::array<std::string_view, kEntryCount> kEntryNames;")
    hpp.append("  static const std::array<std::string_view DialogTexts::*, kEntryCount> kEntries;")
    hpp.append("};")
    hpp.append("")
    hpp.append(f"}}  // namespace {args.namespace}")
    cpp = ["// Generated from " + os.path.basename(args.input) + " by text_tables.py; do not edit.",
           "#include \"tessix_kit/i18n/dialog_texts.hpp\"", "", f"namespace {args.namespace} {{", "",
           "const std::array<std::string_view, DialogTexts::kEntryCount> DialogTexts::kEntryNames = {"]
    for key, _ in rows:
        cpp.append(f"    {literal(key)},")
    cpp.append("};")
    cpp.append("const std::array<std::string_view DialogTexts::*, DialogTexts::kEntryCount> DialogTexts::kEntries = {")
    for key, _ in rows:
        cpp.append(f"    &DialogTexts::{member(key)},")
    cpp.append("};")
    cpp.append("")
    cpp.append(f"extern const DialogTexts dialog_texts_by_language[{len(LANGUAGES)}];")
    cpp.append(f"const DialogTexts dialog_texts_by_language[{len(LANGUAGES)}] = {{")
    for index, language in enumerate(LANGUAGES):
        cpp.append(f"    {{  // {language}")
        for key, cells in rows:
            cpp.append(f"        {literal(cells[index])},")
        cpp.append("    },")
    cpp.append("};")
    cpp.append("")
    cpp.append(f"}}  // namespace {args.namespace}")
    write(args.header_out, "\n".join(hpp) + "\n")
    write(args.output, "\n".join(cpp) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("catalog")
    c.add_argument("--name", required=True)
    c.add_argument("--namespace", required=True)
    c.add_argument("--header", required=True)
    c.add_argument("input")
    c.add_argument("output")
    r = sub.add_parser("records")
    r.add_argument("--namespace", required=True)
    r.add_argument("input")
    r.add_argument("header_out")
    r.add_argument("output")
    args = parser.parse_args()
    try:
        catalog(args) if args.command == "catalog" else records(args)
    except Refused as refused:
        print(refused, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
