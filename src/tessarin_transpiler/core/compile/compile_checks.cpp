// Checks of what a compilation reads and makes: the data of every
// placeholder against the number of axes the model declares for it, for
// real numbers and for integers within int64 (before anything is
// substituted), and the numbers of every substituted polynomial (a constant
// or coefficient that is not a number, such as an array where a number
// belongs, or that is complex or NaN, is named where it arises instead of
// failing far away in a solver bridge).
#include "compile_passes.hpp"

#include "poly/poly.hpp"

#include <cctype>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace compile_passes {

using namespace tt;

namespace {

std::string plural(long long n, const char *word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Text of a value in messages, cut short.
std::string short_repr(nb::handle o) {
    PyObject *r = PyObject_Repr(o.ptr());
    if (!r) {
        PyErr_Clear();
        return std::string("<") + type_name(o.ptr()) + ">";
    }
    nb::object hold = nb::steal(r);
    std::string s = to_string(r);
    if (s.size() > 60) s = s.substr(0, 57) + "...";
    return s;
}

bool is_ndarray(nb::handle g, nb::handle o) {
    nb::object cls = getattr(lookup_global(g, "np"), "ndarray");
    return is_instance(o, cls);
}

// A type's name with its indefinite article: "a str", "an int".
std::string with_article(const char *word) {
    const char first = (char)std::tolower((unsigned char)word[0]);
    return std::string(first && std::strchr("aeiou", first) ? "an " : "a ") + word;
}

// What a value is, for messages: "an array of shape (1,)", "a list of
// length 3", "None", or its type's name ("a str", "an int").
std::string describe(nb::handle g, nb::handle o) {
    if (o.is_none()) return "None";
    if (is_ndarray(g, o)) return "an array of shape " + to_string(getattr(o, "shape").ptr());
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()))
        return with_article(type_name(o.ptr())) + " of length " + std::to_string(PySequence_Size(o.ptr()));
    return with_article(type_name(o.ptr()));
}

// Whether jagged data `value`, found at `name[path]`,
// nests exactly `left` levels deeper: a list or tuple (or an array, whose own
// axes count) at every level above the last, a single value at the last.
// False with `msg` set at the first entry that breaks it (entries in order).
bool nesting_ok(nb::handle g, nb::handle value, long long left, const std::string &name,
                std::vector<Py_ssize_t> &path, std::string &msg) {
    const long long depth = (long long)path.size(), ndim = depth + left;
    // name[i, j] (made for a message only)
    auto at = [&] {
        std::string where = name;
        for (size_t k = 0; k < path.size(); ++k) where += (k ? ", " : "[") + std::to_string(path[k]);
        return path.empty() ? where : where + "]";
    };
    PyObject *v = value.ptr();
    const bool nested = PyList_Check(v) || PyTuple_Check(v);
    // (the common single values first: a walk meets one per entry of the data)
    if (left == 0 && (PyLong_CheckExact(v) || PyFloat_CheckExact(v))) return true;
    if (!nested && is_ndarray(g, value)) {
        long long nd = PyLong_AsLongLong(getattr(value, "ndim").ptr());
        if (nd == -1 && PyErr_Occurred()) throw_py();
        if (nd == left) return true;
        msg = (nd < left ? "has " + plural(depth + nd, "dimension") : "has more than " + plural(ndim, "dimension")) +
              " at " + at() + ", which holds " + describe(g, value);
        return false;
    }
    if (left == 0) {
        if (!nested) return true;
        msg = "has more than " + plural(ndim, "dimension") + " at " + at() + ", which holds " + short_repr(value) +
              " where a single value belongs";
        return false;
    }
    if (!nested) {
        msg = "has " + plural(depth, "dimension") + " at " + at() + ", which holds " + short_repr(value) +
              " where a list belongs";
        return false;
    }
    nb::object seq = steal(PySequence_Fast(value.ptr(), "not a sequence"));
    for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.ptr()); ++k) {
        path.push_back(k);
        if (!nesting_ok(g, PySequence_Fast_GET_ITEM(seq.ptr(), k), left - 1, name, path, msg)) return false;
        path.pop_back();
    }
    return true;
}

[[noreturn]] void raise_data_error(nb::handle name, long long ndim, const std::string &what) {
    std::string msg = "Placeholder `" + to_string(name.ptr()) + "` is declared with ndim=" + std::to_string(ndim) +
                      ", but its data " + what + ".";
    raise(PyExc_ValueError, "%s", msg.c_str());
}

// A number as the host holds it: an int, float or complex, a numpy number
// or bool, or anything registered as a numbers.Number.
bool is_number(nb::handle g, nb::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p) || PyComplex_Check(p)) return true;
    if (poly::num_borrow(p).tag != poly::Tag::Obj) return true;  // numpy int64 and float64
    if (is_instance(o, import_attr("numbers", "Number"))) return true;
    return is_instance(o, getattr(lookup_global(g, "np"), "bool_"));
}

// "x[1] * y[0, 2]" for a term key, the variables named from the variable map
// (an index it does not hold is shown as such).
std::string term_text(nb::handle var_map, nb::handle key) {
    nb::object names = steal(PyDict_New());
    PyObject *vm = PyObject_GetAttrString(var_map.ptr(), "var_map");
    if (!vm) PyErr_Clear();
    nb::object hvm = nb::steal(vm);
    if (vm && PyDict_Check(vm)) {
        for_items(hvm, [&](nb::handle label, nb::handle inner) {
            if (!PyDict_Check(inner.ptr())) return;
            for_items(inner, [&](nb::handle subs, nb::handle index) {
                std::string text = to_string(label.ptr());
                if (PyTuple_Check(subs.ptr()) && PyTuple_GET_SIZE(subs.ptr()) > 0) {
                    std::string inside = to_string(subs.ptr());  // "(0, 2)" or "(1,)"
                    inside = inside.substr(1, inside.size() - 2);
                    if (!inside.empty() && inside.back() == ',') inside.pop_back();
                    text += "[" + inside + "]";
                }
                nb::object t = steal(PyUnicode_FromString(text.c_str()));
                check_int(PyDict_SetItem(names.ptr(), index.ptr(), t.ptr()));
            });
        });
    }
    std::string out;
    for_each(key, [&](nb::handle index) {
        if (!out.empty()) out += " * ";
        PyObject *t = PyDict_GetItemWithError(names.ptr(), index.ptr());
        if (!t && PyErr_Occurred()) throw_py();
        out += t ? to_string(t) : "variable " + to_string(index.ptr());
    });
    return out;
}

// Whether an array holds bools, integers or floats (its dtype's kind).
bool real_array(nb::handle array) {
    const std::string kind = to_string(getattr(getattr(array, "dtype"), "kind").ptr());
    return kind == "b" || kind == "i" || kind == "u" || kind == "f";
}

// Whether the integer `o` (a Python int or a numpy integer) lies outside the
// int64 range; false for anything else.
bool beyond_int64(nb::handle g, nb::handle o) {
    PyObject *p = o.ptr();
    nb::object exact;
    if (!PyLong_Check(p)) {
        if (!is_instance(o, getattr(lookup_global(g, "np"), "integer"))) return false;
        exact = steal(PyNumber_Index(p));
        p = exact.ptr();
    }
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(p, &overflow);
    if (PyErr_Occurred()) throw_py();
    return overflow != 0;
}

// Whether the array `array` of bools, integers or floats may hold an integer
// beyond the int64 range: a uint64 array whose largest element lies above it
// (int64, bool and float arrays hold none).
bool unsigned_beyond_int64(nb::handle g, nb::handle array) {
    nb::object dtype = getattr(array, "dtype");
    if (to_string(getattr(dtype, "kind").ptr()) != "u" || PyObject_IsTrue(getattr(array, "size").ptr()) != 1)
        return false;
    nb::object top = steal(PyObject_CallMethod(array.ptr(), "max", nullptr));
    return beyond_int64(g, top);
}

// A real number: a bool, an int or a float, a numpy bool, integer or float,
// or anything registered as a numbers.Real (a Fraction).
bool is_real(nb::handle g, nb::handle o) {
    PyObject *p = o.ptr();
    if (PyLong_Check(p) || PyFloat_Check(p)) return true;
    if (poly::num_borrow(p).tag != poly::Tag::Obj) return true;  // numpy int64 and float64
    if (is_instance(o, import_attr("numbers", "Real"))) return true;
    return is_instance(o, getattr(lookup_global(g, "np"), "bool_"));
}

// What placeholder data must hold, as the refusal of a value says it.
constexpr const char *kReal = "real numbers";
constexpr const char *kInt64 = "integers within the int64 range";

// Whether every single value of the data `value`, found at `name[path]`, is
// a real number, and every integer among them (a Python int or a numpy
// integer) lies within the int64 range: lists and tuples (of any depth)
// walked, an array of bools, integers or floats taken whole (a uint64 array
// with an element above int64 walked), any other array walked by its values.
// False with `msg` set at the first value that is none, and `rule` to the
// rule it breaks (kReal or kInt64; values in order).
bool reals_ok(nb::handle g, nb::handle value, const std::string &name, std::vector<Py_ssize_t> &path,
              std::string &msg, const char *&rule) {
    PyObject *v = value.ptr();
    if (PyFloat_CheckExact(v)) return true;  // (most values: first)
    auto here = [&] {
        std::string where = name;
        for (size_t k = 0; k < path.size(); ++k) where += (k ? ", " : "[") + std::to_string(path[k]);
        return path.empty() ? where : where + "]";
    };
    // "is an int: 9223372036854775808", "holds a str at a[1]: 'x'"
    auto refuse = [&](const char *broken) {
        const std::string what = describe(g, value);  // "a str", "None"
        msg = path.empty() ? "is " + what : "holds " + what + " at " + here();
        if (!value.is_none()) msg += ": " + short_repr(value);
        rule = broken;
        return false;
    };
    if (PyLong_CheckExact(v)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (PyErr_Occurred()) throw_py();
        return overflow ? refuse(kInt64) : true;
    }
    auto walk = [&](nb::handle seq_obj) {
        nb::object seq = steal(PySequence_Fast(seq_obj.ptr(), "not a sequence"));
        for (Py_ssize_t k = 0; k < PySequence_Fast_GET_SIZE(seq.ptr()); ++k) {
            path.push_back(k);
            if (!reals_ok(g, PySequence_Fast_GET_ITEM(seq.ptr(), k), name, path, msg, rule)) return false;
            path.pop_back();
        }
        return true;
    };
    if (PyList_Check(v) || PyTuple_Check(v)) return walk(value);
    if (is_ndarray(g, value)) {
        if (real_array(value) && !unsigned_beyond_int64(g, value)) return true;
        // its values as Python objects (a 0-d array's one value itself)
        nb::object items = steal(PyObject_CallMethod(v, "tolist", nullptr));
        const bool ok = PyList_Check(items.ptr()) ? walk(items) : reals_ok(g, items, name, path, msg, rule);
        nb::object dtype = getattr(value, "dtype");
        if (!ok || to_string(getattr(dtype, "kind").ptr()) == "O") return ok;
        // values that pass one by one, of a type that is not numbers (records)
        const std::string array = "an array of dtype " + to_string(dtype.ptr());
        msg = path.empty() ? "is " + array : "holds " + array + " at " + here();
        return false;
    }
    if (!is_real(g, value)) return refuse(kReal);
    return beyond_int64(g, value) ? refuse(kInt64) : true;
}

[[noreturn]] void raise_not_a_number(nb::handle g, const std::string &what, nb::handle value) {
    raise_substitute_error(what + " is " + describe(g, value) + ", not a number: " + short_repr(value) +
                           " (a placeholder's data holds an array or a list where a number belongs?)");
}

}  // namespace

void check_placeholder_data(nb::handle g, nb::handle ph_vars, nb::handle instance, nb::handle problem_data) {
    nb::object tensor = getattr(problem_data, "tensor_data");
    nb::object jagged = getattr(problem_data, "jagged_data");
    std::set<std::pair<std::string, long long>> seen;
    for_each(ph_vars, [&](nb::handle ph) {
        nb::object name = getattr(ph, "name");
        nb::object ndim_obj = getattr(ph, "ndim");
        if (!PyLong_CheckExact(name.ptr()) && !PyUnicode_Check(name.ptr())) return;
        if (!PyLong_CheckExact(ndim_obj.ptr())) return;
        long long ndim = PyLong_AsLongLong(ndim_obj.ptr());
        if (ndim == -1 && PyErr_Occurred()) throw_py();
        if (!seen.insert({to_string(name.ptr()), ndim}).second) return;

        PyObject *raw = PyDict_Check(instance.ptr()) ? PyDict_GetItemWithError(instance.ptr(), name.ptr()) : nullptr;
        if (!raw && PyErr_Occurred()) throw_py();
        nb::object given = nb::borrow(raw);  // (kept alive while messages run repr)
        if (raw == Py_None) raise_data_error(name, ndim, "is None");

        PyObject *arr = PyDict_Check(tensor.ptr()) ? PyDict_GetItemWithError(tensor.ptr(), name.ptr()) : nullptr;
        if (!arr && PyErr_Occurred()) throw_py();
        if (arr) {
            nb::object harr = nb::borrow(arr);
            if (!is_ndarray(g, harr)) return;
            long long nd = PyLong_AsLongLong(getattr(harr, "ndim").ptr());
            if (nd == -1 && PyErr_Occurred()) throw_py();
            if (nd != ndim)
                raise_data_error(name, ndim,
                                 "has " + plural(nd, "dimension") + ": " + short_repr(given.is_valid() ? nb::handle(given) : nb::handle(harr)));
            return;
        }
        PyObject *lists = PyDict_Check(jagged.ptr()) ? PyDict_GetItemWithError(jagged.ptr(), name.ptr()) : nullptr;
        if (!lists && PyErr_Occurred()) throw_py();
        if (!lists) return;
        nb::object hlists = nb::borrow(lists);
        std::vector<Py_ssize_t> path;
        std::string msg;
        if (!nesting_ok(g, hlists, ndim, to_string(name.ptr()), path, msg)) raise_data_error(name, ndim, msg);
    });
}

void check_real_data(nb::handle g, nb::handle names, nb::handle instance, nb::handle problem_data) {
    nb::object tensor = getattr(problem_data, "tensor_data");
    nb::object jagged = getattr(problem_data, "jagged_data");
    std::set<std::string> seen;
    for_each(names, [&](nb::handle name) {
        if (!PyUnicode_Check(name.ptr()) || !seen.insert(to_string(name.ptr())).second) return;
        PyObject *data = nullptr;
        for (nb::handle store : {nb::handle(tensor), nb::handle(jagged)}) {
            if (data || !PyDict_Check(store.ptr())) continue;
            data = PyDict_GetItemWithError(store.ptr(), name.ptr());
            if (!data && PyErr_Occurred()) throw_py();
        }
        if (!data) return;
        nb::object held = nb::borrow(data);
        // An array of numbers passes whole; any other array made from the
        // caller's lists is judged by those lists, where the value that made
        // numpy choose another type sits. So is a float array made from
        // lists: numpy turns integers beyond int64 among them into floats
        // ([2**63, 3] gives float64), and only the lists still show them.
        if (is_ndarray(g, held)) {
            PyObject *given = PyDict_Check(instance.ptr()) ? PyDict_GetItemWithError(instance.ptr(), name.ptr()) : nullptr;
            if (!given && PyErr_Occurred()) throw_py();
            const bool lists = given && (PyList_Check(given) || PyTuple_Check(given));
            if (real_array(held) && !unsigned_beyond_int64(g, held) &&
                !(lists && to_string(getattr(getattr(held, "dtype"), "kind").ptr()) == "f"))
                return;
            if (lists) held = nb::borrow(given);
        }
        std::vector<Py_ssize_t> path;
        std::string msg;
        const char *rule = kReal;
        if (!reals_ok(g, held, to_string(name.ptr()), path, msg, rule))
            raise(PyExc_ValueError, "%s",
                  ("Placeholder `" + to_string(name.ptr()) + "` must hold " + rule + ", but its data " + msg + ".")
                      .c_str());
    });
}

void check_numbers(nb::handle g, nb::handle poly, nb::handle var_map) {
    if (!poly::has_native_fields(poly) && !PyObject_HasAttrString(poly.ptr(), "constant")) return;
    // the terms first: a coefficient that is no number often leaves a
    // constant that is none either (a product with 0)
    poly::Reader r(poly);
    if (!r.packed() || r.terms()->has_objects()) {
        for (size_t i = 0; i < r.size(); ++i) {
            if (r.packed() && r.value(i).tag != poly::Tag::Obj) continue;
            nb::object value = r.value_object(i);
            if (is_number(g, value)) continue;
            nb::object key = r.key_object(i);
            raise_not_a_number(g, "the coefficient of " + term_text(var_map, key), value);
        }
    }
    nb::object constant = poly::constant(poly);
    if (!is_number(g, constant)) raise_not_a_number(g, "the constant", constant);
}

namespace {

// What holds_special looks for.
enum class Special { Infinity, NaN };

// Whether a value of the data (a number, an array, nested lists) holds an
// infinity (a NaN) somewhere. Read only on the way to an error.
bool holds_special(nb::handle v, Special what) {
    PyObject *o = v.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) {
        nb::object seq = steal(PySequence_Fast(o, "a sequence"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
            if (holds_special(PySequence_Fast_GET_ITEM(seq.ptr(), i), what)) return true;
        return false;
    }
    if (PyObject_HasAttrString(o, "tolist") && PyObject_HasAttrString(o, "ndim")) {
        nb::object ndim = getattr(v, "ndim");
        if (PyLong_Check(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) > 0) {
            nb::object as_lists = steal(PyObject_CallMethod(o, "tolist", nullptr));
            return holds_special(as_lists, what);
        }
    }
    if (poly::is_complex(v, false)) return false;
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return what == Special::Infinity ? std::isinf(d) : std::isnan(d);
}

// Whether the expression `expr` reads an infinity (a NaN): a number node
// that is one, or the data of a placeholder it reads holding one (anywhere
// in the placeholder's data: which elements the expression reads is not
// told).
bool reads_special(nb::handle expr, nb::handle data, Special what) {
    const std::string b = "tessarin_transpiler.core.substitute.substitutable_expr.";
    nb::object numbers = call_method(expr, interned("extract_type"),
                                     {import_attr((b + "expression").c_str(), "Number")});
    bool found = false;
    for_each(numbers, [&](nb::handle n) {
        found = found || holds_special(getattr(n, "value"), what);
        return !found;
    });
    if (found) return true;
    nb::object placeholders = call_method(expr, interned("extract_type"),
                                          {import_attr((b + "variable").c_str(), "Placeholder")});
    nb::object tensor = getattr(data, "tensor_data"), jagged = getattr(data, "jagged_data");
    for_each(placeholders, [&](nb::handle p) {
        nb::object name = getattr(p, "name");
        for (nb::handle store : {nb::handle(tensor), nb::handle(jagged)}) {
            if (found || !PyDict_Check(store.ptr())) continue;
            PyObject *value = PyDict_GetItemWithError(store.ptr(), name.ptr());
            if (!value && PyErr_Occurred()) throw_py();
            if (value) found = holds_special(nb::borrow(value), what);
        }
        return !found;
    });
    return found;
}

}  // namespace

nb::object complex_or_nan(nb::handle poly, nb::handle var_map, nb::handle expr, nb::handle data) {
    if (!poly::has_native_fields(poly) && !PyObject_HasAttrString(poly.ptr(), "constant")) return {};
    nb::object key, value;
    if (!poly::find_complex(poly, key, value, true, true)) return {};
    if (!poly::is_complex(value, false)) {
        const double d = PyFloat_AsDouble(value.ptr());
        if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
        if (!std::isinf(d)) {
            // a NaN: of the data, or made by arithmetic on infinite data
            nb::object what = key.is_valid()
                                  ? steal(PyUnicode_FromFormat("the coefficient of %s", term_text(var_map, key).c_str()))
                                  : steal(PyUnicode_FromString("the constant"));
            if (!expr.is_valid() || reads_special(expr, data, Special::NaN))
                return steal(PyUnicode_FromFormat("%U is NaN", what.ptr()));
            return steal(PyUnicode_FromFormat(
                "%U is NaN, made by arithmetic on infinite data (inf - inf, 0 * inf)", what.ptr()));
        }
        const std::string term = term_text(var_map, key);
        // an infinite coefficient: no solver takes it (an infinite constant,
        // a capacity without limit, stays)
        nb::object inf = poly::not_finite_text(value);
        if (expr.is_valid() && reads_special(expr, data, Special::Infinity))
            return steal(PyUnicode_FromFormat(
                "the coefficient of %s is %S, from infinite data; a variable's coefficient must be finite",
                term.c_str(), inf.ptr()));
        return steal(PyUnicode_FromFormat(
            "the coefficient of %s is %S: the arithmetic of finite data overflowed the float range; a "
            "variable's coefficient must be finite",
            term.c_str(), inf.ptr()));
    }
    if (!key.is_valid()) return steal(PyUnicode_FromFormat("the constant is complex: %R", value.ptr()));
    const std::string term = term_text(var_map, key);
    return steal(PyUnicode_FromFormat("the coefficient of %s is complex: %R", term.c_str(), value.ptr()));
}

}  // namespace compile_passes
