"""A small reader for the EXPRESS long-form schemas of IFC.

It understands exactly what the table generator needs: ENTITY blocks (name,
ABSTRACT, SUBTYPE OF, explicit attributes with their declared types) and TYPE
blocks (defined types, SELECT and ENUMERATION). FUNCTION and RULE bodies,
DERIVE, INVERSE, UNIQUE and WHERE clauses are skipped. Any construct it does
not recognise inside the parts it reads raises SchemaError, so a changed
schema file cannot silently produce wrong tables.
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field


class SchemaError(Exception):
    pass


# ---------------------------------------------------------------- tokens

_TOKEN_RE = re.compile(
    r"""
    (?P<ws>\s+)
  | (?P<comment>\(\*.*?\*\))
  | (?P<line_comment>--[^\n]*)
  | (?P<string>'(?:[^']|'')*')
  | (?P<name>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>[0-9]+(?:\.[0-9]*)?(?:[eE][+-]?[0-9]+)?)
  | (?P<op>:=|<>|<=|>=|<\*|\|\||\*\*|[-+*/\\.,;:()\[\]{}<>=?|#&@^%!])
    """,
    re.VERBOSE | re.DOTALL,
)


def tokenize(text: str) -> list[str]:
    tokens: list[str] = []
    pos = 0
    n = len(text)
    while pos < n:
        m = _TOKEN_RE.match(text, pos)
        if not m:
            raise SchemaError(f"cannot tokenize near {text[pos:pos + 40]!r}")
        pos = m.end()
        kind = m.lastgroup
        if kind in ("ws", "comment", "line_comment"):
            continue
        tokens.append(m.group(kind))
    return tokens


# ---------------------------------------------------------------- model

SIMPLE_TYPES = {"REAL", "NUMBER", "INTEGER", "STRING", "BOOLEAN", "LOGICAL", "BINARY"}
AGGREGATES = {"LIST", "SET", "BAG", "ARRAY"}


@dataclass(frozen=True)
class TypeRef:
    """A declared type: ('simple', 'REAL'), ('named', 'IfcLabel') or ('aggregate', inner)."""

    form: str
    name: str = ""
    inner: "TypeRef | None" = None


@dataclass
class Attribute:
    name: str
    optional: bool
    type: TypeRef


@dataclass
class Entity:
    name: str
    abstract: bool
    supertype: str | None
    attributes: list[Attribute] = field(default_factory=list)


@dataclass
class DefinedType:
    name: str
    form: str  # 'enumeration', 'select' or 'alias'
    members: list[str] = field(default_factory=list)  # enumeration items / select members
    underlying: TypeRef | None = None


@dataclass
class Schema:
    name: str
    entities: dict[str, Entity]  # keyed by upper-case name, in file order
    types: dict[str, DefinedType]  # keyed by upper-case name


# ---------------------------------------------------------------- parser


class _Cursor:
    def __init__(self, tokens: list[str], where: str):
        self.t = tokens
        self.i = 0
        self.where = where

    def peek(self, k: int = 0) -> str | None:
        j = self.i + k
        return self.t[j] if j < len(self.t) else None

    def next(self) -> str:
        if self.i >= len(self.t):
            raise SchemaError(f"{self.where}: unexpected end")
        tok = self.t[self.i]
        self.i += 1
        return tok

    def expect(self, tok: str) -> None:
        got = self.next()
        if got.upper() != tok:
            raise SchemaError(f"{self.where}: expected {tok!r}, got {got!r}")

    def done(self) -> bool:
        return self.i >= len(self.t)


def _parse_type_ref(c: _Cursor) -> TypeRef:
    tok = c.next()
    up = tok.upper()
    if up in AGGREGATES:
        c.expect("[")
        while c.next() != "]":
            pass
        c.expect("OF")
        if c.peek() and c.peek().upper() == "UNIQUE":
            c.next()
        if c.peek() and c.peek().upper() == "OPTIONAL":
            c.next()
        return TypeRef("aggregate", inner=_parse_type_ref(c))
    if up in SIMPLE_TYPES:
        if c.peek() == "(":  # width, e.g. STRING(255)
            while c.next() != ")":
                pass
        if c.peek() and c.peek().upper() == "FIXED":
            c.next()
        return TypeRef("simple", name=up)
    if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", tok) and up not in {"OPTIONAL", "GENERIC", "SELECT", "ENUMERATION"}:
        return TypeRef("named", name=tok)
    raise SchemaError(f"{c.where}: unsupported type {tok!r}")


def _split_statements(tokens: list[str]) -> list[list[str]]:
    """Split at ';' outside parentheses and brackets."""
    out: list[list[str]] = []
    cur: list[str] = []
    depth = 0
    for tok in tokens:
        if tok in ("(", "[", "{"):
            depth += 1
        elif tok in (")", "]", "}"):
            depth -= 1
        if tok == ";" and depth == 0:
            out.append(cur)
            cur = []
        else:
            cur.append(tok)
    if cur:
        out.append(cur)
    return out


_SECTIONS = {"DERIVE", "INVERSE", "UNIQUE", "WHERE"}


def _parse_entity(tokens: list[str]) -> Entity:
    stmts = _split_statements(tokens)
    head = stmts[0]
    if len(head) < 2 or head[0] != "ENTITY":
        raise SchemaError(f"bad entity header {head[:4]}")
    name = head[1]
    where = f"ENTITY {name}"
    abstract = False
    supertype = None
    depth = 0
    i = 2
    while i < len(head):
        tok = head[i]
        if tok == "(":
            depth += 1
        elif tok == ")":
            depth -= 1
        elif depth == 0 and tok.upper() == "ABSTRACT":
            abstract = True
        elif depth == 0 and tok.upper() == "SUBTYPE":
            if head[i + 1].upper() != "OF" or head[i + 2] != "(":
                raise SchemaError(f"{where}: bad SUBTYPE OF clause")
            j = i + 3
            parents = []
            while head[j] != ")":
                if head[j] != ",":
                    parents.append(head[j])
                j += 1
            if len(parents) != 1:
                raise SchemaError(f"{where}: multiple inheritance is not supported: {parents}")
            supertype = parents[0]
            i = j
        i += 1
    entity = Entity(name=name, abstract=abstract, supertype=supertype)
    section = "EXPLICIT"
    for stmt in stmts[1:]:
        if not stmt:
            continue
        if stmt[0].upper() == "END_ENTITY":
            break
        if stmt[0].upper() in _SECTIONS:
            section = stmt[0].upper()
            stmt = stmt[1:]
            if not stmt:
                continue
        if section != "EXPLICIT":
            continue
        c = _Cursor(stmt, where)
        names: list[str] = []
        redeclared = False
        while True:
            tok = c.next()
            if tok.upper() == "SELF":
                # SELF\Supertype.Attr: a redeclared inherited attribute keeps its place.
                c.expect("\\")
                c.next()
                c.expect(".")
                c.next()
                redeclared = True
            else:
                names.append(tok)
            sep = c.next()
            if sep == ":":
                break
            if sep != ",":
                raise SchemaError(f"{where}: bad attribute list near {sep!r}")
        optional = False
        if c.peek() and c.peek().upper() == "OPTIONAL":
            c.next()
            optional = True
        decl = _parse_type_ref(c)
        if not c.done():
            raise SchemaError(f"{where}: trailing tokens in attribute {names}: {c.t[c.i:]}")
        if redeclared and names:
            raise SchemaError(f"{where}: mixed redeclared and new attributes")
        for n in names:
            entity.attributes.append(Attribute(n, optional, decl))
    return entity


def _parse_type(tokens: list[str]) -> DefinedType:
    stmts = _split_statements(tokens)
    head = stmts[0]
    if len(head) < 4 or head[0] != "TYPE" or head[2] != "=":
        raise SchemaError(f"bad TYPE header {head[:4]}")
    name = head[1]
    where = f"TYPE {name}"
    body = head[3:]
    kw = body[0].upper()
    if kw == "ENUMERATION":
        if [t.upper() for t in body[1:3]] != ["OF", "("] or body[-1] != ")":
            raise SchemaError(f"{where}: bad ENUMERATION")
        items = [t for t in body[3:-1] if t != ","]
        return DefinedType(name, "enumeration", members=items)
    if kw == "SELECT":
        if body[1] != "(" or body[-1] != ")":
            raise SchemaError(f"{where}: bad SELECT")
        items = [t for t in body[2:-1] if t != ","]
        return DefinedType(name, "select", members=items)
    c = _Cursor(body, where)
    decl = _parse_type_ref(c)
    if not c.done():
        raise SchemaError(f"{where}: trailing tokens {c.t[c.i:]}")
    return DefinedType(name, "alias", underlying=decl)


_BLOCK_RE = re.compile(r"^(ENTITY|TYPE)\b.*?^END_\1\s*;", re.MULTILINE | re.DOTALL)


def parse_schema(text: str) -> Schema:
    text = text.replace("\r\n", "\n")
    m = re.search(r"^SCHEMA\s+([A-Za-z0-9_]+)\s*;", text, re.MULTILINE)
    if not m:
        raise SchemaError("no SCHEMA line")
    schema = Schema(name=m.group(1), entities={}, types={})
    # Drop block comments first so that commented-out text cannot start a block.
    text = re.sub(r"\(\*.*?\*\)", " ", text, flags=re.DOTALL)
    for block in _BLOCK_RE.finditer(text):
        tokens = tokenize(block.group(0))
        if block.group(1) == "ENTITY":
            ent = _parse_entity(tokens)
            key = ent.name.upper()
            if key in schema.entities:
                raise SchemaError(f"duplicate entity {ent.name}")
            schema.entities[key] = ent
        else:
            ty = _parse_type(tokens)
            key = ty.name.upper()
            if key in schema.types:
                raise SchemaError(f"duplicate type {ty.name}")
            schema.types[key] = ty
    declared = len(re.findall(r"^ENTITY\b", text, re.MULTILINE))
    if declared != len(schema.entities):
        raise SchemaError(f"read {len(schema.entities)} entities, file declares {declared}")
    for ent in schema.entities.values():
        if ent.supertype and ent.supertype.upper() not in schema.entities:
            raise SchemaError(f"{ent.name}: unknown supertype {ent.supertype}")
    return schema
