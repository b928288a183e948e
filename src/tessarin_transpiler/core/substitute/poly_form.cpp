// SubstitutedExpression: the polynomial over numbered decision variables that
// every substitution yields. A record (coeff, constant, order) with in-place
// arithmetic and a serialised form; the terms are held natively until Python
// reads `coeff` (see poly/poly.hpp for the storage and the C++ interface).
#include "pyglue/function.hpp"
#include "poly/poly.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/threads.hpp"

#include <structmember.h>

namespace nb = nanobind;
using tt::poly::PolyObject;

namespace {

// ------------------------------------------------------------- slots

PyObject *poly_new(PyTypeObject *type, PyObject *, PyObject *) {
    // Fields stay unset until __init__ (or __setstate__) gives them.
    return type->tp_alloc(type, 0);
}

// Instances of a heap type hold a reference to it, so the type is visited too. The native term
// store reports its own references through Terms::traverse.
int poly_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *p = (PolyObject *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(p->coeff);
    Py_VISIT(p->constant);
    Py_VISIT(p->order);
    Py_VISIT(p->dict);
    if (p->terms) return p->terms->traverse(visit, arg);
    return 0;
}

int poly_clear(PyObject *self) {
    auto *p = (PolyObject *)self;
    Py_CLEAR(p->coeff);
    Py_CLEAR(p->constant);
    Py_CLEAR(p->order);
    Py_CLEAR(p->dict);
    if (p->terms) {
        tt::poly::Terms *t = p->terms;
        // The pointer is cleared before the decref, so anything that runs while the terms are
        // released finds no term store rather than a dying one.
        p->terms = nullptr;
        t->decref();
    }
    return 0;
}

void poly_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    // Untracking comes first so the collector cannot traverse the object while it is torn down.
    // Weak references are cleared while the fields are still intact.
    PyObject_GC_UnTrack(self);
    if (((PolyObject *)self)->weaklist) PyObject_ClearWeakRefs(self);
    poly_clear(self);
    tp->tp_free(self);
    // The type is released last, after tp_free, because each instance of a heap type owns a
    // reference to it.
    Py_DECREF(tp);
}

// (a first read makes the dict letting the other threads run: the getter
// holds nothing they could change)
PyObject *get_coeff(PyObject *self, void *) {
    tt::threads::CallScope in_call;
    return tt::poly::detail::get_coeff((PolyObject *)self, tt::interrupt::Yield::Yes);
}
int set_coeff(PyObject *self, PyObject *value, void *) {
    // Setting goes through the same native routine that __init__ uses for native fields, so both
    // paths store the terms alike.
    return tt::poly::detail::set_coeff((PolyObject *)self, value);
}

// SubstitutedExpression(coeff=..., constant=..., order=...)
PyObject *poly_repr(PyObject *self) {
    tt::threads::CallScope in_call;  // (a coefficient's repr is Python code)
    int r = Py_ReprEnter(self);
    // A positive result means this object's repr is already running on this thread, as with a
    // coefficient that contains it, so the nested repr prints "...". A negative result is an
    // error.
    if (r != 0) return r > 0 ? PyUnicode_FromString("...") : nullptr;
    PyObject *result = nullptr;
    try {
        // The qualified name comes from the instance's type, so a subclass shows its own name.
        nb::object qual = tt::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(self), "__qualname__"));
        nb::object c = tt::poly::coeff(self), k = tt::poly::constant(self), o = tt::poly::order(self);
        result = PyUnicode_FromFormat("%U(coeff=%R, constant=%R, order=%R)", qual.ptr(), c.ptr(), k.ptr(),
                                      o.ptr());
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        // On an exception, result stays null with the Python error set, and control still reaches
        // Py_ReprLeave.
        tt::translate_current_exception();
    }
    Py_ReprLeave(self);
    return result;
}

// Equal only to an object of exactly the same class with equal fields (the
// term maps compared as maps).
PyObject *poly_richcompare(PyObject *self, PyObject *other, int op) {
    // Only == and != are handled, and only between objects of exactly the same type. A subclass
    // instance against the base gives NotImplemented on both sides, so Python falls back to
    // identity.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    tt::threads::CallScope in_call;  // (the coefficients' comparisons are Python code)
    try {
        nb::object a = tt::steal(PyTuple_Pack(3, tt::poly::coeff(self).ptr(), tt::poly::constant(self).ptr(),
                                              tt::poly::order(self).ptr()));
        nb::object b = tt::steal(PyTuple_Pack(3, tt::poly::coeff(other).ptr(), tt::poly::constant(other).ptr(),
                                              tt::poly::order(other).ptr()));
        // Tuple comparison checks coeff first, as dicts, so {(0,): 1.0, (1,): 2.0} equals the same
        // entries inserted in the other order.
        return PyObject_RichCompare(a.ptr(), b.ptr(), op);
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        tt::translate_current_exception();
        return nullptr;
    }
}

PyGetSetDef poly_getset[] = {
    {"coeff", get_coeff, set_coeff, "term map: term key to coefficient", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT_EX makes reading constant or order before __init__ or __setstate__ raise
// AttributeError. The two offset members are how a type built from a spec declares its instance
// dict and its weak reference list.
PyMemberDef poly_members[] = {
    {"constant", T_OBJECT_EX, offsetof(PolyObject, constant), 0, "constant term"},
    {"order", T_OBJECT_EX, offsetof(PolyObject, order), 0, "degree bookkeeping"},
    {"__dictoffset__", T_PYSSIZET, offsetof(PolyObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PolyObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ------------------------------------------------------------- methods

PolyObject *receiver(nb::handle self) {
    // PyObject_TypeCheck admits subclasses. The message mirrors the one Python gives when a method
    // descriptor gets the wrong receiver.
    if (!PyObject_TypeCheck(self.ptr(), tt::poly::type()))
        tt::raise(PyExc_TypeError, "descriptor requires a 'SubstitutedExpression' object but received a '%.200s'",
                  Py_TYPE(self.ptr())->tp_name);
    return (PolyObject *)self.ptr();
}

nb::object init(nb::handle, const tt::Args &a) {
    receiver(a[0]);
    nb::handle self = a[0];
    // With native fields the slots are written directly; otherwise the three values go through
    // ordinary attribute assignment.
    if (tt::poly::has_native_fields(self)) {
        auto *p = (PolyObject *)self.ptr();
        // coeff is set first, so a rejected coeff leaves constant and order untouched. Py_XSETREF
        // drops any earlier value, so calling __init__ again does not leak.
        tt::check_int(tt::poly::detail::set_coeff(p, a[1].ptr()));
        Py_XSETREF(p->constant, a[2].inc_ref().ptr());
        Py_XSETREF(p->order, a[3].inc_ref().ptr());
    } else {
        tt::check_int(PyObject_SetAttrString(self.ptr(), "coeff", a[1].ptr()));
        tt::check_int(PyObject_SetAttrString(self.ptr(), "constant", a[2].ptr()));
        tt::check_int(PyObject_SetAttrString(self.ptr(), "order", a[3].ptr()));
    }
    return nb::none();
}

nb::object is_constant(nb::handle, const tt::Args &a) {
    return nb::bool_(tt::poly::detail::is_constant_impl(a[0]));
}

nb::object add(nb::handle, const tt::Args &a) {
    receiver(a[0]);
    // The receiver is checked before the native in-place sum. The method itself returns None, like
    // mul and power.
    tt::poly::detail::add_impl(a[0], a[1], false);
    return nb::none();
}

nb::object mul(nb::handle, const tt::Args &a) {
    receiver(a[0]);
    tt::poly::detail::mul_impl(a[0], a[1]);
    return nb::none();
}

nb::object power(nb::handle, const tt::Args &a) {
    receiver(a[0]);
    // The exponent is turned into a double first, so 2 and 2.0 behave alike.
    tt::poly::detail::power_impl(a[0], tt::as_double(a[1]));
    return nb::none();
}

nb::object to_serializable(nb::handle, const tt::Args &a) {
    nb::handle self = a[0];
    nb::object keys = tt::steal(PyList_New(0)), values = tt::steal(PyList_New(0));
    tt::poly::Reader r(self);
    for (size_t i = 0; i < r.size(); ++i) {
        nb::object k;
        // Packed keys are read as integer views and rebuilt as lists of Python ints. Unpacked keys
        // are copied into lists from their key objects. Either way, each key comes out as a list.
        if (r.packed()) {
            tt::poly::KeyView kv = r.key(i);
            k = tt::steal(PyList_New((Py_ssize_t)kv.size));
            for (size_t j = 0; j < kv.size; ++j)
                PyList_SET_ITEM(k.ptr(), (Py_ssize_t)j, tt::check(PyLong_FromLongLong(kv[j])));
        } else {
            k = tt::steal(PySequence_List(r.key_object(i).ptr()));
        }
        tt::check_int(PyList_Append(keys.ptr(), k.ptr()));
        // Keys and values are appended at the same index, so {(0, 1): 2.0} serialises to coeff_key
        // [[0, 1]] and coeff_value [2.0].
        tt::check_int(PyList_Append(values.ptr(), r.value_object(i).ptr()));
    }
    nb::object constant = tt::poly::constant(self), order = tt::poly::order(self);
    nb::object d = tt::steal(PyDict_New());
    nb::object cls = tt::steal(PyUnicode_FromString("SubstitutedExpression"));
    tt::check_int(PyDict_SetItemString(d.ptr(), "class", cls.ptr()));
    tt::check_int(PyDict_SetItemString(d.ptr(), "coeff_key", keys.ptr()));
    tt::check_int(PyDict_SetItemString(d.ptr(), "coeff_value", values.ptr()));
    tt::check_int(PyDict_SetItemString(d.ptr(), "constant", constant.ptr()));
    tt::check_int(PyDict_SetItemString(d.ptr(), "order", order.ptr()));
    return d;
}

// data[name], with KeyError(name) when it is missing.
nb::object entry(PyObject *data, const char *name) {
    nb::object key = tt::steal(PyUnicode_FromString(name));
    // The dict returns a borrowed value. A null with no error set means a missing key, which is
    // reported as KeyError(name).
    PyObject *v = PyDict_GetItemWithError(data, key.ptr());
    if (v) return nb::borrow(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    tt::throw_py();
}

nb::object from_serializable(nb::handle, const tt::Args &a) {
    nb::handle cls = a[0];
    PyObject *data = a[1].ptr();
    nb::object keys = entry(data, "coeff_key");
    nb::object values = entry(data, "coeff_value");
    // Any iterable is accepted for the two entries. They are copied to lists so their lengths can
    // be compared before any key is built.
    nb::object key_list = tt::steal(PySequence_List(keys.ptr()));
    nb::object value_list = tt::steal(PySequence_List(values.ptr()));
    Py_ssize_t nk = PyList_GET_SIZE(key_list.ptr()), nv = PyList_GET_SIZE(value_list.ptr());
    // For example, two keys and one value raise ValueError.
    if (nk != nv)
        tt::raise(PyExc_ValueError,
                  "from_serializable() needs as many 'coeff_value' entries as 'coeff_key' entries, got %zd keys "
                  "and %zd values",
                  nk, nv);
    nb::object coeff = tt::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < nk; ++i) {
        // Each key becomes a tuple so it can serve as a dict key. A repeated key keeps its last
        // value, so keys [[0], [0]] with values [1.0, 2.0] give {(0,): 2.0}.
        nb::object k = tt::steal(PySequence_Tuple(PyList_GET_ITEM(key_list.ptr(), i)));
        tt::check_int(PyDict_SetItem(coeff.ptr(), k.ptr(), PyList_GET_ITEM(value_list.ptr(), i)));
    }
    // constant and order are read only after the coefficients are checked, so a bad coeff_key is
    // reported before a missing constant.
    nb::object constant = entry(data, "constant");
    nb::object order = entry(data, "order");
    nb::object kwargs = tt::steal(PyDict_New());
    tt::check_int(PyDict_SetItemString(kwargs.ptr(), "coeff", coeff.ptr()));
    tt::check_int(PyDict_SetItemString(kwargs.ptr(), "constant", constant.ptr()));
    tt::check_int(PyDict_SetItemString(kwargs.ptr(), "order", order.ptr()));
    nb::object args = tt::steal(PyTuple_New(0));
    // cls is called with keywords, so a subclass gets an instance of itself and its own __init__
    // sees the names coeff, constant and order.
    return tt::steal(PyObject_Call(cls.ptr(), args.ptr(), kwargs.ptr()));
}

// copy / pickle support: the three fields and the instance __dict__.
nb::object getstate(nb::handle, const tt::Args &a) {
    nb::handle self = a[0];
    nb::object c = tt::poly::coeff(self), k = tt::poly::constant(self), o = tt::poly::order(self);
    PyObject *d = receiver(self)->dict;
    // The instance dict is included only when it has entries. An absent or empty dict is stored as
    // None.
    nb::object dict = d && PyDict_GET_SIZE(d) ? nb::borrow(d) : nb::none();
    return tt::steal(PyTuple_Pack(4, c.ptr(), k.ptr(), o.ptr(), dict.ptr()));
}

nb::object setstate(nb::handle, const tt::Args &a) {
    nb::handle self = a[0];
    receiver(self);
    PyObject *st = a[1].ptr();
    // Anything but a 4-tuple is refused before any field is touched.
    if (!PyTuple_Check(st) || PyTuple_GET_SIZE(st) != 4)
        tt::raise(PyExc_TypeError, "invalid state for SubstitutedExpression");
    // The fields go through attribute assignment, so coeff passes through the same setter as a
    // direct assignment.
    tt::check_int(PyObject_SetAttrString(self.ptr(), "coeff", PyTuple_GET_ITEM(st, 0)));
    tt::check_int(PyObject_SetAttrString(self.ptr(), "constant", PyTuple_GET_ITEM(st, 1)));
    tt::check_int(PyObject_SetAttrString(self.ptr(), "order", PyTuple_GET_ITEM(st, 2)));
    PyObject *d = PyTuple_GET_ITEM(st, 3);
    if (d != Py_None) {
        // PyObject_GenericGetDict creates the instance dict if there is none. The saved entries
        // are merged into it rather than replacing it.
        nb::object inst = tt::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        tt::check_int(PyDict_Update(inst.ptr(), d));
    }
    return nb::none();
}

nb::object make_type(nb::handle module) {
    // Setting Py_tp_hash to PyObject_HashNotImplemented makes instances unhashable, matching the
    // __hash__ = None set on the class in the module init.
    static PyType_Slot slots[] = {
        {Py_tp_new, (void *)poly_new},
        {Py_tp_dealloc, (void *)poly_dealloc},
        {Py_tp_traverse, (void *)poly_traverse},
        {Py_tp_clear, (void *)poly_clear},
        {Py_tp_repr, (void *)poly_repr},
        {Py_tp_richcompare, (void *)poly_richcompare},
        {Py_tp_hash, (void *)PyObject_HashNotImplemented},
        {Py_tp_getset, (void *)poly_getset},
        {Py_tp_members, (void *)poly_members},
        {Py_tp_doc, (void *)"SubstitutedExpression(coeff: 'dict[tuple[int, ...], float]', constant: float, order: int)"},
        {0, nullptr},
    };
    // The type can be subclassed, takes part in garbage collection and is immutable, so its class
    // attributes cannot be assigned from Python code.
    static PyType_Spec spec = {"tessarin_transpiler.core.substitute.poly_form.SubstitutedExpression",
                               sizeof(PolyObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                                   Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    nb::object t = tt::steal(PyType_FromModuleAndSpec(module.ptr(), &spec, nullptr));
    // Messages print the bare class name, as for a class defined in Python
    // ("unhashable type: 'SubstitutedExpression'"); __module__ comes from the
    // dotted name above.
    ((PyTypeObject *)t.ptr())->tp_name = "SubstitutedExpression";
    return t;
}

}  // namespace

NB_MODULE(poly_form, m) {
    nb::object t = make_type(m);
    // The type is registered before any method is bound, since receiver tests every receiver
    // against it.
    tt::poly::set_type((PyTypeObject *)t.ptr());
    nb::handle cls = t;

    using tt::arg;
    tt::def(cls, {"__init__", nullptr, {arg("self"), arg("coeff"), arg("constant"), arg("order")}, init, nullptr,
                  {{"coeff", "dict[tuple[int, ...], float]"}, {"constant", "float"}, {"order", "int"}, {"return", "None"}}});
    tt::def(cls, {"is_constant", nullptr, {arg("self")}, is_constant,
                  "True when the polynomial is a constant: order 0 and no terms.", {{"return", "bool"}}});
    tt::def(cls, {"to_serializable", nullptr, {arg("self")}, to_serializable,
                  "The serialised form: a dict with 'class', 'coeff_key', 'coeff_value', 'constant', 'order'.",
                  {{"return", "dict"}}});
    // entry reads data with PyDict_GetItemWithError, which needs a dict.
    tt::def_classmethod(cls, {"from_serializable", nullptr, {arg("cls"), arg("data", tt::Req::Dict)},
                              from_serializable, "Reads a polynomial back from its serialised form.",
                              {{"data", "dict"}, {"return", "'SubstitutedExpression'"}}});
    tt::def(cls, {"add", nullptr, {arg("self"), arg("other")}, add,
                  "Adds another polynomial in place (new keys are appended in its order).", {}});
    tt::def(cls, {"mul", nullptr, {arg("self"), arg("other")}, mul,
                  "Multiplies by another polynomial in place (the receiver gets a new term map).", {}});
    tt::def(cls, {"power", nullptr, {arg("self"), arg("exponent")}, power,
                  "Raises the polynomial to a power in place. With terms the exponent must be a whole number "
                  "from 0 to 64 (ValueError otherwise); a constant takes any real exponent.",
                  {{"exponent", "float"}}});
    tt::def(cls, {"__getstate__", nullptr, {arg("self")}, getstate, nullptr, {}});
    tt::def(cls, {"__setstate__", nullptr, {arg("self"), arg("state")}, setstate, nullptr, {}});

    // Record metadata of the class.
    nb::object annotations = tt::steal(Py_BuildValue("{s:s,s:s,s:s}", "coeff", "dict[tuple[int, ...], float]",
                                                     "constant", "float", "order", "int"));
    tt::set_class_attr(cls, "__annotations__", annotations);
    nb::object match_args = tt::steal(Py_BuildValue("(sss)", "coeff", "constant", "order"));
    tt::set_class_attr(cls, "__match_args__", match_args);
    // Setting __hash__ to None matches what Python does for a class that defines __eq__ without
    // __hash__.
    tt::set_class_attr(cls, "__hash__", Py_None);
    // dataclasses.fields()/asdict()/replace() see the three fields.
    {
        nb::object make_dataclass = tt::import_attr("dataclasses", "make_dataclass");
        nb::object fields = tt::steal(Py_BuildValue("[(ss)(ss)(ss)]", "coeff", "dict[tuple[int, ...], float]",
                                                    "constant", "float", "order", "int"));
        nb::object name = tt::steal(PyUnicode_FromString("SubstitutedExpression"));
        // make_dataclass builds a throwaway class with the three fields. Only its field and
        // parameter metadata are copied onto this type, and the throwaway class itself is not
        // kept.
        nb::object proto = tt::steal(PyObject_CallFunctionObjArgs(make_dataclass.ptr(), name.ptr(), fields.ptr(), nullptr));
        for (const char *attr : {"__dataclass_fields__", "__dataclass_params__"}) {
            nb::object v = tt::steal(PyObject_GetAttrString(proto.ptr(), attr));
            tt::set_class_attr(cls, attr, v);
        }
    }
    m.attr("SubstitutedExpression") = t;
}
