// Records with the semantics of a plain dataclass (pyglue/records.hpp).
#include "pyglue/records.hpp"

#include "pyglue/pyutil.hpp"

namespace tt {

// Creates a record class at load by calling dataclasses.make_dataclass with a list of (name,
// annotation) pairs. It then sets the class's __module__, __qualname__ and, when given, __doc__.
nb::object make_record(const char *module, const char *name,
                       std::initializer_list<std::pair<const char *, const char *>> fields,
                       const char *doc) {
    nb::object make = import_attr("dataclasses", "make_dataclass");
    nb::object spec = steal(PyList_New(0));
    for (const auto &f : fields) {
        nb::object item = steal(Py_BuildValue("(ss)", f.first, f.second));
        check_int(PyList_Append(spec.ptr(), item.ptr()));
    }
    nb::object cls_name = steal(PyUnicode_FromString(name));
    PyObject *args[] = {cls_name.ptr(), spec.ptr()};
    // Two positional arguments: the class name and the field list.
    nb::object cls = steal(PyObject_Vectorcall(make.ptr(), args, 2, nullptr));
    nb::object mod = steal(PyUnicode_FromString(module));
    // Set from `module` so that the class reports that module, whatever module make_dataclass
    // assigned it.
    check_int(PyObject_SetAttrString(cls.ptr(), "__module__", mod.ptr()));
    // The qualname is the bare name, so the class reads as defined at the module's top level.
    check_int(PyObject_SetAttrString(cls.ptr(), "__qualname__", cls_name.ptr()));
    if (doc) {
        nb::object d = steal(PyUnicode_FromString(doc));
        check_int(PyObject_SetAttrString(cls.ptr(), "__doc__", d.ptr()));
    }
    return cls;
}

}  // namespace tt
