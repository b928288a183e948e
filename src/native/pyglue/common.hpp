// Shared helpers for every extension module of the package: handles, error
// propagation between C++ and Python, exact-type tests.
#pragma once

#include <nanobind/nanobind.h>
#include <Python.h>
#include <exception>
#include <string>

#include "pyglue/pycompat.hpp"

namespace tt {

namespace nb = nanobind;

// Throws the Python error that is currently set as a C++ exception, so that it
// travels up to the callable trampoline and is restored there unchanged.
[[noreturn]] inline void throw_py() { throw nb::python_error(); }

// Sets the error that is set (if any) aside for the scope, for code that
// runs Python while one may be pending (a deallocator, a pending call, an
// atexit hook): errors raised meanwhile are the scope's to clear, and the
// one set aside is set again when it ends.
class ErrorSetAside {
  public:
    ErrorSetAside() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorSetAside() { PyErr_Restore(type_, value_, tb_); }
    ErrorSetAside(const ErrorSetAside &) = delete;
    ErrorSetAside &operator=(const ErrorSetAside &) = delete;

    // The error set aside, as an exception object (borrowed, held by the
    // scope); null when none was set.
    PyObject *value() noexcept {
        if (!type_) return nullptr;
        PyErr_NormalizeException(&type_, &value_, &tb_);
        return value_;
    }

  private:
    PyObject *type_, *value_, *tb_;
};

// Checks a CPython result: a null pointer means a Python error is set.
inline PyObject *check(PyObject *o) {
    if (!o) throw_py();
    return o;
}
inline int check_int(int r) {
    if (r < 0) throw_py();
    return r;
}

// New reference -> owning handle, throwing on null.
inline nb::object steal(PyObject *o) { return nb::steal(check(o)); }
inline nb::object borrow(PyObject *o) { return nb::borrow(o); }

// Sets a Python exception of the given type with a formatted message and throws.
[[noreturn]] void raise(PyObject *exc_type, const char *fmt, ...);

// "Expected %s, got %.200s": a value of a declared type (a typed local or a
// declared result) that is not exactly that type. `expected` is the short
// name ("unicode", "list", "int", "dict", "tuple").
[[noreturn]] void raise_expected(const char *expected, PyObject *got);

// Tests for the exact declared types used throughout the package; None passes
// only where `none_ok` is set.
void expect_exact(PyObject *value, PyTypeObject *type, const char *expected_name,
                  bool none_ok = false);

// A thread that the interpreter ends as it shuts down (pthread_exit when the
// thread asks for the GIL) unwinds by a forced unwind, a foreign exception
// that only `catch (...)` catches. Such a thread holds no GIL, and the
// interpreter is being torn down: its frames must not touch Python again
// (every object they would release is let go as the interpreter sees fit),
// and a handler that ends the unwind aborts the process. So the thread stops
// where the unwind is first caught, for good: it sleeps there until the
// process ends, and no frame further out is unwound. Inside a call of the
// package the thread stops before any frame is unwound (threads::CallScope);
// this is for the rest. First in every `catch (...)` block:
//
//     } catch (...) {
//         TT_STOP_IF_FORCED_UNWIND();
//
// (A C++ exception in flight always has an exception_ptr; a foreign one
// never has.)
#define TT_STOP_IF_FORCED_UNWIND() \
    do { \
        if (!std::current_exception()) ::tt::stop_unwound_thread(); \
    } while (0)
// Sleeps until the process ends (no GIL held, nothing touched).
[[noreturn]] void stop_unwound_thread() noexcept;

// Converts a C++ exception in flight into a Python exception; call inside a
// catch(...) block (after TT_STOP_IF_FORCED_UNWIND). Never lets anything escape.
void translate_current_exception() noexcept;

// cls.<name> = value, also on the package's own classes, which are immutable
// once made (as compiled extension types are: assigning to one of their
// attributes from Python raises TypeError, so the native code that reads
// their instances directly never disagrees with a replaced class attribute).
void set_class_attr(nb::handle cls, const char *name, nb::handle value);

// The type name as the host prints it in messages (tp_name).
inline const char *type_name(PyObject *o) { return Py_TYPE(o)->tp_name; }

// The text of an object: str(o).
std::string to_string(PyObject *o);

// The C double of a float or of an object with __float__ or __index__
// (PyFloat_AsDouble; its error is raised).
double as_double(nb::handle o);

// An interned str for `s`, kept for the life of the process (attribute and
// keyword names looked up on hot paths are made once with it).
PyObject *interned(const char *s);

// The value of an exact int of at most one digit, read without a call (the
// common constants, orders and subscripts); false for anything else.
inline bool one_digit_int(PyObject *o, int64_t &v) { return compat::small_int(o, v); }

}  // namespace tt
