// tessarin_transpiler.core.problem_data: the validated instance data of one
// compilation (placeholder values, fixed variables, bound element values).
//
// InstanceData is an ordinary class created when the module loads, with our
// C++ functions as its methods; instances keep their four attributes in
// their own __dict__. The method bodies live in the native core
// (model/instance_data.hpp) so that the expression nodes can run them directly.
#include "pyglue/function.hpp"
#include "model/instance_data.hpp"
#include "poly/num.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/statements.hpp"

namespace nb = nanobind;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.problem_data";

constexpr const char *kClassDoc =
    "The instance data of one compilation, validated.\n"
    "\n"
    "Each placeholder's data is stored either as a numpy array or, when it forms\n"
    "no regular array, as the nested lists that were given (a jagged array).\n"
    "Bools and integers narrower than int64, or unsigned, are read as int64 (a\n"
    "uint64 above its range as a Python int), floats narrower than float64 as\n"
    "float64, so that arithmetic on them neither wraps nor rounds in a narrow\n"
    "type and bools count as 0 and 1.\n"
    "\n"
    "Attributes:\n"
    "    tensor_data (dict[str, numpy.ndarray]): placeholder data that forms a\n"
    "        regular array. The key is the uuid of the corresponding placeholder.\n"
    "    jagged_data (dict[str, list]): placeholder data that forms no regular\n"
    "        array, as given. The key is the uuid of the corresponding placeholder.\n"
    "    fixed_variables (dict[str, dict[tuple[int, ...], float]]): fixed values of\n"
    "        decision variables: variable name -> subscripts -> value.\n"
    "    indices (dict[str, int]): the value currently bound to each element.\n"
    "        This changes during compilation.\n";

constexpr const char *kInitDoc =
    "Validates the instance data given by the user.\n"
    "\n"
    "Args:\n"
    "    problem_data (dict): the user's instance data: placeholder name -> a\n"
    "        number, a numpy array or nested lists (possibly jagged).\n"
    "    fixed_vars (dict): the user's fixed variables.\n"
    "    ph_names (list[str]): the names of the placeholders that the user's\n"
    "        model contains, used for validation.\n"
    "    indices (dict, optional): the value of each element. Defaults to None.\n"
    "\n"
    "Raises:\n"
    "    ValueError: if the user's input is invalid.\n";

constexpr const char *kGetValueDoc =
    "Returns the data of placeholder `uuid` at `subscripts`.\n"
    "\n"
    "Args:\n"
    "    uuid (str): the placeholder's name.\n"
    "    subscripts (tuple[int, ...]): the subscripts, outermost first.\n"
    "\n"
    "Returns:\n"
    "    The element or sub-array, as indexing yields it.\n"
    "\n"
    "Raises:\n"
    "    SubstituteError: if a subscript is out of range or the placeholder is unknown.\n";

constexpr const char *kGetLengthDoc =
    "Returns the length along `axis` of placeholder `name` at `subscripts`.\n"
    "\n"
    "Args:\n"
    "    name (str): the placeholder's name.\n"
    "    subscripts (tuple[int, ...]): the subscripts, outermost first.\n"
    "    axis (int): the axis of what the subscripts select.\n"
    "\n"
    "Returns:\n"
    "    int: the length.\n"
    "\n"
    "Raises:\n"
    "    SubstituteError: if a subscript or the axis is out of range, the\n"
    "        placeholder is unknown, or a jagged array is asked for an axis other than 0.\n";

// Whether the numpy integer `value` (an array's largest element) lies above
// the int64 range.
bool above_int64(nb::handle value) {
    nb::object i = tt::steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (PyErr_Occurred()) tt::throw_py();
    return overflow > 0;
}

// An object array with its numpy numbers read as poly::wide_number reads
// them, in a copy; invalid when none needs it.
nb::object widened_objects(nb::handle array) {
    nb::object copy, copy_flat;
    nb::object it = tt::steal(PyObject_GetIter(tt::getattr(array, "flat").ptr()));
    Py_ssize_t k = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object element = nb::steal(raw);
        nb::object wide = tt::poly::wide_number(element);
        if (wide.ptr() != element.ptr()) {
            if (!copy.is_valid()) {
                copy = tt::steal(PyObject_CallMethod(array.ptr(), "copy", nullptr));
                copy_flat = tt::getattr(copy, "flat");
            }
            nb::object at = tt::steal(PyLong_FromSsize_t(k));
            tt::check_int(PyObject_SetItem(copy_flat.ptr(), at.ptr(), wide.ptr()));
        }
        ++k;
    }
    if (PyErr_Occurred()) tt::throw_py();
    return copy;
}

// Data read as wide as its arithmetic needs, so that it is numpy's int64 or
// float64 arithmetic (integers checked against overflow) instead of that of
// its own type: an array of bools or of integers narrower than int64, or
// unsigned, becomes an int64 array (bools 0 and 1: numpy adds two bools as a
// logical or), an array of floats narrower than float64 a float64 array, and a
// numpy scalar of one of them, alone or in an object array, is read as
// poly::wide_number reads it. A uint64 above the int64 range is carried
// exactly, as a Python int (the array an object array of them). Int64,
// float64 and any other data keep their types: then the result is invalid.
nb::object widened(nb::handle np, nb::handle value) {
    if (!tt::is_instance(value, tt::getattr(np, "ndarray"))) {
        nb::object wide = tt::poly::wide_number(value);
        return wide.ptr() == value.ptr() ? nb::object() : wide;
    }
    nb::object dtype = tt::getattr(value, "dtype");
    nb::object kind = tt::getattr(dtype, "kind");
    const long itemsize = PyLong_AsLong(tt::getattr(dtype, "itemsize").ptr());
    if (itemsize == -1 && PyErr_Occurred()) tt::throw_py();
    auto is = [&](const char *k) { return PyUnicode_CompareWithASCIIString(kind.ptr(), k) == 0; };
    const char *to = nullptr;
    if (is("b") || (is("i") && itemsize < 8)) to = "int64";
    else if (is("f") && itemsize < 8) to = "float64";
    else if (is("u")) {
        if (itemsize >= 8 && PyObject_IsTrue(tt::getattr(value, "size").ptr()) == 1) {
            nb::object top = tt::steal(PyObject_CallMethod(value.ptr(), "max", nullptr));
            if (above_int64(top))
                return tt::steal(PyObject_CallMethod(value.ptr(), "astype", "O", (PyObject *)&PyBaseObject_Type));
        }
        to = "int64";
    }
    if (is("O")) return widened_objects(value);
    if (!to) return {};
    return tt::steal(PyObject_CallMethod(value.ptr(), "astype", "O", tt::getattr(np, to).ptr()));
}

// Jagged data with its numbers widened as above, the lists (and tuples)
// that hold one copied; invalid when none needs it (the data kept as given).
// Python bools are kept: their arithmetic already counts them as 0 and 1.
nb::object widened_jagged(nb::handle np, nb::handle value) {
    PyObject *v = value.ptr();
    if (PyLong_CheckExact(v) || PyFloat_CheckExact(v)) return {};
    if (!PyList_Check(v) && !PyTuple_Check(v)) return widened(np, value);
    nb::object seq = tt::steal(PySequence_Fast(v, "not a sequence"));
    nb::object copy;
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.ptr()); ++k) {
        nb::object w = widened_jagged(np, PySequence_Fast_GET_ITEM(seq.ptr(), k));
        if (!w.is_valid()) continue;
        if (!copy.is_valid()) copy = tt::steal(PySequence_List(seq.ptr()));
        tt::check_int(PyList_SetItem(copy.ptr(), k, w.release().ptr()));
    }
    if (copy.is_valid() && PyTuple_Check(v)) return tt::steal(PyList_AsTuple(copy.ptr()));
    return copy;
}

// Stores np.array(value) in `tensor` under `name`, or the value itself in
// `jagged` when numpy refuses it with a ValueError; bools, integers and floats
// widened either way (see widened).
void store(nb::handle globals, nb::handle tensor, nb::handle jagged, nb::handle name, nb::handle value) {
    nb::object np = tt::lookup_global(globals, "np");
    nb::object np_array = tt::steal(PyObject_GetAttrString(np.ptr(), "array"));
    PyObject *arr = PyObject_CallOneArg(np_array.ptr(), value.ptr());
    if (arr) {
        nb::object harr = nb::steal(arr);
        nb::object wide = widened(np, harr);
        tt::check_int(PyDict_SetItem(tensor.ptr(), name.ptr(), wide.is_valid() ? wide.ptr() : arr));
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) tt::throw_py();
    PyErr_Clear();
    nb::object wide = widened_jagged(np, value);
    tt::check_int(PyDict_SetItem(jagged.ptr(), name.ptr(), wide.is_valid() ? wide.ptr() : value.ptr()));
}

// dict[str, dict[tuple[int, ...], typ.Union[float, int]]], built anew at each call.
nb::object fixed_vars_type(nb::handle globals) {
    nb::object typ = tt::lookup_global(globals, "typ");
    auto alias = [](PyTypeObject *origin, nb::handle a, nb::handle b) {
        nb::object args = nb::make_tuple(a, b);
        return tt::steal(Py_GenericAlias((PyObject *)origin, args.ptr()));
    };
    nb::object index_t = alias(&PyTuple_Type, (PyObject *)&PyLong_Type, Py_Ellipsis);
    nb::object union_op = tt::steal(PyObject_GetAttrString(typ.ptr(), "Union"));
    nb::object members = nb::make_tuple(nb::handle((PyObject *)&PyFloat_Type), nb::handle((PyObject *)&PyLong_Type));
    nb::object number_t = tt::steal(PyObject_GetItem(union_op.ptr(), members.ptr()));
    nb::object inner = alias(&PyDict_Type, index_t, number_t);
    return alias(&PyDict_Type, (PyObject *)&PyUnicode_Type, inner);
}

nb::object init(nb::handle g, const tt::Args &a) {
    nb::handle self = a[0], problem_data = a[1], fixed_vars = a[2], ph_names = a[3], indices = a[4];

    // The placeholders the model needs come first, then every other
    // string-keyed entry; other keys are not placeholder names.
    nb::object name_key_data = tt::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ph_names.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(ph_names.ptr(), i));
        PyObject *value = PyDict_GetItemWithError(problem_data.ptr(), name.ptr());
        if (!value) {
            if (PyErr_Occurred()) tt::throw_py();
            nb::object text = tt::steal(PyObject_Str(name.ptr()));
            tt::raise(PyExc_ValueError, "Placeholder `%U` is needed in problem_data.", text.ptr());
        }
        nb::object hv = nb::borrow(value);
        tt::check_int(PyDict_SetItem(name_key_data.ptr(), name.ptr(), hv.ptr()));
    }
    tt::for_each_item(problem_data.ptr(), [&](PyObject *key, PyObject *value) {
        if (PyUnicode_Check(key) && !tt::check_int(PyDict_Contains(name_key_data.ptr(), key)))
            tt::check_int(PyDict_SetItem(name_key_data.ptr(), key, value));
    });

    nb::object tensor = tt::steal(PyDict_New());
    nb::object jagged = tt::steal(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ph_names.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(ph_names.ptr(), i));
        nb::object value = tt::steal(PyObject_GetItem(name_key_data.ptr(), name.ptr()));
        store(g, tensor, jagged, name, value);
    }
    tt::for_each_item(name_key_data.ptr(), [&](PyObject *name, PyObject *value) {
        if (!tt::check_int(PyDict_Contains(tensor.ptr(), name))) store(g, tensor, jagged, name, value);
    });

    nb::object check = tt::lookup_global(g, "raise_type_error");
    nb::object label = tt::steal(PyUnicode_FromString("fixed_vars"));
    nb::object expected = fixed_vars_type(g);
    PyObject *args[] = {label.ptr(), fixed_vars.ptr(), expected.ptr()};
    tt::steal(PyObject_Vectorcall(check.ptr(), args, 3, nullptr));

    nb::object own_indices = indices.is_none() ? tt::steal(PyDict_New()) : nb::borrow(indices);
    tt::check_int(PyObject_SetAttrString(self.ptr(), "tensor_data", tensor.ptr()));
    tt::check_int(PyObject_SetAttrString(self.ptr(), "jagged_data", jagged.ptr()));
    tt::check_int(PyObject_SetAttrString(self.ptr(), "fixed_variables", fixed_vars.ptr()));
    tt::check_int(PyObject_SetAttrString(self.ptr(), "indices", own_indices.ptr()));
    return nb::none();
}

nb::object get_value(nb::handle g, const tt::Args &a) { return tt::instance::value_of(g, a[0], a[1], a[2]); }

nb::object get_length(nb::handle g, const tt::Args &a) {
    return tt::instance::length_of(g, a[0], a[1], a[2], a[3]);
}

}  // namespace

NB_MODULE(problem_data, m) {
    using tt::Req;
    m.attr("typ") = tt::import("typing");
    m.attr("np") = tt::import("numpy");
    m.attr("raise_type_error") = tt::import_attr("tessarin_transpiler.utils.type_check", "raise_type_error");
    m.attr("SubstituteError") = tt::import_attr("tessarin_transpiler.exceptions", "SubstituteError");
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));

    nb::object ns = tt::steal(PyDict_New());
    tt::check_int(PyDict_SetItemString(ns.ptr(), "__module__", nb::str(kModule).ptr()));
    tt::check_int(PyDict_SetItemString(ns.ptr(), "__qualname__", nb::str("InstanceData").ptr()));
    tt::check_int(PyDict_SetItemString(ns.ptr(), "__doc__", nb::str(kClassDoc).ptr()));

    nb::object f_init = tt::make_function(
        {"__init__", "InstanceData.__init__",
         {tt::arg("self"), tt::arg("problem_data", Req::Dict), tt::arg("fixed_vars", Req::Dict),
          tt::arg("ph_names", Req::List), tt::opt_none("indices", Req::Dict)},
         init, kInitDoc,
         {{"problem_data", "dict"}, {"fixed_vars", "dict"}, {"ph_names", "list[str]"},
          {"indices", "typ.Optional[dict]"}, {"return", "None"}}},
        kModule, g);
    nb::object f_get_value = tt::make_function(
        {"get_value", "InstanceData.get_value",
         {tt::arg("self"), tt::arg("uuid", Req::Str), tt::arg("subscripts", Req::Tuple)},
         get_value, kGetValueDoc,
         {{"uuid", "str"}, {"subscripts", "tuple[int, ...]"}, {"return", "float"}}},
        kModule, g);
    nb::object f_get_length = tt::make_function(
        {"get_length", "InstanceData.get_length",
         {tt::arg("self"), tt::arg("name", Req::Str), tt::arg("subscripts", Req::Tuple),
          tt::arg("axis", Req::Int)},
         get_length, kGetLengthDoc,
         {{"name", "str"}, {"subscripts", "tuple[int, ...]"}, {"axis", "int"}, {"return", "int"}}},
        kModule, g);
    tt::check_int(PyDict_SetItemString(ns.ptr(), "__init__", f_init.ptr()));
    tt::check_int(PyDict_SetItemString(ns.ptr(), "get_value", f_get_value.ptr()));
    tt::check_int(PyDict_SetItemString(ns.ptr(), "get_length", f_get_length.ptr()));

    nb::object bases = tt::steal(PyTuple_New(0));
    nb::object cls = tt::steal(PyObject_CallFunction((PyObject *)&PyType_Type, "sOO", "InstanceData",
                                                     bases.ptr(), ns.ptr()));
    m.attr("InstanceData") = cls;
}
