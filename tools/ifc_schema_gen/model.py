"""Turns parsed EXPRESS schemas into the per-version and union type tables."""

from __future__ import annotations

from dataclasses import dataclass, field

from express import Schema, SchemaError, TypeRef

# Attribute kinds, stored in the low four bits of an attribute flag byte.
KIND_REFERENCE = 0
KIND_REFERENCE_LIST = 1
KIND_VALUE_LIST = 2
KIND_REAL = 3
KIND_INTEGER = 4
KIND_STRING = 5
KIND_ENUMERATION = 6
KIND_LOGICAL = 7
KIND_BINARY = 8
KIND_SELECT = 9

AGGREGATE_BIT = 0x10
OPTIONAL_BIT = 0x20

_SIMPLE_KIND = {
    "REAL": KIND_REAL,
    "NUMBER": KIND_REAL,
    "INTEGER": KIND_INTEGER,
    "STRING": KIND_STRING,
    "BOOLEAN": KIND_LOGICAL,
    "LOGICAL": KIND_LOGICAL,
    "BINARY": KIND_BINARY,
}


class _Resolver:
    """Answers type questions about one schema, memoised."""

    def __init__(self, schema: Schema):
        self.s = schema

    def _named(self, name: str):
        key = name.upper()
        if key in self.s.entities:
            return "entity", None
        if key in self.s.types:
            return "type", self.s.types[key]
        raise SchemaError(f"{self.s.name}: unknown type {name}")

    def select_leaves(self, ty, seen=None) -> list[tuple[str, object]]:
        """Members of a select, nested selects expanded: ('entity', name) or ('type', DefinedType)."""
        seen = seen if seen is not None else set()
        if ty.name.upper() in seen:
            return []
        seen.add(ty.name.upper())
        out = []
        for m in ty.members:
            what, t = self._named(m)
            if what == "entity":
                out.append(("entity", m))
            elif t.form == "select":
                out.extend(self.select_leaves(t, seen))
            else:
                out.append(("type", t))
        return out

    def _alias_is_aggregate(self, ty) -> bool:
        while ty.form == "alias":
            decl = ty.underlying
            if decl.form == "aggregate":
                return True
            if decl.form == "simple":
                return False
            what, ty = self._named(decl.name)
            if what == "entity":
                return False
        return False

    def is_reference(self, decl: TypeRef) -> bool:
        """An entity, or a select whose members are all entities (through nested selects)."""
        if decl.form != "named":
            return False
        what, ty = self._named(decl.name)
        if what == "entity":
            return True
        if ty.form == "select":
            return all(w == "entity" for w, _ in self.select_leaves(ty))
        return False

    def flag_byte(self, decl: TypeRef, optional: bool) -> int:
        kind, aggregate = self.kind(decl)
        return kind | (AGGREGATE_BIT if aggregate else 0) | (OPTIONAL_BIT if optional else 0)

    def kind(self, decl: TypeRef) -> tuple[int, bool]:
        if decl.form == "aggregate":
            return (KIND_REFERENCE_LIST if self.is_reference(decl.inner) else KIND_VALUE_LIST), True
        if decl.form == "simple":
            return _SIMPLE_KIND[decl.name], False
        what, ty = self._named(decl.name)
        if what == "entity":
            return KIND_REFERENCE, False
        if ty.form == "enumeration":
            return KIND_ENUMERATION, False
        if ty.form == "select":
            leaves = self.select_leaves(ty)
            if all(w == "entity" for w, _ in leaves):
                return KIND_REFERENCE, False
            aggregate = any(w == "type" and self._alias_is_aggregate(t) for w, t in leaves)
            return KIND_SELECT, aggregate
        # A defined type: an aggregate underneath is a value list; otherwise its base decides.
        if ty.underlying.form == "aggregate":
            return KIND_VALUE_LIST, True
        return self.kind(ty.underlying)

    def enumeration_of(self, decl: TypeRef) -> str | None:
        """The enumeration type name when the attribute's type is (an alias of) an enumeration."""
        while decl.form == "named":
            what, ty = self._named(decl.name)
            if what == "entity":
                return None
            if ty.form == "enumeration":
                return ty.name
            if ty.form == "select":
                return None
            decl = ty.underlying
        return None


@dataclass
class AttrEntry:
    name: str
    flags: int
    enumeration: str | None  # enumeration type name for kind 6


@dataclass
class TypeRow:
    canonical: str  # upper case
    schema_name: str  # as spelled in the schema
    parent: str | None  # canonical name of the direct supertype
    abstract: bool
    attributes: list[AttrEntry] = field(default_factory=list)


@dataclass
class VersionModel:
    label: str  # IFC2X3, IFC4, IFC4X1, IFC4X2, IFC4X3
    schema: Schema
    rows: dict[str, TypeRow]  # keyed by canonical name
    enumerations: dict[str, list[str]]  # enumeration type name (schema spelling) -> items

    def chain(self, canonical: str) -> list[str]:
        out = [canonical]
        while self.rows[out[-1]].parent:
            out.append(self.rows[out[-1]].parent)
        return out


def build_version(label: str, schema: Schema) -> VersionModel:
    r = _Resolver(schema)
    rows: dict[str, TypeRow] = {}

    def build(key: str) -> TypeRow:
        if key in rows:
            return rows[key]
        ent = schema.entities[key]
        parent_key = ent.supertype.upper() if ent.supertype else None
        attrs: list[AttrEntry] = []
        if parent_key:
            attrs = list(build(parent_key).attributes)
        for a in ent.attributes:
            if any(x.name == a.name for x in attrs):
                raise SchemaError(f"{label} {ent.name}: attribute {a.name} declared twice")
            attrs.append(AttrEntry(a.name, r.flag_byte(a.type, a.optional), r.enumeration_of(a.type)))
        row = TypeRow(key, ent.name, parent_key, ent.abstract, attrs)
        rows[key] = row
        return row

    for key in schema.entities:
        build(key)
    enums = {t.name: list(t.members) for t in schema.types.values() if t.form == "enumeration"}
    return VersionModel(label, schema, rows, enums)


# ------------------------------------------------------------------ CRC-32 and perfect hash


def _crc_table() -> list[int]:
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


_CRC = _crc_table()


def crc32(data: bytes) -> int:
    c = 0xFFFFFFFF
    for b in data:
        c = _CRC[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


K = 0x9E3779B97F4A7C15
M64 = (1 << 64) - 1
M32 = (1 << 32) - 1


def name_hash(b: bytes) -> int:
    n = len(b)
    h = (n * K) & M64
    if n < 8:
        w = int.from_bytes(b[:4], "little") | (int.from_bytes(b[n - 4:], "little") << 32)
        return ((h ^ w) * K) & M64
    off = 0
    while off + 8 < n:
        h = ((h ^ int.from_bytes(b[off:off + 8], "little")) * K) & M64
        off += 8
    return ((h ^ int.from_bytes(b[n - 8:], "little")) * K) & M64


def bucket_of(h: int, buckets: int) -> int:
    return ((h >> 32) * buckets) >> 32


def slot_of(h: int, d: int, n: int) -> int:
    hi, lo = h >> 32, h & M32
    v = ((lo ^ hi) + (hi | 1) * d) & M32
    return (v * n) >> 32


def perfect_hash(names: list[str]) -> tuple[list[int], list[int]]:
    """Displacements (one per bucket) and slots (slot -> position in names), minimal and perfect."""
    n = len(names)
    buckets = (n + 3) // 4
    hashes = [name_hash(x.encode()) for x in names]
    members: list[list[int]] = [[] for _ in range(buckets)]
    for i, h in enumerate(hashes):
        members[bucket_of(h, buckets)].append(i)
    order = sorted(range(buckets), key=lambda b: (-len(members[b]), b))
    slots = [-1] * n
    disp = [0] * buckets
    for b in order:
        keys = members[b]
        if not keys:
            continue
        for d in range(1 << 16):
            taken = [slot_of(hashes[k], d, n) for k in keys]
            if len(set(taken)) == len(taken) and all(slots[s] < 0 for s in taken):
                for k, s in zip(keys, taken):
                    slots[s] = k
                disp[b] = d
                break
        else:
            raise SchemaError(f"perfect hash: no displacement for bucket {b}")
    if any(s < 0 for s in slots):
        raise SchemaError("perfect hash: empty slot")
    return disp, slots
