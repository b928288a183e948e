// VariableMap: numbers decision variables, one int index per (label,
// subscripts), and keeps the bounds of integer and continuous variables.
#include "pyglue/function.hpp"
#include "pyglue/pyutil.hpp"
#include "model/variable_map.hpp"

#include <structmember.h>

namespace nb = nanobind;
using namespace tt;
using tt::varmap::Kind;
using tt::varmap::VarMapObject;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.variable_map";

// The check is against the registered VariableMap type, subclasses included. Any other object
// raises a TypeError worded as a descriptor error.
VarMapObject *as_vm(nb::handle h) {
    if (!PyObject_TypeCheck(h.ptr(), varmap::type()))
        raise(PyExc_TypeError, "descriptor requires a 'VariableMap' object but received a '%.200s'",
              type_name(h.ptr()));
    return (VarMapObject *)h.ptr();
}

// ------------------------------------------------------------ type slots

PyObject *vm_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = (VarMapObject *)type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // every map is a dict from the start, so the C++ side never meets null
    self->var_map = PyDict_New();
    self->integer_bound = PyDict_New();
    self->continuous_bound = PyDict_New();
    // If any dict cannot be made, the partly built object is released, and dealloc clears
    // whichever slots are set.
    if (!self->var_map || !self->integer_bound || !self->continuous_bound) {
        Py_DECREF(self);
        return nullptr;
    }
    return (PyObject *)self;
}

void vm_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // The object is untracked first, so the collector cannot visit it while its fields are being
    // cleared.
    PyObject_GC_UnTrack(self);
    auto *o = (VarMapObject *)self;
    // Weak references are cleared before the fields, so their callbacks still see the object
    // whole.
    if (o->weaklist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(o->var_map);
    Py_CLEAR(o->integer_bound);
    Py_CLEAR(o->continuous_bound);
    Py_CLEAR(o->dict);
    // release_index runs both here and in vm_clear.
    varmap::release_index(o);
    tp->tp_free(self);
    // Instances of a heap type hold a reference to it, which is dropped only after the memory is
    // freed.
    Py_DECREF(tp);
}

int vm_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *o = (VarMapObject *)self;
    // The heap type is visited because each instance holds a reference to it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(o->var_map);
    Py_VISIT(o->integer_bound);
    Py_VISIT(o->continuous_bound);
    Py_VISIT(o->dict);
    return 0;
}

// Clearing for the collector replaces the maps by empty dicts: they are
// never null.
int vm_clear(PyObject *self) {
    // Each map is swapped for a fresh dict. If allocation fails part-way, the maps already swapped
    // stay empty and -1 is returned.
    auto *o = (VarMapObject *)self;
    PyObject **slots[] = {&o->var_map, &o->integer_bound, &o->continuous_bound};
    for (PyObject **s : slots) {
        PyObject *fresh = PyDict_New();
        if (!fresh) return -1;
        Py_XSETREF(*s, fresh);
    }
    Py_CLEAR(o->dict);
    varmap::release_index(o);
    return 0;
}

// One getter per field, chosen by its byte offset in VarMapObject. It returns a new reference to
// the dict.
template <size_t Off>
PyObject *get_map(PyObject *self, void *) {
    PyObject *v = *(PyObject **)((char *)self + Off);
    Py_INCREF(v);
    return v;
}

template <size_t Off>
int set_map(PyObject *self, PyObject *value, void *name) {
    if (!value) {
        PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", (const char *)name);
        return -1;
    }
    // Only an exact dict is taken, which keeps the rule that each map is a dict.
    if (!PyDict_CheckExact(value)) {
        set_arg_type_error((const char *)name, "dict", value);
        return -1;
    }
    Py_INCREF(value);
    // Py_XSETREF drops the old dict only after the slot already holds the new one.
    Py_XSETREF(*(PyObject **)((char *)self + Off), value);
    return 0;
}

PyObject *get_var_num(PyObject *self, void *) { return PyLong_FromSsize_t(((VarMapObject *)self)->var_num); }

int set_var_num(PyObject *self, PyObject *value, void *) {
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "cannot delete attribute 'var_num'");
        return -1;
    }
    // Only an exact int is accepted. A value outside the range of Py_ssize_t makes
    // PyLong_AsSsize_t raise OverflowError, and var_num is left unchanged.
    if (!PyLong_CheckExact(value)) {
        PyErr_Format(PyExc_TypeError, "Argument 'var_num' has incorrect type (expected int, got %.200s)",
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    Py_ssize_t n = PyLong_AsSsize_t(value);
    if (n == -1 && PyErr_Occurred()) return -1;
    ((VarMapObject *)self)->var_num = n;
    return 0;
}

// The three maps share get_map and set_map, each instantiated for its own field offset.
PyGetSetDef vm_getset[] = {
    {"var_map", get_map<offsetof(VarMapObject, var_map)>, set_map<offsetof(VarMapObject, var_map)>, nullptr,
     (void *)"var_map"},
    {"var_num", get_var_num, set_var_num, nullptr, nullptr},
    {"integer_bound", get_map<offsetof(VarMapObject, integer_bound)>,
     set_map<offsetof(VarMapObject, integer_bound)>, nullptr, (void *)"integer_bound"},
    {"continuous_bound", get_map<offsetof(VarMapObject, continuous_bound)>,
     set_map<offsetof(VarMapObject, continuous_bound)>, nullptr, (void *)"continuous_bound"},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For a type made by PyType_FromSpec, members named __dictoffset__ and __weaklistoffset__ set
// where instances keep their __dict__ and their weak reference list.
PyMemberDef vm_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(VarMapObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(VarMapObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ------------------------------------------------------------ methods

nb::object m_init(nb::handle, const Args &a) {
    VarMapObject *self = as_vm(a[0]);
    // var_num is converted before any map is replaced, so a failing conversion leaves the object
    // as it was.
    Py_ssize_t n = PyLong_AsSsize_t(a[2].ptr());
    if (n == -1 && PyErr_Occurred()) throw_py();
    // The maps are stored as given, not copied, so later changes to the caller's dicts show
    // through.
    PyObject *vals[] = {a[1].ptr(), a[3].ptr(), a[4].ptr()};
    PyObject **slots[] = {&self->var_map, &self->integer_bound, &self->continuous_bound};
    for (int i = 0; i < 3; ++i) {
        Py_INCREF(vals[i]);
        Py_XSETREF(*slots[i], vals[i]);
    }
    self->var_num = n;
    return nb::none();
}

nb::object m_add_variable(nb::handle, const Args &a) {
    // A binary variable has no bounds, so null is passed for lower and upper.
    return steal(PyLong_FromSsize_t(
        varmap::register_variable(as_vm(a[0]), Kind::Binary, a[1].ptr(), a[2].ptr(), nullptr, nullptr)));
}

nb::object m_add_int_variable(nb::handle, const Args &a) {
    return steal(PyLong_FromSsize_t(
        varmap::register_variable(as_vm(a[0]), Kind::Integer, a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr())));
}

nb::object m_add_cont_variable(nb::handle, const Args &a) {
    return steal(PyLong_FromSsize_t(
        varmap::register_variable(as_vm(a[0]), Kind::Continuous, a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr())));
}

nb::object m_repr(nb::handle, const Args &a) {
    VarMapObject *self = as_vm(a[0]);
    // var_num is boxed so that %R shows it as an int.
    nb::object num = steal(PyLong_FromSsize_t(self->var_num));
    // For a VariableMap itself, tp_name is the bare "VariableMap" set at module init, so the text
    // reads "VariableMap(var_map=..., var_num=..., ...)".
    return steal(PyUnicode_FromFormat("%s(var_map=%R, var_num=%R, integer_bound=%R, continuous_bound=%R)",
                                      Py_TYPE(a[0].ptr())->tp_name, self->var_map, num.ptr(), self->integer_bound,
                                      self->continuous_bound));
}

nb::object m_eq(nb::handle, const Args &a) {
    PyObject *other = a[1].ptr();
    // Only the very same type compares. A subclass instance on either side gives NotImplemented,
    // which leaves Python to try the other operand.
    if (Py_TYPE(other) != Py_TYPE(a[0].ptr())) return nb::borrow(Py_NotImplemented);
    VarMapObject *x = as_vm(a[0]), *y = (VarMapObject *)other;
    // The cheap var_num test comes first. The three dicts are then compared in turn with ==, and
    // the first unequal pair ends the test.
    if (x->var_num != y->var_num) return nb::borrow(Py_False);
    PyObject *xs[] = {x->var_map, x->integer_bound, x->continuous_bound};
    PyObject *ys[] = {y->var_map, y->integer_bound, y->continuous_bound};
    for (int i = 0; i < 3; ++i)
        if (!check_int(PyObject_RichCompareBool(xs[i], ys[i], Py_EQ))) return nb::borrow(Py_False);
    return nb::borrow(Py_True);
}

nb::object m_reduce(nb::handle, const Args &a) {
    VarMapObject *self = as_vm(a[0]);
    // The argument tuple follows the positional order of __init__, so unpickling calls
    // VariableMap(var_map, var_num, integer_bound, continuous_bound). The "n" code packs the
    // Py_ssize_t var_num as an int.
    return steal(Py_BuildValue("(O(OnOO))", (PyObject *)Py_TYPE(a[0].ptr()), self->var_map, self->var_num,
                               self->integer_bound, self->continuous_bound));
}

const std::vector<std::pair<const char *, const char *>> kAddAnn = {
    {"label", "str"}, {"subscripts", "tuple[int, ...]"}, {"return", "int"}};
const std::vector<std::pair<const char *, const char *>> kAddBoundAnn = {
    {"label", "str"}, {"subscripts", "tuple[int, ...]"}, {"return", "int"}};

}  // namespace

NB_MODULE(variable_map, m) {
    // The bound record: a dataclass with `lower` and `upper`.
    nb::object make_dataclass = import_attr("dataclasses", "make_dataclass");
    // Each field is given a name and the type string "typ.Any", which make_dataclass keeps only as
    // an annotation.
    nb::object fields = steal(Py_BuildValue("[(ss)(ss)]", "lower", "typ.Any", "upper", "typ.Any"));
    nb::object name = steal(PyUnicode_FromString("VariableBound"));
    nb::object bound = steal(PyObject_CallFunctionObjArgs(make_dataclass.ptr(), name.ptr(), fields.ptr(), nullptr));
    // __module__ is set so that the record is found under this module's path.
    check_int(PyObject_SetAttrString(bound.ptr(), "__module__", steal(PyUnicode_FromString(kModule)).ptr()));
    check_int(PyObject_SetAttrString(bound.ptr(), "__doc__",
                                     steal(PyUnicode_FromString("The bounds of an integer or continuous variable, "
                                                                "as given when it was registered."))
                                         .ptr()));
    check_int(PyObject_SetAttrString(m.ptr(), "VariableBound", bound.ptr()));

    PyType_Slot slots[] = {
        {Py_tp_new, (void *)vm_new},
        {Py_tp_dealloc, (void *)vm_dealloc},
        {Py_tp_traverse, (void *)vm_traverse},
        {Py_tp_clear, (void *)vm_clear},
        {Py_tp_getset, (void *)vm_getset},
        {Py_tp_members, (void *)vm_members},
        {Py_tp_doc, (void *)"Numbers decision variables: one int index per (label, subscripts) in order of first "
                            "registration, with the bounds of integer and continuous variables."},
        {0, nullptr},
    };
    // The dotted name makes PyType_FromSpec set the type's __module__ to the module path.
    PyType_Spec spec = {"tessarin_transpiler.core.variable_map.VariableMap", (int)sizeof(VarMapObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
                        slots};
    nb::object cls = steal(PyType_FromSpec(&spec));
    auto *tp = (PyTypeObject *)cls.ptr();
    // Renaming tp_name afterwards keeps that __module__ but makes repr and error messages show the
    // bare name.
    tp->tp_name = "VariableMap";
    // set_types records the type that as_vm checks against, together with the bound record.
    varmap::set_types(tp, bound.ptr());
    check_int(PyObject_SetAttrString(m.ptr(), "VariableMap", cls.ptr()));

    // Req::Dict and Req::Int declare the argument types that m_init then stores without checking
    // again.
    def(cls, {"__init__", nullptr,
              {arg("self"), arg("var_map", Req::Dict), arg("var_num", Req::Int), arg("integer_bound", Req::Dict),
               arg("continuous_bound", Req::Dict)},
              m_init, nullptr,
              {{"var_map", "dict[str, dict[tuple[int, ...], int]]"},
               {"var_num", "int"},
               {"integer_bound", "dict[str, dict[tuple[int, ...], VariableBound]]"},
               {"continuous_bound", "dict[str, dict[tuple[int, ...], VariableBound]]"},
               {"return", "None"}}});
    // register_variable gives back the existing index when the label and subscripts are already
    // registered.
    def(cls, {"add_variable", nullptr,
              {arg("self"), kwonly(arg("label", Req::Str)), kwonly(arg("subscripts", Req::Tuple))}, m_add_variable,
              "Registers a binary variable; returns its index (the same one for the same label and subscripts).",
              kAddAnn});
    def(cls, {"add_int_variable", nullptr,
              {arg("self"), kwonly(arg("label", Req::Str)), kwonly(arg("subscripts", Req::Tuple)),
               kwonly(arg("lower")), kwonly(arg("upper"))},
              m_add_int_variable,
              "Registers an integer variable with its bounds; returns its index. A variable registered before "
              "keeps its index and its first bounds.",
              kAddBoundAnn});
    def(cls, {"add_cont_variable", nullptr,
              {arg("self"), kwonly(arg("label", Req::Str)), kwonly(arg("subscripts", Req::Tuple)),
               kwonly(arg("lower")), kwonly(arg("upper"))},
              m_add_cont_variable,
              "Registers a continuous variable with its bounds; returns its index. A variable registered before "
              "keeps its index and its first bounds.",
              kAddBoundAnn});
    def(cls, {"__repr__", nullptr, {arg("self")}, m_repr, nullptr, {{"return", "str"}}});
    def(cls, {"__eq__", nullptr, {arg("self"), arg("other")}, m_eq, nullptr, {{"return", "bool"}}});
    def(cls, {"__reduce__", nullptr, {arg("self")}, m_reduce, nullptr, {}});
    // equality without hashing, like a record
    set_class_attr(cls, "__hash__", Py_None);
    // The module attribute holds the type, and the reference released here is never dropped.
    cls.release();  // the type lives as long as the process
}
