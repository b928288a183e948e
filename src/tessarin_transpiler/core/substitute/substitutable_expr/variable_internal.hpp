// Shared by the translation units of the module
// tessarin_transpiler.core.substitute.substitutable_expr.variable: the classes
// and names it makes at load, and the helpers of its leaves.
#pragma once

#include "pyglue/function.hpp"
#include "model/node.hpp"

#include <string>
#include <vector>

namespace leaves {

namespace nb = nanobind;
using tt::Args;

constexpr const char *kModule = "tessarin_transpiler.core.substitute.substitutable_expr.variable";

// Made once at load and kept for the life of the process.
struct State {
    PyTypeObject *variable, *element, *decision, *placeholder, *subscript, *array_length;
    PyObject *number;                          // the Number class
    PyObject *binary, *integer, *continuous;   // DecisionVarKind members
    PyObject *np_array;                        // numpy.array
    // field names
    PyObject *name, *ndim, *start, *end, *shape, *kind, *lower, *upper, *variable_, *subscripts, *array, *axis,
        *extract;
};
extern State S;

extern tt::node::NodeVTable element_vt, placeholder_vt, decision_vt, subscript_vt, array_length_vt;

using Annotations = std::vector<std::pair<const char *, const char *>>;
extern const Annotations kSubstituteAnn, kExtractAnn;

// --- helpers (variable_named.cpp)

// The index a subscript's constant stands for: an int stays the same
// object, anything else goes through int().
nb::object as_index(nb::handle constant);
// The index that the constant of `node`, a subscript of `owner`, stands for:
// as_index of it, refused (SubstituteError naming `owner`, the node and the
// value) when int() would cut off a fractional part (2.0 gives 2, 2.5 is
// refused).
nb::object subscript_of(nb::handle constant, nb::handle owner, nb::handle node);
// The constant of a substituted bound, subscript or shape entry, which must
// have no decision-variable terms; `what` opens the message otherwise.
nb::object constant_of(nb::handle poly, const std::string &what, nb::handle node);
// The indices of a subscripted access, as owned references (a few kept on
// the stack).
class Indices {
  public:
    Indices() = default;
    Indices(const Indices &) = delete;
    Indices &operator=(const Indices &) = delete;
    ~Indices();
    void push(nb::object index);
    size_t size() const { return n_; }
    PyObject *const *data() const { return n_ <= kInline ? inline_ : heap_.data(); }
    // A new tuple of the indices.
    nb::object tuple() const;

  private:
    static constexpr size_t kInline = 8;
    PyObject *inline_[kInline];
    std::vector<PyObject *> heap_;
    size_t n_ = 0;
};
// Every node of `subscripts` substituted in order, its constant taken as an
// int, into `out`. `owner` names the indexed array in messages.
void collect_indices(nb::handle subscripts, nb::handle owner, nb::handle var_map, nb::handle problem_data,
                     Indices &out);
// The same as a tuple.
nb::object index_tuple(nb::handle subscripts, nb::handle owner, nb::handle var_map, nb::handle problem_data);
// Text of an object, for messages.
std::string text(nb::handle o);
// cls.extract(self, check) for a class of this module (the result must be a list).
nb::object class_extract(PyTypeObject *cls, nb::handle self, nb::handle check);

// Variable.__init__ body: sets name, then ndim (the caller has checked their types).
void variable_init(nb::handle self, nb::handle name, nb::handle ndim);

// --- the substitutions (each also reachable as the node's `_substitute`)
nb::object element_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data);
nb::object placeholder_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data);
nb::object decision_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data);
nb::object subscript_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data);
nb::object array_length_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data);
// The constants of the leaves that never have terms (NodeVTable::constant).
bool element_constant(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out);
bool placeholder_constant(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out);
bool subscript_constant(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out);
bool array_length_constant(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out);
// A subscripted placeholder used as an index: its constant, as
// subscript_constant gives it, except that an element of an integer array
// comes as the int, without a numpy scalar on the way (the caller makes the
// index of it with subscript_of). False, having done nothing, unless the
// variable is exactly a Placeholder.
bool subscript_index(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out);

// The polynomial of one element of a decision variable at the subscripts
// `indices` (ints): its fixed value, or its registration in the variable map.
nb::object decision_element(nb::handle dv, const Indices &indices, nb::handle var_map, nb::handle problem_data);
// The length of axis `axis` of a decision variable after `offset` subscripts,
// from its `shape`.
nb::object decision_length(nb::handle dv, Py_ssize_t offset, nb::handle axis, nb::handle var_map,
                           nb::handle problem_data);

// --- class definitions (one per translation unit)
void define_named(nb::handle module);        // Variable, Element
void define_placeholder(nb::handle module);  // Placeholder
void define_decision(nb::handle module);     // DecisionVarKind, DecisionVariable
void define_access(nb::handle module);       // Subscript, ArrayLength

}  // namespace leaves
