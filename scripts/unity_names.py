#!/usr/bin/python3
"""Names two source files of one target both define at namespace scope.

A unity build compiles a target's sources in batches, each batch one
translation unit: two files that each define a helper `is_digit`, in an
anonymous namespace or `static`, compile alone and fail together (or,
worse, become overloads of each other), and which files share a batch
changes as files come and go. Two files that define the same name with
external linkage break the one-definition rule in any build.

Usage: unity_names.py BUILD_DIR      list the clashes; exit 1 when any
       unity_names.py --exposed BUILD_DIR
                                      list names a source file defines at
                                      namespace scope with external linkage
                                      that no header of its component
                                      declares (they belong in an anonymous
                                      namespace)

The targets and their sources are read from the unity batches CMake writes
when it generates the build tree (CMakeFiles/<target>.dir/Unity/), so this
runs before anything is compiled. The sources are read by a small scanner,
not a compiler: it follows namespaces, skips class and function bodies, and
takes the name a definition at namespace scope introduces (function, type,
alias, variable). Operators, explicit specialisations and macro invocations
(names in capitals) are left out: they are meant to be many.
"""
import collections
import glob
import os
import re
import sys

TOKEN = re.compile(r"[A-Za-z_]\w*|\d[\w.']*|::|->|\.\.\.|\S")
KEYWORD_TYPES = {"struct", "class", "union", "enum"}
SKIPPED_HEADS = {"static_assert", "using", "typedef", "template", "friend", "extern", "namespace", "asm"}
SPECIFIERS = {"static", "inline", "constexpr", "consteval", "constinit", "const", "extern", "thread_local",
              "volatile", "mutable", "virtual", "explicit", "typename"}


STRIPPED = re.compile(r"""
    (?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)
  | //[^\n]*
  | /\*.*?\*/
  | (?:u8|u|U|L)?R"(?P<delimiter>[^(\s]{0,16})\(.*?\)(?P=delimiter)"
  | (?:u8|u|U|L)?"(?:\\.|[^"\\\n])*"
  | (?P<number>\b\d[\w']*)
  | '(?:\\.|[^'\\\n])+'
""", re.M | re.S | re.X)


def strip_source(text):
    """The text without comments, string and character literals and
    preprocessor lines; literals become the token `""`."""
    def replaced(m):
        if m.group("number"):
            return m.group("number")
        if m.group("directive"):
            return ""
        return " " if m.group(0)[0] == "/" else ' "" '
    return STRIPPED.sub(replaced, text)


def skip_group(tokens, i):
    """The index after the bracket group that opens at tokens[i]."""
    pairs = {"{": "}", "(": ")", "[": "]"}
    stack = [pairs[tokens[i]]]
    i += 1
    while i < len(tokens) and stack:
        t = tokens[i]
        if t in pairs:
            stack.append(pairs[t])
        elif t == stack[-1]:
            stack.pop()
        i += 1
    return i


def strip_template_heads(stmt):
    """The statement without its leading `template <...>` heads, and
    whether one of them was `template <>` (a specialisation)."""
    special = False
    while stmt and stmt[0] == "template" and len(stmt) > 1 and stmt[1] == "<":
        special = special or (len(stmt) > 2 and stmt[2] == ">")
        depth, j = 0, 1
        while j < len(stmt):
            if stmt[j] == "<":
                depth += 1
            elif stmt[j] == ">":
                depth -= 1
            elif stmt[j] == ">>":
                depth -= 2
            j += 1
            if depth <= 0:
                break
        stmt = stmt[j:]
    return stmt, special


def top_level(stmt, wanted):
    """The index of the first `wanted` token outside brackets, or -1."""
    depth = 0
    for j, t in enumerate(stmt):
        if depth == 0 and t == wanted:
            return j
        if t in ("(", "["):
            depth += 1
        elif t in (")", "]"):
            depth -= 1
    return -1


def name_before(stmt, end):
    """The identifier that ends stmt[:end], passing over array bounds, or
    None when it is qualified (a member or a name declared elsewhere)."""
    j = end - 1
    while j >= 0 and stmt[j] == "]":
        while j >= 0 and stmt[j] != "[":
            j -= 1
        j -= 1
    if j < 0 or not re.match(r"[A-Za-z_]\w*$", stmt[j]):
        return None
    if j > 0 and stmt[j - 1] in ("::", "operator", "~"):
        return None
    return stmt[j]


def definition(stmt, ends_with_brace):
    """(kind, name, internal) for a statement at namespace scope that
    defines a name, else None."""
    stmt, special = strip_template_heads(stmt)
    while stmt and stmt[0] == "[" and len(stmt) > 1 and stmt[1] == "[":
        stmt = stmt[skip_group(stmt, 0):]
    if not stmt or special or "operator" in stmt:
        return None
    static = "static" in stmt[:top_level(stmt, "(")] if "(" in stmt else "static" in stmt
    head = stmt[0]
    if head == "using":
        if len(stmt) > 2 and stmt[2] == "=" and stmt[1] != "namespace":
            return "alias " + " ".join(stmt[3:]), stmt[1], False
        return None
    if head == "typedef":
        name = name_before(stmt, len(stmt))
        return ("alias", name, False) if name else None
    if head in SKIPPED_HEADS:
        return None
    if head in KEYWORD_TYPES and ends_with_brace:
        j = 1
        while j < len(stmt) and (stmt[j] in ("class", "struct") or stmt[j] in ("alignas", "[")):
            j = skip_group(stmt, j + 1) if stmt[j] == "alignas" else skip_group(stmt, j) if stmt[j] == "[" else j + 1
        if j < len(stmt) and re.match(r"[A-Za-z_]\w*$", stmt[j]) and (j + 1 == len(stmt) or stmt[j + 1] != "::"):
            return "type", stmt[j], False
        return None
    if head in KEYWORD_TYPES and top_level(stmt, "=") < 0 and top_level(stmt, "(") < 0:
        return None  # a declaration of a type
    equals = top_level(stmt, "=")
    paren = top_level(stmt, "(")
    constant = "constexpr" in stmt or ("const" in stmt and "*" not in stmt)
    if equals >= 0 and (paren < 0 or equals < paren):
        name = name_before(stmt, equals)
        return ("variable", name, static or constant) if name else None
    if paren >= 0:
        if not ends_with_brace:
            return None  # a declaration, or a variable given constructor arguments
        name = name_before(stmt, paren)
        return ("function", name, static) if name else None
    name = name_before(stmt, len(stmt))
    if name is None or name in SPECIFIERS:
        return None
    return "variable", name, static or constant


def definitions(path):
    """(scope, kind, name, internal) for every definition at namespace scope
    of a source file; scope names the named namespaces around it, and
    internal says it is in an anonymous namespace, static or a constant."""
    with open(path, encoding="utf-8", errors="replace") as f:
        tokens = TOKEN.findall(strip_source(f.read()))
    found = []
    scopes = []  # (name or None for an anonymous namespace, or "" for extern "C")
    stmt = []
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t == "}":
            if scopes:
                scopes.pop()
            stmt = []
            i += 1
            continue
        if t in ("(", "["):
            end = skip_group(tokens, i)
            stmt.extend(tokens[i:end])
            i = end
            continue
        if t == ";":
            taken = definition(stmt, False)
            if taken:
                found.append((scopes[:], *taken))
            stmt = []
            i += 1
            continue
        if t != "{":
            stmt.append(t)
            i += 1
            continue
        # A brace at namespace scope: a namespace, or a definition's body.
        if stmt and (stmt[0] == "namespace" or stmt[:2] == ["inline", "namespace"]):
            names = [x for x in stmt[stmt.index("namespace") + 1:] if x != "::" and x != "inline"]
            scopes.append(names or [None])
            stmt = []
            i += 1
            continue
        if stmt[:2] == ["extern", '""']:
            scopes.append([])
            stmt = []
            i += 1
            continue
        # In a constructor's initialiser list, `member{...}` initialises a
        # member; the body's brace follows a `)` or a `}`.
        colon = top_level(stmt, ":")
        if 0 < top_level(stmt, "(") < colon and re.match(r"[A-Za-z_]\w*$|>$", stmt[-1]):
            end = skip_group(tokens, i)
            stmt.extend(tokens[i:end])
            i = end
            continue
        taken = definition(stmt, True)
        if taken:
            found.append((scopes[:], *taken))
        i = skip_group(tokens, i)
        # A type's or a variable's braces may be followed by declarators.
        if taken and taken[0] in ("type", "variable") or (stmt and stmt[0] in KEYWORD_TYPES):
            while i < len(tokens) and tokens[i] != ";":
                i = skip_group(tokens, i) if tokens[i] in "({[" else i + 1
            i += 1
        stmt = []
    result = []
    for scope, kind, name, internal in found:
        named = [n for level in scope for n in level if n is not None]
        anonymous = any(None in level for level in scope)
        if re.match(r"[A-Z0-9_]+$", name) or name in SPECIFIERS:
            continue  # a macro
        result.append(("::".join(named), kind, name, internal or anonymous))
    return result


def header_words(component, test):
    """The text of a component's headers, without comments: those of its
    tests for a test source, else those of include/ and src/."""
    texts = []
    folders = ("include", "src", "tests") if test else ("include", "src")
    for pattern in (f"{folder}/**/*.{ext}" for folder in folders for ext in ("hpp", "h", "inc")):
        for header in glob.glob(os.path.join(component, pattern), recursive=True):
            with open(header, encoding="utf-8", errors="replace") as f:
                texts.append(strip_source(f.read()))
    return "\n".join(texts)


def declared(headers, kind, name):
    """Whether the headers declare a function, type or variable `name`."""
    word = re.escape(name)
    if kind == "function":
        return re.search(rf"\b{word}\s*\(", headers) is not None
    if kind == "type":
        return re.search(rf"\b(struct|class|union|enum)\s+(\[\[[^]]*\]\]\s*)?{word}\b", headers) is not None
    return re.search(rf"\b{word}\b", headers) is not None


def targets(build):
    """target name to (component directory, sources) from the unity
    batches of the build tree."""
    found = collections.defaultdict(list)
    for batch in sorted(glob.glob(os.path.join(build, "**", "CMakeFiles", "*.dir", "Unity", "unity_*.cxx"),
                                  recursive=True)):
        target = os.path.basename(os.path.dirname(os.path.dirname(batch)))[:-len(".dir")]
        with open(batch, encoding="utf-8") as f:
            found[target].extend(re.findall(r'#include "([^"]+)"', f.read()))
    return found


def component_of(path, top):
    """The directory of the component (the one with include/, src/ and
    tests/) a source belongs to."""
    parts = os.path.relpath(path, top).split(os.sep)
    for marker in ("src", "tests", "generated"):
        if marker in parts:
            return os.path.join(top, *parts[:parts.index(marker)])
    return os.path.dirname(path)


def main(args):
    exposed_only = args[:1] == ["--exposed"]
    build = os.path.abspath(args[-1])
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    words_of = {}
    clashes = []
    exposed = []
    for target, sources in sorted(targets(build).items()):
        defined = collections.defaultdict(list)
        for source in sources:
            if source.startswith(build + os.sep):
                continue  # generated tables
            component = component_of(source, top)
            test = os.sep + "tests" + os.sep in source
            if (component, test) not in words_of:
                words_of[(component, test)] = header_words(component, test)
            for scope, kind, name, internal in definitions(source):
                # An external definition is public when the headers beside
                # it declare it.
                public = not internal and declared(words_of[(component, test)], kind, name)
                if not internal and not public and source.startswith(top + os.sep):
                    exposed.append(f"{os.path.relpath(source, top)}: {kind.split()[0]} {scope}::{name}")
                defined[(scope, name)].append((source, kind, public))
        for (scope, name), where in sorted(defined.items()):
            files = sorted({os.path.relpath(source, top) for source, _, _ in where})
            # Public overloads may live in several files, and so may one
            # alias of the same type.
            overloads = all(public and kind == "function" for _, kind, public in where)
            same_alias = len({kind for _, kind, _ in where}) == 1 and where[0][1].startswith("alias ")
            if len(files) > 1 and not overloads and not same_alias:
                clashes.append(f"{target}: {scope + '::' if scope else ''}{name} is defined in {', '.join(files)}")
    if exposed_only:
        print("\n".join(sorted(set(exposed))))
        return 0
    if clashes:
        print("unity_names.py: two source files of one target define the same name at namespace scope; a unity "
              "batch holding both fails to build or mixes them up. Rename one, or share one definition:",
              file=sys.stderr)
        print("\n".join(clashes), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
