// Service description (SCPD) documents written from the service records:
// the action list with argument directions and related variables, and the
// state table with types, defaults and allowed values or ranges.
#include "upnp_internal.h"

namespace vupnp {

namespace {

// Codes not listed are described as string.
const char* type_name(uint32_t code) {
    switch (code) {
    case VUPNP_TYPE_UI4: return "ui4";
    case VUPNP_TYPE_I4: return "i4";
    case VUPNP_TYPE_INT: return "int";
    case VUPNP_TYPE_BIN_BASE64: return "bin.base64";
    default: return "string";
    }
}

// Only the text is escaped, so name must be a plain tag name. Null text gives an empty element.
void text_element(std::string& out, const char* name, const char* text) {
    out += std::string("<") + name + ">" + xml_escape(text ? text : "") + "</" + name + ">\n";
}

void argument(std::string& out, const ArgumentInfo& a) {
    out += "<argument>\n";
    text_element(out, "name", a.name);
    // Any direction other than VUPNP_ARG_OUT is written as in.
    text_element(out, "direction", a.direction == VUPNP_ARG_OUT ? "out" : "in");
    if (a.relatedStateVariable)
        text_element(out, "relatedStateVariable", a.relatedStateVariable->name);
    out += "</argument>\n";
}

void action(std::string& out, const ActionInfo& a) {
    out += "<action>\n";
    text_element(out, "name", a.name);
    // The array ends with a null pointer. A missing or empty one leaves out argumentList
    // altogether.
    if (a.arguments && a.arguments[0]) {
        out += "<argumentList>\n";
        for (ArgumentInfo* const* it = a.arguments; *it; ++it) argument(out, **it);
        out += "</argumentList>\n";
    }
    out += "</action>\n";
}

// The flags decide how the same array is read: as a null-terminated list, or by position as
// minimum, maximum and step. The list wins when both flags are set, and with neither nothing is
// written.
void allowed(std::string& out, const StateVariableInfo& v) {
    if (!v.allowedValues) return;
    if (v.flags & VUPNP_SV_LIST) {
        out += "<allowedValueList>\n";
        for (const char* const* it = v.allowedValues; *it; ++it)
            text_element(out, "allowedValue", *it);
        out += "</allowedValueList>\n";
    } else if (v.flags & VUPNP_SV_RANGE) {
        out += "<allowedValueRange>\n";
        text_element(out, "minimum", v.allowedValues[0]);
        text_element(out, "maximum", v.allowedValues[1]);
        // The third slot is always read for a range, so the array needs it even without a step:
        // {"0", "100", null} gives a range with no step element.
        if (v.allowedValues[2]) text_element(out, "step", v.allowedValues[2]);
        out += "</allowedValueRange>\n";
    }
}

// Only VUPNP_SV_EVENTED counts here. A variable that is merely moderated says no, as its changes
// travel inside the LastChange text.
void state_variable(std::string& out, const StateVariableInfo& v) {
    out += (v.flags & VUPNP_SV_EVENTED) ? "<stateVariable sendEvents=\"yes\">\n"
                                        : "<stateVariable sendEvents=\"no\">\n";
    text_element(out, "name", v.name);
    text_element(out, "dataType", type_name(v.dataType));
    // An empty default is treated like none, so no empty defaultValue element appears.
    if (v.defaultValue && *v.defaultValue) text_element(out, "defaultValue", v.defaultValue);
    allowed(out, v);
    out += "</stateVariable>\n";
}

}  // namespace

std::string service_scpd(const ServiceInfo& info) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">\n"
        "<specVersion>\n<major>1</major>\n<minor>0</minor>\n</specVersion>\n";
    // Both outer lists are written even when the record has no entries, and actions come before
    // the state table.
    out += "<actionList>\n";
    if (info.actions)
        for (ActionInfo* const* it = info.actions; *it; ++it) action(out, **it);
    out += "</actionList>\n<serviceStateTable>\n";
    if (info.stateVariables)
        for (StateVariableInfo* const* it = info.stateVariables; *it; ++it)
            state_variable(out, **it);
    out += "</serviceStateTable>\n</scpd>\n";
    return out;
}

}  // namespace vupnp
