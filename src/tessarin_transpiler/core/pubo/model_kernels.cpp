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
#include <initializer_list>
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
            pubo::FreshTerms out(t.size());
            for (size_t i = 0; i < t.size(); ++i) {
                poly::KeyView k = t.key(i);
                out.add(k.data, k.size, divide_num(t.value(i), norm, norm_obj.ptr()));
            }
            poly::detail::set_terms(po, out.take());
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

// The weighted terms of all parts, gathered: terms of one or two variables
// as one packed key each (lo << hb | hi with hb the bits of the variable
// count, so that a sort orders them by row, then column; a linear term has
// lo == hi), longer terms aside; then sorted and
// merged. A stable sort keeps the terms of one key in part order, so their
// sum is the same in every run.
using pubo::KeyEntry;

inline uint64_t bits_of(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}
inline double double_of(uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

struct LongTerms {
    std::vector<std::vector<int64_t>> keys;
    std::vector<double> vals;
    std::unordered_map<std::string, size_t> where;
    void add(const std::vector<int64_t> &k, double v) {
        std::string bytes((const char *)k.data(), k.size() * sizeof(int64_t));
        auto it = where.find(bytes);
        if (it != where.end()) {
            vals[it->second] += v;
            return;
        }
        where.emplace(std::move(bytes), vals.size());
        keys.push_back(k);
        vals.push_back(v);
    }
};

[[noreturn]] void raise_not_finite(nb::handle origin, double v, nb::handle key) {
    nb::object val = steal(PyFloat_FromDouble(v));
    raise(PyExc_ValueError, "%U has a coefficient that is not finite: %R under the term %R", origin.ptr(),
          val.ptr(), key.ptr());
}

inline double value_of(const Num &n) {
    switch (n.tag) {
        case Tag::Float:
        case Tag::NpFloat:
            return n.d;
        case Tag::Int:
        case Tag::NpInt:
            return (double)n.i;
        default:
            return poly::num_to_double(n);
    }
}

struct Part {
    nb::object holder;  // what the reader reads
    nb::object origin;
    double weight;
    bool square = false;  // holder is the linear polynomial of a pending square
    double c = 0.0;       // its constant
};

nb::object key_tuple(std::initializer_list<int64_t> idx) {
    nb::object key = steal(PyTuple_New((Py_ssize_t)idx.size()));
    Py_ssize_t j = 0;
    for (int64_t i : idx) PyTuple_SET_ITEM(key.ptr(), j++, check(PyLong_FromLongLong(i)));
    return key;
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
// has row == col) or a dict {order: (indices, values)}. Terms come ordered
// by their variable indices (terms of one or two variables first).
nb::object assemble(nb::handle, const Args &a) {
    nb::handle parts_list = a[0];
    const std::string form = to_string(a[1].ptr());
    if (form != "dict" && form != "quadratic" && form != "arrays") raise(PyExc_ValueError, "unknown form %s", form.c_str());

    std::vector<Part> parts;
    const Py_ssize_t np = PyList_GET_SIZE(parts_list.ptr());
    for (Py_ssize_t i = 0; i < np; ++i) {
        nb::handle item = PyList_GET_ITEM(parts_list.ptr(), i);
        nb::object m = steal(PySequence_GetItem(item.ptr(), 0));
        nb::object w = steal(PySequence_GetItem(item.ptr(), 1));
        nb::object origin = steal(PySequence_GetItem(item.ptr(), 2));
        const double weight = as_double(w);
        if (weight == 0.0) continue;
        nb::object pending = pubo::pending_linear(m);
        if (pending.is_valid()) {
            nb::object c = poly::constant(pending);
            parts.push_back({pending, origin, weight, true, as_double(c)});
            continue;
        }
        nb::object p = pubo::model_poly(m);
        parts.push_back({p.is_valid() ? p : m, origin, weight});
    }

    // first pass: checks, the largest index, the number of terms
    int64_t top = -1;
    size_t total = 0;
    std::vector<poly::Reader> readers;
    readers.reserve(parts.size());
    for (const Part &part : parts) {
        readers.emplace_back(part.holder);
        const poly::Reader &r = readers.back();
        if (!r.packed()) {
            for (size_t i = 0; i < r.size(); ++i) {
                nb::object o = r.value_object(i);
                const double v = as_double(o);
                if (!std::isfinite(v)) raise_not_finite(part.origin, v, r.key_object(i));
            }
            nb::object key = r.key_object(0);
            raise(PyExc_TypeError, "%U has a term key that is not a tuple of ints: %R", part.origin.ptr(), key.ptr());
        }
        const poly::Terms &t = *r.terms();
        for (size_t i = 0; i < t.size(); ++i) {
            const double v = value_of(t.value(i));
            if (!std::isfinite(v)) raise_not_finite(part.origin, v, r.key_object(i));
            poly::KeyView k = t.key(i);
            for (size_t j = 0; j < k.size; ++j) {
                if (k[j] < 0) {
                    nb::object key = r.key_object(i);
                    raise(PyExc_ValueError, "%U has a negative variable index in the term %R", part.origin.ptr(),
                          key.ptr());
                }
                if (k[j] > top) top = k[j];
            }
        }
        total += part.square ? t.size() * (t.size() + 1) / 2 : t.size();
    }
    const uint64_t n = (uint64_t)(top + 1);
    if (n > (uint64_t(1) << 31)) raise(PyExc_OverflowError, "variable indices too large for one binary model");
    const int hb = std::max(1, pubo::bit_length(n));
    const uint64_t low_mask = (uint64_t(1) << hb) - 1;

    // second pass: the weighted terms
    std::vector<KeyEntry> entries;
    entries.reserve(total);
    LongTerms longer;
    double constant = 0.0;
    std::vector<int64_t> buf;
    for (size_t p = 0; p < parts.size(); ++p) {
        const poly::Terms &t = *readers[p].terms();
        const double w = parts[p].weight;
        if (parts[p].square) {
            // the reduced square of c + sum v_i x_i, as square_linear makes it
            const double c = parts[p].c;
            const size_t m = t.size();
            for (size_t i = 0; i < m; ++i) {
                const int64_t ki = t.key(i)[0];
                const double vi = value_of(t.value(i));
                const double linear = (2.0 * vi) * c + 0.0;
                const double own = vi * vi + linear;
                if (!std::isfinite(own)) raise_not_finite(parts[p].origin, own, key_tuple({ki}));
                entries.push_back({(uint64_t)ki << hb | (uint64_t)ki, bits_of(w * own)});
                const double twice = 2.0 * vi;
                for (size_t j = i + 1; j < m; ++j) {
                    const int64_t kj = t.key(j)[0];
                    const double v = twice * value_of(t.value(j)) + 0.0;
                    const uint64_t lo = (uint64_t)std::min(ki, kj), hi = (uint64_t)std::max(ki, kj);
                    if (!std::isfinite(v)) raise_not_finite(parts[p].origin, v, key_tuple({(int64_t)lo, (int64_t)hi}));
                    entries.push_back({lo << hb | hi, bits_of(w * v)});
                }
            }
            continue;
        }
        for (size_t i = 0; i < t.size(); ++i) {
            poly::KeyView k = t.key(i);
            const double v = w * value_of(t.value(i));
            if (k.size == 1) {
                entries.push_back({(uint64_t)k[0] << hb | (uint64_t)k[0], bits_of(v)});
                continue;
            }
            if (k.size == 2 && k[0] != k[1]) {
                const uint64_t lo = (uint64_t)std::min(k[0], k[1]), hi = (uint64_t)std::max(k[0], k[1]);
                entries.push_back({lo << hb | hi, bits_of(v)});
                continue;
            }
            buf.assign(k.begin(), k.end());
            std::sort(buf.begin(), buf.end());
            buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
            if (buf.empty()) constant += v;
            else if (buf.size() == 1) entries.push_back({(uint64_t)buf[0] << hb | (uint64_t)buf[0], bits_of(v)});
            else if (buf.size() == 2) entries.push_back({(uint64_t)buf[0] << hb | (uint64_t)buf[1], bits_of(v)});
            else longer.add(buf, v);
        }
    }
    readers.clear();

    pubo::radix_sort(entries, 2 * hb);
    std::vector<uint64_t> keys;
    std::vector<double> sums;
    keys.reserve(entries.size());
    sums.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!keys.empty() && keys.back() == entries[i].key) sums.back() += double_of(entries[i].payload);
        else {
            keys.push_back(entries[i].key);
            sums.push_back(double_of(entries[i].payload));
        }
    }
    entries = std::vector<KeyEntry>();
    const size_t m = keys.size();

    nb::object const_obj = steal(PyFloat_FromDouble(constant));
    size_t max_order = m ? 2 : 0;
    for (const auto &k : longer.keys) max_order = std::max(max_order, k.size());

    if (form == "quadratic") {
        if (!longer.keys.empty())
            raise(PyExc_ValueError, "the binary model has order %zd; a quadratic model holds terms of order 2 at most",
                  (Py_ssize_t)max_order);
        std::vector<int64_t> rows(m), cols(m);
        for (size_t i = 0; i < m; ++i) {
            rows[i] = (int64_t)(keys[i] >> hb);
            cols[i] = (int64_t)(keys[i] & low_mask);
        }
        keys = std::vector<uint64_t>();
        std::vector<double> vals(std::move(sums));
        return nb::make_tuple(nb::make_tuple(to_numpy(std::move(rows)), to_numpy(std::move(cols)),
                                             to_numpy(std::move(vals))),
                              const_obj);
    }
    if (form == "dict") {
        nb::object out = steal(PyDict_New());
        for (size_t i = 0; i < m; ++i) {
            const int64_t r = (int64_t)(keys[i] >> hb), c = (int64_t)(keys[i] & low_mask);
            nb::object key = r == c ? nb::make_tuple(steal(PyLong_FromLongLong(r)))
                                    : nb::make_tuple(steal(PyLong_FromLongLong(r)), steal(PyLong_FromLongLong(c)));
            nb::object val = steal(PyFloat_FromDouble(sums[i]));
            check_int(PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()));
        }
        for (size_t i = 0; i < longer.keys.size(); ++i) {
            const auto &k = longer.keys[i];
            nb::object key = steal(PyTuple_New((Py_ssize_t)k.size()));
            for (size_t j = 0; j < k.size(); ++j) PyTuple_SET_ITEM(key.ptr(), j, check(PyLong_FromLongLong(k[j])));
            nb::object val = steal(PyFloat_FromDouble(longer.vals[i]));
            check_int(PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()));
        }
        return nb::make_tuple(out, const_obj);
    }
    // arrays: one (indices, values) pair per order present
    nb::object out = steal(PyDict_New());
    for (size_t order = 1; order <= 2; ++order) {
        std::vector<int64_t> idx;
        std::vector<double> vals;
        for (size_t i = 0; i < m; ++i) {
            const int64_t r = (int64_t)(keys[i] >> hb), c = (int64_t)(keys[i] & low_mask);
            if ((r == c) != (order == 1)) continue;
            idx.push_back(r);
            if (order == 2) idx.push_back(c);
            vals.push_back(sums[i]);
        }
        if (vals.empty()) continue;
        nb::object key = steal(PyLong_FromSize_t(order));
        nb::object pair = nb::make_tuple(to_numpy(std::move(idx), order), to_numpy(std::move(vals)));
        check_int(PyDict_SetItem(out.ptr(), key.ptr(), pair.ptr()));
    }
    for (size_t order = 3; order <= max_order; ++order) {
        std::vector<int64_t> idx;
        std::vector<double> vals;
        for (size_t i = 0; i < longer.keys.size(); ++i) {
            if (longer.keys[i].size() != order) continue;
            idx.insert(idx.end(), longer.keys[i].begin(), longer.keys[i].end());
            vals.push_back(longer.vals[i]);
        }
        if (vals.empty()) continue;
        nb::object key = steal(PyLong_FromSize_t(order));
        nb::object pair = nb::make_tuple(to_numpy(std::move(idx), order), to_numpy(std::move(vals)));
        check_int(PyDict_SetItem(out.ptr(), key.ptr(), pair.ptr()));
    }
    return nb::make_tuple(out, const_obj);
}

nb::object term_count(nb::handle, const Args &a) { return steal(PyLong_FromSsize_t(poly::term_count(a[0]))); }

// The number of terms of a BinaryModel (a pending square of n linear terms
// has n (n + 1) / 2), without making its dict.
nb::object model_term_count(nb::handle, const Args &a) {
    nb::object pending = pubo::pending_linear(a[0]);
    if (pending.is_valid()) {
        const size_t n = (size_t)poly::term_count(pending);
        return steal(PyLong_FromSize_t(n * (n + 1) / 2));
    }
    nb::object p = pubo::model_poly(a[0]);
    return steal(PyLong_FromSsize_t(poly::term_count(p.is_valid() ? nb::handle(p) : a[0])));
}

nb::object realize(nb::handle, const Args &a) {
    pubo::realize(a[0]);
    return nb::none();
}

}  // namespace

NB_MODULE(model_kernels, m) {
    nb::object g = nb::borrow(PyModule_GetDict(m.ptr()));
    def(m, {"term_count", nullptr, {arg("poly")}, term_count,
            "The number of terms of a polynomial, without making its dict.", {}},
        g);
    def(m, {"model_term_count", nullptr, {arg("model")}, model_term_count,
            "The number of terms of a binary model, without making its dict.", {}},
        g);
    def(m, {"realize", nullptr, {arg("model")}, realize,
            "Work out the terms of a binary model that holds a pending square.", {}},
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
