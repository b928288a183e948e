// DecisionVarKind and DecisionVariable: the quantities the solver chooses.
#include "variable_internal.hpp"

#include "model/instance_data.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"
#include "model/variable_map.hpp"

namespace leaves {

using namespace tt;

namespace {

// The order matches the members array in kind_of, so the loop index casts straight to the kind.
enum KindIndex { BINARY, INTEGER, CONTINUOUS, UNKNOWN };

KindIndex kind_of(nb::handle kind) {
    PyObject *k = kind.ptr();
    PyObject *members[] = {S.binary, S.integer, S.continuous};
    // Identity is tried first as the quick path; equality then matches a kind object that compares
    // equal but is not the same object.
    for (int i = 0; i < 3; ++i)
        if (k == members[i]) return (KindIndex)i;
    for (int i = 0; i < 3; ++i)
        if (check_int(PyObject_RichCompareBool(k, members[i], Py_EQ))) return (KindIndex)i;
    return UNKNOWN;
}

[[noreturn]] void raise_unknown_kind(nb::handle kind) {
    // A null format spec gives format(kind), which is placed in the message.
    nb::object t = steal(PyObject_Format(kind.ptr(), nullptr));
    nb::object msg = steal(PyUnicode_FromFormat("Unknown decision variable kind (%U).", t.ptr()));
    raise_substitute_error(msg);
}

// `key in d` followed by `d[key]` (a single lookup in an exact dict); a
// null handle when the key is absent.
nb::object item_if_present(nb::handle d, nb::handle key) {
    PyObject *o = d.ptr();
    // An exact dict needs one lookup. Any other mapping costs two calls, `in` and then `[]`.
    if (PyDict_CheckExact(o)) {
        PyObject *v = PyDict_GetItemWithError(o, key.ptr());
        if (!v && PyErr_Occurred()) throw_py();
        // Borrowing a null pointer gives an invalid handle, which callers read as "absent".
        return nb::borrow(v);
    }
    if (!check_int(PySequence_Contains(o, key.ptr()))) return {};
    return steal(PyObject_GetItem(o, key.ptr()));
}

// fixed_variables[name][subs] when both keys are present, else a null handle;
// a narrow numpy number (a uint8, a bool, a float32) read as int64 or float64
// (poly::wide_number), the map itself left as it is.
nb::object fixed_value_in(nb::handle fixed, nb::handle name, nb::handle subs) {
    nb::object inner = item_if_present(fixed, name);
    if (!inner.is_valid()) return {};
    nb::object value = item_if_present(inner, subs);
    return value.is_valid() ? poly::wide_number(value) : value;
}

nb::object fixed_value(nb::handle problem_data, nb::handle name, nb::handle subs) {
    nb::object fixed = instance::fixed_variables(problem_data);
    return fixed_value_in(fixed, name, subs);
}

// For example, this gives "The lower bound of `x` must be a constant".
std::string bound_what(const char *which, nb::handle name) {
    return std::string("The ") + which + " bound of `" + text(name) + "` must be a constant";
}

// The constant of a bound node (lower or upper) of the decision variable.
nb::object bound_constant(nb::handle dv, PyObject *field, const char *which, nb::handle name, nb::handle var_map,
                          nb::handle problem_data) {
    // The bound node is substituted with the same map and instance data, so it may use
    // placeholders; constant_of refuses it if it still has decision terms.
    nb::object bound = node::field(dv, field);
    nb::object p = node::substitute(bound, var_map, problem_data);
    return constant_of(p, bound_what(which, name), bound);
}

nb::object ndim_of(nb::handle arr) { return steal(PyObject_GetAttr(arr.ptr(), S.ndim)); }

bool positive_ndim(nb::handle arr) {
    nb::object nd = ndim_of(arr);
    nb::object zero = steal(PyLong_FromLong(0));
    // ndim is compared through Python, so any object with a numeric ndim works, and a value above
    // zero means the bound is an array.
    return check_int(PyObject_RichCompareBool(nd.ptr(), zero.ptr(), Py_GT)) != 0;
}

// A per-element bound: an array bound is indexed by the subscripts and must
// then be a single number.
nb::object element_bound(nb::handle arr, const char *which, nb::handle name, nb::handle subs) {
    // A scalar bound (ndim 0) applies unchanged to every element. An array bound of shape (3,) at
    // subs (1,) gives its item 1, but an array of shape (3, 4) at subs (1,) leaves a row of shape
    // (4,) and is refused.
    if (!positive_ndim(arr)) return nb::borrow(arr);
    nb::object item = steal(PyObject_GetItem(arr.ptr(), subs.ptr()));
    // Items with no ndim attribute are accepted as numbers.
    if (PyObject_HasAttr(item.ptr(), S.ndim) && positive_ndim(item)) {
        nb::object shape = steal(PyObject_GetAttrString(item.ptr(), "shape"));
        raise_substitute_error(std::string("The ") + which + " bound of `" + text(name) + "` at " + text(subs) +
                               " must be a number, but it is an array of shape " + text(shape));
    }
    return item;
}

// ---------------------------------------------------------- methods

nb::object decision_init(nb::handle, const Args &a) {
    // The args are self, name, shape (a tuple), kind, lower and upper.
    node::set_field(a[0], S.shape, a[2]);
    node::set_field(a[0], S.kind, a[3]);
    node::set_field(a[0], S.lower, a[4]);
    node::set_field(a[0], S.upper, a[5]);
    // ndim is the length of the shape tuple, so shape (N, M) gives 2; variable_init then sets the
    // name and ndim.
    nb::object ndim = steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(a[2].ptr())));
    variable_init(a[0], a[1], ndim);
    node::set_vtable(a[0], &decision_vt);
    return nb::none();
}

nb::object decision_substitute_m(nb::handle, const Args &a) {
    return decision_substitute(a[0].ptr(), a[1].ptr(), a[2].ptr());
}

nb::object decision_extract(nb::handle, const Args &a) {
    // The base Variable extract runs first, then each bound node's matches are added.
    nb::object out = class_extract(S.variable, a[0], a[1]);
    node::extend(out, node::extract(node::field(a[0], S.lower), a[1]));
    node::extend(out, node::extract(node::field(a[0], S.upper), a[1]));
    return out;
}

// cls(name, shape, kind, lower, upper)
nb::object create(nb::handle cls, nb::handle name, nb::handle shape, PyObject *kind, nb::handle lower,
                  nb::handle upper, bool bounds_by_keyword) {
    PyObject *args[] = {name.ptr(), shape.ptr(), kind, lower.ptr(), upper.ptr()};
    if (bounds_by_keyword) {
        // The keyword names are built once and held in a static. With 3 positional args and these
        // two names, the last two array entries go in as lower= and upper=.
        static PyObject *kwnames = check(Py_BuildValue("(ss)", "lower", "upper"));
        return steal(PyObject_Vectorcall(cls.ptr(), args, 3, kwnames));
    }
    return steal(PyObject_Vectorcall(cls.ptr(), args, 5, nullptr));
}

nb::object create_binaryvar(nb::handle, const Args &a) {
    // A binary variable gets the bounds Number(0) and Number(1), passed by keyword.
    nb::object zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
    nb::object lower = steal(PyObject_CallOneArg(S.number, zero.ptr()));
    nb::object upper = steal(PyObject_CallOneArg(S.number, one.ptr()));
    return create(a[0], a[1], a[2], S.binary, lower, upper, true);
}

// An integer variable passes the caller's bounds positionally; create_contvar below does the same
// for a continuous one.
nb::object create_intvar(nb::handle, const Args &a) { return create(a[0], a[1], a[2], S.integer, a[3], a[4], false); }

nb::object create_contvar(nb::handle, const Args &a) {
    return create(a[0], a[1], a[2], S.continuous, a[3], a[4], false);
}

}  // namespace

// The decision variable used without subscripts.
nb::object decision_substitute(PyObject *self, PyObject *var_map, PyObject *problem_data) {
    nb::object name = node::field(self, S.name);
    // The empty tuple is the index of a scalar variable in the fixed map and the variable map.
    nb::object subs = steal(PyTuple_New(0));
    // Fixed only when its inner map holds the scalar index ().
    if (nb::object v = fixed_value(problem_data, name, subs); v.is_valid()) return poly::make_constant(v);
    nb::object kind = node::field(self, S.kind);
    Py_ssize_t index;
    // Binary variables register without bounds, and integer ones substitute both bounds first. A
    // scalar continuous variable is refused here, although decision_element accepts continuous
    // elements.
    switch (kind_of(kind)) {
        case BINARY:
            index = varmap::add_variable(var_map, name, subs);
            break;
        case INTEGER: {
            nb::object lower = bound_constant(self, S.lower, "lower", name, var_map, problem_data);
            nb::object upper = bound_constant(self, S.upper, "upper", name, var_map, problem_data);
            index = varmap::add_int_variable(var_map, name, subs, lower, upper);
            break;
        }
        case CONTINUOUS:
            raise_substitute_error("Continuous variables are not supported yet.");
        default:
            raise_unknown_kind(kind);
    }
    // The result is a polynomial holding the single variable at the map index.
    return poly::make_variable(index);
}

nb::object decision_element(nb::handle dv, const Indices &indices, nb::handle var_map, nb::handle problem_data) {
    nb::object name = node::field(dv, S.name);
    PyObject *const *items = indices.data();
    Py_ssize_t count = (Py_ssize_t)indices.size();
    // A negative subscript would name an element that is not there.
    for (Py_ssize_t i = 0; i < count; ++i) {
        // long_sign returns -2 when it failed and left a Python error set.
        const int sign = compat::long_sign(items[i]);
        if (sign == -2) throw_py();
        if (sign < 0)
            raise_substitute_error("Subscripts of decision variable `" + text(name) +
                                   "` must not be negative, got " + text(indices.tuple()));
    }
    // The subscripts tuple is made only where a lookup needs it: a binary
    // element registered before is found from the ints themselves.
    nb::object subs;
    nb::object fixed = instance::fixed_variables(problem_data);
    bool not_fixed = false;
    // The quick path applies only to an exact dict and an exact str name: a name absent from the
    // fixed map proves the element is not fixed without building the tuple, and an empty map skips
    // the lookup.
    if (PyDict_CheckExact(fixed.ptr()) && PyUnicode_CheckExact(name.ptr())) {
        PyObject *v = PyDict_GET_SIZE(fixed.ptr()) == 0 ? nullptr : PyDict_GetItemWithError(fixed.ptr(), name.ptr());
        if (!v && PyErr_Occurred()) throw_py();
        not_fixed = !v;
    }
    // Otherwise, when the name is present or the types are not exact, the tuple is built and the
    // general two-level lookup decides.
    if (!not_fixed) {
        subs = indices.tuple();
        if (nb::object v = fixed_value_in(fixed, name, subs); v.is_valid()) return poly::make_constant(v);
    }
    nb::object kind = node::field(dv, S.kind);
    Py_ssize_t index;
    KindIndex k = kind_of(kind);
    if (k == BINARY) {
        // A negative result means the binary element is not registered yet, so it falls through to
        // add_variable.
        index = varmap::find_variable(var_map, name, items, count);
        if (index >= 0) return poly::make_variable(index);
    }
    if (!subs.is_valid()) subs = indices.tuple();
    switch (k) {
        case BINARY:
            index = varmap::add_variable(var_map, name, subs);
            break;
        case INTEGER:
        case CONTINUOUS: {
            varmap::Kind vk = k == INTEGER ? varmap::Kind::Integer : varmap::Kind::Continuous;
            // An integer or continuous element registered before reuses its index, so its bounds
            // are substituted only on the first use.
            index = varmap::lookup_bound_registered(var_map, vk, name, subs);
            if (index >= 0) break;
            nb::object lc = bound_constant(dv, S.lower, "lower", name, var_map, problem_data);
            // Wrapping the bound constant in np.array lets a scalar bound and an array bound both
            // go through element_bound.
            nb::object lower = steal(PyObject_CallOneArg(S.np_array, lc.ptr()));
            nb::object uc = bound_constant(dv, S.upper, "upper", name, var_map, problem_data);
            nb::object upper = steal(PyObject_CallOneArg(S.np_array, uc.ptr()));
            lower = element_bound(lower, "lower", name, subs);
            upper = element_bound(upper, "upper", name, subs);
            index = k == INTEGER ? varmap::add_int_variable(var_map, name, subs, lower, upper)
                                 : varmap::add_cont_variable(var_map, name, subs, lower, upper);
            break;
        }
        default:
            raise_unknown_kind(kind);
    }
    return poly::make_variable(index);
}

nb::object decision_length(nb::handle dv, Py_ssize_t offset, nb::handle axis, nb::handle var_map,
                           nb::handle problem_data) {
    nb::object name = node::field(dv, S.name);
    nb::object shape = node::field(dv, S.shape);
    Py_ssize_t ax = PyLong_AsSsize_t(axis.ptr());
    if (ax == -1 && PyErr_Occurred()) throw_py();
    Py_ssize_t n = PyObject_Length(shape.ptr());
    if (n < 0) throw_py();
    // pos is offset plus axis: shape (N, M, K) after 1 subscript with axis 1 gives position 2,
    // which is K. Shape (N,) after 1 subscript with axis 0 gives position 1, which is out of range
    // and reported as "with 1 dimension and 1 subscript".
    Py_ssize_t pos = offset + ax;
    if (ax < 0 || pos >= n)
        raise_substitute_error("Axis " + text(axis) + " is out of range for decision variable `" + text(name) +
                               "` with " + std::to_string(n) + " dimension" + (n == 1 ? "" : "s") +
                               (offset ? " and " + std::to_string(offset) + " subscript" + (offset == 1 ? "" : "s")
                                       : std::string()));
    nb::object entry = steal(PySequence_GetItem(shape.ptr(), pos));
    if (entry.is_none())
        raise_substitute_error("The length of axis " + std::to_string(pos) + " of decision variable `" +
                               text(name) + "` is not known (its shape entry is None)");
    // The shape entry is substituted so that a length given by a placeholder becomes a number;
    // as_index then makes it the int index.
    nb::object p = node::substitute(entry, var_map, problem_data);
    nb::object c = constant_of(p, "The shape of `" + text(name) + "` must be constant", entry);
    return as_index(c);
}

void define_decision(nb::handle m) {
    // The enum is made under this module's path, and its three members are kept in S for kind_of
    // to compare against.
    nb::object kinds = make_enum(kModule, "DecisionVarKind", {"BINARY", "INTEGER", "CONTINUOUS"});
    check_int(PyObject_SetAttrString(m.ptr(), "DecisionVarKind", kinds.ptr()));
    S.binary = steal(PyObject_GetAttrString(kinds.ptr(), "BINARY")).release().ptr();
    S.integer = steal(PyObject_GetAttrString(kinds.ptr(), "INTEGER")).release().ptr();
    S.continuous = steal(PyObject_GetAttrString(kinds.ptr(), "CONTINUOUS")).release().ptr();

    nb::object dv = node::make_type(m, "DecisionVariable", nb::handle((PyObject *)S.variable),
                                    "A decision variable: binary, integer or continuous, scalar or an array of "
                                    "`shape`, with `lower` and `upper` bounds.");
    S.decision = (PyTypeObject *)dv.release().ptr();
    // There is no constant function, since a decision variable can have terms.
    decision_vt = {S.decision, decision_substitute, nullptr};
    nb::handle cls((PyObject *)S.decision);
    // decision_init reads shape with PyTuple_GET_SIZE, which relies on shape being the tuple
    // declared here.
    def(cls, {"__init__", nullptr,
              {arg("self"), arg("name", Req::Str), arg("shape", Req::Tuple), arg("kind"), arg("lower"), arg("upper")},
              decision_init, nullptr,
              {{"name", "str"},
               {"shape", "tuple"},
               {"kind", "DecisionVarKind"},
               {"lower", "SubstitutableExpr"},
               {"upper", "SubstitutableExpr"}}});
    // The factories receive cls, so calling one on a subclass builds that subclass.
    def_classmethod(cls, {"create_binaryvar", nullptr, {arg("cls"), arg("name", Req::Str), arg("shape", Req::Tuple)},
                          create_binaryvar, nullptr, {{"name", "str"}, {"shape", "tuple"}}});
    def_classmethod(cls, {"create_intvar", nullptr,
                          {arg("cls"), arg("name", Req::Str), arg("shape", Req::Tuple), arg("lower"), arg("upper")},
                          create_intvar, nullptr,
                          {{"name", "str"}, {"shape", "tuple"}, {"lower", "SubstitutableExpr"},
                           {"upper", "SubstitutableExpr"}}});
    def_classmethod(cls, {"create_contvar", nullptr,
                          {arg("cls"), arg("name", Req::Str), arg("shape", Req::Tuple), arg("lower"), arg("upper")},
                          create_contvar, nullptr,
                          {{"name", "str"}, {"shape", "tuple"}, {"lower", "SubstitutableExpr"},
                           {"upper", "SubstitutableExpr"}}});
    def(cls, {"_substitute", nullptr, {arg("self"), arg("var_map"), arg("problem_data")}, decision_substitute_m,
              nullptr, kSubstituteAnn});
    def(cls, {"extract", nullptr, {arg("self"), arg("check")}, decision_extract, nullptr, kExtractAnn});
}

}  // namespace leaves
