/*
 * Registers decision variables in a VariableMap. Each new (label, subscripts) pair gets the next
 * index from var_num, and integer and continuous variables also get a VariableBound record in the
 * matching bound map. The Python types are imported on first use unless set_types supplied them.
 * When the map, label and subscripts have the exact expected types, the map's dicts are edited
 * directly; otherwise the object's own Python method is called. lookup_bound_registered reads back
 * a bounded variable's index, or -1 when it has no bound of that kind.
 */
#include "tt/variable_map.hpp"

#include "tt/pyutil.hpp"

namespace tt::varmap {

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.variable_map";

// Both stay null until load_types or set_types fills them, so type() and bound_type() check them
// before each use.
PyTypeObject *g_type = nullptr;
PyObject *g_bound = nullptr;

void load_types() {
    nb::object t = import_attr(kModule, "VariableMap");
    nb::object b = import_attr(kModule, "VariableBound");
    if (!PyType_Check(t.ptr()) || !PyType_Check(b.ptr()))
        raise(PyExc_TypeError, "VariableMap and VariableBound must be types");
    g_bound = b.release().ptr();  // kept for the life of the process
    g_type = (PyTypeObject *)t.release().ptr();
}

PyObject *interned(const char *s) {
    PyObject *k = PyUnicode_InternFromString(s);
    if (!k) throw_py();
    return k;
}

const char *kind_text(Kind k) {
    switch (k) {
        case Kind::Integer: return "an integer";
        case Kind::Continuous: return "a continuous";
        // Kind::Binary and any other value fall to the default text.
        default: return "a binary";
    }
}

// The index stored for a registered variable.
Py_ssize_t index_of(PyObject *idx) {
    // An exact int is read directly; anything else goes through __index__, and a value beyond
    // Py_ssize_t raises OverflowError.
    Py_ssize_t i = PyLong_CheckExact(idx) ? PyLong_AsSsize_t(idx) : PyNumber_AsSsize_t(idx, PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw_py();
    return i;
}

// d[key] for an exact dict, else null (no error).
PyObject *dict_get(PyObject *d, PyObject *key) {
    // The value returned is a borrowed reference owned by the dict.
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) throw_py();
    return v;
}

bool has_label(PyObject *bounds, PyObject *label) {
    // An empty map answers without hashing the label.
    return PyDict_GET_SIZE(bounds) != 0 && dict_get(bounds, label) != nullptr;
}

// The kind the label is registered with (binary when it is in neither bound map).
Kind registered_kind(VarMapObject *vm, PyObject *label) {
    // Integer is tested first, so a label present in both bound maps counts as integer.
    if (has_label(vm->integer_bound, label)) return Kind::Integer;
    if (has_label(vm->continuous_bound, label)) return Kind::Continuous;
    return Kind::Binary;
}

[[noreturn]] void raise_kind_conflict(PyObject *label, Kind had, Kind wanted) {
    raise(PyExc_ValueError, "Decision variable `%U` is %s variable and cannot also be %s variable.", label,
          kind_text(had), kind_text(wanted));
}

PyObject *inner_dict(PyObject *outer, PyObject *label, const char *what) {
    PyObject *inner = dict_get(outer, label);
    // An absent label gives null rather than an error, so callers can create the inner dict
    // themselves.
    if (inner && !PyDict_Check(inner))
        raise(PyExc_TypeError, "%s[%R] must be a dict, not %.200s", what, label, type_name(inner));
    return inner;
}

// VariableBound(lower, upper), built in C++: the record is a plain
// dataclass whose __init__ only stores the two fields.
nb::object make_bound(PyObject *lower, PyObject *upper) {
    static PyObject *k_lower = interned("lower"), *k_upper = interned("upper");
    auto *cls = (PyTypeObject *)bound_type();
    nb::object empty = steal(PyTuple_New(0));
    // tp_new with an empty argument tuple builds the instance without running __init__; the two
    // fields are then set as plain attributes.
    nb::object rec = steal(cls->tp_new(cls, empty.ptr(), nullptr));
    check_int(PyObject_GenericSetAttr(rec.ptr(), k_lower, lower));
    check_int(PyObject_GenericSetAttr(rec.ptr(), k_upper, upper));
    return rec;
}

nb::object call_add(nb::handle vm, const char *method, std::initializer_list<nb::handle> kwvalues) {
    static PyObject *kw2 = nullptr, *kw4 = nullptr;
    if (!kw2) kw2 = check(Py_BuildValue("(ss)", "label", "subscripts"));
    if (!kw4) kw4 = check(Py_BuildValue("(ssss)", "label", "subscripts", "lower", "upper"));
    nb::object meth = steal(PyObject_GetAttrString(vm.ptr(), method));
    PyObject *args[4];
    size_t n = 0;
    for (nb::handle h : kwvalues) args[n++] = h.ptr();
    // The keyword-name tuples are built once and reused. Every value is passed as a keyword with
    // no positional arguments, so n of 2 selects label and subscripts, and n of 4 adds lower and
    // upper.
    return steal(PyObject_Vectorcall(meth.ptr(), args, 0, n == 2 ? kw2 : kw4));
}

}  // namespace

PyTypeObject *type() {
    if (!g_type) load_types();
    return g_type;
}

PyObject *bound_type() {
    if (!g_bound) load_types();
    return g_bound;
}

// Installs the given objects in place of the imported ones and takes a new reference to each.
void set_types(PyTypeObject *varmap_type, PyObject *bound) {
    Py_INCREF(varmap_type);
    Py_INCREF(bound);
    g_type = varmap_type;
    g_bound = bound;
}

Py_ssize_t register_variable(VarMapObject *vm, Kind kind, PyObject *label, PyObject *subs, PyObject *lower,
                             PyObject *upper) {
    PyObject *inner = inner_dict(vm->var_map, label, "var_map");
    // A label has one kind: the bound map that holds it, binary when it
    // holds entries in var_map only.
    Kind had = registered_kind(vm, label);
    // Example: if x is in integer_bound and is now added as binary, had is Integer, and the call
    // raises "Decision variable `x` is an integer variable and cannot also be a binary variable."
    // A label whose var_map entry is empty and that no bound map holds counts as unregistered and
    // accepts any kind.
    bool known = had != Kind::Binary || (inner && PyDict_GET_SIZE(inner) > 0);
    if (known && had != kind) raise_kind_conflict(label, had, kind);
    if (inner) {
        // already registered: the same index, the stored record unchanged
        if (PyObject *idx = dict_get(inner, subs)) return index_of(idx);
    }

    nb::object record;
    PyObject *bounds = nullptr, *bound_inner = nullptr;
    nb::object new_bound_inner;
    // Binary variables get no bound record. For the other kinds, the label's inner dict in the
    // matching bound map is reused, or a new one is made here.
    if (kind != Kind::Binary) {
        record = make_bound(lower, upper);
        bounds = kind == Kind::Integer ? vm->integer_bound : vm->continuous_bound;
        bound_inner = inner_dict(bounds, label, kind == Kind::Integer ? "integer_bound" : "continuous_bound");
        if (!bound_inner) {
            new_bound_inner = steal(PyDict_New());
            bound_inner = new_bound_inner.ptr();
        }
    }
    nb::object new_inner;
    if (!inner) {
        new_inner = steal(PyDict_New());
        inner = new_inner.ptr();
    }
    // Example: with var_num 3, the new pair gets index 3 and var_num becomes 4. A pair already
    // present returns earlier and does not advance the count.
    Py_ssize_t index = vm->var_num;
    nb::object pyindex = steal(PyLong_FromSsize_t(index));
    // the maps change only once nothing can fail but the insertions
    if (new_inner.is_valid()) check_int(PyDict_SetItem(vm->var_map, label, inner));
    check_int(PyDict_SetItem(inner, subs, pyindex.ptr()));
    if (bounds) {
        if (new_bound_inner.is_valid()) check_int(PyDict_SetItem(bounds, label, bound_inner));
        check_int(PyDict_SetItem(bound_inner, subs, record.ptr()));
    }
    vm->var_num = index + 1;
    return index;
}

Py_ssize_t add_variable(nb::handle vm, nb::handle label, nb::handle subs) {
    // The direct path needs an exact VariableMap, an exact str label and an exact tuple of
    // subscripts; any subclass goes through the Python method.
    if (is_exact(vm) && PyUnicode_CheckExact(label.ptr()) && PyTuple_CheckExact(subs.ptr()))
        return register_variable((VarMapObject *)vm.ptr(), Kind::Binary, label.ptr(), subs.ptr(), nullptr, nullptr);
    return index_of(call_add(vm, "add_variable", {label, subs}).ptr());
}

Py_ssize_t add_int_variable(nb::handle vm, nb::handle label, nb::handle subs, nb::handle lower, nb::handle upper) {
    if (is_exact(vm) && PyUnicode_CheckExact(label.ptr()) && PyTuple_CheckExact(subs.ptr()))
        return register_variable((VarMapObject *)vm.ptr(), Kind::Integer, label.ptr(), subs.ptr(), lower.ptr(),
                                 upper.ptr());
    return index_of(call_add(vm, "add_int_variable", {label, subs, lower, upper}).ptr());
}

Py_ssize_t add_cont_variable(nb::handle vm, nb::handle label, nb::handle subs, nb::handle lower, nb::handle upper) {
    if (is_exact(vm) && PyUnicode_CheckExact(label.ptr()) && PyTuple_CheckExact(subs.ptr()))
        return register_variable((VarMapObject *)vm.ptr(), Kind::Continuous, label.ptr(), subs.ptr(), lower.ptr(),
                                 upper.ptr());
    return index_of(call_add(vm, "add_cont_variable", {label, subs, lower, upper}).ptr());
}

Py_ssize_t lookup_bound_registered(nb::handle vm, Kind kind, nb::handle label, nb::handle subs) {
    if (is_exact(vm)) {
        auto *o = (VarMapObject *)vm.ptr();
        PyObject *bounds = kind == Kind::Integer ? o->integer_bound : o->continuous_bound;
        // A return of -1 means the pair has no bound record of this kind; it is not an error.
        if (PyDict_GET_SIZE(bounds) == 0) return -1;
        PyObject *inner = dict_get(bounds, label.ptr());
        if (!inner) return -1;
        if (PyDict_CheckExact(inner)) {
            if (!dict_get(inner, subs.ptr())) return -1;
        } else if (!check_int(PySequence_Contains(inner, subs.ptr()))) {
            return -1;
        }
        PyObject *vinner = dict_get(o->var_map, label.ptr());
        // A label that has bounds but no var_map entry raises KeyError with the label.
        if (!vinner) {
            PyErr_SetObject(PyExc_KeyError, label.ptr());
            throw_py();
        }
        nb::object idx = steal(PyObject_GetItem(vinner, subs.ptr()));
        return index_of(idx.ptr());
    }
    static PyObject *a_int = interned("integer_bound"), *a_cont = interned("continuous_bound"),
                    *a_map = interned("var_map");
    // The generic path reads the same three maps as attributes, and a missing var_map entry raises
    // the container's own error.
    nb::object bounds = steal(PyObject_GetAttr(vm.ptr(), kind == Kind::Integer ? a_int : a_cont));
    if (!check_int(PySequence_Contains(bounds.ptr(), label.ptr()))) return -1;
    nb::object inner = steal(PyObject_GetItem(bounds.ptr(), label.ptr()));
    if (!check_int(PySequence_Contains(inner.ptr(), subs.ptr()))) return -1;
    nb::object map = steal(PyObject_GetAttr(vm.ptr(), a_map));
    nb::object vinner = steal(PyObject_GetItem(map.ptr(), label.ptr()));
    nb::object idx = steal(PyObject_GetItem(vinner.ptr(), subs.ptr()));
    return index_of(idx.ptr());
}

}  // namespace tt::varmap
