// Imports, names looked up at call time, enums and SubstituteError
// (pyglue/pyutil.hpp).
#include "pyglue/pyutil.hpp"

#include "pyglue/threads.hpp"

namespace tt {

// Builds and looks up Python objects through the C API, handing each result to steal, check_int or
// throw_py. import and import_attr feed bind_imports, make_enum and raise_substitute_error, so
// every one of these re-imports its module at each call. lookup_global reads a namespace dict and
// then the builtins each time it is called. raise_from builds an exception, attaches its cause and
// throws it. snapshot_of_maps uses copy_with_values to copy a dict of dicts one level deep.
nb::object import(const char *module) { return steal(PyImport_ImportModule(module)); }

nb::object import_attr(const char *module, const char *name) {
    nb::object m = import(module);
    return steal(PyObject_GetAttrString(m.ptr(), name));
}

void bind_imports(nb::handle m, std::initializer_list<Binding> bindings) {
    for (const Binding &b : bindings) {
        // A null attr binds the module itself (import_as); otherwise its attribute (from). Each
        // name is set as soon as it is imported, so a later failure leaves the earlier ones bound.
        nb::object value = b.attr ? import_attr(b.from, b.attr) : import(b.from);
        check_int(PyObject_SetAttrString(m.ptr(), b.name, value.ptr()));
    }
}

nb::object lookup_global(nb::handle globals, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_py();
    // With no builtins available the lookup goes straight to NameError.
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins && (v = PyDict_GetItemString(builtins, name))) return nb::borrow(v);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw_py();
}

nb::object lookup_global(nb::handle globals, PyObject *name) {
    // A null result means absent or failed; PyErr_Occurred tells a raising __hash__ or __eq__ of
    // the key apart from a missing name.
    PyObject *v = PyDict_GetItemWithError(globals.ptr(), name);
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw_py();
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins && (v = PyDict_GetItemWithError(builtins, name))) return nb::borrow(v);
    if (PyErr_Occurred()) throw_py();
    // %U formats the str object itself, so the message shows the name as given.
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_py();
}

nb::object make_enum(const char *module, const char *name, std::initializer_list<const char *> members) {
    nb::object Enum = import_attr("enum", "Enum");
    nb::object list = steal(PyList_New(0));
    // Values count from 1 in the order given: members {"A", "B"} build [("A", 1), ("B", 2)].
    long i = 1;
    for (const char *m : members) {
        nb::object item = steal(Py_BuildValue("(sl)", m, i++));
        check_int(PyList_Append(list.ptr(), item.ptr()));
    }
    nb::object args = steal(Py_BuildValue("(sO)", name, list.ptr()));
    nb::object kwargs = steal(Py_BuildValue("{s:s,s:s}", "module", module, "qualname", name));
    return steal(PyObject_Call(Enum.ptr(), args.ptr(), kwargs.ptr()));
}

void raise_from(nb::handle cls, nb::handle message, nb::handle cause) {
    nb::object exc = steal(PyObject_CallOneArg(cls.ptr(), message.ptr()));
    // cls(message) may return any object, and only an exception instance can be raised.
    if (!PyExceptionInstance_Check(exc.ptr()))
        raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // PyException_SetCause takes over a reference (hence inc_ref) and also sets
    // __suppress_context__, as `raise ... from` does.
    if (cause.is_valid()) PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
    PyErr_SetObject((PyObject *)Py_TYPE(exc.ptr()), exc.ptr());
    // PyErr_SetObject chains to whatever exception is being handled; the
    // cause is the one the caller was handling, as in Python's `raise ... from e`.
    if (cause.is_valid()) PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    throw_py();
}

void raise_substitute_error(nb::handle message, nb::handle cause) {
    nb::object cls = import_attr("tessarin_transpiler.exceptions", "SubstituteError");
    raise_from(cls, message, cause);
}

void raise_substitute_error(const std::string &message, nb::handle cause) {
    nb::object m = steal(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size()));
    raise_substitute_error(m, cause);
}

void python_ran_for_key(PyObject *key) {
    // Only a key outside the inert kinds could have run Python code while it was hashed, so only
    // such a key moves the thread's generation.
    if (!inert_key(key)) threads::python_ran();
}

nb::object snapshot_of_maps(nb::handle outer) {
    // Anything but an exact dict comes back as the same object, not a copy.
    if (!PyDict_CheckExact(outer.ptr())) return nb::borrow(outer);
    return copy_with_values(outer, [](nb::handle v) {
        // A null object keeps the value; each inner exact dict is copied shallowly, so its keys
        // and values are shared with the original.
        return PyDict_CheckExact(v.ptr()) ? steal(PyDict_Copy(v.ptr())) : nb::object();
    });
}

}  // namespace tt
