// Subscript (an indexed access to a placeholder or a decision variable) and
// ArrayLength (the length of one axis of an array).
#include "variable_internal.hpp"

#include "model/instance_data.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"

namespace leaves {

using namespace tt;

namespace {

// Raised when the indexed or measured node is neither a Placeholder nor a DecisionVariable.
[[noreturn]] void raise_unknown_type() { raise_substitute_error("Unknown variable type."); }

// PyObject_TypeCheck also accepts subclasses, unlike the exact Py_TYPE test in subscript_index.
bool is_instance(nb::handle o, PyTypeObject *cls) { return PyObject_TypeCheck(o.ptr(), cls); }

// ---------------------------------------------------------- Subscript

nb::object subscript_init(nb::handle, const Args &a) {
    // The args are self, then the variable node, then the list of subscript nodes.
    node::set_field(a[0], S.variable_, a[1]);
    node::set_field(a[0], S.subscripts, a[2]);
    // The vtable lets C++ callers reach subscript_substitute and subscript_constant for this node.
    node::set_vtable(a[0], &subscript_vt);
    return nb::none();
}

nb::object subscript_substitute_m(nb::handle, const Args &a) {
    return subscript_substitute(a[0].ptr(), a[1].ptr(), a[2].ptr());
}

// A new Subscript of the same variable with the given subscripts appended.
nb::object subscript_getitem(nb::handle, const Args &a) {
    nb::object variable = node::field(a[0], S.variable_);
    nb::object mine = node::field(a[0], S.subscripts);
    // The star-args tuple is made a list so it can be added to the stored list; for example, x[i]
    // then [j] gives the subscripts [i, j].
    nb::object extra = steal(PySequence_List(a[1].ptr()));
    nb::object subs = steal(PyNumber_Add(mine.ptr(), extra.ptr()));
    // The call goes to S.subscript itself, not type(self), so indexing a subclass instance yields
    // a plain Subscript.
    return steal(PyObject_CallFunctionObjArgs((PyObject *)S.subscript, variable.ptr(), subs.ptr(), nullptr));
}

nb::object subscript_extract(nb::handle, const Args &a) {
    // The result starts with extract_self for this node, then gets the variable's matches, then
    // each subscript's matches in order.
    nb::object out = node::extract_self(a[0], a[1]);
    node::extend(out, node::extract(node::field(a[0], S.variable_), a[1]));
    nb::object subs = node::field(a[0], S.subscripts);
    nb::object it = steal(PyObject_GetIter(subs.ptr()));
    // PyIter_Next returns null both at the end and on an error; the PyErr_Occurred test after the
    // loop tells the two apart.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object child = nb::steal(item);
        node::extend(out, node::extract(child, a[1]));
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// variable[s1, s2, ...]
nb::object subscript_str(nb::handle, const Args &a) {
    nb::object var_text = steal(PyObject_Str(node::field(a[0], S.variable_).ptr()));
    nb::object subs = node::field(a[0], S.subscripts);
    nb::object texts = steal(PyList_New(0));
    nb::object it = steal(PyObject_GetIter(subs.ptr()));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object child = nb::steal(item);
        nb::object t = steal(PyObject_Str(child.ptr()));
        check_int(PyList_Append(texts.ptr(), t.ptr()));
    }
    if (PyErr_Occurred()) throw_py();
    // For a variable that prints as x and subscripts that print as i and 2, the result is x[i, 2].
    nb::object sep = steal(PyUnicode_FromString(", "));
    nb::object joined = steal(PyUnicode_Join(sep.ptr(), texts.ptr()));
    return steal(PyUnicode_FromFormat("%U[%U]", var_text.ptr(), joined.ptr()));
}

// -------------------------------------------------------- ArrayLength

nb::object array_length_init(nb::handle, const Args &a) {
    // The args are self, the array node and the int axis.
    node::set_field(a[0], S.array, a[1]);
    node::set_field(a[0], S.axis, a[2]);
    node::set_vtable(a[0], &array_length_vt);
    return nb::none();
}

nb::object array_length_substitute_m(nb::handle, const Args &a) {
    return array_length_substitute(a[0].ptr(), a[1].ptr(), a[2].ptr());
}

nb::object array_length_extract(nb::handle, const Args &a) {
    // Only the array is followed, because the axis is a plain int and not a node.
    nb::object out = node::extract_self(a[0], a[1]);
    node::extend(out, node::extract(node::field(a[0], S.array), a[1]));
    return out;
}

}  // namespace

namespace {

// The substitution, once `variable` has been read.
nb::object subscript_result(PyObject *self, nb::handle variable, PyObject *var_map, PyObject *problem_data) {
    // The subscripts are substituted before the type test, so a failing subscript raises before
    // the unknown-type error.
    Indices indices;
    collect_indices(node::field(self, S.subscripts), variable, var_map, problem_data, indices);
    // A decision variable is tested first, so an object that passes both checks is treated as a
    // decision variable.
    if (is_instance(variable, S.decision)) return decision_element(variable, indices, var_map, problem_data);
    if (is_instance(variable, S.placeholder)) {
        nb::object name = node::field(variable, S.name);
        // The placeholder's element is read from the instance data by name and indices, then
        // wrapped as a constant polynomial.
        return poly::make_constant(instance::get_value(problem_data, name, indices.data(), indices.size()));
    }
    raise_unknown_type();
}

}  // namespace

nb::object subscript_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data) {
    nb::object variable = node::field(self, S.variable_);
    return subscript_result(self, variable, var_map, problem_data);
}

// A placeholder's element (the variable is tested first: a decision
// variable's element may have terms, so it gives no constant this way, and
// the substitution is made at once, its polynomial handed back).
bool subscript_constant(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out) {
    nb::object variable = node::field(self, S.variable_);
    // This is every case that is not a pure placeholder. out receives the full substituted
    // polynomial, and false tells the caller that out is not a bare constant, so it need not
    // substitute again.
    if (!is_instance(variable, S.placeholder) || is_instance(variable, S.decision)) {
        out = subscript_result(self, variable, var_map, problem_data);
        return false;
    }
    Indices indices;
    collect_indices(node::field(self, S.subscripts), variable, var_map, problem_data, indices);
    nb::object name = node::field(variable, S.name);
    // The raw value is left unwrapped; returning true marks out as the constant itself.
    out = instance::get_value(problem_data, name, indices.data(), indices.size());
    return true;
}

bool subscript_index(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out) {
    nb::object variable = node::field(self, S.variable_);
    // an exact placeholder: its name is read without a call
    if (Py_TYPE(variable.ptr()) != S.placeholder) return false;
    Indices indices;
    collect_indices(node::field(self, S.subscripts), variable, var_map, problem_data, indices);
    nb::object name = node::field(variable, S.name);
    // An invalid handle from get_int_value sends the lookup through get_value, so the caller still
    // gets the same value subscript_constant would give.
    out = instance::get_int_value(problem_data, name, indices.data(), indices.size());
    if (!out.is_valid()) out = instance::get_value(problem_data, name, indices.data(), indices.size());
    return true;
}

namespace {

// The length itself, which the substitution wraps in a polynomial.
nb::object array_length_value(PyObject *self, PyObject *var_map, PyObject *problem_data) {
    nb::object array = node::field(self, S.array);
    nb::object axis = node::field(self, S.axis);
    nb::object length;
    // A bare placeholder gets an empty subscripts tuple, so the axis counts from the array's first
    // axis.
    if (is_instance(array, S.placeholder)) {
        nb::object name = node::field(array, S.name);
        nb::object subs = steal(PyTuple_New(0));
        length = instance::get_length(problem_data, name, subs, axis);
    } else if (is_instance(array, S.subscript)) {
        nb::object variable = node::field(array, S.variable_);
        bool ph = is_instance(variable, S.placeholder);
        // The variable's type is checked before its subscripts are substituted, so an unknown type
        // raises without evaluating them.
        if (!ph && !is_instance(variable, S.decision)) raise_unknown_type();
        nb::object subs = index_tuple(node::field(array, S.subscripts), variable, var_map, problem_data);
        if (ph) {
            nb::object name = node::field(variable, S.name);
            length = instance::get_length(problem_data, name, subs, axis);
        } else {
            // The number of subscripts shifts the axis. For x of shape (N, M), the node x[i] with
            // axis 0 reads the shape entry at position 1, which is M.
            length = decision_length(variable, PyTuple_GET_SIZE(subs.ptr()), axis, var_map, problem_data);
        }
    } else if (is_instance(array, S.decision)) {
        // An unsubscripted decision variable uses offset 0, so the axis is the shape position
        // itself.
        length = decision_length(array, 0, axis, var_map, problem_data);
    } else {
        raise_unknown_type();
    }
    return length;
}

}  // namespace

nb::object array_length_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data) {
    // The substitution wraps the length as a constant polynomial, while array_length_constant
    // hands back the bare value.
    return poly::make_constant(array_length_value(self, var_map, problem_data));
}

bool array_length_constant(PyObject *self, PyObject *var_map, PyObject *problem_data, nb::object &out) {
    // This always returns true, because a length has no decision-variable terms.
    out = array_length_value(self, var_map, problem_data);
    return true;
}

void define_access(nb::handle m) {
    nb::handle expr_base((PyObject *)node::expr_base());
    nb::object sub = node::make_type(m, "Subscript", expr_base,
                                     "An indexed access to a placeholder or a decision variable.");
    // The type is released into S and kept for the life of the process.
    S.subscript = (PyTypeObject *)sub.release().ptr();
    // The slots are the type, the substitution, a null third slot and the constant function.
    subscript_vt = {S.subscript, subscript_substitute, nullptr, subscript_constant};
    nb::handle cls((PyObject *)S.subscript);
    def(cls, {"__init__", nullptr, {arg("self"), arg("variable"), arg("subscripts", Req::List)}, subscript_init,
              nullptr, {{"variable", "typ.Union[DecisionVariable, Placeholder]"}, {"subscripts", "list"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, subscript_substitute_m,
              nullptr, kSubstituteAnn});
    def(cls, {"__getitem__", nullptr, {arg("self"), star("subscript")}, subscript_getitem, nullptr,
              {{"return", "Subscript"}}});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, subscript_extract, nullptr, kExtractAnn});
    def(cls, {"__str__", nullptr, {arg("self")}, subscript_str, nullptr, {{"return", "str"}}});

    nb::object al = node::make_type(m, "ArrayLength", expr_base,
                                    "The length of one axis of an array, counted after its subscripts.");
    S.array_length = (PyTypeObject *)al.release().ptr();
    // ArrayLength fills the same slots as Subscript, with its own substitution and constant
    // function.
    array_length_vt = {S.array_length, array_length_substitute, nullptr, array_length_constant};
    nb::handle acls((PyObject *)S.array_length);
    // axis is required to be an int, which array_length_value later converts with PyLong_AsSsize_t
    // in decision_length.
    def(acls, {"__init__", nullptr, {arg("self"), arg("array"), arg("axis", Req::Int)}, array_length_init, nullptr,
               {{"axis", "int"}}});
    def(acls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")},
               array_length_substitute_m, nullptr, kSubstituteAnn});
    def(acls, {"extract", nullptr, {arg("self"), arg("check")}, array_length_extract, nullptr, kExtractAnn});
}

}  // namespace leaves
