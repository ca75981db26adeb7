"""The schema conversion's tables, from the same version models as core's type tables.

Three tables per run, written to export/src/generated/conversion_tables.cpp:
- enumeration slots of IFC2X3, IFC4 and IFC4X3: the enumeration attributes of instantiable types
  whose enumeration type, in one of the other two versions, has a member the target lacks, with
  the target's members, what to write instead of a foreign member and where the label slot is;
- the attributes IFC2X3 requires (OwnerHistory aside), with the value that claims nothing when
  there is one (.NOTDEFINED., .F.);
- the attributes IFC4 requires.
"""

from __future__ import annotations

from model import KIND_ENUMERATION, OPTIONAL_BIT, VersionModel

TARGETS = ["IFC2X3", "IFC4", "IFC4X3"]
FALLBACK_USERDEFINED, FALLBACK_NOTDEFINED, FALLBACK_UNSET, FALLBACK_KEEP = 0, 1, 2, 3
NO_LABEL = 255


def _byte_key(s: str) -> bytes:
    return s.encode()


def _cstr(s: str) -> str:
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _enum_attrs(v: VersionModel, entity: str):
    return [(i, a) for i, a in enumerate(v.rows[entity].attributes)
            if (a.flags & 15) == KIND_ENUMERATION and a.enumeration]


def _label_position(v: VersionModel, entity: str, attribute: str) -> int | None:
    names = [a.name for a in v.rows[entity].attributes]
    if attribute == "PredefinedType":
        for label in ("ObjectType", "ElementType"):
            if label in names:
                return names.index(label)
        return None
    user = "UserDefined" + attribute.replace("Type", "") if attribute == "OperationType" else "UserDefined" + attribute
    for candidate in (user, "UserDefined" + attribute):
        if candidate in names:
            return names.index(candidate)
    return None


def enum_slot_rows(versions: dict[str, VersionModel], target: str):
    vt = versions[target]
    others = [versions[s] for s in TARGETS if s != target]
    foreign_of: dict[str, set[str]] = {}
    for v in others:
        for name, members in v.enumerations.items():
            foreign_of.setdefault(name.upper(), set()).update(members)
    rows = []
    for e in sorted(vt.rows, key=_byte_key):
        row = vt.rows[e]
        if row.abstract:
            continue
        slots = []
        for i, a in _enum_attrs(vt, e):
            members = vt.enumerations[a.enumeration]
            if not (foreign_of.get(a.enumeration.upper(), set()) - set(members)):
                continue
            label = _label_position(vt, e, a.name)
            if "USERDEFINED" in members and label is not None:
                fallback = FALLBACK_USERDEFINED
            elif "NOTDEFINED" in members:
                fallback = FALLBACK_NOTDEFINED
            elif a.flags & OPTIONAL_BIT:
                fallback = FALLBACK_UNSET
            else:
                fallback = FALLBACK_KEEP
            slots.append((a.name, i, a.enumeration, fallback, label if fallback == FALLBACK_USERDEFINED else NO_LABEL))
        if slots:
            rows.append((e, len(row.attributes), slots))
    return rows


def _base_simple(schema, decl):
    while decl.form == "named":
        key = decl.name.upper()
        if key in schema.entities:
            return None
        t = schema.types[key]
        if t.form != "alias":
            return None
        decl = t.underlying
    return decl.name if decl.form == "simple" else None


def required_rows(v: VersionModel, skip_owner_history: bool, with_fill: bool):
    s = v.schema
    rows = []
    for e in sorted(v.rows, key=_byte_key):
        row = v.rows[e]
        if row.abstract:
            continue
        decls = {}
        for c in reversed(v.chain(e)):
            for a in s.entities[c].attributes:
                decls[a.name] = a.type
        slots = []
        for i, a in enumerate(row.attributes):
            if a.flags & OPTIONAL_BIT or (skip_owner_history and a.name == "OwnerHistory"):
                continue
            fill = ""
            if with_fill:
                if a.enumeration and "NOTDEFINED" in v.enumerations[a.enumeration]:
                    fill = ".NOTDEFINED."
                elif _base_simple(s, decls[a.name]) == "BOOLEAN":
                    fill = ".F."
            slots.append((a.name, i, fill))
        if slots:
            rows.append((e, len(row.attributes), slots))
    return rows


def _real_elements(schema, decl, depth: int = 0) -> bool:
    """Whether an aggregate's innermost elements are REAL or NUMBER (through defined types)."""
    if depth > 16 or decl is None:
        return False
    if decl.form == "aggregate":
        return _real_elements(schema, decl.inner, depth + 1)
    if decl.form == "simple":
        return decl.name in ("REAL", "NUMBER")
    ty = schema.types.get(decl.name.upper())
    if ty is None or ty.form != "alias":
        return False
    return _real_elements(schema, ty.underlying, depth + 1)


def _is_aggregate(schema, decl, depth: int = 0) -> bool:
    if depth > 16 or decl is None:
        return False
    if decl.form == "aggregate":
        return True
    if decl.form == "simple":
        return False
    ty = schema.types.get(decl.name.upper())
    return ty is not None and ty.form == "alias" and _is_aggregate(schema, ty.underlying, depth + 1)


def real_list_rows(v: VersionModel):
    """(keyword, mask) of the entities with attributes that are aggregates of REAL numbers."""
    own: dict[str, dict[str, bool]] = {}
    for key, ent in v.schema.entities.items():
        own[key] = {a.name: _is_aggregate(v.schema, a.type) and _real_elements(v.schema, a.type)
                    for a in ent.attributes}
    rows = []
    for e in sorted(v.rows, key=_byte_key):
        mask = 0
        names = [a.name for a in v.rows[e].attributes]
        for i, name in enumerate(names[:64]):
            for k in v.chain(e):
                if name in own[k]:
                    if own[k][name]:
                        mask |= 1 << i
                    break
        if mask:
            rows.append((e, mask))
    return rows


def check(versions: dict[str, VersionModel], c) -> None:
    want = {"IFC2X3": (64, 64), "IFC4": (115, 119), "IFC4X3": (20, 20)}
    for t in TARGETS:
        rows = enum_slot_rows(versions, t)
        c.eq(f"{t} enumeration slot rows", (len(rows), sum(len(r[2]) for r in rows)), want[t])
    rows = enum_slot_rows(versions, "IFC4")
    wall = [r for r in rows if r[0] == "IFCWALL"]
    c.eq("IFC4 IFCWALL enumeration slot", [(s[0], s[1], s[3], s[4]) for s in wall[0][2]] if wall else None,
         [("PredefinedType", 8, FALLBACK_USERDEFINED, 4)])
    rows = enum_slot_rows(versions, "IFC2X3")
    oh = [r for r in rows if r[0] == "IFCOWNERHISTORY"]
    c.eq("IFC2X3 IFCOWNERHISTORY enumeration slot", [(s[0], s[1], s[3]) for s in oh[0][2]] if oh else None,
         [("ChangeAction", 3, FALLBACK_KEEP)])
    r2 = required_rows(versions["IFC2X3"], True, True)
    slots = [s for r in r2 for s in r[2]]
    c.eq("IFC2X3 required rows and slots", (len(r2), len(slots)), (521, 1218))
    c.eq("IFC2X3 required fills", (sum(s[2] == ".NOTDEFINED." for s in slots), sum(s[2] == ".F." for s in slots)),
         (134, 35))
    door = [r for r in r2 if r[0] == "IFCDOORSTYLE"]
    c.eq("IFC2X3 IFCDOORSTYLE required", door[0][1:] if door else None,
         (12, [("GlobalId", 0, ""), ("OperationType", 8, ".NOTDEFINED."), ("ConstructionType", 9, ".NOTDEFINED."),
               ("ParameterTakesPrecedence", 10, ".F."), ("Sizeable", 11, ".F.")]))
    r4 = required_rows(versions["IFC4"], False, False)
    c.eq("IFC4 required rows and slots", (len(r4), sum(len(r[2]) for r in r4)), (613, 1265))
    member = [r for r in r4 if r[0] == "IFCSTRUCTURALCURVEMEMBER"]
    c.eq("IFC4 IFCSTRUCTURALCURVEMEMBER required", member[0][1:] if member else None,
         (9, [("GlobalId", 0, ""), ("PredefinedType", 7, ""), ("Axis", 8, "")]))


def emit(versions: dict[str, VersionModel]) -> dict[str, str]:
    out = []
    member_arrays: dict[tuple[str, str], str] = {}
    body = []
    for t in TARGETS:
        v = versions[t]
        rows = enum_slot_rows(versions, t)
        tag = t.lower()
        for e, count, slots in rows:
            for name, pos, enum, fallback, label in slots:
                key = (t, enum)
                if key not in member_arrays:
                    ident = f"k{tag}_{enum}"
                    member_arrays[key] = ident
                    members = v.enumerations[enum]
                    out.append(f"constexpr std::string_view {ident}[] = {{" + ", ".join(_cstr(m) for m in members) + "};")
        slot_lines = []
        row_lines = []
        for k, (e, count, slots) in enumerate(rows):
            ident = f"k{tag}_enum_row{k}"
            items = ", ".join(
                f"{{{_cstr(n)}, {p}, {member_arrays[(t, en)]}, {f}, {lab}}}" for n, p, en, f, lab in slots)
            slot_lines.append(f"constexpr EnumSlot {ident}[] = {{{items}}};")
            row_lines.append(f"    {{{_cstr(e)}, {count}, {ident}}},")
        body.extend(slot_lines)
        body.append(f"constexpr EnumRow k{tag}_enum_rows[] = {{")
        body.extend(row_lines)
        body.append("};")
    for t, rows in (("IFC2X3", required_rows(versions["IFC2X3"], True, True)),
                    ("IFC4", required_rows(versions["IFC4"], False, False))):
        tag = t.lower()
        row_lines = []
        for k, (e, count, slots) in enumerate(rows):
            ident = f"k{tag}_req{k}"
            items = ", ".join(f"{{{_cstr(n)}, {p}, {_cstr(f)}}}" for n, p, f in slots)
            body.append(f"constexpr RequiredSlot {ident}[] = {{{items}}};")
            row_lines.append(f"    {{{_cstr(e)}, {count}, {ident}}},")
        body.append(f"constexpr RequiredRow k{tag}_required_rows[] = {{")
        body.extend(row_lines)
        body.append("};")
    for t in TARGETS:
        tag = t.lower()
        body.append(f"constexpr RealListRow k{tag}_real_lists[] = {{")
        for e, mask in real_list_rows(versions[t]):
            body.append(f"    {{{_cstr(e)}, 0x{mask:x}ull}},")
        body.append("};")
    text = [
        "// Generated by tools/ifc_schema_gen/ifc_schema_gen.py from the IFC EXPRESS schemas. Do not edit.",
        "#include \"generated/conversion_tables.hpp\"",
        "",
        "namespace korvo::exports::generated {",
        "",
        "namespace {",
        "",
        *out,
        "",
        *body,
        "",
        "}  // namespace",
        "",
        "namespace enum_reconciliation {",
        "const std::span<const EnumRow> IFC2X3_ENUM_SLOTS{kifc2x3_enum_rows};",
        "const std::span<const EnumRow> IFC4_ENUM_SLOTS{kifc4_enum_rows};",
        "const std::span<const EnumRow> IFC4X3_ENUM_SLOTS{kifc4x3_enum_rows};",
        "}  // namespace enum_reconciliation",
        "",
        "const std::span<const RealListRow> IFC2X3_REAL_LISTS{kifc2x3_real_lists};",
        "const std::span<const RealListRow> IFC4_REAL_LISTS{kifc4_real_lists};",
        "const std::span<const RealListRow> IFC4X3_REAL_LISTS{kifc4x3_real_lists};",
        "",
        "const std::span<const RequiredRow> IFC2X3_REQUIRED_SLOTS{kifc2x3_required_rows};",
        "const std::span<const RequiredRow> IFC4_REQUIRED_SLOTS{kifc4_required_rows};",
        "",
        "}  // namespace korvo::exports::generated",
    ]
    header = """// Generated by tools/ifc_schema_gen/ifc_schema_gen.py from the IFC EXPRESS schemas. Do not edit.
// The schema conversion's static tables, each sorted by the bytes of the keyword.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvo::exports::generated {

// What a foreign enumeration member is written as: 0 .USERDEFINED. (the member goes to the label
// slot), 1 .NOTDEFINED., 2 $, 3 left as written.
struct EnumSlot {
  std::string_view name;
  std::uint8_t position;
  std::span<const std::string_view> members;  // upper case, without dots
  std::uint8_t fallback;
  std::uint8_t label;  // the label slot for fallback 0; 255 otherwise
};

struct EnumRow {
  std::string_view keyword;
  std::uint8_t attribute_count;
  std::span<const EnumSlot> slots;
};

struct RequiredSlot {
  std::string_view name;
  std::uint8_t position;
  std::string_view fill;  // the value that claims nothing, or empty
};

struct RequiredRow {
  std::string_view keyword;
  std::uint8_t attribute_count;
  std::span<const RequiredSlot> slots;
};

// The attributes that hold lists of REAL numbers (bit i: attribute i), per entity.
struct RealListRow {
  std::string_view keyword;
  std::uint64_t mask;
};

extern const std::span<const RealListRow> IFC2X3_REAL_LISTS;
extern const std::span<const RealListRow> IFC4_REAL_LISTS;
extern const std::span<const RealListRow> IFC4X3_REAL_LISTS;

namespace enum_reconciliation {
extern const std::span<const EnumRow> IFC2X3_ENUM_SLOTS;
extern const std::span<const EnumRow> IFC4_ENUM_SLOTS;
extern const std::span<const EnumRow> IFC4X3_ENUM_SLOTS;
}  // namespace enum_reconciliation

// The attributes IFC2X3 requires (OwnerHistory aside), with fills.
extern const std::span<const RequiredRow> IFC2X3_REQUIRED_SLOTS;
// The attributes IFC4 requires (no fills).
extern const std::span<const RequiredRow> IFC4_REQUIRED_SLOTS;

}  // namespace korvo::exports::generated
"""
    return {
        "export/src/generated/conversion_tables.hpp": header,
        "export/src/generated/conversion_tables.cpp": "\n".join(text) + "\n",
    }
