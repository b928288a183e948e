// Private to the expression adapter (tessarin_transpiler.core.substitute.expr_adapter):
// the helpers its handlers share and the handlers themselves.
//
// Every handler is called with the adapter module's namespace as closure and
// the arguments (expr, el_map). Names are read from that namespace when a
// handler runs (the public converters, `is_scalar`, `tn`, `subs_expr`,
// `SubstituteError`), so the adapter behaves like Python code whose globals
// are looked up at call time. Node classes and kinds come from `subs_expr`,
// modeling-library classes from `tn`.
#pragma once

#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

#include <initializer_list>
#include <string>

namespace adapter {

namespace nb = nanobind;

constexpr const char *kModule = "tessarin_transpiler.core.substitute.expr_adapter";

// The pair a conversion hands back: the node and the element map.
struct Converted {
    nb::object node;
    nb::object el_map;
};

// Converts a child through the public converters `lower_to_subs` /
// `convert_to_subs_condition` (looked up at call time), with both arguments
// by position, and unpacks the pair; the map must be exactly a dict or None.
Converted lower(nb::handle g, nb::handle expr, nb::handle el_map);
Converted lower_condition(nb::handle g, nb::handle expr, nb::handle el_map);

// subs_expr.<name>, tn.<name>, subs_expr.<kind_enum>.<member>
nb::object node_class(nb::handle g, const char *name);
nb::object tn_class(nb::handle g, const char *name);
nb::object node_kind(nb::handle g, const char *kind_enum, const char *member);

using tt::is_instance;
inline bool is_instance(nb::handle obj, nb::handle g, const char *tn_name) {
    return tt::is_instance(obj, tn_class(g, tn_name));
}

// (node, el_map) as a new tuple.
nb::object pair(nb::handle node, nb::handle el_map);

// An iterable's items as a new list, converting each in turn and threading
// the map: `[node for each item]`, with the map of the last conversion (the
// given one for no item) stored back into `el_map`.
nb::object lower_each(nb::handle g, nb::handle iterable, nb::object &el_map, bool conditions);

// str(type(o)) and type(o).__name__
std::string type_text(nb::handle o);
std::string type_bare_name(nb::handle o);

// Raises SubstituteError(message) with no cause.
[[noreturn]] void fail(nb::handle g, const std::string &message);
// "<type text> is not supported. Please ask to Norv team." for an object that
// none of a handler's class tests accepted.
[[noreturn]] void fail_unsupported(nb::handle g, nb::handle obj, bool yet = false);

// The element map as a declared dict that may hold None after an inner
// conversion: a None map is refused with the texts of a typed dict.
void map_store(nb::handle el_map, nb::handle key, nb::handle value);
nb::object map_load(nb::handle el_map, nb::handle key);
bool map_has(nb::handle el_map, nb::handle key);

// Handlers, one per row of the dispatch table.
nb::object number_lit(nb::handle g, const tt::Args &a);
nb::object element(nb::handle g, const tt::Args &a);
nb::object nary(nb::handle g, const tt::Args &a);
nb::object unary(nb::handle g, const tt::Args &a);
nb::object binary(nb::handle g, const tt::Args &a);
nb::object reduction(nb::handle g, const tt::Args &a);
nb::object subscript(nb::handle g, const tt::Args &a);
nb::object placeholder(nb::handle g, const tt::Args &a);
nb::object array_length(nb::handle g, const tt::Args &a);
nb::object decision_var(nb::handle g, const tt::Args &a);
nb::object no_condition(nb::handle g, const tt::Args &a);
nb::object comparison(nb::handle g, const tt::Args &a);
nb::object other_comparison(nb::handle g, const tt::Args &a);
nb::object logical(nb::handle g, const tt::Args &a);

// is_scalar(expr)
nb::object is_scalar(nb::handle g, const tt::Args &a);

}  // namespace adapter
