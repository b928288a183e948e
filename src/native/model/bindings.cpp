// The bound-index map of the instance data (model/bindings.hpp): binding and
// restoring element values around forall loops.
#include "model/bindings.hpp"

#include "model/instance_data.hpp"

namespace tt {

BindingScope::BindingScope(nb::handle data) {
    indices_ = instance::indices(data);
    dict_ = PyDict_CheckExact(indices_.ptr());
    saved_ = steal(PyDict_New());
    // dict(indices): works for a dict and for any mapping with keys()
    check_int(PyDict_Merge(saved_.ptr(), indices_.ptr(), 1));
}

BindingScope::~BindingScope() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!reset_noexcept()) PyErr_Clear();
    PyErr_Restore(t, v, tb);
}

void BindingScope::bind(PyObject *name, PyObject *value) {
    if (dict_) check_int(PyDict_SetItem(indices_.ptr(), name, value));
    else check_int(PyObject_SetItem(indices_.ptr(), name, value));
}

void BindingScope::unbind(PyObject *name) {
    PyObject *old = PyDict_GetItemWithError(saved_.ptr(), name);
    if (!old && PyErr_Occurred()) throw_py();
    if (old) {
        nb::object keep = nb::borrow(old);
        bind(name, keep.ptr());
        return;
    }
    int present = dict_ ? PyDict_Contains(indices_.ptr(), name) : PySequence_Contains(indices_.ptr(), name);
    if (check_int(present) == 0) return;
    if (dict_) check_int(PyDict_DelItem(indices_.ptr(), name));
    else check_int(PyObject_DelItem(indices_.ptr(), name));
}

bool BindingScope::reset_noexcept() noexcept {
    PyObject *d = indices_.ptr();
    if (dict_) {
        PyDict_Clear(d);
        if (PyDict_GET_SIZE(saved_.ptr()) == 0) return true;
        return PyDict_Update(d, saved_.ptr()) == 0;
    }
    PyObject *r = PyObject_CallMethod(d, "clear", nullptr);
    if (!r) return false;
    Py_DECREF(r);
    r = PyObject_CallMethod(d, "update", "O", saved_.ptr());
    if (!r) return false;
    Py_DECREF(r);
    return true;
}

void BindingScope::reset() {
    // Bindings made by anyone while the scope ran (the nodes' sums and
    // products included) are undone, so the map is always put back.
    if (!reset_noexcept()) throw_py();
}

}  // namespace tt
