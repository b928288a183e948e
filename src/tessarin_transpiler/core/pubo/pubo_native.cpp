#include "pubo_native.hpp"

#include "tt/pyutil.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pubo {

using namespace tt;

TermsRef reduce(const Terms &in) {
    TermsRef out(Terms::create());
    size_t elems = 0;
    for (size_t i = 0; i < in.size(); ++i) elems += in.key(i).size;
    out->reserve(in.size(), elems);
    std::vector<int64_t> buf;
    const Num zero = Num::of_float(0.0);
    for (size_t i = 0; i < in.size(); ++i) {
        poly::KeyView k = in.key(i);
        buf.assign(k.begin(), k.end());
        if (buf.size() > 1) {
            std::sort(buf.begin(), buf.end());
            buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
        }
        const size_t at = out->find(buf.data(), buf.size());
        if (at == Terms::npos) {
            out->append(buf.data(), buf.size(), poly::num_add(in.value(i), zero));
        } else {
            out->set_value(at, poly::num_add(in.value(i), out->value(at)));
        }
    }
    return out;
}

TermsRef copy(const Terms &in) {
    TermsRef out(Terms::create());
    size_t elems = 0;
    for (size_t i = 0; i < in.size(); ++i) elems += in.key(i).size;
    out->reserve(in.size(), elems);
    for (size_t i = 0; i < in.size(); ++i) out->append(in.key(i), poly::num_dup(in.value(i)));
    return out;
}

nb::object binary_model_class() { return import_attr(kIntEncoder, "BinaryModel"); }

nb::object model_poly(nb::handle model) {
    nb::object cls = binary_model_class();
    if ((PyObject *)Py_TYPE(model.ptr()) != cls.ptr()) return {};
    nb::object p = steal(PyObject_GetAttrString(model.ptr(), "_poly"));
    if (!poly::has_native_fields(p)) return {};
    return p;
}

nb::object make_model(nb::handle cls, TermsRef terms, nb::handle constant) {
    nb::object empty = steal(PyDict_New());
    PyObject *args[2] = {empty.ptr(), constant.ptr()};
    nb::object model = steal(PyObject_Vectorcall(cls.ptr(), args, 2, nullptr));
    nb::object p = steal(PyObject_GetAttrString(model.ptr(), "_poly"));
    if (!poly::has_native_fields(p)) raise(PyExc_TypeError, "BinaryModel holds no polynomial");
    poly::detail::set_terms((poly::PolyObject *)p.ptr(), std::move(terms));
    return model;
}

bool is_own_function(nb::handle f, const char *module, const char *qualname) {
    if (std::strcmp(Py_TYPE(f.ptr())->tp_name, "tessarin_transpiler.function") != 0) return false;
    PyObject *m = PyObject_GetAttrString(f.ptr(), "__module__");
    if (!m) {
        PyErr_Clear();
        return false;
    }
    nb::object hm = nb::steal(m);
    PyObject *q = PyObject_GetAttrString(f.ptr(), "__qualname__");
    if (!q) {
        PyErr_Clear();
        return false;
    }
    nb::object hq = nb::steal(q);
    return PyUnicode_Check(m) && PyUnicode_Check(q) && PyUnicode_CompareWithASCIIString(m, module) == 0 &&
           PyUnicode_CompareWithASCIIString(q, qualname) == 0;
}

void unpack2(nb::handle value, nb::object &first, nb::object &second) {
    PyObject *v = value.ptr();
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(v);
        if (n > 2) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        if (n < 2) raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        first = nb::borrow(PySequence_Fast_GET_ITEM(v, 0));
        second = nb::borrow(PySequence_Fast_GET_ITEM(v, 1));
        return;
    }
    nb::object it = steal(PyObject_GetIter(v));
    nb::object items[2];
    Py_ssize_t n = 0;
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object item = nb::steal(raw);
        if (n == 2) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)2);
        items[n++] = std::move(item);
    }
    if (PyErr_Occurred()) throw_py();
    if (n < 2) raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
    first = std::move(items[0]);
    second = std::move(items[1]);
}

nb::object call(nb::handle f, std::initializer_list<nb::handle> args,
                std::initializer_list<std::pair<const char *, nb::handle>> kwargs) {
    std::vector<PyObject *> buf;
    buf.reserve(args.size() + kwargs.size());
    for (nb::handle h : args) buf.push_back(h.ptr());
    nb::object names;
    if (kwargs.size()) {
        names = steal(PyTuple_New((Py_ssize_t)kwargs.size()));
        Py_ssize_t k = 0;
        for (const auto &kv : kwargs) {
            PyTuple_SET_ITEM(names.ptr(), k++, check(PyUnicode_InternFromString(kv.first)));
            buf.push_back(kv.second.ptr());
        }
    }
    return steal(PyObject_Vectorcall(f.ptr(), buf.data(), args.size(), names.ptr()));
}

}  // namespace pubo
