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
#include <memory>
#include <optional>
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
    // The model's terms left unreduced (holder keeps them alive), read as
    // they are: each value v enters the sum of its key as w * v + 0.0 with
    // w = 1, which gives the sums of the reduced terms bit for bit (a
    // reduced value is the sum of its terms' values, from v + 0.0 on, in map
    // order) when the model is the first part, so that its terms open the
    // sum of every key. Taken only then, and only when every value is finite
    // and no sum of them overflows, so that the checks below see what they
    // would see in the reduced terms.
    const pubo::PairTerms *raw = nullptr;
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

// The number of terms per row of the reduced square of c + sum v_i x_i
// (linear terms, distinct indices), added to rows[index + 1] without making
// the terms: the term of (k, k) and one per larger index k' (the row of a
// pair is its smaller index). Only when no term can fail the checks of the
// visit (every |v_i| and |c| at most 1e150: no product or sum overflows);
// false (nothing counted) otherwise.
bool square_safe(const Terms &t, double c) {
    if (!(std::fabs(c) <= 1e150)) return false;
    for (size_t i = 0; i < t.size(); ++i)
        if (!(std::fabs(value_of(t.value(i))) <= 1e150)) return false;
    return true;
}

bool square_rows(const Terms &t, double c, std::vector<size_t> &rows, std::vector<int64_t> &keys) {
    if (!square_safe(t, c)) return false;
    const size_t m = t.size();
    keys.resize(m);
    for (size_t i = 0; i < m; ++i) keys[i] = t.key(i)[0];
    std::sort(keys.begin(), keys.end());
    for (size_t q = 0; q < m; ++q) rows[(size_t)keys[q] + 1] += m - q;
    return true;
}

// The merged terms of one or two variables, ordered by row, then column (a
// linear term has row == col). The weighted values of one key are summed in
// the order of the visit (part order): the first value, then each next one
// added to the sum, the same in both ways below.
struct Merged {
    std::vector<int64_t> rows, cols;
    std::vector<double> vals;
};

// By rows when a count per variable index costs less than the terms
// themselves (indices not much sparser than the terms).
bool by_rows(uint64_t n, size_t total) { return n <= 4 * (uint64_t)total + 4096; }

// Pending squares whose terms are made row by row during the merge instead
// of being placed: the squares that close the list of parts, when each of
// them needs no check (see square_rows). Their terms then come after every
// placed term in each key's sum, as in the part order. Per square its terms
// sorted by index; per row, in part order, the (square, position) of every
// square that holds the row's index. A square's terms of row r are its term
// of (r, r) and one per larger index of that square; each value is the one
// the visit makes ((2 v_i) v_j does not depend on which of the two comes
// first: doubling is exact).
struct RowSquares {
    struct Sq {
        std::vector<std::pair<uint32_t, double>> terms;  // (index, value), by index
        double c, w;
    };
    std::vector<Sq> squares;
    std::vector<size_t> start;                       // per row, into `at`
    std::vector<std::pair<uint32_t, uint32_t>> at;   // (square, position)
};

RowSquares row_squares(uint64_t n, const std::vector<Part> &parts, size_t from,
                       const std::vector<std::optional<poly::Reader>> &readers) {
    RowSquares g;
    g.start.assign(n + 1, 0);
    for (size_t p = from; p < parts.size(); ++p) {
        const Terms &t = *readers[p]->terms();
        RowSquares::Sq sq;
        sq.c = parts[p].c;
        sq.w = parts[p].weight;
        for (size_t i = 0; i < t.size(); ++i) sq.terms.push_back({(uint32_t)t.key(i)[0], value_of(t.value(i))});
        std::sort(sq.terms.begin(), sq.terms.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &e : sq.terms) ++g.start[e.first + 1];
        g.squares.push_back(std::move(sq));
    }
    for (uint64_t r = 0; r < n; ++r) g.start[r + 1] += g.start[r];
    g.at.resize(g.start[n]);
    std::vector<size_t> next(g.start.begin(), g.start.end() - 1);
    for (size_t q = 0; q < g.squares.size(); ++q) {
        const auto &terms = g.squares[q].terms;
        for (size_t i = 0; i < terms.size(); ++i) g.at[next[terms[i].first]++] = {(uint32_t)q, (uint32_t)i};
    }
    return g;
}

// Every (lo, hi, value) of `visit` placed into the bucket of its row lo (a
// count per row, then a second visit that places), then each row merged on
// its own: values summed per column in a dense array, the columns read back
// in order from a bitmap (or sorted, when the row's columns are few and far
// apart).
template <class Visit>
Merged merge_by_rows(uint64_t n, size_t total, Visit &visit, const RowSquares *gen) {
    std::vector<size_t> start(n + 1, 0);
    visit([&](uint64_t lo, uint64_t, double) { ++start[lo + 1]; }, true, &start);
    for (uint64_t r = 0; r < n; ++r) start[r + 1] += start[r];
    const size_t count = start[n];
    // one packed entry per term, left uninitialised until placed
    struct __attribute__((packed)) Placed {
        double v;
        uint32_t col;
    };
    std::unique_ptr<Placed[]> placed(new Placed[count]);
    {
        std::vector<size_t> at(start.begin(), start.end() - 1);
        visit([&](uint64_t lo, uint64_t hi, double v) { placed[at[lo]++] = {v, (uint32_t)hi}; }, false, nullptr);
    }
    // The columns and values first; the rows are written once the placed
    // terms are let go (from the number of merged terms of each row, kept
    // in start[r] once row r is done), so that the two never live together.
    Merged out;
    out.cols.reserve(total);
    out.vals.reserve(total);
    std::vector<double> dense(n);
    std::vector<uint64_t> seen((n + 63) / 64, 0);
    std::vector<uint32_t> touched;
    for (uint64_t r = 0; r < n; ++r) {
        const size_t s = start[r], e = start[r + 1];
        start[r] = 0;
        const bool squares = gen && gen->start[r] != gen->start[r + 1];
        if (s == e && !squares) continue;
        touched.clear();
        uint32_t lo = UINT32_MAX, hi = 0;
        auto take = [&](uint32_t c, double v) {
            uint64_t &word = seen[c >> 6];
            const uint64_t bit = uint64_t(1) << (c & 63);
            if (word & bit) {
                dense[c] += v;
                return;
            }
            word |= bit;
            dense[c] = v;
            touched.push_back(c);
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        };
        for (size_t k = s; k < e; ++k) take(placed[k].col, placed[k].v);
        if (squares) {
            for (size_t o = gen->start[r]; o < gen->start[r + 1]; ++o) {
                const RowSquares::Sq &sq = gen->squares[gen->at[o].first];
                const size_t i = gen->at[o].second;
                const double vi = sq.terms[i].second;
                const double linear = (2.0 * vi) * sq.c + 0.0;
                take((uint32_t)r, sq.w * (vi * vi + linear));
                const double twice = 2.0 * vi;
                for (size_t j = i + 1; j < sq.terms.size(); ++j)
                    take(sq.terms[j].first, sq.w * (twice * sq.terms[j].second + 0.0));
            }
        }
        auto emit = [&](uint32_t c) {
            out.cols.push_back((int64_t)c);
            out.vals.push_back(dense[c]);
        };
        const size_t words = (hi >> 6) - (lo >> 6) + 1;
        if (words <= 2 * touched.size() + 8) {
            for (size_t q = lo >> 6; q <= (hi >> 6); ++q) {
                uint64_t word = seen[q];
                seen[q] = 0;
                while (word) {
                    emit((uint32_t)(q * 64 + (size_t)__builtin_ctzll(word)));
                    word &= word - 1;
                }
            }
        } else {
            std::sort(touched.begin(), touched.end());
            for (uint32_t c : touched) {
                emit(c);
                seen[c >> 6] = 0;
            }
        }
        start[r] = touched.size();
    }
    placed.reset();
    out.rows.reserve(out.cols.size());
    for (uint64_t r = 0; r < n; ++r) out.rows.insert(out.rows.end(), start[r], (int64_t)r);
    return out;
}

// The same by a stable radix sort of packed keys (lo << hb | hi), for
// indices far sparser than the terms.
template <class Visit>
Merged merge_by_sort(int hb, size_t total, Visit &visit) {
    std::vector<KeyEntry> entries;
    entries.reserve(total);
    visit([&](uint64_t lo, uint64_t hi, double v) { entries.push_back({lo << hb | hi, bits_of(v)}); }, true,
          nullptr);
    pubo::radix_sort(entries, 2 * hb);
    Merged out;
    const uint64_t low_mask = (uint64_t(1) << hb) - 1;
    uint64_t last = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!out.vals.empty() && last == entries[i].key) {
            out.vals.back() += double_of(entries[i].payload);
            continue;
        }
        last = entries[i].key;
        out.rows.push_back((int64_t)(last >> hb));
        out.cols.push_back((int64_t)(last & low_mask));
        out.vals.push_back(double_of(entries[i].payload));
    }
    return out;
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
        const pubo::PairTerms *raw = nullptr;
        nb::object unreduced = pubo::pending_unreduced(m, raw);
        if (unreduced.is_valid() && parts.empty() && weight == 1.0 && raw->plain) {
            parts.push_back({unreduced, origin, weight, false, 0.0, raw});
            continue;
        }
        nb::object p = pubo::model_poly(m);
        parts.push_back({p.is_valid() ? p : m, origin, weight});
    }

    // first pass: checks, the largest index, the number of terms
    int64_t top = -1;
    size_t total = 0;
    std::vector<std::optional<poly::Reader>> readers(parts.size());
    for (size_t p = 0; p < parts.size(); ++p) {
        const Part &part = parts[p];
        if (part.raw) {
            top = std::max(top, part.raw->top);
            total += part.raw->terms.size();
            continue;
        }
        readers[p].emplace(part.holder);
        const poly::Reader &r = *readers[p];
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

    // second pass: the weighted terms, visited in part order; `pair` takes
    // every term of one or two variables (lo, hi, weighted value), the
    // longer ones and the constant are gathered here
    LongTerms longer;
    double constant = 0.0;
    // `rows` (when given) counts the terms per row instead of `pair` where a
    // square's terms need no check (see square_rows).
    size_t visit_end = parts.size();  // parts from here on are made in the merge
    auto visit = [&](auto &&pair, bool gather, std::vector<size_t> *rows) {
        std::vector<int64_t> buf;
        for (size_t p = 0; p < visit_end; ++p) {
            const double w = parts[p].weight;
            if (parts[p].raw) {
                for (const pubo::PairTerm &e : parts[p].raw->terms) pair(e.lo, e.index_hi(), w * e.v + 0.0);
                continue;
            }
            const poly::Terms &t = *readers[p]->terms();
            if (parts[p].square && rows && square_rows(t, parts[p].c, *rows, buf)) continue;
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
                    pair((uint64_t)ki, (uint64_t)ki, w * own);
                    const double twice = 2.0 * vi;
                    for (size_t j = i + 1; j < m; ++j) {
                        const int64_t kj = t.key(j)[0];
                        const double v = twice * value_of(t.value(j)) + 0.0;
                        const uint64_t lo = (uint64_t)std::min(ki, kj), hi = (uint64_t)std::max(ki, kj);
                        if (!std::isfinite(v))
                            raise_not_finite(parts[p].origin, v, key_tuple({(int64_t)lo, (int64_t)hi}));
                        pair(lo, hi, w * v);
                    }
                }
                continue;
            }
            for (size_t i = 0; i < t.size(); ++i) {
                poly::KeyView k = t.key(i);
                const double v = w * value_of(t.value(i));
                if (k.size == 1) {
                    pair((uint64_t)k[0], (uint64_t)k[0], v);
                    continue;
                }
                if (k.size == 2 && k[0] != k[1]) {
                    pair((uint64_t)std::min(k[0], k[1]), (uint64_t)std::max(k[0], k[1]), v);
                    continue;
                }
                buf.assign(k.begin(), k.end());
                std::sort(buf.begin(), buf.end());
                buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
                if (buf.size() == 1) pair((uint64_t)buf[0], (uint64_t)buf[0], v);
                else if (buf.size() == 2) pair((uint64_t)buf[0], (uint64_t)buf[1], v);
                else if (gather && buf.empty()) constant += v;
                else if (gather) longer.add(buf, v);
            }
        }
    };
    Merged merged;
    if (by_rows(n, total)) {
        size_t from = parts.size();
        while (from > 0 && parts[from - 1].square && square_safe(*readers[from - 1]->terms(), parts[from - 1].c))
            --from;
        RowSquares gen;
        if (from < parts.size()) {
            gen = row_squares(n, parts, from, readers);
            visit_end = from;
        }
        merged = merge_by_rows(n, total, visit, from < parts.size() ? &gen : nullptr);
    } else {
        merged = merge_by_sort(hb, total, visit);
    }
    readers.clear();
    const size_t m = merged.vals.size();

    nb::object const_obj = steal(PyFloat_FromDouble(constant));
    size_t max_order = m ? 2 : 0;
    for (const auto &k : longer.keys) max_order = std::max(max_order, k.size());

    if (form == "quadratic") {
        if (!longer.keys.empty())
            raise(PyExc_ValueError, "the binary model has order %zd; a quadratic model holds terms of order 2 at most",
                  (Py_ssize_t)max_order);
        return nb::make_tuple(nb::make_tuple(to_numpy(std::move(merged.rows)), to_numpy(std::move(merged.cols)),
                                             to_numpy(std::move(merged.vals))),
                              const_obj);
    }
    if (form == "dict") {
        nb::object out = steal(PyDict_New());
        for (size_t i = 0; i < m; ++i) {
            const int64_t r = merged.rows[i], c = merged.cols[i];
            nb::object key = r == c ? nb::make_tuple(steal(PyLong_FromLongLong(r)))
                                    : nb::make_tuple(steal(PyLong_FromLongLong(r)), steal(PyLong_FromLongLong(c)));
            nb::object val = steal(PyFloat_FromDouble(merged.vals[i]));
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
            const int64_t r = merged.rows[i], c = merged.cols[i];
            if ((r == c) != (order == 1)) continue;
            idx.push_back(r);
            if (order == 2) idx.push_back(c);
            vals.push_back(merged.vals[i]);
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
