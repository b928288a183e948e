// tessarin_transpiler.core.pubo.model_kernels: the native work behind the
// binary model family (int_encoder.BinaryModel and pubo_builder.PuboBuilder):
// the norm and scaling of a model's terms, and the sum of weighted models
// into one binary model given as a dict or as numpy arrays, without a Python
// object per term on the array road.
#include "pubo_native.hpp"

#include "tt/function.hpp"
#include "tt/pyutil.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using namespace tt;
using poly::Num;
using poly::Tag;
using poly::Terms;
using poly::TermsRef;

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.pubo.model_kernels";

// ------------------------------------------------------------ norm, scale

nb::object max_abs(nb::handle, const Args &a) {
    poly::Reader r(a[0]);
    double norm = 0.0;
    bool nan = false;
    const size_t n = r.size();
    for (size_t i = 0; i < n; ++i) {
        double v;
        if (r.packed()) {
            v = poly::num_to_double(r.value(i));
        } else {
            nb::object o = r.value_object(i);
            v = as_double(o);
        }
        v = std::fabs(v);
        if (std::isnan(v)) nan = true;
        else if (v > norm) norm = v;
    }
    return steal(PyFloat_FromDouble(nan ? NAN : norm));
}

// value / norm with the host's arithmetic (plain floats and ints natively).
Num divide_num(const Num &v, double norm, PyObject *norm_obj) {
    if (v.tag == Tag::Float) return Num::of_float(v.d / norm);
    if (v.tag == Tag::Int && v.i > -(int64_t(1) << 53) && v.i < (int64_t(1) << 53))
        return Num::of_float((double)v.i / norm);
    nb::object boxed = poly::num_box(v);
    nb::object q = steal(PyNumber_TrueDivide(boxed.ptr(), norm_obj));
    return poly::num_from(q.ptr());
}

// Divides every coefficient of the polynomial `p` by `norm`, in its own
// storage: native terms are replaced by the quotients, a dict is updated
// key by key (the same dict object stays).
nb::object divide(nb::handle, const Args &a) {
    nb::handle p = a[0];
    const double norm = as_double(a[1]);
    nb::object norm_obj = steal(PyFloat_FromDouble(norm));
    if (poly::has_native_fields(p)) {
        auto *po = (poly::PolyObject *)p.ptr();
        if (!po->coeff && po->terms) {
            const Terms &t = *po->terms;
            TermsRef out(Terms::create());
            for (size_t i = 0; i < t.size(); ++i) out->append(t.key(i), divide_num(t.value(i), norm, norm_obj.ptr()));
            poly::detail::set_terms(po, std::move(out));
            return nb::none();
        }
    }
    nb::object coeff = poly::coeff(p);
    nb::object keys = steal(PySequence_List(coeff.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
        PyObject *k = PyList_GET_ITEM(keys.ptr(), i);
        nb::object v = steal(PyObject_GetItem(coeff.ptr(), k));
        nb::object q = steal(PyNumber_TrueDivide(v.ptr(), norm_obj.ptr()));
        check_int(PyObject_SetItem(coeff.ptr(), k, q.ptr()));
    }
    return nb::none();
}

// ------------------------------------------------------------- assembling

// Insertion-ordered sum of terms by reduced key, in doubles. Keys of at most
// two indices below 2^31 are found through an open-addressing table on the
// packed pair; longer keys through a map on their bytes.
class Sum {
public:
    double constant = 0.0;
    std::vector<int64_t> elems;
    std::vector<size_t> offs;
    std::vector<uint32_t> lens;
    std::vector<double> vals;
    size_t max_order = 0;

    size_t size() const { return vals.size(); }
    size_t order_of(size_t i) const { return lens[i]; }

    void add(const int64_t *k, size_t n, double v) {
        if (n == 0) {
            constant += v;
            return;
        }
        if (n <= 2 && k[0] >= 0 && k[n - 1] < (int64_t(1) << 31)) {
            const uint64_t packed = ((uint64_t)k[0] << 32) | (uint64_t)k[n - 1];
            add_pair(packed, k, n, v);
            return;
        }
        std::string bytes((const char *)k, n * sizeof(int64_t));
        auto it = long_.find(bytes);
        if (it != long_.end()) {
            vals[it->second] += v;
            return;
        }
        long_.emplace(std::move(bytes), vals.size());
        push(k, n, v);
    }

    void reserve(size_t n) {
        vals.reserve(n);
        offs.reserve(n);
        lens.reserve(n);
        elems.reserve(2 * n);
        grow(n);
    }

private:
    static uint64_t mix(uint64_t x) {
        x += 0x9e3779b97f4a7c15ull;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        return x ^ (x >> 31);
    }
    void push(const int64_t *k, size_t n, double v) {
        offs.push_back(elems.size());
        elems.insert(elems.end(), k, k + n);
        lens.push_back((uint32_t)n);
        vals.push_back(v);
        if (n > max_order) max_order = n;
    }
    void grow(size_t want) {
        size_t cap = 16;
        while (cap < 2 * want) cap <<= 1;
        if (cap <= slots_.size()) return;
        std::vector<uint64_t> keys(cap);
        std::vector<uint32_t> slots(cap, 0);
        const size_t mask = cap - 1;
        for (size_t s = 0; s < slots_.size(); ++s) {
            if (!slots_[s]) continue;
            size_t h = mix(pkeys_[s]) & mask;
            while (slots[h]) h = (h + 1) & mask;
            slots[h] = slots_[s];
            keys[h] = pkeys_[s];
        }
        slots_.swap(slots);
        pkeys_.swap(keys);
    }
    void add_pair(uint64_t packed, const int64_t *k, size_t n, double v) {
        if (2 * (pairs_ + 1) > slots_.size()) grow(pairs_ + 1);
        const size_t mask = slots_.size() - 1;
        size_t h = mix(packed) & mask;
        while (slots_[h]) {
            if (pkeys_[h] == packed) {
                vals[slots_[h] - 1] += v;
                return;
            }
            h = (h + 1) & mask;
        }
        if (vals.size() >= 0xffffffffu) raise(PyExc_OverflowError, "too many terms for one binary model");
        slots_[h] = (uint32_t)(vals.size() + 1);
        pkeys_[h] = packed;
        ++pairs_;
        push(k, n, v);
    }

    std::vector<uint32_t> slots_;  // entry + 1, 0 = empty
    std::vector<uint64_t> pkeys_;
    size_t pairs_ = 0;
    std::unordered_map<std::string, size_t> long_;
};

std::string text_of(nb::handle o) { return to_string(o.ptr()); }

[[noreturn]] void raise_not_finite(nb::handle origin, double v, nb::handle key) {
    nb::object val = steal(PyFloat_FromDouble(v));
    raise(PyExc_ValueError, "%U has a coefficient that is not finite: %R under the term %R", origin.ptr(),
          val.ptr(), key.ptr());
}

// Adds weight * model to the sum. `origin` names the model in messages.
void add_model(Sum &sum, nb::handle model, double weight, nb::handle origin) {
    nb::object p = pubo::model_poly(model);
    poly::Reader r(p.is_valid() ? nb::handle(p) : model);
    std::vector<int64_t> buf;
    const size_t n = r.size();
    for (size_t i = 0; i < n; ++i) {
        double v;
        if (r.packed()) {
            v = poly::num_to_double(r.value(i));
        } else {
            nb::object o = r.value_object(i);
            v = as_double(o);
        }
        if (!std::isfinite(v)) raise_not_finite(origin, v, r.key_object(i));
        if (!r.packed()) {
            nb::object key = r.key_object(i);
            raise(PyExc_TypeError, "%U has a term key that is not a tuple of ints: %R", origin.ptr(), key.ptr());
        }
        poly::KeyView k = r.key(i);
        bool reduced = true;
        for (size_t j = 1; j < k.size; ++j)
            if (k[j - 1] >= k[j]) reduced = false;
        if (reduced) {
            sum.add(k.data, k.size, weight * v);
        } else {
            buf.assign(k.begin(), k.end());
            std::sort(buf.begin(), buf.end());
            buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
            sum.add(buf.data(), buf.size(), weight * v);
        }
        for (size_t j = 0; j < k.size; ++j)
            if (k[j] < 0) {
                nb::object key = r.key_object(i);
                raise(PyExc_ValueError, "%U has a negative variable index in the term %R", origin.ptr(), key.ptr());
            }
    }
}

template <class T>
nb::object to_numpy(std::vector<T> &&v, size_t cols = 0) {
    auto *heap = new std::vector<T>(std::move(v));
    nb::capsule owner(heap, [](void *q) noexcept { delete (std::vector<T> *)q; });
    if (cols == 0) {
        size_t shape[1] = {heap->size()};
        return nb::cast(nb::ndarray<nb::numpy, T>(heap->data(), 1, shape, owner));
    }
    size_t shape[2] = {heap->size() / cols, cols};
    return nb::cast(nb::ndarray<nb::numpy, T>(heap->data(), 2, shape, owner));
}

// assemble(parts, form): parts is a list of (model, weight, origin text);
// form is "dict", "quadratic" or "arrays". Returns (terms, constant) with
// terms a dict {key: float}, a triple (rows, cols, values) (a linear term
// has row == col) or a dict {order: (indices, values)}.
nb::object assemble(nb::handle, const Args &a) {
    nb::handle parts = a[0];
    std::string form = text_of(a[1]);
    if (!PyList_CheckExact(parts.ptr())) raise(PyExc_TypeError, "parts must be a list");
    Sum sum;
    size_t expect = 0;
    const Py_ssize_t np = PyList_GET_SIZE(parts.ptr());
    for (Py_ssize_t i = 0; i < np; ++i) {
        nb::handle part = PyList_GET_ITEM(parts.ptr(), i);
        nb::object m = steal(PySequence_GetItem(part.ptr(), 0));
        nb::object pm = pubo::model_poly(m);
        expect += (size_t)poly::term_count(pm.is_valid() ? nb::handle(pm) : nb::handle(m));
    }
    sum.reserve(std::min<size_t>(expect, size_t(1) << 26));
    for (Py_ssize_t i = 0; i < np; ++i) {
        nb::handle part = PyList_GET_ITEM(parts.ptr(), i);
        nb::object m = steal(PySequence_GetItem(part.ptr(), 0));
        nb::object w = steal(PySequence_GetItem(part.ptr(), 1));
        nb::object origin = steal(PySequence_GetItem(part.ptr(), 2));
        const double weight = as_double(w);
        if (weight == 0.0) continue;
        add_model(sum, m, weight, origin);
    }
    nb::object constant = steal(PyFloat_FromDouble(sum.constant));
    const size_t n = sum.size();
    if (form == "dict") {
        nb::object out = steal(PyDict_New());
        for (size_t i = 0; i < n; ++i) {
            const size_t len = sum.order_of(i);
            nb::object key = steal(PyTuple_New((Py_ssize_t)len));
            for (size_t j = 0; j < len; ++j)
                PyTuple_SET_ITEM(key.ptr(), j, check(PyLong_FromLongLong(sum.elems[sum.offs[i] + j])));
            nb::object val = steal(PyFloat_FromDouble(sum.vals[i]));
            check_int(PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()));
        }
        return nb::make_tuple(out, constant);
    }
    if (form == "quadratic") {
        if (sum.max_order > 2)
            raise(PyExc_ValueError,
                  "the binary model has order %zd; a quadratic model holds terms of order 2 at most",
                  (Py_ssize_t)sum.max_order);
        std::vector<int64_t> rows(n), cols(n);
        for (size_t i = 0; i < n; ++i) {
            const int64_t *k = sum.elems.data() + sum.offs[i];
            rows[i] = k[0];
            cols[i] = sum.lens[i] == 2 ? k[1] : k[0];
        }
        std::vector<double> vals(std::move(sum.vals));
        return nb::make_tuple(nb::make_tuple(to_numpy(std::move(rows)), to_numpy(std::move(cols)),
                                             to_numpy(std::move(vals))),
                              constant);
    }
    if (form == "arrays") {
        std::vector<size_t> count(sum.max_order + 1, 0);
        for (size_t i = 0; i < n; ++i) ++count[sum.order_of(i)];
        nb::object out = steal(PyDict_New());
        for (size_t order = 1; order <= sum.max_order; ++order) {
            if (!count[order]) continue;
            std::vector<int64_t> idx;
            std::vector<double> vals;
            idx.reserve(count[order] * order);
            vals.reserve(count[order]);
            for (size_t i = 0; i < n; ++i) {
                if (sum.order_of(i) != order) continue;
                const int64_t *k = sum.elems.data() + sum.offs[i];
                idx.insert(idx.end(), k, k + order);
                vals.push_back(sum.vals[i]);
            }
            nb::object key = steal(PyLong_FromSize_t(order));
            nb::object pair = nb::make_tuple(to_numpy(std::move(idx), order), to_numpy(std::move(vals)));
            check_int(PyDict_SetItem(out.ptr(), key.ptr(), pair.ptr()));
        }
        return nb::make_tuple(out, constant);
    }
    raise(PyExc_ValueError, "unknown form %s", form.c_str());
}

nb::object term_count(nb::handle, const Args &a) { return steal(PyLong_FromSsize_t(poly::term_count(a[0]))); }

}  // namespace

NB_MODULE(model_kernels, m) {
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m, {"term_count", nullptr, {arg("poly")}, term_count,
            "The number of terms of a polynomial, without making its dict.", {}},
        g);
    def(m, {"max_abs", nullptr, {arg("poly")}, max_abs,
            "The largest absolute coefficient of a polynomial's terms (0.0 without terms, NaN if one is NaN).", {}},
        g);
    def(m, {"divide", nullptr, {arg("poly"), arg("norm")}, divide,
            "Divide every coefficient of a polynomial by `norm`, in its own storage.", {}},
        g);
    def(m, {"assemble", nullptr, {arg("parts", Req::List), arg("form", Req::Str)}, assemble,
            "Sum weighted binary models: parts is a list of (model, weight, origin text);\n"
            "form \"dict\", \"quadratic\" or \"arrays\". Returns (terms, constant).", {}},
        g);
}
