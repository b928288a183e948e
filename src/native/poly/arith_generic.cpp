// Sum, product and square on host objects: the path for term maps whose keys
// are not tuples of ints (or that are not dicts at all). Same algorithms as
// the native ones, with the host's own dict and sorting, and the numbers'
// arithmetic (num.hpp: the host's, integers never wrapping).
#include "poly/internal.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/release.hpp"

namespace tt::poly::internal {

namespace {

// Steps between two looks for Ctrl-C: each step here makes and hashes host
// objects (a microsecond or more), so fewer than the native loops'.
constexpr uint32_t kObjectSteps = interrupt::kNativeSteps / 16;

// tuple(sorted([*k1, *k2]))
nb::object product_key(nb::handle k1, nb::handle k2) {
    // Copies k1 into a fresh list, appends k2 by assigning the empty slice at its end and sorts
    // with the host's comparison, so k1 (2, 5) and k2 (1,) give (1, 2, 5); elements that cannot be
    // compared raise through check_int.
    nb::object list = steal(PySequence_List(k1.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    check_int(PyList_SetSlice(list.ptr(), n, n, k2.ptr()));
    check_int(PyList_Sort(list.ptr()));
    return steal(PyList_AsTuple(list.ptr()));
}

// new[key] = new[key] + value, or appended
void accumulate(PyObject *dict, nb::handle key, nb::handle value) {
    PyObject *cur = PyDict_GetItemWithError(dict, key.ptr());
    if (cur) {
        // The dict's reference to cur is held here because the host's __add__ may run code that
        // changes the dict and would otherwise free cur while it is in use.
        nb::object keep = nb::borrow(cur);
        nb::object sum = obj_add(cur, value.ptr());
        check_int(PyDict_SetItem(dict, key.ptr(), sum.ptr()));
    } else {
        // A null result with an error set comes from hashing or comparing the key, and is raised
        // rather than taken as a missing key.
        if (PyErr_Occurred()) throw_py();
        check_int(PyDict_SetItem(dict, key.ptr(), value.ptr()));
    }
}

}  // namespace

namespace {
// dict[key] of an exact dict, held; null when the key is not there.
nb::object dict_get(PyObject *dict, PyObject *key) {
    PyObject *c = PyDict_GetItemWithError(dict, key);
    if (!c && PyErr_Occurred()) throw_py();
    return nb::borrow(c);
}
}  // namespace

nb::object summed(PyObject *cur, PyObject *value, bool subtract) {
    // (existing - value, existing + value: the host's order)
    if (cur) return subtract ? obj_sub(cur, value) : obj_add(cur, value);
    // A missing key gives -value when subtracting and the value itself when adding.
    return subtract ? obj_neg(value) : nb::borrow(value);
}

void add_generic(PyObject *map, const Reader &src, bool subtract) {
    // Exact dicts are read directly; any other mapping goes through its own __contains__ and
    // __getitem__. Each result is written as soon as it is made, so an error part way leaves the
    // earlier keys already updated.
    const bool exact = PyDict_CheckExact(map);
    interrupt::Countdown ticks(kObjectSteps, interrupt::Yield::Yes);
    for (size_t i = 0; i < src.size(); ++i) {
        ticks.tick();
        nb::object key = src.key_object(i), value = src.value_object(i);
        nb::object cur;
        if (exact) cur = dict_get(map, key.ptr());
        else if (check_int(PySequence_Contains(map, key.ptr()))) cur = steal(PyObject_GetItem(map, key.ptr()));
        nb::object r = summed(cur.ptr(), value.ptr(), subtract);
        check_int(PyObject_SetItem(map, key.ptr(), r.ptr()));
    }
}

namespace {
// Computes every new value before anything is written. Each entry keeps the key, the result and
// the value read at planning time (empty for a new key), and the dict is left untouched until
// apply_add_dict.
template <class Src>
void plan_sum(DictPlan &plan, PyObject *dict, const Src &src, bool subtract) {
    interrupt::Countdown ticks(kObjectSteps, interrupt::Yield::Yes);
    plan.reserve(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        ticks.tick();
        nb::object key = src.key_object(i), value = src.value_object(i);
        nb::object cur = dict_get(dict, key.ptr());
        nb::object r = summed(cur.ptr(), value.ptr(), subtract);
        plan.push_back({std::move(key), std::move(r), std::move(cur)});
    }
}
}  // namespace

void plan_add_dict(DictPlan &plan, PyObject *dict, const Reader &src, bool subtract) {
    plan_sum(plan, dict, src, subtract);
}

void plan_add_dict(DictPlan &plan, PyObject *dict, const DictItems &src, bool subtract) {
    plan_sum(plan, dict, src, subtract);
}

// Takes references to each key and value in iteration order, so planning can run host code without
// iterating a dict that may change under it.
DictItems::DictItems(PyObject *dict) {
    const size_t n = (size_t)PyDict_GET_SIZE(dict);
    keys.reserve(n);
    values.reserve(n);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        keys.push_back(nb::borrow(k));
        values.push_back(nb::borrow(v));
    }
}

void apply_add_dict(PyObject *dict, DictPlan &plan, bool olds_read) {
    // With olds_read false, the value being replaced is read just before each write and kept in
    // the plan, so the old object outlives the write; with it true, plan_sum has already stored
    // it.
    for (DictWrite &w : plan) {
        if (!olds_read) w.old = dict_get(dict, w.key.ptr());
        check_int(PyDict_SetItem(dict, w.key.ptr(), w.value.ptr()));
    }
}

// Expands (a + a_const) * (b + b_const) in the host's insertion order: b's terms times a_const,
// then a's terms times b_const added to those, then each pair. For a {(1,): 2}, a_const 3, b
// {(2,): 5} and b_const 0, the result is {(2,): 15, (1, 2): 10}.
nb::object mul_generic(const Reader &a, PyObject *a_const, const Reader &b, PyObject *b_const) {
    nb::object d = steal(PyDict_New());
    release::OnThrow partial(d);  // (the terms made when a call stops part way)
    interrupt::Countdown ticks(kObjectSteps, interrupt::Yield::Yes);
    if (host_nonzero(a_const)) {
        for (size_t j = 0; j < b.size(); ++j) {
            ticks.tick();
            nb::object k = b.key_object(j), v = b.value_object(j);
            nb::object p = obj_mul(v.ptr(), a_const);
            check_int(PyDict_SetItem(d.ptr(), k.ptr(), p.ptr()));
        }
    }
    if (host_nonzero(b_const)) {
        // A term of a that is not already in d starts from 0.0, so with host ints the sum comes
        // out as a float.
        nb::object zero = steal(PyFloat_FromDouble(0.0));
        for (size_t i = 0; i < a.size(); ++i) {
            ticks.tick();
            nb::object k = a.key_object(i), v = a.value_object(i);
            nb::object p = obj_mul(v.ptr(), b_const);
            PyObject *cur = PyDict_GetItemWithError(d.ptr(), k.ptr());
            if (!cur && PyErr_Occurred()) throw_py();
            nb::object base = cur ? nb::borrow(cur) : zero;
            nb::object s = obj_add(p.ptr(), base.ptr());
            check_int(PyDict_SetItem(d.ptr(), k.ptr(), s.ptr()));
        }
    }
    for (size_t i = 0; i < a.size(); ++i) {
        nb::object k1 = a.key_object(i), v1 = a.value_object(i);
        for (size_t j = 0; j < b.size(); ++j) {
            ticks.tick();
            nb::object k2 = b.key_object(j), v2 = b.value_object(j);
            nb::object key = product_key(k1, k2);
            nb::object p = obj_mul(v1.ptr(), v2.ptr());
            accumulate(d.ptr(), key, p);
        }
    }
    return d;
}

// Expands (a + c) ** 2 as 2 * v * c per term, 2 * v_i * v_j per pair with j after i, and v ** 2
// under the doubled key. c is not tested for zero. For a {(1,): 3} and c 2, the result is {(1,):
// 12, (1, 1): 9}.
nb::object square_generic(const Reader &a, PyObject *c) {
    nb::object d = steal(PyDict_New());
    release::OnThrow partial(d);  // (as in mul_generic)
    nb::object two = steal(PyLong_FromLong(2));
    const size_t m = a.size();
    interrupt::Countdown ticks(kObjectSteps, interrupt::Yield::Yes);
    for (size_t i = 0; i < m; ++i) {
        ticks.tick();
        nb::object k = a.key_object(i), v = a.value_object(i);
        {
            nb::object tv = obj_mul(two.ptr(), v.ptr());
            accumulate(d.ptr(), k, obj_mul(tv.ptr(), c));
        }
        for (size_t j = i + 1; j < m; ++j) {
            ticks.tick();
            nb::object kj = a.key_object(j), vj = a.value_object(j);
            nb::object key = product_key(k, kj);
            nb::object tv = obj_mul(two.ptr(), v.ptr());
            accumulate(d.ptr(), key, obj_mul(tv.ptr(), vj.ptr()));
        }
        nb::object quad = product_key(k, k);
        accumulate(d.ptr(), quad, obj_square(v.ptr()));
    }
    return d;
}

}  // namespace tt::poly::internal
