// Filtering of written lines that name records an export leaves out: relationship-like records lose
// the references (or are withheld when a slot cannot spell the omission), and the aggregate slots of
// other records shrink where their schema allows.
#include <algorithm>

#include <fmt/format.h>

#include "korvo/core/unicode.hpp"
#include "korvo/exports/step_log.hpp"

namespace korvo::exports::step_log::refilter {
namespace {

// The fewest members a list slot of a presentation type may be cut down to. `position` counts from
// 0, and `relationship` consults these rows only when it is given a schema label.
struct PresentationRow {
  std::string_view schema;
  std::string_view keyword;
  std::uint8_t position;
  std::uint32_t minimum;
};

// The table is searched linearly, so its order carries no meaning. `relationship` withholds a
// record whose list becomes empty before it looks here, so a minimum of 0 or 1 never stops a
// rewrite. Only the IFCTEXTUREMAP rows at position 1, with a minimum of 3, can do so.
constexpr PresentationRow kPresentationRows[] = {
    {"IFC2X3", "IFCPRESENTATIONLAYERASSIGNMENT", 2, 1}, {"IFC2X3", "IFCPRESENTATIONLAYERWITHSTYLE", 2, 1},
    {"IFC2X3", "IFCPRESENTATIONLAYERWITHSTYLE", 7, 0},  {"IFC2X3", "IFCSTYLEDITEM", 1, 1},
    {"IFC2X3", "IFCSTYLEDREPRESENTATION", 3, 1},        {"IFC2X3", "IFCTEXTUREMAP", 0, 1},
    {"IFC4", "IFCINDEXEDCOLOURMAP", 3, 1},              {"IFC4", "IFCINDEXEDTRIANGLETEXTUREMAP", 0, 1},
    {"IFC4", "IFCINDEXEDTRIANGLETEXTUREMAP", 3, 1},     {"IFC4", "IFCPRESENTATIONLAYERASSIGNMENT", 2, 1},
    {"IFC4", "IFCPRESENTATIONLAYERWITHSTYLE", 2, 1},    {"IFC4", "IFCPRESENTATIONLAYERWITHSTYLE", 7, 0},
    {"IFC4", "IFCSTYLEDITEM", 1, 1},                    {"IFC4", "IFCSTYLEDREPRESENTATION", 3, 1},
    {"IFC4", "IFCTEXTUREMAP", 0, 1},                    {"IFC4", "IFCTEXTUREMAP", 1, 3},
    {"IFC4X3", "IFCINDEXEDCOLOURMAP", 3, 1},            {"IFC4X3", "IFCINDEXEDPOLYGONALTEXTUREMAP", 0, 1},
    {"IFC4X3", "IFCINDEXEDPOLYGONALTEXTUREMAP", 3, 1},  {"IFC4X3", "IFCINDEXEDTRIANGLETEXTUREMAP", 0, 1},
    {"IFC4X3", "IFCINDEXEDTRIANGLETEXTUREMAP", 3, 1},   {"IFC4X3", "IFCPRESENTATIONLAYERASSIGNMENT", 2, 1},
    {"IFC4X3", "IFCPRESENTATIONLAYERWITHSTYLE", 2, 1},  {"IFC4X3", "IFCPRESENTATIONLAYERWITHSTYLE", 7, 0},
    {"IFC4X3", "IFCSTYLEDITEM", 1, 1},                  {"IFC4X3", "IFCSTYLEDREPRESENTATION", 3, 1},
    {"IFC4X3", "IFCTEXTUREMAP", 0, 1},                  {"IFC4X3", "IFCTEXTUREMAP", 1, 3},
};

// Tells `filter_source_line` how far a list slot may shrink. `position` counts from 0, `minimum`
// is the fewest members a shortened list may have, and `optional` means that a list losing all its
// members may be written as "$".
struct AggregateRow {
  std::string_view schema;
  std::string_view keyword;
  std::uint8_t position;
  bool optional;
  std::uint32_t minimum;
};

// The aggregate attributes (lists and sets of references) per schema, sorted by schema, keyword and
// position.
constexpr AggregateRow kAggregateRows[] = {
    {"IFC2X3", "IFC2DCOMPOSITECURVE", 0, false, 1},
    {"IFC2X3", "IFCANNOTATIONCURVEOCCURRENCE", 1, false, 1},
    {"IFC2X3", "IFCANNOTATIONFILLAREA", 1, true, 1},
    {"IFC2X3", "IFCANNOTATIONFILLAREAOCCURRENCE", 1, false, 1},
    {"IFC2X3", "IFCANNOTATIONSURFACEOCCURRENCE", 1, false, 1},
    {"IFC2X3", "IFCANNOTATIONSYMBOLOCCURRENCE", 1, false, 1},
    {"IFC2X3", "IFCANNOTATIONTEXTOCCURRENCE", 1, false, 1},
    {"IFC2X3", "IFCAPPLIEDVALUERELATIONSHIP", 1, false, 1},
    {"IFC2X3", "IFCAPPROVALPROPERTYRELATIONSHIP", 0, false, 1},
    {"IFC2X3", "IFCARBITRARYPROFILEDEFWITHVOIDS", 3, false, 1},
    {"IFC2X3", "IFCCLASSIFICATIONITEMRELATIONSHIP", 1, false, 1},
    {"IFC2X3", "IFCCLASSIFICATIONNOTATION", 0, false, 1},
    {"IFC2X3", "IFCCLOSEDSHELL", 0, false, 1},
    {"IFC2X3", "IFCCOMPLEXPROPERTY", 3, false, 1},
    {"IFC2X3", "IFCCOMPOSITECURVE", 0, false, 1},
    {"IFC2X3", "IFCCONNECTEDFACESET", 0, false, 1},
    {"IFC2X3", "IFCCONSTRAINTAGGREGATIONRELATIONSHIP", 3, false, 1},
    {"IFC2X3", "IFCCONSTRAINTRELATIONSHIP", 3, false, 1},
    {"IFC2X3", "IFCCONSTRUCTIONMATERIALRESOURCE", 9, true, 1},
    {"IFC2X3", "IFCCURVEBOUNDEDPLANE", 2, false, 0},
    {"IFC2X3", "IFCCURVESTYLEFONT", 1, false, 1},
    {"IFC2X3", "IFCDERIVEDUNIT", 0, false, 1},
    {"IFC2X3", "IFCDIMENSIONCURVE", 1, false, 1},
    {"IFC2X3", "IFCDIMENSIONCURVETERMINATOR", 1, false, 1},
    {"IFC2X3", "IFCDOCUMENTINFORMATION", 3, true, 1},
    {"IFC2X3", "IFCDOCUMENTINFORMATION", 9, true, 1},
    {"IFC2X3", "IFCDOCUMENTINFORMATIONRELATIONSHIP", 1, false, 1},
    {"IFC2X3", "IFCEDGELOOP", 0, false, 1},
    {"IFC2X3", "IFCELEMENTQUANTITY", 5, false, 1},
    {"IFC2X3", "IFCEXTENDEDMATERIALPROPERTIES", 1, false, 1},
    {"IFC2X3", "IFCFACE", 0, false, 1},
    {"IFC2X3", "IFCFACEBASEDSURFACEMODEL", 0, false, 1},
    {"IFC2X3", "IFCFACESURFACE", 0, false, 1},
    {"IFC2X3", "IFCFACETEDBREPWITHVOIDS", 1, false, 1},
    {"IFC2X3", "IFCFILLAREASTYLETILES", 1, false, 1},
    {"IFC2X3", "IFCGRID", 7, false, 1},
    {"IFC2X3", "IFCGRID", 8, false, 1},
    {"IFC2X3", "IFCGRID", 9, true, 1},
    {"IFC2X3", "IFCINVENTORY", 7, false, 1},
    {"IFC2X3", "IFCIRREGULARTIMESERIES", 8, false, 1},
    {"IFC2X3", "IFCLIBRARYINFORMATION", 4, true, 1},
    {"IFC2X3", "IFCLIGHTINTENSITYDISTRIBUTION", 1, false, 1},
    {"IFC2X3", "IFCMATERIALDEFINITIONREPRESENTATION", 2, false, 1},
    {"IFC2X3", "IFCMATERIALLAYERSET", 0, false, 1},
    {"IFC2X3", "IFCMATERIALLIST", 0, false, 1},
    {"IFC2X3", "IFCMECHANICALSTEELMATERIALPROPERTIES", 12, true, 1},
    {"IFC2X3", "IFCOPENSHELL", 0, false, 1},
    {"IFC2X3", "IFCORGANIZATION", 3, true, 1},
    {"IFC2X3", "IFCORGANIZATION", 4, true, 1},
    {"IFC2X3", "IFCORGANIZATIONRELATIONSHIP", 3, false, 1},
    {"IFC2X3", "IFCPATH", 0, false, 1},
    {"IFC2X3", "IFCPERSON", 3, true, 1},
    {"IFC2X3", "IFCPERSON", 4, true, 1},
    {"IFC2X3", "IFCPERSON", 5, true, 1},
    {"IFC2X3", "IFCPERSON", 6, true, 1},
    {"IFC2X3", "IFCPERSON", 7, true, 1},
    {"IFC2X3", "IFCPERSONANDORGANIZATION", 2, true, 1},
    {"IFC2X3", "IFCPHYSICALCOMPLEXQUANTITY", 2, false, 1},
    {"IFC2X3", "IFCPRESENTATIONLAYERWITHSTYLE", 2, false, 1},
    {"IFC2X3", "IFCPRESENTATIONLAYERWITHSTYLE", 7, false, 0},
    {"IFC2X3", "IFCPRODUCTDEFINITIONSHAPE", 2, false, 1},
    {"IFC2X3", "IFCPRODUCTREPRESENTATION", 2, false, 1},
    {"IFC2X3", "IFCPROJECT", 7, false, 1},
    {"IFC2X3", "IFCPROJECTIONCURVE", 1, false, 1},
    {"IFC2X3", "IFCPROJECTORDERRECORD", 5, false, 1},
    {"IFC2X3", "IFCPROPERTYCONSTRAINTRELATIONSHIP", 1, false, 1},
    {"IFC2X3", "IFCPROPERTYSET", 4, false, 1},
    {"IFC2X3", "IFCREFERENCESVALUEDOCUMENT", 1, false, 1},
    {"IFC2X3", "IFCREGULARTIMESERIES", 9, false, 1},
    {"IFC2X3", "IFCREINFORCEMENTDEFINITIONPROPERTIES", 5, false, 1},
    {"IFC2X3", "IFCREPRESENTATION", 3, false, 1},
    {"IFC2X3", "IFCSECTIONREINFORCEMENTPROPERTIES", 5, false, 1},
    {"IFC2X3", "IFCSHAPEASPECT", 0, false, 1},
    {"IFC2X3", "IFCSHAPEREPRESENTATION", 3, false, 1},
    {"IFC2X3", "IFCSOUNDPROPERTIES", 6, false, 1},
    {"IFC2X3", "IFCSTRUCTURALANALYSISMODEL", 7, true, 1},
    {"IFC2X3", "IFCSTRUCTURALANALYSISMODEL", 8, true, 1},
    {"IFC2X3", "IFCSTRUCTURALLINEARACTIONVARYING", 13, false, 1},
    {"IFC2X3", "IFCSTYLEDITEM", 1, false, 1},
    {"IFC2X3", "IFCSTYLEDREPRESENTATION", 3, false, 1},
    {"IFC2X3", "IFCSURFACESTYLEWITHTEXTURES", 0, false, 1},
    {"IFC2X3", "IFCTABLE", 1, false, 1},
    {"IFC2X3", "IFCTERMINATORSYMBOL", 1, false, 1},
    {"IFC2X3", "IFCTEXTURECOORDINATEGENERATOR", 1, false, 1},
    {"IFC2X3", "IFCTEXTUREMAP", 0, false, 1},
    {"IFC2X3", "IFCTOPOLOGYREPRESENTATION", 3, false, 1},
    {"IFC2X3", "IFCWORKPLAN", 7, true, 1},
    {"IFC2X3", "IFCWORKSCHEDULE", 7, true, 1},
    {"IFC4", "IFCADVANCEDBREPWITHVOIDS", 1, false, 1},
    {"IFC4", "IFCADVANCEDFACE", 0, false, 1},
    {"IFC4", "IFCANNOTATIONFILLAREA", 1, true, 1},
    {"IFC4", "IFCAPPLIEDVALUE", 9, true, 1},
    {"IFC4", "IFCAPPROVALRELATIONSHIP", 3, false, 1},
    {"IFC4", "IFCARBITRARYPROFILEDEFWITHVOIDS", 3, false, 1},
    {"IFC4", "IFCBOUNDARYCURVE", 0, false, 1},
    {"IFC4", "IFCCLOSEDSHELL", 0, false, 1},
    {"IFC4", "IFCCOMPLEXPROPERTY", 3, false, 1},
    {"IFC4", "IFCCOMPLEXPROPERTYTEMPLATE", 6, true, 1},
    {"IFC4", "IFCCOMPOSITECURVE", 0, false, 1},
    {"IFC4", "IFCCOMPOSITECURVEONSURFACE", 0, false, 1},
    {"IFC4", "IFCCONNECTEDFACESET", 0, false, 1},
    {"IFC4", "IFCCONSTRUCTIONEQUIPMENTRESOURCE", 8, true, 1},
    {"IFC4", "IFCCONSTRUCTIONMATERIALRESOURCE", 8, true, 1},
    {"IFC4", "IFCCONSTRUCTIONPRODUCTRESOURCE", 8, true, 1},
    {"IFC4", "IFCCOSTITEM", 7, true, 1},
    {"IFC4", "IFCCOSTITEM", 8, true, 1},
    {"IFC4", "IFCCOSTVALUE", 9, true, 1},
    {"IFC4", "IFCCREWRESOURCE", 8, true, 1},
    {"IFC4", "IFCCURVEBOUNDEDPLANE", 2, false, 0},
    {"IFC4", "IFCCURVEBOUNDEDSURFACE", 1, false, 1},
    {"IFC4", "IFCCURVESTYLEFONT", 1, false, 1},
    {"IFC4", "IFCDERIVEDUNIT", 0, false, 1},
    {"IFC4", "IFCDOCUMENTINFORMATION", 9, true, 1},
    {"IFC4", "IFCDOCUMENTINFORMATIONRELATIONSHIP", 3, false, 1},
    {"IFC4", "IFCEDGELOOP", 0, false, 1},
    {"IFC4", "IFCELEMENTQUANTITY", 5, false, 1},
    {"IFC4", "IFCFACE", 0, false, 1},
    {"IFC4", "IFCFACEBASEDSURFACEMODEL", 0, false, 1},
    {"IFC4", "IFCFACESURFACE", 0, false, 1},
    {"IFC4", "IFCFACETEDBREPWITHVOIDS", 1, false, 1},
    {"IFC4", "IFCFILLAREASTYLETILES", 0, false, 2},
    {"IFC4", "IFCFILLAREASTYLETILES", 1, false, 1},
    {"IFC4", "IFCGRID", 7, false, 1},
    {"IFC4", "IFCGRID", 8, false, 1},
    {"IFC4", "IFCGRID", 9, true, 1},
    {"IFC4", "IFCINDEXEDTRIANGLETEXTUREMAP", 0, false, 1},
    {"IFC4", "IFCINDEXEDTRIANGLETEXTUREMAP", 3, true, 1},
    {"IFC4", "IFCINTERSECTIONCURVE", 1, false, 1},
    {"IFC4", "IFCINVENTORY", 7, true, 1},
    {"IFC4", "IFCIRREGULARTIMESERIES", 8, false, 1},
    {"IFC4", "IFCLABORRESOURCE", 8, true, 1},
    {"IFC4", "IFCLIGHTINTENSITYDISTRIBUTION", 1, false, 1},
    {"IFC4", "IFCMATERIALCONSTITUENTSET", 2, true, 1},
    {"IFC4", "IFCMATERIALDEFINITIONREPRESENTATION", 2, false, 1},
    {"IFC4", "IFCMATERIALLAYERSET", 0, false, 1},
    {"IFC4", "IFCMATERIALLIST", 0, false, 1},
    {"IFC4", "IFCMATERIALPROFILESET", 2, false, 1},
    {"IFC4", "IFCMATERIALPROPERTIES", 2, false, 1},
    {"IFC4", "IFCMATERIALRELATIONSHIP", 3, false, 1},
    {"IFC4", "IFCOBJECTIVE", 7, true, 1},
    {"IFC4", "IFCOPENSHELL", 0, false, 1},
    {"IFC4", "IFCORGANIZATION", 3, true, 1},
    {"IFC4", "IFCORGANIZATION", 4, true, 1},
    {"IFC4", "IFCORGANIZATIONRELATIONSHIP", 3, false, 1},
    {"IFC4", "IFCOUTERBOUNDARYCURVE", 0, false, 1},
    {"IFC4", "IFCPATH", 0, false, 1},
    {"IFC4", "IFCPERSON", 3, true, 1},
    {"IFC4", "IFCPERSON", 4, true, 1},
    {"IFC4", "IFCPERSON", 5, true, 1},
    {"IFC4", "IFCPERSON", 6, true, 1},
    {"IFC4", "IFCPERSON", 7, true, 1},
    {"IFC4", "IFCPERSONANDORGANIZATION", 2, true, 1},
    {"IFC4", "IFCPHYSICALCOMPLEXQUANTITY", 2, false, 1},
    {"IFC4", "IFCPOLYGONALFACESET", 2, false, 1},
    {"IFC4", "IFCPOLYGONALFACESET", 3, true, 1},
    {"IFC4", "IFCPRESENTATIONLAYERWITHSTYLE", 2, false, 1},
    {"IFC4", "IFCPRESENTATIONLAYERWITHSTYLE", 7, false, 0},
    {"IFC4", "IFCPRODUCTDEFINITIONSHAPE", 2, false, 1},
    {"IFC4", "IFCPRODUCTREPRESENTATION", 2, false, 1},
    {"IFC4", "IFCPROFILEPROPERTIES", 2, false, 1},
    {"IFC4", "IFCPROJECT", 7, true, 1},
    {"IFC4", "IFCPROJECTLIBRARY", 7, true, 1},
    {"IFC4", "IFCPROPERTYSET", 4, false, 1},
    {"IFC4", "IFCPROPERTYSETTEMPLATE", 6, false, 1},
    {"IFC4", "IFCRECURRENCEPATTERN", 1, true, 1},
    {"IFC4", "IFCRECURRENCEPATTERN", 2, true, 1},
    {"IFC4", "IFCRECURRENCEPATTERN", 3, true, 1},
    {"IFC4", "IFCRECURRENCEPATTERN", 7, true, 1},
    {"IFC4", "IFCREGULARTIMESERIES", 9, false, 1},
    {"IFC4", "IFCREINFORCEMENTDEFINITIONPROPERTIES", 5, false, 1},
    {"IFC4", "IFCREPRESENTATION", 3, false, 1},
    {"IFC4", "IFCSEAMCURVE", 1, false, 1},
    {"IFC4", "IFCSECTIONREINFORCEMENTPROPERTIES", 5, false, 1},
    {"IFC4", "IFCSHAPEASPECT", 0, false, 1},
    {"IFC4", "IFCSHAPEREPRESENTATION", 3, false, 1},
    {"IFC4", "IFCSTRUCTURALANALYSISMODEL", 7, true, 1},
    {"IFC4", "IFCSTRUCTURALANALYSISMODEL", 8, true, 1},
    {"IFC4", "IFCSTRUCTURALLOADCONFIGURATION", 1, false, 1},
    {"IFC4", "IFCSTRUCTURALLOADCONFIGURATION", 2, true, 1},
    {"IFC4", "IFCSTYLEDITEM", 1, false, 1},
    {"IFC4", "IFCSTYLEDREPRESENTATION", 3, false, 1},
    {"IFC4", "IFCSUBCONTRACTRESOURCE", 8, true, 1},
    {"IFC4", "IFCSURFACECURVE", 1, false, 1},
    {"IFC4", "IFCSURFACESTYLEWITHTEXTURES", 0, false, 1},
    {"IFC4", "IFCTABLE", 1, true, 1},
    {"IFC4", "IFCTABLE", 2, true, 1},
    {"IFC4", "IFCTEXTURECOORDINATEGENERATOR", 0, false, 1},
    {"IFC4", "IFCTEXTURECOORDINATEGENERATOR", 2, true, 1},
    {"IFC4", "IFCTEXTUREMAP", 0, false, 1},
    {"IFC4", "IFCTEXTUREMAP", 1, false, 3},
    {"IFC4", "IFCTOPOLOGYREPRESENTATION", 3, false, 1},
    {"IFC4", "IFCWORKCALENDAR", 6, true, 1},
    {"IFC4", "IFCWORKCALENDAR", 7, true, 1},
    {"IFC4", "IFCWORKPLAN", 7, true, 1},
    {"IFC4", "IFCWORKSCHEDULE", 7, true, 1},
    {"IFC4X3", "IFCADVANCEDBREPWITHVOIDS", 1, false, 1},
    {"IFC4X3", "IFCADVANCEDFACE", 0, false, 1},
    {"IFC4X3", "IFCANNOTATIONFILLAREA", 1, true, 1},
    {"IFC4X3", "IFCAPPLIEDVALUE", 9, true, 1},
    {"IFC4X3", "IFCAPPROVALRELATIONSHIP", 3, false, 1},
    {"IFC4X3", "IFCARBITRARYPROFILEDEFWITHVOIDS", 3, false, 1},
    {"IFC4X3", "IFCBOUNDARYCURVE", 0, false, 1},
    {"IFC4X3", "IFCCLOSEDSHELL", 0, false, 1},
    {"IFC4X3", "IFCCOMPLEXPROPERTY", 3, false, 1},
    {"IFC4X3", "IFCCOMPLEXPROPERTYTEMPLATE", 6, true, 1},
    {"IFC4X3", "IFCCOMPOSITECURVE", 0, false, 1},
    {"IFC4X3", "IFCCOMPOSITECURVEONSURFACE", 0, false, 1},
    {"IFC4X3", "IFCCONNECTEDFACESET", 0, false, 1},
    {"IFC4X3", "IFCCONSTRUCTIONEQUIPMENTRESOURCE", 8, true, 1},
    {"IFC4X3", "IFCCONSTRUCTIONMATERIALRESOURCE", 8, true, 1},
    {"IFC4X3", "IFCCONSTRUCTIONPRODUCTRESOURCE", 8, true, 1},
    {"IFC4X3", "IFCCOSTITEM", 7, true, 1},
    {"IFC4X3", "IFCCOSTITEM", 8, true, 1},
    {"IFC4X3", "IFCCOSTVALUE", 9, true, 1},
    {"IFC4X3", "IFCCREWRESOURCE", 8, true, 1},
    {"IFC4X3", "IFCCURVEBOUNDEDPLANE", 2, false, 0},
    {"IFC4X3", "IFCCURVEBOUNDEDSURFACE", 1, false, 1},
    {"IFC4X3", "IFCCURVESTYLEFONT", 1, false, 1},
    {"IFC4X3", "IFCDERIVEDUNIT", 0, false, 1},
    {"IFC4X3", "IFCDOCUMENTINFORMATION", 9, true, 1},
    {"IFC4X3", "IFCDOCUMENTINFORMATIONRELATIONSHIP", 3, false, 1},
    {"IFC4X3", "IFCEDGELOOP", 0, false, 1},
    {"IFC4X3", "IFCELEMENTQUANTITY", 5, false, 1},
    {"IFC4X3", "IFCFACE", 0, false, 1},
    {"IFC4X3", "IFCFACEBASEDSURFACEMODEL", 0, false, 1},
    {"IFC4X3", "IFCFACESURFACE", 0, false, 1},
    {"IFC4X3", "IFCFACETEDBREPWITHVOIDS", 1, false, 1},
    {"IFC4X3", "IFCFILLAREASTYLETILES", 0, false, 2},
    {"IFC4X3", "IFCFILLAREASTYLETILES", 1, false, 1},
    {"IFC4X3", "IFCGRADIENTCURVE", 0, false, 1},
    {"IFC4X3", "IFCGRID", 7, false, 1},
    {"IFC4X3", "IFCGRID", 8, false, 1},
    {"IFC4X3", "IFCGRID", 9, true, 1},
    {"IFC4X3", "IFCINDEXEDPOLYGONALTEXTUREMAP", 0, false, 1},
    {"IFC4X3", "IFCINDEXEDPOLYGONALTEXTUREMAP", 3, false, 1},
    {"IFC4X3", "IFCINDEXEDTRIANGLETEXTUREMAP", 0, false, 1},
    {"IFC4X3", "IFCINDEXEDTRIANGLETEXTUREMAP", 3, true, 1},
    {"IFC4X3", "IFCINTERSECTIONCURVE", 1, false, 1},
    {"IFC4X3", "IFCINVENTORY", 7, true, 1},
    {"IFC4X3", "IFCIRREGULARTIMESERIES", 8, false, 1},
    {"IFC4X3", "IFCLABORRESOURCE", 8, true, 1},
    {"IFC4X3", "IFCLIGHTINTENSITYDISTRIBUTION", 1, false, 1},
    {"IFC4X3", "IFCMATERIALCONSTITUENTSET", 2, true, 1},
    {"IFC4X3", "IFCMATERIALDEFINITIONREPRESENTATION", 2, false, 1},
    {"IFC4X3", "IFCMATERIALLAYERSET", 0, false, 1},
    {"IFC4X3", "IFCMATERIALLIST", 0, false, 1},
    {"IFC4X3", "IFCMATERIALPROFILESET", 2, false, 1},
    {"IFC4X3", "IFCMATERIALPROPERTIES", 2, false, 1},
    {"IFC4X3", "IFCMATERIALRELATIONSHIP", 3, false, 1},
    {"IFC4X3", "IFCOBJECTIVE", 7, true, 1},
    {"IFC4X3", "IFCOFFSETCURVEBYDISTANCES", 1, false, 1},
    {"IFC4X3", "IFCOPENSHELL", 0, false, 1},
    {"IFC4X3", "IFCORGANIZATION", 3, true, 1},
    {"IFC4X3", "IFCORGANIZATION", 4, true, 1},
    {"IFC4X3", "IFCORGANIZATIONRELATIONSHIP", 3, false, 1},
    {"IFC4X3", "IFCOUTERBOUNDARYCURVE", 0, false, 1},
    {"IFC4X3", "IFCPATH", 0, false, 1},
    {"IFC4X3", "IFCPERSON", 3, true, 1},
    {"IFC4X3", "IFCPERSON", 4, true, 1},
    {"IFC4X3", "IFCPERSON", 5, true, 1},
    {"IFC4X3", "IFCPERSON", 6, true, 1},
    {"IFC4X3", "IFCPERSON", 7, true, 1},
    {"IFC4X3", "IFCPERSONANDORGANIZATION", 2, true, 1},
    {"IFC4X3", "IFCPHYSICALCOMPLEXQUANTITY", 2, false, 1},
    {"IFC4X3", "IFCPOLYGONALFACESET", 2, false, 1},
    {"IFC4X3", "IFCPOLYGONALFACESET", 3, true, 1},
    {"IFC4X3", "IFCPRESENTATIONLAYERWITHSTYLE", 2, false, 1},
    {"IFC4X3", "IFCPRESENTATIONLAYERWITHSTYLE", 7, false, 0},
    {"IFC4X3", "IFCPRODUCTDEFINITIONSHAPE", 2, false, 1},
    {"IFC4X3", "IFCPRODUCTREPRESENTATION", 2, false, 1},
    {"IFC4X3", "IFCPROFILEPROPERTIES", 2, false, 1},
    {"IFC4X3", "IFCPROJECT", 7, true, 1},
    {"IFC4X3", "IFCPROJECTLIBRARY", 7, true, 1},
    {"IFC4X3", "IFCPROPERTYSET", 4, false, 1},
    {"IFC4X3", "IFCPROPERTYSETTEMPLATE", 6, false, 1},
    {"IFC4X3", "IFCRECURRENCEPATTERN", 1, true, 1},
    {"IFC4X3", "IFCRECURRENCEPATTERN", 2, true, 1},
    {"IFC4X3", "IFCRECURRENCEPATTERN", 3, true, 1},
    {"IFC4X3", "IFCRECURRENCEPATTERN", 7, true, 1},
    {"IFC4X3", "IFCREGULARTIMESERIES", 9, false, 1},
    {"IFC4X3", "IFCREINFORCEMENTDEFINITIONPROPERTIES", 5, false, 1},
    {"IFC4X3", "IFCREPRESENTATION", 3, false, 1},
    {"IFC4X3", "IFCSEAMCURVE", 1, false, 1},
    {"IFC4X3", "IFCSECTIONREINFORCEMENTPROPERTIES", 5, false, 1},
    {"IFC4X3", "IFCSEGMENTEDREFERENCECURVE", 0, false, 1},
    {"IFC4X3", "IFCSHAPEASPECT", 0, false, 1},
    {"IFC4X3", "IFCSHAPEREPRESENTATION", 3, false, 1},
    {"IFC4X3", "IFCSTRUCTURALANALYSISMODEL", 7, true, 1},
    {"IFC4X3", "IFCSTRUCTURALANALYSISMODEL", 8, true, 1},
    {"IFC4X3", "IFCSTRUCTURALLOADCONFIGURATION", 1, false, 1},
    {"IFC4X3", "IFCSTRUCTURALLOADCONFIGURATION", 2, true, 1},
    {"IFC4X3", "IFCSTYLEDITEM", 1, false, 1},
    {"IFC4X3", "IFCSTYLEDREPRESENTATION", 3, false, 1},
    {"IFC4X3", "IFCSUBCONTRACTRESOURCE", 8, true, 1},
    {"IFC4X3", "IFCSURFACECURVE", 1, false, 1},
    {"IFC4X3", "IFCSURFACESTYLEWITHTEXTURES", 0, false, 1},
    {"IFC4X3", "IFCTABLE", 1, true, 1},
    {"IFC4X3", "IFCTABLE", 2, true, 1},
    {"IFC4X3", "IFCTEXTURECOORDINATEGENERATOR", 0, false, 1},
    {"IFC4X3", "IFCTEXTURECOORDINATEGENERATOR", 2, true, 1},
    {"IFC4X3", "IFCTEXTUREMAP", 0, false, 1},
    {"IFC4X3", "IFCTEXTUREMAP", 1, false, 3},
    {"IFC4X3", "IFCTOPOLOGYREPRESENTATION", 3, false, 1},
    {"IFC4X3", "IFCWORKCALENDAR", 6, true, 1},
    {"IFC4X3", "IFCWORKCALENDAR", 7, true, 1},
    {"IFC4X3", "IFCWORKPLAN", 7, true, 1},
    {"IFC4X3", "IFCWORKSCHEDULE", 7, true, 1},
};
// Pins the number of rows, so adding or dropping one fails to compile until the count is changed
// as well. It does not check the sort order, which both binary searches over the table depend on.
static_assert(std::size(kAggregateRows) == 307);

// Finds the row for one slot, or null when the table does not list that position as an aggregate.
// The caller then leaves the slot as it stands. Label and keyword must match exactly, so the
// keyword has to be in upper case.
const AggregateRow* aggregate_row(std::string_view label, std::string_view keyword, std::size_t position) {
  const auto less = [](const AggregateRow& r, std::pair<std::string_view, std::string_view> key) {
    return std::pair(r.schema, r.keyword) < key;
  };
  // The comparison leaves the position out, so the search lands on the first row of the type's
  // group. For IFCGRID in IFC2X3 that is the row for position 7.
  auto it = std::lower_bound(std::begin(kAggregateRows), std::end(kAggregateRows), std::pair(label, keyword), less);
  // Walks the rest of the group, which is at most a few rows long. Position 8 of IFCGRID is found
  // on the second step, while position 3 runs off the group and gives null.
  for (; it != std::end(kAggregateRows) && it->schema == label && it->keyword == keyword; ++it) {
    if (it->position == position) return &*it;
  }
  return nullptr;
}

// Accepts only the exact labels the tables are keyed by; "ifc4" or a longer label gives none. The
// result views the caller's text and owns nothing. Without a label, `filter_source_line` applies
// no minimums to presentation types and leaves the aggregate slots of other types alone.
std::optional<std::string_view> normalised(std::string_view label) {
  if (label == "IFC2X3" || label == "IFC4" || label == "IFC4X3") return label;
  return std::nullopt;
}

// Three views that, put together in order, spell the whole argument. Replacing only `core`
// therefore keeps the white space around a value as it was written. The views point into the
// argument text and must not outlive it.
struct Framed {
  std::string_view lead, core, trail;
};

// For " (#1) " the lead is one space, the core is "(#1)" and the trail is one space. The offset is
// computed by pointer subtraction, which relies on `trim` returning a view into the same text.
Framed framed(std::string_view arg) {
  const std::string_view core = core::unicode::trim(arg);
  // A blank argument goes wholly into `lead`. Its core is empty, so it counts neither as a list
  // nor as a reference.
  if (core.empty()) return {arg, {}, {}};
  const auto start = static_cast<std::size_t>(core.data() - arg.data());
  return {arg.substr(0, start), core, arg.substr(start + core.size())};
}

// Looks only at the first and last character. A typed value such as IFCLABEL('x') begins with its
// keyword and is not a list. The size check comes first because `front` and `back` need a
// non-empty view, and `keep_items` later strips two characters.
bool is_list(std::string_view core) { return core.size() >= 2 && core.front() == '(' && core.back() == ')'; }

// `items` counts the members before filtering and `kept` holds the survivors in their original
// order. Equal sizes mean that nothing was removed, which is how both callers test for a change.
// The survivors are views into the text of the list.
struct Kept {
  std::size_t items = 0;
  std::vector<std::string_view> kept;
};

// The core must have passed `is_list`, since its first and last characters are cut off unseen.
// With #7 removed, (#5,#7,'a') gives 3 items and keeps #5 and 'a'.
Kept keep_items(std::string_view core, const Removed& removed) {
  Kept k;
  const std::string_view inner = core.substr(1, core.size() - 2);
  // An empty list counts as zero kept out of zero. Callers therefore see it as untouched, not as a
  // list that lost all its members.
  if (core::unicode::trim(inner).empty()) return k;
  const auto items = list_items(inner);
  k.items = items.size();
  for (const std::string_view item : items) {
    const auto id = bare_ref(item);
    // Only a member that is itself a plain reference can be dropped. Literals, typed values and
    // nested lists stay, even when a nested list contains a removed id.
    if (!id || !removed(*id)) k.kept.push_back(item);
  }
  return k;
}

// Writes the members separated by bare commas, with the original white space only outside the
// parentheses: "( #1 , #2 )" becomes "(#1,#2)". Both callers pass at least one member, because a
// list that lost everything is handled before this point.
std::string joined_list(const Framed& f, const std::vector<std::string_view>& items) {
  std::string out(f.lead);
  out.push_back('(');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(items[i]);
  }
  out.push_back(')');
  out.append(f.trail);
  return out;
}

// Puts the arguments back between the parts of the line that surround them. Each argument carries
// its own white space, so joining with bare commas leaves the untouched ones as they were. `args`
// must hold every argument of the record, not just the changed ones. A line with no recognisable
// frame comes back as it is.
std::string rebuild(std::string_view line, const std::vector<std::string>& args) {
  auto frame = step_record_frame::record_frame(line);
  if (!frame) return std::string(line);
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(args[i]);
  }
  return frame->with_args(line, joined);
}

}  // namespace

// Splits at commas that lie outside parentheses, string literals and comments, so "#1,(2,3),'a,b'"
// gives three items. The items are trimmed views into `text` and still contain any comments, which
// `bare_ref` strips when it reads them.
std::vector<std::string_view> list_items(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t depth = 0;
  std::size_t start = 0;
  std::size_t i = 0;
  // An item that ends at a comma is kept even when it is blank, so later items keep their
  // position. The piece after the last comma is dropped when blank. Thus "#1,," gives "#1" and one
  // empty item, and blank text gives no items at all.
  const auto push = [&](std::size_t end, bool always) {
    const std::string_view item = core::unicode::trim(text.substr(start, end - start));
    if (always || !item.empty()) items.push_back(item);
  };
  while (i < text.size()) {
    const char c = text[i];
    // A literal is skipped as a whole, so commas, parentheses and comment marks inside it have no
    // effect on the split.
    if (c == '\'') {
      std::size_t j = i + 1;
      bool closed = false;
      while (j < text.size()) {
        if (text[j] == '\'') {
          // Two apostrophes in a row stand for one apostrophe inside a STEP string, so the pair
          // does not close the literal.
          if (j + 1 < text.size() && text[j + 1] == '\'') {
            j += 2;
            continue;
          }
          if (j >= 3 && text.substr(j - 3, 3) == "\\S\\" && j - 3 > i) {
            ++j;
            continue;
          }
          closed = true;
          break;
        }
        ++j;
      }
      // A literal that is never closed ends the scan. Everything from the last split onwards then
      // becomes one final item, so no comma inside the broken literal splits it.
      if (!closed) break;
      i = j + 1;
      continue;
    }
    // A comment is skipped in the same way, and one that is never closed also ends the scan. The
    // search starts two characters on, so the star of the opening mark cannot serve as part of the
    // closing one.
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto close = text.find("*/", i + 2);
      if (close == std::string_view::npos) break;
      i = close + 2;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // An unmatched closing parenthesis is ignored. Decrementing an unsigned zero would wrap to a
      // huge depth, and no later comma would split.
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      push(i, true);
      start = i + 1;
    }
    ++i;
  }
  push(text.size(), false);
  return items;
}

std::optional<std::uint32_t> bare_ref(std::string_view text) {
  for (;;) {
    // Each round trims and removes one comment from the front or the back, then starts again,
    // because removing a comment can expose more white space or another comment. Every round that
    // continues shortens the text, so the loop ends.
    text = core::unicode::trim(text);
    if (text.size() >= 2 && text.starts_with("/*")) {
      const auto close = text.find("*/", 2);
      if (close == std::string_view::npos) break;
      text.remove_prefix(close + 2);
      continue;
    }
    if (text.size() >= 2 && text.ends_with("*/")) {
      const auto open = text.substr(0, text.size() - 2).rfind("/*");
      if (open == std::string_view::npos) break;
      text = text.substr(0, open);
      continue;
    }
    break;
  }
  if (text.size() < 2 || text[0] != '#') return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit sum cannot wrap however many digits follow. 4294967295 is accepted and 4294967296
    // gives none.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Tells whether a type has any aggregate row without looking at positions. `filter_source_line`
// asks this before it splits a line, so types outside the table cost one binary search. The
// ordering must stay the same as in `aggregate_row`, since both rely on one sort order.
bool has_aggregate_rows(std::string_view label, std::string_view keyword) {
  const auto less = [](const AggregateRow& r, std::pair<std::string_view, std::string_view> key) {
    return std::pair(r.schema, r.keyword) < key;
  };
  const auto it =
      std::lower_bound(std::begin(kAggregateRows), std::end(kAggregateRows), std::pair(label, keyword), less);
  return it != std::end(kAggregateRows) && it->schema == label && it->keyword == keyword;
}

// Checks every slot of the record. With #7 removed, (#5,#7) becomes (#5), while a lone #7 or a
// list (#7) withholds the record. A withheld result has no text here; `filter_source_line` adds
// the message. Passing no label switches the minimum counts off.
Outcome relationship(std::string_view line, const Removed& removed, std::optional<std::string_view> label) {
  const auto slots = lines::read_slots(line);
  if (!slots) {
    // When the slots cannot be read, no reference can be tested. Text that opens a record is then
    // withheld, and other text passes unchanged.
    return {step_record_frame::opens_record(line) ? Outcome::Kind::Withheld : Outcome::Kind::Unchanged, {}};
  }
  if (slots->args.empty()) return {};
  std::vector<std::string> args = slots->args;
  bool changed = false;
  // `k` counts from 1 here, while the table positions count from 0. That is why the arguments and
  // the rows are both addressed with `k - 1`.
  for (std::size_t k = 1; k <= args.size(); ++k) {
    const Framed f = framed(args[k - 1]);
    if (!is_list(f.core)) {
      const auto id = bare_ref(f.core);
      if (id && removed(*id)) {
        // The one single-valued slot that can be emptied instead of withholding the record: the
        // tenth of exactly ten arguments becomes "$", the STEP spelling of an unset value. With
        // any other argument count a removed reference there withholds the record, as it does
        // elsewhere.
        if (slots->keyword == "IFCRELCONNECTSSTRUCTURALMEMBER" && args.size() == 10 && k == 10) {
          args[k - 1] = std::string(f.lead) + "$" + std::string(f.trail);
          changed = true;
          continue;
        }
        return {Outcome::Kind::Withheld, {}};
      }
      continue;
    }
    const Kept k2 = keep_items(f.core, removed);
    // Nothing was dropped, so the slot keeps its original spelling, including the spacing between
    // members that `joined_list` would lose.
    if (k2.kept.size() == k2.items) continue;
    // Withholding returns at once and discards the rewrites made to earlier slots, since `args` is
    // only a copy.
    if (k2.kept.empty()) return {Outcome::Kind::Withheld, {}};
    if (label) {
      const auto row = std::find_if(std::begin(kPresentationRows), std::end(kPresentationRows), [&](const auto& r) {
        return r.schema == *label && r.keyword == slots->keyword && r.position == k - 1;
      });
      // Too few members would remain, so the slot keeps its original text. For IFCTEXTUREMAP
      // position 1 in IFC4, four members less one are rewritten as three, but three less one stay
      // as they were. A slot without a row has no minimum and is always shortened.
      if (row != std::end(kPresentationRows) && row->minimum > k2.kept.size()) continue;
    }
    args[k - 1] = joined_list(f, k2.kept);
    changed = true;
  }
  if (!changed) return {};
  return {Outcome::Kind::Rewritten, rebuild(line, args)};
}

// Sends a line down one of three routes by its type: relationships, presentation types, and other
// types with aggregate rows. The keyword tests are exact, so `type_name` must be in upper case.
// `deletes_any` matters only to the third route; the first two run whatever it says.
Outcome filter_source_line(std::string_view line, std::uint32_t id, std::string_view type_name,
                           std::string_view label, const Removed& removed, bool deletes_any) {
  // The prefix alone selects this route, before the label is looked at, so relationships are
  // filtered alike in every schema and with no minimum counts.
  if (type_name.size() >= 6 && type_name.starts_with("IFCREL")) {
    Outcome out = relationship(line, removed, std::nullopt);
    // For a withheld record `text` holds a message for the reader, not a line to write. Callers
    // have to look at `kind` before they use it.
    if (out.kind == Outcome::Kind::Withheld) {
      out.text = fmt::format(
          "Relationship #{} ({}) was withheld from the export: it names at least one entity that has no line in "
          "this export, in a slot with no spelling for an omitted reference (a single-valued attribute, or a set "
          "whose every member is omitted). Anything else that relationship associated is no longer associated in "
          "the output.",
          id, type_name);
    }
    return out;
  }
  const auto norm = normalised(label);
  static constexpr std::string_view kPresentation[] = {
      "IFCSTYLEDITEM", "IFCTEXTUREMAP", "IFCINDEXEDCOLOURMAP", "IFCSTYLEDREPRESENTATION",
      "IFCINDEXEDTRIANGLETEXTUREMAP", "IFCPRESENTATIONLAYERWITHSTYLE", "IFCINDEXEDPOLYGONALTEXTUREMAP",
      "IFCPRESENTATIONLAYERASSIGNMENT"};
  // These types follow the relationship rules, so they can be withheld, and their minimums come
  // from `kPresentationRows`. They are filtered under an unknown schema too, where `norm` is empty
  // and no minimum applies.
  if (std::find(std::begin(kPresentation), std::end(kPresentation), type_name) != std::end(kPresentation)) {
    Outcome out = relationship(line, removed, norm);
    if (out.kind == Outcome::Kind::Withheld) {
      out.text = fmt::format(
          "Entity #{} ({}) was withheld from the export: it names at least one entity that has no line in this "
          "export, in a slot with no spelling for an omitted reference (a single-valued attribute, or a set whose "
          "every member is omitted).",
          id, type_name);
    }
    return out;
  }
  // The remaining types are touched only when something is deleted, the schema is known and the
  // type has rows. The checks run from cheapest to dearest, and reading the slots comes last.
  if (!deletes_any || !norm || !has_aggregate_rows(*norm, type_name)) return {};
  const auto slots = lines::read_slots(line);
  // An unreadable line is left alone on this route, whereas `relationship` withholds one that
  // opens a record.
  if (!slots) return {};
  std::vector<std::string> args = slots->args;
  bool changed = false;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const Framed f = framed(args[k]);
    // Only lists are edited on this route. A single-valued reference stays as written, and nothing
    // here withholds the record.
    if (!is_list(f.core)) continue;
    const Kept kept = keep_items(f.core, removed);
    if (kept.kept.size() == kept.items) continue;
    // `k` counts from 0 in this loop, so it matches the table's `position` directly. A list that
    // has no row keeps all its members.
    const AggregateRow* row = aggregate_row(*norm, type_name, k);
    if (row == nullptr) continue;
    if (!kept.kept.empty()) {
      // The list is shortened only if enough members remain. For IFCFILLAREASTYLETILES position 0
      // in IFC4, with a minimum of 2, three members less one are rewritten, but two less one leave
      // the slot as it was.
      if (kept.kept.size() >= row->minimum) {
        args[k] = joined_list(f, kept.kept);
        changed = true;
      }
    } else if (row->optional) {
      // Every member was removed and the schema lets the attribute be absent, so it is written as
      // unset, as for position 3 of IFCORGANIZATION. A required list that would become empty keeps
      // its text.
      args[k] = std::string(f.lead) + "$" + std::string(f.trail);
      changed = true;
    }
  }
  if (!changed) return {};
  return {Outcome::Kind::Rewritten, rebuild(line, args)};
}

// Applies the relationship rules to a set of ids. All slots are examined, not just the list of
// related objects, so an id in a single-valued slot can withhold the line as well. None means that
// the line must be left out; otherwise the result is the complete line to write, changed or not.
std::optional<std::string> detach_related_objects(std::string_view line, const core::IdHashSet& ids) {
  const Outcome out = relationship(line, [&](std::uint32_t id) { return ids.contains(id); }, std::nullopt);
  switch (out.kind) {
    case Outcome::Kind::Withheld: return std::nullopt;
    case Outcome::Kind::Rewritten: return out.text;
    // Leaves the switch so that the original line is returned as a copy. The caller therefore
    // cannot tell an untouched line from a rewritten one without comparing the text.
    case Outcome::Kind::Unchanged: break;
  }
  return std::string(line);
}

}  // namespace korvo::exports::step_log::refilter
