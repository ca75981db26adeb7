"""Figures the generated tables must reproduce. The generator refuses to write anything when one
of them does not come out, so a wrong schema file or a parser slip cannot reach the engine."""

from __future__ import annotations

from model import VersionModel, crc32


class CheckFailed(Exception):
    pass


class Checker:
    def __init__(self) -> None:
        self.failures: list[str] = []
        self.count = 0

    def eq(self, what: str, got, want) -> None:
        self.count += 1
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def true(self, what: str, cond: bool) -> None:
        self.eq(what, bool(cond), True)

    def raise_if_failed(self) -> None:
        if self.failures:
            raise CheckFailed(
                f"{len(self.failures)} of {self.count} schema checks failed:\n  " + "\n  ".join(self.failures)
            )


VERSION_FIGURES = {
    # label: (types, abstract, roots, empty attribute lists, longest list, its holder, attributes, min len, max len)
    "IFC2X3": (653, 97, 101, 14, 27, "IFCSTRUCTURALSTEELPROFILEPROPERTIES", 4014, 7, 46),
    "IFC4": (776, 123, 59, 21, 21, "IFCTASKTIMERECURRING", 5264, 6, 46),
    "IFC4X1": (801, 130, 59, 21, 21, "IFCTASKTIMERECURRING", 5390, 6, 46),
    "IFC4X2": (816, 129, 59, 20, 21, "IFCTASKTIMERECURRING", 5531, 6, 46),
    "IFC4X3": (876, 133, 61, 20, 21, "IFCTASKTIMERECURRING", 6004, 6, 46),
}

LEGACY_IN_ALL_FOUR = {
    "IFCBUILDINGELEMENT", "IFCBUILDINGELEMENTTYPE", "IFCDOORSTYLE", "IFCWINDOWSTYLE",
    "IFCPRESENTATIONSTYLEASSIGNMENT", "IFCPROXY",
}
LEGACY_IFC4_TO_4X2 = {
    "IFCBEAMSTANDARDCASE", "IFCCOLUMNSTANDARDCASE", "IFCDOORSTANDARDCASE", "IFCMEMBERSTANDARDCASE",
    "IFCOPENINGSTANDARDCASE", "IFCPLATESTANDARDCASE", "IFCSLABELEMENTEDCASE", "IFCSLABSTANDARDCASE",
    "IFCWALLELEMENTEDCASE", "IFCWINDOWSTANDARDCASE",
}
LEGACY_4X1_4X2 = {
    "IFCALIGNMENT2DHORIZONTAL", "IFCALIGNMENT2DHORIZONTALSEGMENT", "IFCALIGNMENT2DSEGMENT",
    "IFCALIGNMENT2DVERSEGCIRCULARARC", "IFCALIGNMENT2DVERSEGLINE", "IFCALIGNMENT2DVERSEGPARABOLICARC",
    "IFCALIGNMENT2DVERTICAL", "IFCALIGNMENT2DVERTICALSEGMENT", "IFCALIGNMENTCURVE", "IFCCIRCULARARCSEGMENT2D",
    "IFCCURVESEGMENT2D", "IFCDISTANCEEXPRESSION", "IFCLINESEGMENT2D", "IFCORIENTATIONEXPRESSION",
    "IFCTRANSITIONCURVESEGMENT2D",
}
IFC4X1_ADDS = LEGACY_4X1_4X2 | {
    "IFCALIGNMENT", "IFCLINEARPLACEMENT", "IFCLINEARPOSITIONINGELEMENT", "IFCOFFSETCURVE",
    "IFCOFFSETCURVEBYDISTANCES", "IFCPOSITIONINGELEMENT", "IFCREFERENT", "IFCSECTIONEDSOLID",
    "IFCSECTIONEDSOLIDHORIZONTAL", "IFCTRIANGULATEDIRREGULARNETWORK",
}
IFC4X2_ADDS = {
    "IFCBEARING", "IFCBEARINGTYPE", "IFCBRIDGE", "IFCBRIDGEPART", "IFCCAISSONFOUNDATION",
    "IFCCAISSONFOUNDATIONTYPE", "IFCDEEPFOUNDATION", "IFCDEEPFOUNDATIONTYPE", "IFCFACILITY", "IFCFACILITYPART",
    "IFCRELPOSITIONS", "IFCTENDONCONDUIT", "IFCTENDONCONDUITTYPE", "IFCVIBRATIONDAMPER", "IFCVIBRATIONDAMPERTYPE",
}
LEGACY_ABSTRACT = {
    "IFCBUILDINGELEMENT", "IFCBUILDINGELEMENTTYPE", "IFCBUILDINGELEMENTCOMPONENT", "IFCCURVESEGMENT2D",
    "IFCANNOTATIONOCCURRENCE", "IFCEDGEFEATURE", "IFCPREDEFINEDSYMBOL", "IFCALIGNMENT2DSEGMENT",
    "IFCALIGNMENT2DVERTICALSEGMENT",
}
FLAG_BYTES = {0x00, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x11, 0x12, 0x19, 0x20,
              0x23, 0x24, 0x25, 0x26, 0x27, 0x29, 0x31, 0x32, 0x39}

# Attribute names and flag bytes of the IFC4X3 tables.
IFC4X3_ROWS = {
    "IFCWALL": [("GlobalId", 0x05), ("OwnerHistory", 0x20), ("Name", 0x25), ("Description", 0x25),
                ("ObjectType", 0x25), ("ObjectPlacement", 0x20), ("Representation", 0x20), ("Tag", 0x25),
                ("PredefinedType", 0x26)],
    "IFCCARTESIANPOINT": [("Coordinates", 0x12)],
    "IFCPROPERTYSINGLEVALUE": [("Name", 0x05), ("Specification", 0x25), ("NominalValue", 0x39), ("Unit", 0x20)],
    "IFCRELVOIDSELEMENT": [("GlobalId", 0x05), ("OwnerHistory", 0x20), ("Name", 0x25), ("Description", 0x25),
                           ("RelatingBuildingElement", 0x00), ("RelatedOpeningElement", 0x00)],
    "IFCBOXEDHALFSPACE": [("BaseSurface", 0x00), ("AgreementFlag", 0x07), ("Enclosure", 0x00)],
    "IFCSIUNIT": [("Dimensions", 0x00), ("UnitType", 0x06), ("Prefix", 0x26), ("Name", 0x06)],
    "IFCRELDEFINESBYPROPERTIES": [("GlobalId", 0x05), ("OwnerHistory", 0x20), ("Name", 0x25),
                                  ("Description", 0x25), ("RelatedObjects", 0x11),
                                  ("RelatingPropertyDefinition", 0x19)],
    "IFCMEASUREWITHUNIT": [("ValueComponent", 0x19), ("UnitComponent", 0x00)],
    "IFCSITE": [("GlobalId", 0x05), ("OwnerHistory", 0x20), ("Name", 0x25), ("Description", 0x25),
                ("ObjectType", 0x25), ("ObjectPlacement", 0x20), ("Representation", 0x20), ("LongName", 0x25),
                ("CompositionType", 0x26), ("RefLatitude", 0x32), ("RefLongitude", 0x32), ("RefElevation", 0x23),
                ("LandTitleNumber", 0x25), ("SiteAddress", 0x20)],
    "IFCTRIMMEDCURVE": [("BasisCurve", 0x00), ("Trim1", 0x12), ("Trim2", 0x12), ("SenseAgreement", 0x07),
                        ("MasterRepresentation", 0x06)],
    "IFCBSPLINESURFACE": [("UDegree", 0x04), ("VDegree", 0x04), ("ControlPointsList", 0x12),
                          ("SurfaceForm", 0x06), ("UClosed", 0x07), ("VClosed", 0x07), ("SelfIntersect", 0x07)],
    "IFCCOMPOSITECURVE": [("Segments", 0x11), ("SelfIntersect", 0x07)],
    "IFCINDEXEDPOLYCURVE": [("Points", 0x00), ("Segments", 0x32), ("SelfIntersect", 0x27)],
    "IFCPOLYGONALFACESET": [("Coordinates", 0x00), ("Closed", 0x27), ("Faces", 0x11), ("PnIndex", 0x32)],
    "IFCCURVESEGMENT": [("Transition", 0x06), ("Placement", 0x00), ("SegmentStart", 0x09),
                        ("SegmentLength", 0x09), ("ParentCurve", 0x00)],
    "IFCSURFACESTYLERENDERING": [("SurfaceColour", 0x00), ("Transparency", 0x23), ("DiffuseColour", 0x29),
                                 ("TransmissionColour", 0x29), ("DiffuseTransmissionColour", 0x29),
                                 ("ReflectionColour", 0x29), ("SpecularColour", 0x29),
                                 ("SpecularHighlight", 0x29), ("ReflectanceMethod", 0x06)],
    "IFCQUANTITYCOUNT": [("Name", 0x05), ("Description", 0x25), ("Unit", 0x20), ("CountValue", 0x04),
                         ("Formula", 0x25)],
    "IFCQUANTITYNUMBER": [("Name", 0x05), ("Description", 0x25), ("Unit", 0x20), ("NumberValue", 0x03),
                          ("Formula", 0x25)],
    "IFCBLOBTEXTURE": [("RepeatS", 0x07), ("RepeatT", 0x07), ("Mode", 0x25), ("TextureTransform", 0x20),
                       ("Parameter", 0x32), ("RasterFormat", 0x05), ("RasterCode", 0x08)],
    "IFCRELASSIGNS": [("GlobalId", 0x05), ("OwnerHistory", 0x20), ("Name", 0x25), ("Description", 0x25),
                      ("RelatedObjects", 0x11), ("RelatedObjectsType", 0x27)],
}


def _flag(v: VersionModel, entity: str, attr: str):
    row = v.rows.get(entity)
    if row is None:
        return "absent"
    for a in row.attributes:
        if a.name == attr:
            return a.flags
    return "absent"


def check_versions(versions: dict[str, VersionModel], c: Checker) -> None:
    for label, figures in VERSION_FIGURES.items():
        v = versions[label]
        rows = list(v.rows.values())
        types, abstract, roots, empty, longest, holder, total, lo, hi = figures
        c.eq(f"{label} entity types", len(rows), types)
        c.eq(f"{label} abstract types", sum(r.abstract for r in rows), abstract)
        c.eq(f"{label} types without supertype", sum(r.parent is None for r in rows), roots)
        c.eq(f"{label} empty attribute lists", sum(not r.attributes for r in rows), empty)
        c.eq(f"{label} longest attribute list", max(len(r.attributes) for r in rows), longest)
        c.eq(f"{label} holder of the longest list",
             sorted(r.canonical for r in rows if len(r.attributes) == longest), [holder])
        c.eq(f"{label} explicit attributes", sum(len(r.attributes) for r in rows), total)
        c.eq(f"{label} name lengths", (min(map(len, v.rows)), max(map(len, v.rows))), (lo, hi))
        for r in rows:
            if r.parent:
                parent = v.rows[r.parent].attributes
                if [(a.name, a.flags) for a in r.attributes[:len(parent)]] != [(a.name, a.flags) for a in parent]:
                    c.failures.append(f"{label} {r.canonical}: list does not begin with its supertype's")
            for a in r.attributes:
                if (a.flags & 0x0F) > 9 or (a.flags & 0xC0):
                    c.failures.append(f"{label} {r.canonical}.{a.name}: bad flag byte {a.flags:#x}")

    n = {k: set(v.rows) for k, v in versions.items()}
    c.true("IFC4 inside IFC4X1", n["IFC4"] <= n["IFC4X1"])
    c.true("IFC4X1 inside IFC4X2", n["IFC4X1"] <= n["IFC4X2"])
    c.eq("names IFC4X1 adds to IFC4", n["IFC4X1"] - n["IFC4"], IFC4X1_ADDS)
    c.eq("names IFC4X2 adds to IFC4X1", n["IFC4X2"] - n["IFC4X1"], IFC4X2_ADDS)
    c.eq("names shared by IFC2X3 and IFC4", len(n["IFC2X3"] & n["IFC4"]), 539)
    later = n["IFC4"] | n["IFC4X1"] | n["IFC4X2"] | n["IFC4X3"]
    c.eq("IFC2X3 names in no later version", len(n["IFC2X3"] - later), 114)

    v3 = versions["IFC4X3"]
    c.eq("IFC4X3 flag bytes that occur", {a.flags for r in v3.rows.values() for a in r.attributes}, FLAG_BYTES)
    for entity, want in IFC4X3_ROWS.items():
        c.eq(f"IFC4X3 {entity} attributes", [(a.name, a.flags) for a in v3.rows[entity].attributes], want)
    for entity in ("IFCREPRESENTATIONITEM", "IFCGEOMETRICREPRESENTATIONITEM", "IFCLOOP", "IFCVERTEX", "IFCPOINT"):
        c.eq(f"IFC4X3 {entity} has no attribute", v3.rows[entity].attributes, [])
    for entity in ("IFCREINFORCINGMESHTYPE", "IFCTASKTIME"):
        c.eq(f"IFC4X3 {entity} attribute count", len(v3.rows[entity].attributes), 20)
    c.eq("IFC4X3 IFCWALL.Representation position",
         [a.name for a in v3.rows["IFCWALL"].attributes].index("Representation"), 6)
    c.eq("IFC4X3 IFCORIENTEDEDGE attributes",
         [a.name for a in v3.rows["IFCORIENTEDEDGE"].attributes],
         ["EdgeStart", "EdgeEnd", "EdgeElement", "Orientation"])

    # How the versions' own declarations differ.
    order = ["IFC2X3", "IFC4", "IFC4X1", "IFC4X2", "IFC4X3"]

    def across(what, fn, want):
        c.eq(what, [fn(versions[k]) for k in order], want)

    def attrs(entity):
        return lambda v: [a.name for a in v.rows[entity].attributes] if entity in v.rows else "absent"

    def parent(entity):
        return lambda v: v.rows[entity].parent if entity in v.rows else "absent"

    def abstract(entity):
        return lambda v: v.rows[entity].abstract if entity in v.rows else "absent"

    across("IFCWALL attribute count", lambda v: len(attrs("IFCWALL")(v)), [8, 9, 9, 9, 9])
    across("IFCWALL last attribute", lambda v: attrs("IFCWALL")(v)[-1],
           ["Tag", "PredefinedType", "PredefinedType", "PredefinedType", "PredefinedType"])
    across("IFCWALL.PredefinedType", lambda v: _flag(v, "IFCWALL", "PredefinedType"),
           ["absent", 0x26, 0x26, 0x26, 0x26])
    for label in order:
        v = versions[label]
        want = 0x00 if label == "IFC2X3" else 0x20
        bad = [r.canonical for r in v.rows.values()
               if "IFCROOT" in v.chain(r.canonical) and _flag(v, r.canonical, "OwnerHistory") != want]
        c.eq(f"{label} OwnerHistory byte under IFCROOT", bad, [])
    across("IFCOWNERHISTORY.ChangeAction", lambda v: _flag(v, "IFCOWNERHISTORY", "ChangeAction"),
           [0x06, 0x26, 0x26, 0x26, 0x26])
    for entity in ("IFCSITE", "IFCBUILDING", "IFCBUILDINGSTOREY"):
        across(f"{entity}.CompositionType", lambda v, e=entity: _flag(v, e, "CompositionType"),
               [0x06, 0x26, 0x26, 0x26, 0x26])
    across("IFCPROJECT supertype", parent("IFCPROJECT"), ["IFCOBJECT"] + ["IFCCONTEXT"] * 4)
    across("IFCPROJECT.RepresentationContexts", lambda v: _flag(v, "IFCPROJECT", "RepresentationContexts"),
           [0x11, 0x31, 0x31, 0x31, 0x31])
    across("IFCPROJECT.UnitsInContext", lambda v: _flag(v, "IFCPROJECT", "UnitsInContext"),
           [0x00, 0x20, 0x20, 0x20, 0x20])
    across("IFCRELSPACEBOUNDARY.RelatedBuildingElement",
           lambda v: _flag(v, "IFCRELSPACEBOUNDARY", "RelatedBuildingElement"), [0x20, 0, 0, 0, 0])
    across("IFCPROPERTYSINGLEVALUE second attribute", lambda v: attrs("IFCPROPERTYSINGLEVALUE")(v)[1],
           ["Description"] * 4 + ["Specification"])
    across("IFCPROPERTYSINGLEVALUE bytes",
           lambda v: [a.flags for a in v.rows["IFCPROPERTYSINGLEVALUE"].attributes], [[5, 0x25, 0x39, 0x20]] * 5)
    across("IFCQUANTITYCOUNT.CountValue", lambda v: _flag(v, "IFCQUANTITYCOUNT", "CountValue"),
           [0x03, 0x03, 0x03, 0x03, 0x04])
    across("IFCSURFACECURVESWEPTAREASOLID.StartParam",
           lambda v: _flag(v, "IFCSURFACECURVESWEPTAREASOLID", "StartParam"), [0x03, 0x23, 0x23, 0x23, 0x29])
    for label in order:
        v = versions[label]
        want = 0x26 if label != "IFC4X3" else 0x27
        bad = [r.canonical for r in v.rows.values()
               if "IFCRELASSIGNS" in v.chain(r.canonical)
               and _flag(v, r.canonical, "RelatedObjectsType") != want]
        c.eq(f"{label} RelatedObjectsType under IFCRELASSIGNS", bad, [])
    across("IFCPROJECTEDCRS.Name", lambda v: _flag(v, "IFCPROJECTEDCRS", "Name"),
           ["absent", 0x05, 0x05, 0x05, 0x25])
    across("IFCBUILDING supertype", parent("IFCBUILDING"),
           ["IFCSPATIALSTRUCTUREELEMENT"] * 3 + ["IFCFACILITY"] * 2)
    across("IFCBUILDINGSTOREY supertype", parent("IFCBUILDINGSTOREY"),
           ["IFCSPATIALSTRUCTUREELEMENT"] * 3 + ["IFCFACILITYPART", "IFCSPATIALSTRUCTUREELEMENT"])
    across("IFCFACILITYPART abstract", abstract("IFCFACILITYPART"), ["absent"] * 3 + [False, True])
    across("IFCFACILITYPART attributes", lambda v: len(attrs("IFCFACILITYPART")(v)) if "IFCFACILITYPART" in v.rows
           else "absent", ["absent"] * 3 + [9, 10])
    across("IFCLINEARPOSITIONINGELEMENT abstract", abstract("IFCLINEARPOSITIONINGELEMENT"),
           ["absent", "absent", True, False, False])
    across("IFCLINEARPOSITIONINGELEMENT attributes",
           lambda v: len(v.rows["IFCLINEARPOSITIONINGELEMENT"].attributes)
           if "IFCLINEARPOSITIONINGELEMENT" in v.rows else "absent", ["absent", "absent", 8, 8, 7])
    across("IFCPRODUCTREPRESENTATION abstract", abstract("IFCPRODUCTREPRESENTATION"), [False] + [True] * 4)
    across("IFCPROFILEDEF abstract", abstract("IFCPROFILEDEF"), [True] + [False] * 4)
    across("IFCELECTRICDISTRIBUTIONPOINT attributes",
           lambda v: len(v.rows["IFCELECTRICDISTRIBUTIONPOINT"].attributes)
           if "IFCELECTRICDISTRIBUTIONPOINT" in v.rows else "absent", [10] + ["absent"] * 4)
    c.eq("IFC2X3 IFCELECTRICDISTRIBUTIONPOINT ninth attribute",
         (versions["IFC2X3"].rows["IFCELECTRICDISTRIBUTIONPOINT"].attributes[8].name,
          versions["IFC2X3"].rows["IFCELECTRICDISTRIBUTIONPOINT"].attributes[8].flags),
         ("DistributionPointFunction", 0x06))
    across("IFCROOT supertype", parent("IFCROOT"), [None] * 5)
    c.eq("IFCFAN only in IFC4 and later", ["IFCFAN" in versions[k].rows for k in order],
         [False, True, True, True, True])


def check_union(union, versions: dict[str, VersionModel], c: Checker) -> None:
    """union: the UnionModel of the generator."""
    v3 = versions["IFC4X3"]
    names = union.canonical
    c.eq("union known types", len(names), 1021)
    c.eq("IFC4X3 types in the union", len(union.ifc4x3), 876)
    legacy = set(names[876:])
    c.eq("legacy-only types", len(legacy), 145)
    earlier = ["IFC2X3", "IFC4", "IFC4X1", "IFC4X2"]
    where = {n: tuple(k for k in earlier if n in versions[k].rows) for n in legacy}
    c.eq("legacy-only types of IFC2X3 alone", sum(w == ("IFC2X3",) for w in where.values()), 114)
    c.eq("legacy-only types of all four", {n for n, w in where.items() if w == tuple(earlier)}, LEGACY_IN_ALL_FOUR)
    c.eq("legacy-only types of IFC4 to IFC4X2", {n for n, w in where.items() if w == ("IFC4", "IFC4X1", "IFC4X2")},
         LEGACY_IFC4_TO_4X2)
    c.eq("legacy-only types of IFC4X1 and IFC4X2", {n for n, w in where.items() if w == ("IFC4X1", "IFC4X2")},
         LEGACY_4X1_4X2)
    c.eq("legacy-only types by version", [sum(k in w for w in where.values()) for k in earlier], [120, 16, 31, 31])
    c.eq("union is IFC4X3 plus the four versions",
         set(names), set(v3.rows).union(*(set(versions[k].rows) for k in earlier)))
    c.eq("canonical names distinct", len(set(names)), 1021)
    c.true("canonical names are the upper-cased schema names",
           all(cn == sn.upper() and sn.startswith("Ifc") and sn.isalnum() for cn, sn in zip(names, union.schema_names)))
    c.eq("canonical name lengths", (min(map(len, names)), max(map(len, names))), (6, 46))
    c.eq("six-byte names", [n for n in names if len(n) == 6], ["IFCFAN"])
    c.eq("46-byte names", sorted(n for n in names if len(n) == 46),
         ["IFCCARTESIANTRANSFORMATIONOPERATOR2DNONUNIFORM", "IFCCARTESIANTRANSFORMATIONOPERATOR3DNONUNIFORM"])
    ids = [crc32(n.encode()) for n in names]
    c.eq("type ids distinct", len(set(ids)), 1021)
    c.eq("type id of IFCCSGSOLID", crc32(b"IFCCSGSOLID"), 0x80052A42)
    c.eq("type id of the empty name", crc32(b""), 0)
    all_names = [union.schema_names[i] for i in union.all_order]
    c.eq("ALL size", len(all_names), 876)
    c.eq("ALL begins", all_names[:4], ["IfcActionRequest", "IfcActor", "IfcActorRole", "IfcActuator"])
    c.eq("ALL ends", all_names[-2:], ["IfcZShapeProfileDef", "IfcZone"])
    c.true("ALL in byte order", all_names == sorted(all_names, key=lambda s: s.encode()))
    c.true("IfcBSplineCurve before IfcBeam in ALL", all_names.index("IfcBSplineCurve") < all_names.index("IfcBeam"))

    parents = union.parents
    c.eq("union abstract types", sum(union.abstract), 142)
    c.eq("legacy-only abstract types", {names[i] for i in range(876, 1021) if union.abstract[i]}, LEGACY_ABSTRACT)
    c.eq("union roots", sum(p is None for p in parents), 84)
    for root in ("IFCROOT", "IFCREPRESENTATIONITEM", "IFCPROPERTYABSTRACTION", "IFCOBJECTPLACEMENT"):
        c.eq(f"{root} is a root", parents[names.index(root)], None)

    def chain(i):
        out = [i]
        while parents[out[-1]] is not None:
            out.append(parents[out[-1]])
            if len(out) > 1021:
                raise CheckFailed("cycle in the parent table")
        return out

    chains = [chain(i) for i in range(1021)]
    c.eq("longest chain", max(map(len, chains)), 9)
    c.eq("chain of IFCFAN", [names[i] for i in chains[names.index("IFCFAN")]],
         ["IFCFAN", "IFCFLOWMOVINGDEVICE", "IFCDISTRIBUTIONFLOWELEMENT", "IFCDISTRIBUTIONELEMENT", "IFCELEMENT",
          "IFCPRODUCT", "IFCOBJECT", "IFCOBJECTDEFINITION", "IFCROOT"])
    c.true("no IFC4X3 type has a legacy-only parent",
           all(parents[i] is None or parents[i] < 876 for i in range(876)))
    for child, parent in (("IFCWALL", "IFCBUILTELEMENT"), ("IFCBUILDINGELEMENTPART", "IFCELEMENTCOMPONENT"),
                          ("IFCBUILDINGELEMENT", "IFCELEMENT"), ("IFCBEAMSTANDARDCASE", "IFCBEAM"),
                          ("IFCBUILDINGELEMENTCOMPONENT", "IFCBUILDINGELEMENT")):
        p = parents[names.index(child)]
        c.eq(f"parent of {child}", names[p] if p is not None else None, parent)
    for n in ("IFCROOT", "IFCOBJECTDEFINITION", "IFCOBJECT", "IFCPRODUCT", "IFCELEMENT",
              "IFCSPATIALSTRUCTUREELEMENT", "IFCFACILITYPART", "IFCRELATIONSHIP", "IFCPROPERTY",
              "IFCREPRESENTATIONITEM"):
        c.true(f"{n} is abstract", union.abstract[names.index(n)])
    for n in ("IFCBUILTELEMENT", "IFCFACILITY", "IFCDISTRIBUTIONELEMENT", "IFCGROUP", "IFCTYPEPRODUCT", "IFCWALL"):
        c.true(f"{n} is not abstract", not union.abstract[names.index(n)])
    # Older schemas that share a legacy-only type agree on its supertype and abstract flag.
    for n in legacy:
        seen = {(versions[k].rows[n].parent, versions[k].rows[n].abstract) for k in earlier if n in versions[k].rows}
        if len(seen) != 1:
            c.failures.append(f"{n}: the older schemas disagree on supertype or abstract flag: {seen}")
    c.eq("legacy-only types have empty attribute lists", [names[i] for i in range(876, 1021) if union.attributes[i]],
         [])
    c.eq("union empty attribute lists", sum(not a for a in union.attributes), 165)
