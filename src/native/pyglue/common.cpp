// Error raising and exact-type checks shared by every module
// (pyglue/common.hpp).
#include "pyglue/common.hpp"

#include <cstdarg>
#include <new>
#include <stdexcept>

namespace tt {

// Formats the message into the pending Python error and then throws it as a C++ exception, so the
// caller's code unwinds up to the trampoline that restores it; control never comes back here.
void raise(PyObject *exc_type, const char *fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    PyErr_FormatV(exc_type, fmt, vargs);
    va_end(vargs);
    throw_py();
}

void raise_expected(const char *expected, PyObject *got) {
    raise(PyExc_TypeError, "Expected %s, got %.200s", expected, type_name(got));
}

void expect_exact(PyObject *value, PyTypeObject *type, const char *expected_name,
                  bool none_ok) {
    // The type test compares type pointers, so only the exact type passes: an instance of a
    // subclass of `type` is reported as a type error.
    if (Py_TYPE(value) == type || (none_ok && value == Py_None)) return;
    raise_expected(expected_name, value);
}

// Rethrowing the exception in flight lets the catch clauses pick its kind. The clauses are ordered
// from most to least specific: bad_alloc and overflow_error have to come before std::exception, or
// they would surface as RuntimeError.
void translate_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        // nanobind's own typed exceptions (type_error, value_error, ...)
        PyObject *type = PyExc_RuntimeError;
        // A nanobind exception kind not listed here stays RuntimeError.
        switch (e.type()) {
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

double as_double(nb::handle o) {
    // An exact float is read directly. Otherwise -1.0 is also PyFloat_AsDouble's failure value, so
    // only a set error makes it a failure.
    if (PyFloat_CheckExact(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    double d = PyFloat_AsDouble(o.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw_py();
    return d;
}

void set_class_attr(nb::handle cls, const char *name, nb::handle value) {
    PyObject *o = cls.ptr();
    PyTypeObject *t = PyType_Check(o) ? (PyTypeObject *)o : nullptr;
    // The immutable flag is cleared for the setattr and put back before the result is checked, so
    // the class is sealed again even when the assignment fails.
    const bool sealed = t && PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) && PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE);
    if (sealed) t->tp_flags &= ~Py_TPFLAGS_IMMUTABLETYPE;
    const int r = PyObject_SetAttrString(o, name, value.ptr());
    if (sealed) t->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    check_int(r);
}

PyObject *interned(const char *s) { return check(PyUnicode_InternFromString(s)); }

std::string to_string(PyObject *o) {
    nb::object s = steal(PyObject_Str(o));
    Py_ssize_t n;
    const char *c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!c) throw_py();
    // The string is built from the returned length, so a str with embedded NULs is kept whole.
    return std::string(c, (size_t)n);
}

}  // namespace tt
