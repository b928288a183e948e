// tessarin_transpiler.core.pubo.model_kernels: the native work behind the
// binary model family (int_encoder.BinaryModel and pubo_builder.PuboBuilder):
// the norm and scaling of a model's terms, and the sum of weighted models
// into one binary model given as a dict or as numpy arrays, without a Python
// object per term for the arrays.
#include "pubo_native.hpp"

#include "bridge/overflow_walk.hpp"
#include "pyglue/function.hpp"
#include "pyglue/internals.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/pycompat.hpp"
#include "pyglue/pyutil.hpp"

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

nb::object max_abs(nb::handle, const Args &a) { return steal(PyFloat_FromDouble(pubo::max_abs(a[0]))); }

nb::object divide(nb::handle, const Args &a) {
    pubo::divide(a[0], as_double(a[1]));
    return nb::none();
}

// a * b and a + b as the polynomials compute them (integers never wrap).
nb::object times(nb::handle, const Args &a) { return poly::mul_constants(a[0], a[1]); }
nb::object plus(nb::handle, const Args &a) { return poly::add_constants(a[0], a[1]); }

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

// Where a part comes from: a text, or the label and forall tuple of a
// builder's part with what it is, made into the builder's text only when an
// error needs it.
struct Origin {
    enum What { kText, kSquared, kLinear, kPenalty };
    nb::object text, label, forall;
    What what = kText;
    Origin() = default;
    Origin(nb::object t) : text(std::move(t)) {}
    Origin(What w, nb::handle l, nb::handle f) : label(nb::borrow(l)), forall(nb::borrow(f)), what(w) {}
};

nb::object origin_text(const Origin &o) {
    if (o.what == Origin::kText) return o.text;
    nb::object empty = steal(PyUnicode_FromString(""));
    nb::object label = steal(PyObject_Format(o.label.ptr(), empty.ptr()));
    nb::object forall = steal(PyObject_Format(o.forall.ptr(), empty.ptr()));
    if (o.what == Origin::kPenalty) return steal(PyUnicode_FromFormat("penalty `%U` %U", label.ptr(), forall.ptr()));
    return steal(PyUnicode_FromFormat("constraint `%U` %U (%s part)", label.ptr(), forall.ptr(),
                                      o.what == Origin::kSquared ? "squared" : "linear"));
}

[[noreturn]] void raise_not_finite(const Origin &origin, double v, nb::handle key) {
    nb::object val = steal(PyFloat_FromDouble(v));
    nb::object text = origin_text(origin);
    raise(PyExc_ValueError, "%U has a coefficient that is not finite: %R under the term %R", text.ptr(),
          val.ptr(), key.ptr());
}

// A complex number is refused as one that is not finite is: the binary model
// holds real numbers, and float() would keep the real part only. `key` is the
// term's (null: the constant).
void refuse_complex(const Origin &origin, nb::handle value, nb::handle key) {
    if (!poly::is_complex(value, false)) return;
    nb::object text = origin_text(origin);
    if (!key.is_valid())
        raise(PyExc_ValueError, "%U has a constant that is complex: %R", text.ptr(), value.ptr());
    raise(PyExc_ValueError, "%U has a coefficient that is complex: %R under the term %R", text.ptr(), value.ptr(),
          key.ptr());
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
    Origin origin;
    double weight;
    bool square = false;  // holder is the linear polynomial of a pending square
    double c = 0.0;       // its constant
    double cst = 0.0;     // the model's constant, unweighted
    nb::object complex_cst;  // the constant, when it is complex (refused after the terms)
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

template <class V>
nb::object to_numpy(V &&v, size_t cols = 0) {
    using T = typename V::value_type;
    auto *heap = new V(std::move(v));
    nb::capsule owner(heap, [](void *q) noexcept { delete (V *)q; });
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
//
// Laid out apart (rows, cols, vals: term k is (rows[k], cols[k]), a linear
// one with rows[k] == cols[k]), or split, as the arrays of each order want
// them: the linear terms in lin_idx and lin_vals, the others as (row, col)
// pairs in cols (term k at cols[2k], cols[2k + 1]) with their values in vals
// (rows unused). Split, the merge writes the arrays of order 1 and 2 itself,
// so that no copy of them is made beside the merged terms.
struct Merged {
    bool split = false;
    pubo::Buffer<int64_t> rows, cols, lin_idx;
    pubo::Buffer<double> vals, lin_vals;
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

// A term placed in the bucket of its row: its column and weighted value.
struct __attribute__((packed)) Placed {
    double v;
    uint32_t col;
};

// The merge of one row at a time: every term of row r (its placed terms
// [s, e), in order, then the terms the squares make in it, in part order)
// taken into a dense array of values by column, the first value of a column
// stored, each next one added to it; then the columns handed out in
// ascending order from a bitmap (or sorted, when the row's columns are few
// and far apart). One per thread: it keeps the dense array and bitmap of n
// columns between rows (the bitmap is cleared after each row).
class RowMerger {
public:
    RowMerger(uint64_t n, const RowSquares *gen)
        : dense_(new double[n]), seen_((n + 63) / 64, 0), touched_(new uint32_t[n]), gen_(gen) {}

    bool empty(uint64_t r, size_t s, size_t e) const {
        return s == e && !(gen_ && gen_->start[r] != gen_->start[r + 1]);
    }

    // emit(column, value) per merged term of row r, by column; returns
    // their number.
    template <class Emit>
    size_t merge(uint64_t r, const Placed *placed, size_t s, size_t e, Emit &&emit) {
        // (the arrays through local pointers: nothing written below can
        // move them, and the compiler then need not reload them)
        double *const dense = dense_.get();
        uint64_t *const seen = seen_.data();
        uint32_t *const touched = touched_.get();
        size_t count = 0;
        uint32_t lo = UINT32_MAX, hi = 0;
        terms(r, placed, s, e, [&](uint32_t c, double v) {
            uint64_t &word = seen[c >> 6];
            const uint64_t bit = uint64_t(1) << (c & 63);
            if (word & bit) {
                dense[c] += v;
                return;
            }
            word |= bit;
            dense[c] = v;
            touched[count++] = c;
            lo = std::min(lo, c);
            hi = std::max(hi, c);
        });
        const size_t words = (hi >> 6) - (lo >> 6) + 1;
        if (words <= 2 * count + 8) {
            for (size_t q = lo >> 6; q <= (hi >> 6); ++q) {
                uint64_t word = seen[q];
                seen[q] = 0;
                while (word) {
                    const uint32_t c = (uint32_t)(q * 64 + (size_t)__builtin_ctzll(word));
                    emit(c, dense[c]);
                    word &= word - 1;
                }
            }
        } else {
            std::sort(touched, touched + count);
            for (size_t i = 0; i < count; ++i) {
                const uint32_t c = touched[i];
                emit(c, dense[c]);
                seen[c >> 6] = 0;
            }
        }
        return count;
    }

    // The number of merged terms of row r (its distinct columns); `diag`
    // (when given) tells whether the linear term (r, r) is one of them.
    size_t count(uint64_t r, const Placed *placed, size_t s, size_t e, bool *diag = nullptr) {
        uint64_t *const seen = seen_.data();
        uint32_t *const touched = touched_.get();
        size_t count = 0;
        terms(r, placed, s, e, [&](uint32_t c, double) {
            uint64_t &word = seen[c >> 6];
            const uint64_t bit = uint64_t(1) << (c & 63);
            if (word & bit) return;
            word |= bit;
            touched[count++] = c;
        });
        if (diag) *diag = count && (seen[r >> 6] >> (r & 63) & 1);
        for (size_t i = 0; i < count; ++i) seen[touched[i] >> 6] = 0;
        return count;
    }

private:
    template <class Take>
    void terms(uint64_t r, const Placed *placed, size_t s, size_t e, Take &&take) const {
        for (size_t k = s; k < e; ++k) take(placed[k].col, placed[k].v);
        if (!gen_) return;
        for (size_t o = gen_->start[r]; o < gen_->start[r + 1]; ++o) {
            const RowSquares::Sq &sq = gen_->squares[gen_->at[o].first];
            const std::pair<uint32_t, double> *t = sq.terms.data();
            const size_t m = sq.terms.size(), i = gen_->at[o].second;
            const double c = sq.c, w = sq.w;
            const double vi = t[i].second;
            const double linear = (2.0 * vi) * c + 0.0;
            take((uint32_t)r, w * (vi * vi + linear));
            const double twice = 2.0 * vi;
            for (size_t j = i + 1; j < m; ++j) take(t[j].first, w * (twice * t[j].second + 0.0));
        }
    }

    // values by column (each column's value set by its first term of a
    // row), the columns of the current row as a bitmap and as a list
    std::unique_ptr<double[]> dense_;
    std::vector<uint64_t> seen_;
    std::unique_ptr<uint32_t[]> touched_;
    const RowSquares *gen_;
};

// The room the merge of one thread gives its output (terms of one or two
// variables), from the placed terms of each row (start, as offsets) and the
// squares made in it: at most min(terms of row r, n - r) per row (its
// columns are distinct indices from r on), a bound that is the size itself
// where the terms of a row do not overlap. Where they do (many squares over
// the same indices), that bound can exceed by far what the merge makes and
// what memory holds, while every row still holds at least the most terms
// one square makes in it (its indices are distinct): when the bound passes
// the placed terms (already held), twice that least size and a slack of n,
// the merged terms of each row are counted first and the room is their
// exact number.
size_t merged_room(uint64_t n, const std::vector<size_t> &start, const RowSquares *gen, RowMerger &merger,
                   const Placed *placed, interrupt::Countdown &ticks) {
    size_t bound = 0, least = 0;
    for (uint64_t r = 0; r < n; ++r) {
        const size_t s = start[r], e = start[r + 1];
        size_t made = 0, most = 0;
        if (gen)
            for (size_t o = gen->start[r]; o < gen->start[r + 1]; ++o) {
                const size_t here = gen->squares[gen->at[o].first].terms.size() - gen->at[o].second;
                made += here;
                most = std::max(most, here);
            }
        bound += std::min<uint64_t>(e - s + made, n - r);
        least += std::max<size_t>(most, s != e);
    }
    if (bound <= start[n] + 2 * least + n) {
        ++internals().merge_room_bounded;
        return bound;
    }
    ++internals().merge_room_counted;
    size_t exact = 0;
    for (uint64_t r = 0; r < n; ++r) {
        const size_t s = start[r], e = start[r + 1];
        if (merger.empty(r, s, e)) continue;
        const size_t got = merger.count(r, placed, s, e);
        exact += got;
        ticks.tick(e - s + got + 1);
    }
    return exact;
}

// Every (lo, hi, value) of `visit` placed into the bucket of its row lo (a
// count per row, then a second visit that places), then each row merged on
// its own (RowMerger).
template <class Visit>
Merged merge_by_rows(uint64_t n, Visit &visit, const RowSquares *gen, bool split) {
    std::vector<size_t> start(n + 1, 0);
    visit([&](uint64_t lo, uint64_t, double) { ++start[lo + 1]; }, true, &start);
    for (uint64_t r = 0; r < n; ++r) start[r + 1] += start[r];
    const size_t count = start[n];
    // one packed entry per term, left uninitialised until placed
    std::unique_ptr<Placed[]> placed(new Placed[count]);
    {
        std::vector<size_t> at(start.begin(), start.end() - 1);
        visit([&](uint64_t lo, uint64_t hi, double v) { placed[at[lo]++] = {v, (uint32_t)hi}; }, false, nullptr);
    }
    // The columns and values first; the rows are written once the placed
    // terms are let go (from the number of merged terms of each row, kept
    // in start[r] once row r is done), so that the two never live together.
    // (room for at most `room` terms, its pages touched only where written;
    // split, the linear terms go apart, the first of their row, and start[r]
    // counts the others)
    RowMerger merger(n, gen);
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    const size_t room = merged_room(n, start, gen, merger, placed.get(), ticks);
    Merged out;
    out.split = split;
    const size_t stride = split ? 2 : 1;
    out.cols.resize(stride * room);
    out.vals.resize(room);
    if (split) {
        out.lin_idx.resize(n);
        out.lin_vals.resize(n);
    }
    int64_t *const first_col = out.cols.data() + (stride - 1);
    int64_t *cols = first_col;
    double *vals = out.vals.data();
    size_t lin = 0;
    for (uint64_t r = 0; r < n; ++r) {
        const size_t s = start[r], e = start[r + 1];
        start[r] = 0;
        if (merger.empty(r, s, e)) continue;
        size_t diag = 0;
        const size_t got = merger.merge(r, placed.get(), s, e, [&](uint32_t c, double v) {
            if (split && c == r) {
                out.lin_idx[lin] = (int64_t)r;
                out.lin_vals[lin++] = v;
                diag = 1;
                return;
            }
            *cols = (int64_t)c;
            cols += stride;
            *vals++ = v;
        });
        start[r] = got - diag;
        ticks.tick(e - s + got + 1);
    }
    const size_t merged = (size_t)(cols - first_col) / stride;
    out.cols.resize(stride * merged);
    out.vals.resize(merged);
    out.lin_idx.resize(lin);
    out.lin_vals.resize(lin);
    placed.reset();
    if (split) {
        int64_t *rows = out.cols.data();
        for (uint64_t r = 0; r < n; ++r) {
            ticks.tick(start[r] + 1);
            for (size_t q = start[r]; q > 0; --q, rows += 2) *rows = (int64_t)r;
        }
        return out;
    }
    out.rows.resize(merged);
    int64_t *rows = out.rows.data();
    for (uint64_t r = 0; r < n; ++r) {
        ticks.tick(start[r] + 1);
        rows = std::fill_n(rows, start[r], (int64_t)r);
    }
    return out;
}

// ------------------------------------------------- the merge on threads

// Terms per thread at least.
constexpr size_t kMergeShare = size_t(1) << 17;

// A placed part as the threads read it: the unreduced terms of a model, or
// native terms whose keys hold one or two indices and whose values are
// native numbers (so that no Python object is touched), each value weighted
// by w; `first` is the place of its first term in the sequence of all
// placed terms.
// A source holds what it reads (a share of the store, or the part's
// holder of its unreduced terms) for the merge, which lets other threads run.
struct Source {
    const pubo::PairTerm *raw = nullptr;
    nb::object raw_holder;  // keeps `raw` alive
    poly::TermsRef terms;
    double w;
    size_t first, size;
};

inline double native_value(const Num &n) {
    return n.tag == Tag::Float || n.tag == Tag::NpFloat ? n.d : (double)n.i;
}

// pair(lo, hi, weighted value) for the placed terms [a, b) of the sequence,
// with the values the visit of assemble makes, the terms counted in blocks
// on `ticks`.
template <class F>
void visit_span(const std::vector<Source> &src, size_t a, size_t b, interrupt::Countdown &ticks, F &&pair) {
    for (const Source &s : src) {
        const size_t from = std::max(a, s.first), to = std::min(b, s.first + s.size);
        if (from >= to) continue;
        const double w = s.w;
        if (s.raw) {
            interrupt::for_blocks(ticks, from - s.first, to - s.first, [&](size_t i) {
                const pubo::PairTerm &t = s.raw[i];
                pair(t.lo, t.index_hi(), w * t.v + 0.0);
            });
            continue;
        }
        const Terms &t = *s.terms;
        interrupt::for_blocks(ticks, from - s.first, to - s.first, [&](size_t i) {
            poly::KeyView k = t.key(i);
            const double v = w * native_value(t.value(i));
            if (k.size == 1 || k[0] == k[1]) pair((uint64_t)k[0], (uint64_t)k[0], v);
            else pair((uint64_t)std::min(k[0], k[1]), (uint64_t)std::max(k[0], k[1]), v);
        });
    }
}

// merge_by_rows on `count` threads, with the same result: each thread
// places the terms of its share of the sequence (a count per row and share
// first, so that every share knows where its terms of a row go, after those
// of the shares before it: each row keeps the order of the sequence), then
// each thread merges a range of rows (ranges of about equal numbers of
// terms) twice: once to count the merged terms of each row, then, with
// every row's place in the output known, to write them; last each thread
// writes the rows of its range.
Merged merge_by_rows_threaded(uint64_t n, const std::vector<Source> &src, size_t placed_count, const RowSquares *gen,
                              int count, bool split) {
    const size_t nrows = (size_t)n;
    std::vector<size_t> start(nrows + 1, 0);
    std::unique_ptr<Placed[]> placed(new Placed[std::max<size_t>(placed_count, 1)]);
    {
        const int shares = std::max(1, std::min(count, (int)std::min<size_t>(placed_count, INT32_MAX)));
        std::vector<std::vector<size_t>> at((size_t)shares);
        tt::parallel_for(shares, [&](int k) {
            std::vector<size_t> &c = at[(size_t)k];
            c.assign(nrows, 0);
            const size_t a = pubo::share_begin(placed_count, shares, k);
            const size_t b = pubo::share_begin(placed_count, shares, k + 1);
            interrupt::Countdown ticks(interrupt::Yield::Yes);
            visit_span(src, a, b, ticks, [&](uint64_t lo, uint64_t, double) { ++c[lo]; });
            // The terms will land all over the buffer: its pages are first
            // written here, in order, a part of them by each share (first
            // writes in random order fault the pages in far more slowly).
            pubo::touch_pages(placed.get() + a, (b - a) * sizeof(Placed));
        }, interrupt::Yield::Yes);
        size_t sum = 0;
        for (size_t r = 0; r < nrows; ++r) {
            start[r] = sum;
            for (auto &c : at) {
                const size_t here = c[r];
                c[r] = sum;
                sum += here;
            }
        }
        start[nrows] = sum;
        tt::parallel_for(shares, [&](int k) {
            std::vector<size_t> &c = at[(size_t)k];
            Placed *p = placed.get();
            interrupt::Countdown ticks(interrupt::Yield::Yes);
            visit_span(src, pubo::share_begin(placed_count, shares, k), pubo::share_begin(placed_count, shares, k + 1),
                       ticks, [&](uint64_t lo, uint64_t hi, double v) { p[c[lo]++] = {v, (uint32_t)hi}; });
        }, interrupt::Yield::Yes);
    }
    // ranges of rows with about equal numbers of terms
    std::vector<size_t> weight(nrows);
    size_t all = 0;
    for (size_t r = 0; r < nrows; ++r) {
        size_t w = start[r + 1] - start[r];
        if (gen)
            for (size_t o = gen->start[r]; o < gen->start[r + 1]; ++o)
                w += gen->squares[gen->at[o].first].terms.size() - gen->at[o].second;
        weight[r] = w;
        all += w;
    }
    std::vector<size_t> first_row((size_t)count + 1, nrows);
    {
        int k = 1;
        size_t acc = 0;
        first_row[0] = 0;
        for (size_t r = 0; r < nrows && k < count; ++r) {
            while (k < count && acc >= pubo::share_begin(all, count, k)) first_row[(size_t)k++] = r;
            acc += weight[r];
        }
    }
    // the merged terms of each row (in weight[r]) and of each range; split,
    // whether each row has its linear term (in diag[r]), which goes apart
    std::vector<size_t> range_total((size_t)count, 0), range_lin((size_t)count, 0);
    std::vector<char> diag(split ? nrows : 0, 0);
    std::vector<std::unique_ptr<RowMerger>> mergers((size_t)count);
    tt::parallel_for(count, [&](int k) {
        mergers[(size_t)k].reset(new RowMerger(n, gen));
        RowMerger &m = *mergers[(size_t)k];
        size_t sum = 0, lin = 0;
        interrupt::Countdown ticks(interrupt::Yield::Yes);
        for (size_t r = first_row[(size_t)k]; r < first_row[(size_t)k + 1]; ++r) {
            const size_t s = start[r], e = start[r + 1];
            bool has = false;
            weight[r] = m.empty(r, s, e) ? 0 : m.count(r, placed.get(), s, e, split ? &has : nullptr);
            ticks.tick(e - s + weight[r] + 1);
            if (has) {
                diag[r] = 1;
                ++lin;
            }
            sum += weight[r] - (has ? 1 : 0);
        }
        range_total[(size_t)k] = sum;
        range_lin[(size_t)k] = lin;
    }, interrupt::Yield::Yes);
    std::vector<size_t> offset((size_t)count + 1, 0), lin_offset((size_t)count + 1, 0);
    for (int k = 0; k < count; ++k) {
        offset[(size_t)k + 1] = offset[(size_t)k] + range_total[(size_t)k];
        lin_offset[(size_t)k + 1] = lin_offset[(size_t)k] + range_lin[(size_t)k];
    }
    const size_t merged = offset[(size_t)count];
    const size_t stride = split ? 2 : 1;
    Merged out;
    out.split = split;
    out.cols.resize(stride * merged);
    out.vals.resize(merged);
    out.lin_idx.resize(lin_offset[(size_t)count]);
    out.lin_vals.resize(lin_offset[(size_t)count]);
    tt::parallel_for(count, [&](int k) {
        RowMerger &m = *mergers[(size_t)k];
        int64_t *cols = out.cols.data() + stride * offset[(size_t)k] + (stride - 1);
        double *vals = out.vals.data() + offset[(size_t)k];
        int64_t *lin_idx = out.lin_idx.data() + lin_offset[(size_t)k];
        double *lin_vals = out.lin_vals.data() + lin_offset[(size_t)k];
        interrupt::Countdown ticks(interrupt::Yield::Yes);
        for (size_t r = first_row[(size_t)k]; r < first_row[(size_t)k + 1]; ++r) {
            ticks.tick(start[r + 1] - start[r] + weight[r] + 1);
            if (!weight[r]) continue;
            m.merge(r, placed.get(), start[r], start[r + 1], [&](uint32_t c, double v) {
                if (split && c == r) {
                    *lin_idx++ = (int64_t)r;
                    *lin_vals++ = v;
                    return;
                }
                *cols = (int64_t)c;
                cols += stride;
                *vals++ = v;
            });
        }
        mergers[(size_t)k].reset();
    }, interrupt::Yield::Yes);
    {
        // (giving back a buffer this large takes a while, and touches nothing
        // of Python's)
        threads::Released let_go(threads::may_release(interrupt::Yield::Yes));
        placed.reset();
    }
    // (the rows' pages are first written here: a look, and a yield, every so
    // many terms)
    if (split) {
        tt::parallel_for(count, [&](int k) {
            int64_t *rows = out.cols.data() + 2 * offset[(size_t)k];
            interrupt::Countdown ticks(interrupt::Yield::Yes);
            for (size_t r = first_row[(size_t)k]; r < first_row[(size_t)k + 1]; ++r) {
                ticks.tick(weight[r] + 1);
                for (size_t q = weight[r] - (size_t)diag[r]; q > 0; --q, rows += 2) *rows = (int64_t)r;
            }
        }, interrupt::Yield::Yes);
        return out;
    }
    out.rows.resize(merged);
    tt::parallel_for(count, [&](int k) {
        int64_t *rows = out.rows.data() + offset[(size_t)k];
        interrupt::Countdown ticks(interrupt::Yield::Yes);
        for (size_t r = first_row[(size_t)k]; r < first_row[(size_t)k + 1]; ++r) {
            ticks.tick(weight[r] + 1);
            rows = std::fill_n(rows, weight[r], (int64_t)r);
        }
    }, interrupt::Yield::Yes);
    return out;
}

// The same by a stable radix sort of packed keys (lo << hb | hi), for
// indices far sparser than the terms.
template <class Visit>
Merged merge_by_sort(int hb, size_t total, Visit &visit, bool split) {
    pubo::Buffer<KeyEntry> entries;
    entries.reserve(total);
    visit([&](uint64_t lo, uint64_t hi, double v) { entries.push_back({lo << hb | hi, bits_of(v)}); }, true,
          nullptr);
    pubo::radix_sort(entries, 2 * hb);
    Merged out;
    out.split = split;
    const uint64_t low_mask = (uint64_t(1) << hb) - 1;
    uint64_t last = 0;
    bool any = false, last_linear = false;
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    interrupt::for_blocks(ticks, (size_t)0, entries.size(), [&](size_t i) {
        const double v = double_of(entries[i].payload);
        if (any && last == entries[i].key) {
            (last_linear ? out.lin_vals.back() : out.vals.back()) += v;
            return;
        }
        any = true;
        last = entries[i].key;
        const int64_t r = (int64_t)(last >> hb), c = (int64_t)(last & low_mask);
        last_linear = split && r == c;
        if (last_linear) {
            out.lin_idx.push_back(r);
            out.lin_vals.push_back(v);
            return;
        }
        (split ? out.cols : out.rows).push_back(r);
        out.cols.push_back(c);
        out.vals.push_back(v);
    });
    return out;
}

// One weighted part, read the way that suits its model (`cls`: int_encoder's
// BinaryModel); a part of weight 0.0 is left out.
void add_part(std::vector<Part> &parts, nb::handle m, Origin origin, double weight, nb::handle cls) {
    if (weight == 0.0) return;
    nb::object given = steal(PyObject_GetAttr(m.ptr(), PUBO_NAME("constant")));
    // A complex constant is refused after the part's terms: a complex term
    // makes the constant complex too (its product with 0 is 0j), and the
    // term is the cause to name.
    const bool complex =
        !PyFloat_CheckExact(given.ptr()) && !PyLong_CheckExact(given.ptr()) && poly::is_complex(given, false);
    double cst = NAN;
    if (!complex) {
        nb::object as_float = steal(PyNumber_Float(given.ptr()));
        cst = PyFloat_AS_DOUBLE(as_float.ptr());
    }
    nb::object complex_cst = complex ? given : nb::object();
    nb::object pending = pubo::pending_linear(m, cls);
    if (pending.is_valid()) {
        nb::object c = poly::constant(pending);
        refuse_complex(origin, c, {});
        parts.push_back({pending, std::move(origin), weight, true, as_double(c), cst, complex_cst});
        return;
    }
    const pubo::PairTerms *raw = nullptr;
    nb::object unreduced = pubo::pending_unreduced(m, raw, cls);
    if (unreduced.is_valid() && parts.empty() && weight == 1.0 && raw->plain) {
        parts.push_back({unreduced, std::move(origin), weight, false, 0.0, cst, complex_cst, raw});
        return;
    }
    nb::object p = pubo::model_poly(m, cls);
    parts.push_back({p.is_valid() ? p : nb::borrow(m), std::move(origin), weight, false, 0.0, cst, complex_cst});
}

std::string form_of(nb::handle f) {
    std::string form = to_string(f.ptr());
    if (form != "dict" && form != "quadratic" && form != "bqm" && form != "arrays")
        raise(PyExc_ValueError, "unknown form %s", form.c_str());
    return form;
}

nb::object assemble_parts(std::vector<Part> &parts, const std::string &form);

nb::object assemble(nb::handle, const Args &a) {
    count_generic(Way::Assembly);
    nb::handle parts_list = a[0];
    const std::string form = form_of(a[1]);

    std::vector<Part> parts;
    nb::object cls = pubo::binary_model_class();
    const Py_ssize_t np = PyList_GET_SIZE(parts_list.ptr());
    for (Py_ssize_t i = 0; i < np; ++i) {
        nb::handle item = PyList_GET_ITEM(parts_list.ptr(), i);
        nb::object m = steal(PySequence_GetItem(item.ptr(), 0));
        nb::object w = steal(PySequence_GetItem(item.ptr(), 1));
        nb::object origin = steal(PySequence_GetItem(item.ptr(), 2));
        add_part(parts, m, Origin(std::move(origin)), as_double(w), cls);
    }
    return assemble_parts(parts, form);
}

// ------------------------------------------- the check of what is assembled

// Finite parts can still sum to a number that is not finite (a weight of
// 1e308 times a coefficient of 2, or many large terms on one key): every
// merged value and the constant are checked in one pass, and only when one
// fails are the parts walked again to name the culprit.

// The position of the first value that is not finite, or n. Blocks of values
// are tested without a branch per value (an exponent of all ones, plus one,
// carries into the top bit), on threads for many values.
size_t first_not_finite(const double *v, size_t n) {
    constexpr size_t kBlock = 4096;
    constexpr uint64_t kExp = uint64_t(0x7ff) << 52, kOne = uint64_t(1) << 52;
    auto block_bad = [&](size_t a, size_t b) {
        uint64_t acc = 0;
        for (size_t i = a; i < b; ++i) acc |= (bits_of(v[i]) & kExp) + kOne;
        return (acc >> 63) != 0;
    };
    const size_t blocks = (n + kBlock - 1) / kBlock;
    const int count = std::max(1, std::min(pubo::worker_count(n, kMergeShare), (int)std::min<size_t>(blocks, 64)));
    std::vector<size_t> first((size_t)count, n);
    tt::parallel_for(count, [&](int k) {
        const size_t from = pubo::share_begin(blocks, count, k), to = pubo::share_begin(blocks, count, k + 1);
        interrupt::Countdown ticks(interrupt::Yield::Yes);
        for (size_t q = from; q < to; ++q) {
            const size_t a = q * kBlock, b = std::min(n, a + kBlock);
            ticks.tick(b - a);
            if (!block_bad(a, b)) continue;
            for (size_t i = a; i < b; ++i)
                if (!std::isfinite(v[i])) {
                    first[(size_t)k] = i;
                    return;
                }
        }
    }, interrupt::Yield::Yes);
    for (size_t f : first)
        if (f != n) return f;
    return n;
}

// Raises the ValueError that names where the value under `key` (the empty
// key: the constant) stops being finite: the first part whose weighted
// contribution is not finite, else the part whose contribution makes the
// sum overflow, the contributions taken in the order in which the merge adds
// them (the walk of bridge/overflow_walk.hpp).
[[noreturn]] void raise_assembled(const std::vector<Part> &parts,
                                  const std::vector<std::optional<poly::Reader>> &readers,
                                  const std::vector<int64_t> &key, double found) {
    using Walk = bridge::OverflowWalk;
    const bool is_constant = key.empty();
    nb::object key_obj = steal(PyTuple_New((Py_ssize_t)key.size()));
    for (size_t j = 0; j < key.size(); ++j)
        PyTuple_SET_ITEM(key_obj.ptr(), (Py_ssize_t)j, check(PyLong_FromLongLong(key[j])));
    Walk walk;
    auto fail = [&](size_t p, Walk::Step step, double c) {
        if (step == Walk::kFinite) return;
        const Part &part = parts[p];
        nb::object text = origin_text(part.origin);
        nb::object weight = steal(PyFloat_FromDouble(part.weight));
        if (step == Walk::kNotFinite) {
            nb::object value = steal(PyFloat_FromDouble(c));
            if (is_constant)
                raise(PyExc_ValueError, "%U weighted by %R has a constant that is not finite: %R", text.ptr(),
                      weight.ptr(), value.ptr());
            raise(PyExc_ValueError, "%U weighted by %R has a coefficient that is not finite: %R under the term %R",
                  text.ptr(), weight.ptr(), value.ptr(), key_obj.ptr());
        }
        nb::object value = steal(PyFloat_FromDouble(walk.sum()));
        if (is_constant)
            raise(PyExc_ValueError,
                  "the constant of the binary model is not finite (%R): the sum overflows when %U weighted by %R "
                  "is added",
                  value.ptr(), text.ptr(), weight.ptr());
        raise(PyExc_ValueError,
              "the coefficient of the binary model under the term %R is not finite (%R): the sum overflows when "
              "%U weighted by %R is added",
              key_obj.ptr(), value.ptr(), text.ptr(), weight.ptr());
    };
    auto add = [&](size_t p, double c) { fail(p, walk.add(c), c); };
    if (is_constant)
        for (size_t p = 0; p < parts.size(); ++p) add(p, parts[p].weight * parts[p].cst);
    auto is_key = [&](int64_t a, int64_t b) {
        return a == b ? key.size() == 1 && key[0] == a : key.size() == 2 && key[0] == a && key[1] == b;
    };
    std::vector<int64_t> buf;
    for (size_t p = 0; p < parts.size(); ++p) {
        const double w = parts[p].weight;
        if (parts[p].raw) {
            for (const pubo::PairTerm &e : parts[p].raw->terms)
                if (is_key(e.lo, e.index_hi())) add(p, w * e.v + 0.0);
            continue;
        }
        const poly::Terms &t = *readers[p]->terms();
        if (parts[p].square) {
            const double c = parts[p].c;
            for (size_t i = 0; i < t.size(); ++i) {
                const int64_t ki = t.key(i)[0];
                const double vi = value_of(t.value(i));
                if (is_key(ki, ki)) add(p, w * (vi * vi + ((2.0 * vi) * c + 0.0)));
                for (size_t j = i + 1; j < t.size(); ++j) {
                    const int64_t kj = t.key(j)[0];
                    if (is_key(std::min(ki, kj), std::max(ki, kj))) add(p, w * ((2.0 * vi) * value_of(t.value(j)) + 0.0));
                }
            }
            continue;
        }
        // a term counts towards the set of its indices (x * x = x)
        for (size_t i = 0; i < t.size(); ++i) {
            poly::KeyView k = t.key(i);
            buf.assign(k.begin(), k.end());
            std::sort(buf.begin(), buf.end());
            buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
            if (buf == key) add(p, w * value_of(t.value(i)));
        }
    }
    // (not reached while the walk follows the merge)
    nb::object value = steal(PyFloat_FromDouble(found));
    if (is_constant) raise(PyExc_ValueError, "the constant of the binary model is not finite: %R", value.ptr());
    raise(PyExc_ValueError, "the binary model has a coefficient that is not finite: %R under the term %R", value.ptr(),
          key_obj.ptr());
}

void check_assembled(const std::vector<Part> &parts, const std::vector<std::optional<poly::Reader>> &readers,
                     const Merged &merged, const LongTerms &longer, double constant) {
    // the first one in the order of the terms (split: of a row, its linear
    // term first)
    const size_t m = merged.vals.size(), nl = merged.lin_vals.size();
    const size_t i = first_not_finite(merged.vals.data(), m);
    const size_t l = first_not_finite(merged.lin_vals.data(), nl);
    if (l != nl && (i == m || merged.lin_idx[l] <= merged.cols[2 * i]))
        raise_assembled(parts, readers, {merged.lin_idx[l]}, merged.lin_vals[l]);
    if (i != m) {
        const int64_t r = merged.split ? merged.cols[2 * i] : merged.rows[i];
        const int64_t c = merged.split ? merged.cols[2 * i + 1] : merged.cols[i];
        raise_assembled(parts, readers, r == c ? std::vector<int64_t>{r} : std::vector<int64_t>{r, c},
                        merged.vals[i]);
    }
    const size_t j = first_not_finite(longer.vals.data(), longer.vals.size());
    if (j != longer.vals.size()) raise_assembled(parts, readers, longer.keys[j], longer.vals[j]);
    if (!std::isfinite(constant)) raise_assembled(parts, readers, {}, constant);
}

// ---------------------------------------------------- assembling the parts

// What the first pass over the parts finds.
struct PartsScan {
    int64_t top = -1;          // the largest variable index
    size_t total = 0;          // the number of terms (a pending square's as it will be made)
    double constant = 0.0;     // the sum of the weighted constants
    std::vector<char> native;  // per part: its terms can be read by threads (see Source)
};

// sum += the weighted constant of the part, once it is known to be real and
// finite (checked after the part's terms).
void add_constant(const Part &part, double &sum) {
    if (part.complex_cst.is_valid()) refuse_complex(part.origin, part.complex_cst, {});
    if (!std::isfinite(part.cst)) {
        nb::object value = steal(PyFloat_FromDouble(part.cst));
        raise(PyExc_ValueError, "%U has a constant that is not finite: %R", origin_text(part.origin).ptr(),
              value.ptr());
    }
    sum += part.weight * part.cst;
}

// The checks of a part's terms read by `r`: the first value that is not
// finite, key that is not a tuple of ints or negative index raises the error
// naming it; `top` grows to the largest index. Returns whether threads can
// read the terms (see Source).
bool check_terms(const Part &part, const poly::Reader &r, int64_t &top) {
    if (!r.packed()) {
        for (size_t i = 0; i < r.size(); ++i) {
            nb::object o = r.value_object(i);
            refuse_complex(part.origin, o, r.key_object(i));
            const double v = as_double(o);
            if (!std::isfinite(v)) raise_not_finite(part.origin, v, r.key_object(i));
        }
        nb::object key = r.key_object(0);
        raise(PyExc_TypeError, "%U has a term key that is not a tuple of ints: %R", origin_text(part.origin).ptr(),
              key.ptr());
    }
    const poly::Terms &t = *r.terms();
    bool plain = !part.square;
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    interrupt::for_blocks(ticks, (size_t)0, t.size(), [&](size_t i) {
        if (t.value(i).tag == Tag::Obj) refuse_complex(part.origin, nb::handle(t.value(i).o), r.key_object(i));
        const double v = value_of(t.value(i));
        if (!std::isfinite(v)) raise_not_finite(part.origin, v, r.key_object(i));
        poly::KeyView k = t.key(i);
        plain = plain && t.value(i).tag != Tag::Obj && (k.size == 1 || k.size == 2);
        for (size_t j = 0; j < k.size; ++j) {
            if (k[j] < 0) {
                nb::object key = r.key_object(i);
                raise(PyExc_ValueError, "%U has a negative variable index in the term %R", origin_text(part.origin).ptr(),
                      key.ptr());
            }
            if (k[j] > top) top = k[j];
        }
    });
    return plain;
}

// The first pass: of each part its terms checked, then its constant; the
// readers of the parts whose terms are not held raw are made here.
PartsScan scan_parts(const std::vector<Part> &parts, std::vector<std::optional<poly::Reader>> &readers) {
    PartsScan scan;
    scan.native.assign(parts.size(), 0);
    interrupt::Countdown ticks;
    for (size_t p = 0; p < parts.size(); ++p) {
        const Part &part = parts[p];
        ticks.tick(part.raw ? part.raw->terms.size() + 1 : 1);
        if (part.raw) {
            scan.top = std::max(scan.top, part.raw->top);
            scan.total += part.raw->terms.size();
            scan.native[p] = 1;
            add_constant(part, scan.constant);
            continue;
        }
        readers[p].emplace(part.holder);
        const poly::Reader &r = *readers[p];
        const bool plain = check_terms(part, r, scan.top);
        const poly::Terms &t = *r.terms();
        scan.total += part.square ? t.size() * (t.size() + 1) / 2 : t.size();
        scan.native[p] = plain;
        add_constant(part, scan.constant);
    }
    return scan;
}

// The second pass: the weighted terms of the parts before `end` (the merge
// makes those of the parts from `end` on itself), visited in part order.
// walk(pair, gather, rows): `pair` takes every term of one or two variables
// (lo, hi, weighted value); with `gather`, the longer terms go to `longer`
// and those without a variable to `constant`; `rows` (when given) counts the
// terms per row instead of `pair` where a square's terms need no check (see
// square_rows).
struct TermWalk {
    const std::vector<Part> &parts;
    const std::vector<std::optional<poly::Reader>> &readers;
    LongTerms &longer;
    double &constant;
    size_t end;
    interrupt::Countdown ticks{interrupt::Yield::Yes};

    template <class Pair>
    void operator()(Pair &&pair, bool gather, std::vector<size_t> *rows) {
        std::vector<int64_t> buf;
        for (size_t p = 0; p < end; ++p) {
            const double w = parts[p].weight;
            if (parts[p].raw) {
                const auto &raw = parts[p].raw->terms;
                interrupt::for_blocks(ticks, (size_t)0, raw.size(),
                                      [&](size_t i) { pair(raw[i].lo, raw[i].index_hi(), w * raw[i].v + 0.0); });
                continue;
            }
            const poly::Terms &t = *readers[p]->terms();
            if (parts[p].square && rows && square_rows(t, parts[p].c, *rows, buf)) continue;
            if (parts[p].square) square_terms(parts[p], t, w, pair);
            else terms(t, w, pair, gather, buf);
        }
    }

    // The reduced square of c + sum v_i x_i, as square_linear makes it.
    template <class Pair>
    void square_terms(const Part &part, const poly::Terms &t, double w, Pair &pair) {
        const double c = part.c;
        const size_t m = t.size();
        for (size_t i = 0; i < m; ++i) {
            ticks.tick(m - i);
            const int64_t ki = t.key(i)[0];
            const double vi = value_of(t.value(i));
            const double linear = (2.0 * vi) * c + 0.0;
            const double own = vi * vi + linear;
            if (!std::isfinite(own)) raise_not_finite(part.origin, own, key_tuple({ki}));
            pair((uint64_t)ki, (uint64_t)ki, w * own);
            const double twice = 2.0 * vi;
            for (size_t j = i + 1; j < m; ++j) {
                const int64_t kj = t.key(j)[0];
                const double v = twice * value_of(t.value(j)) + 0.0;
                const uint64_t lo = (uint64_t)std::min(ki, kj), hi = (uint64_t)std::max(ki, kj);
                if (!std::isfinite(v)) raise_not_finite(part.origin, v, key_tuple({(int64_t)lo, (int64_t)hi}));
                pair(lo, hi, w * v);
            }
        }
    }

    // The terms of a model as they are, each key taken as the set of its
    // indices (x * x = x).
    template <class Pair>
    void terms(const poly::Terms &t, double w, Pair &pair, bool gather, std::vector<int64_t> &buf) {
        interrupt::for_blocks(ticks, (size_t)0, t.size(), [&](size_t i) {
            poly::KeyView k = t.key(i);
            const double v = w * value_of(t.value(i));
            if (k.size == 1) {
                pair((uint64_t)k[0], (uint64_t)k[0], v);
                return;
            }
            if (k.size == 2 && k[0] != k[1]) {
                pair((uint64_t)std::min(k[0], k[1]), (uint64_t)std::max(k[0], k[1]), v);
                return;
            }
            buf.assign(k.begin(), k.end());
            std::sort(buf.begin(), buf.end());
            buf.erase(std::unique(buf.begin(), buf.end()), buf.end());
            if (buf.size() == 1) pair((uint64_t)buf[0], (uint64_t)buf[0], v);
            else if (buf.size() == 2) pair((uint64_t)buf[0], (uint64_t)buf[1], v);
            else if (gather && buf.empty()) constant += v;
            else if (gather) longer.add(buf, v);
        });
    }
};

// The placed parts (those before `end`) as the threads read them; `placed`
// gets the number of their terms.
std::vector<Source> thread_sources(const std::vector<Part> &parts,
                                   const std::vector<std::optional<poly::Reader>> &readers, size_t end,
                                   size_t &placed) {
    std::vector<Source> src;
    placed = 0;
    for (size_t p = 0; p < end; ++p) {
        Source s;
        s.w = parts[p].weight;
        s.first = placed;
        if (parts[p].raw) {
            s.raw = parts[p].raw->terms.data();
            s.raw_holder = parts[p].holder;
            s.size = parts[p].raw->terms.size();
        } else {
            s.terms = readers[p]->share();
            s.size = s.terms->size();
        }
        placed += s.size;
        src.push_back(std::move(s));
    }
    return src;
}

// The merged terms of one or two variables over the indices [0, n): by rows
// (the pending squares that close the list made in the merge, and on
// threads when the model is large, every placed part can be read by them,
// and the threads' arrays of n entries stay below the output), else by
// sorting; `walk` gathers the longer terms and the constant on the way.
Merged merge_terms(const std::vector<Part> &parts, const std::vector<std::optional<poly::Reader>> &readers,
                   const PartsScan &scan, uint64_t n, TermWalk &walk, bool split) {
    if (!by_rows(n, scan.total)) return merge_by_sort(std::max(1, pubo::bit_length(n)), scan.total, walk, split);
    size_t from = parts.size();
    while (from > 0 && parts[from - 1].square && square_safe(*readers[from - 1]->terms(), parts[from - 1].c)) --from;
    RowSquares gen;
    if (from < parts.size()) {
        gen = row_squares(n, parts, from, readers);
        walk.end = from;
    }
    const RowSquares *made = from < parts.size() ? &gen : nullptr;
    const int count = pubo::worker_count(scan.total, kMergeShare);
    bool threaded = count > 1 && n * (uint64_t)count <= (uint64_t)scan.total + 65536;
    for (size_t p = 0; threaded && p < walk.end; ++p) threaded = scan.native[p];
    if (!threaded) return merge_by_rows(n, walk, made, split);
    size_t placed;
    const std::vector<Source> src = thread_sources(parts, readers, walk.end, placed);
    return merge_by_rows_threaded(n, src, placed, made, count, split);
}

// ---- one emitter per form; `max_order` the largest number of variables of
// a term, `constant` the model's constant (a float)

// "quadratic": ((rows, cols, values), constant); a model of a higher order is
// refused, naming its order.
nb::object emit_quadratic(Merged &merged, const LongTerms &longer, size_t max_order, nb::handle constant) {
    if (!longer.keys.empty())
        raise(PyExc_ValueError, "the binary model has order %zd; a quadratic model holds terms of order 2 at most",
              (Py_ssize_t)max_order);
    return nb::make_tuple(nb::make_tuple(to_numpy(std::move(merged.rows)), to_numpy(std::move(merged.cols)),
                                         to_numpy(std::move(merged.vals))),
                          constant);
}

// "bqm": (((linear indices, linear values), (pairs (m, 2), pair values)),
// constant), the merge's own buffers (split) as dimod's vectors want them;
// a model of a higher order is refused, naming its order.
nb::object emit_bqm(Merged &merged, const LongTerms &longer, size_t max_order, nb::handle constant) {
    if (!longer.keys.empty())
        raise(PyExc_ValueError,
              "the binary model has order %zd; a dimod.BinaryQuadraticModel holds terms of order 2 at most "
              "(get_arrays gives the model of any order)",
              (Py_ssize_t)max_order);
    nb::object linear = nb::make_tuple(to_numpy(std::move(merged.lin_idx)), to_numpy(std::move(merged.lin_vals)));
    nb::object pairs = nb::make_tuple(to_numpy(std::move(merged.cols), 2), to_numpy(std::move(merged.vals)));
    return nb::make_tuple(nb::make_tuple(linear, pairs), constant);
}

// "dict": ({key: value}, constant), the terms of one or two variables first.
nb::object emit_dict(const Merged &merged, const LongTerms &longer, nb::handle constant) {
    // (sized at once: growing a dict of millions of entries moves them all,
    // in one step that keeps the interpreter, each time it doubles)
    nb::object out = steal(compat::dict_presized((Py_ssize_t)(merged.vals.size() + longer.keys.size())));
    // (the merge's buffers and a dict no one else holds yet: may yield)
    interrupt::Countdown ticks(interrupt::kNativeSteps / 16, interrupt::Yield::Yes);
    for (size_t i = 0; i < merged.vals.size(); ++i) {
        ticks.tick();
        const int64_t r = merged.rows[i], c = merged.cols[i];
        nb::object key = r == c ? nb::make_tuple(steal(PyLong_FromLongLong(r)))
                                : nb::make_tuple(steal(PyLong_FromLongLong(r)), steal(PyLong_FromLongLong(c)));
        nb::object val = steal(PyFloat_FromDouble(merged.vals[i]));
        check_int(PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()));
    }
    for (size_t i = 0; i < longer.keys.size(); ++i) {
        ticks.tick();
        const auto &k = longer.keys[i];
        nb::object key = steal(PyTuple_New((Py_ssize_t)k.size()));
        for (size_t j = 0; j < k.size(); ++j) PyTuple_SET_ITEM(key.ptr(), j, check(PyLong_FromLongLong(k[j])));
        nb::object val = steal(PyFloat_FromDouble(longer.vals[i]));
        check_int(PyDict_SetItem(out.ptr(), key.ptr(), val.ptr()));
    }
    return nb::make_tuple(out, constant);
}

// "arrays": ({order: (indices, values)}, constant), one pair per order
// present; those of order 1 and 2 are the merge's own buffers (split),
// handed over as they are.
nb::object emit_arrays(Merged &merged, LongTerms &longer, size_t max_order, nb::handle constant) {
    const size_t m = merged.vals.size();
    nb::object out = steal(PyDict_New());
    auto put = [&](size_t order, nb::object indices, nb::object values) {
        nb::object key = steal(PyLong_FromSize_t(order));
        nb::object pair = nb::make_tuple(indices, values);
        check_int(PyDict_SetItem(out.ptr(), key.ptr(), pair.ptr()));
    };
    if (!merged.lin_vals.empty())
        put(1, to_numpy(std::move(merged.lin_idx), 1), to_numpy(std::move(merged.lin_vals)));
    if (m) put(2, to_numpy(std::move(merged.cols), 2), to_numpy(std::move(merged.vals)));
    if (longer.keys.empty()) return nb::make_tuple(out, constant);
    // longer terms: counted per order first, then each order's arrays filled
    std::vector<size_t> per_order(max_order + 1, 0);
    for (const auto &k : longer.keys) ++per_order[k.size()];
    std::vector<pubo::Buffer<int64_t>> idx(max_order + 1);
    std::vector<pubo::Buffer<double>> vals(max_order + 1);
    std::vector<size_t> filled(max_order + 1, 0);
    for (size_t order = 3; order <= max_order; ++order) {
        idx[order].resize(per_order[order] * order);
        vals[order].resize(per_order[order]);
    }
    for (size_t i = 0; i < longer.keys.size(); ++i) {
        const auto &k = longer.keys[i];
        const size_t order = k.size(), at = filled[order]++;
        std::copy(k.begin(), k.end(), idx[order].begin() + (std::ptrdiff_t)(at * order));
        vals[order][at] = longer.vals[i];
    }
    longer = LongTerms();
    for (size_t order = 3; order <= max_order; ++order)
        if (per_order[order]) put(order, to_numpy(std::move(idx[order]), order), to_numpy(std::move(vals[order])));
    return nb::make_tuple(out, constant);
}

// assemble(parts, form): parts is a list of (model, weight, origin text);
// form is "dict", "quadratic", "bqm" or "arrays". Returns (terms, constant)
// with terms a dict {key: float}, a triple (rows, cols, values) (a linear
// term has row == col), the pair ((linear indices, values), (pairs, values))
// or a dict {order: (indices, values)}, and constant the
// weighted sum of the models' constants (and of terms without a variable).
// Terms come ordered by their variable indices (terms of one or two
// variables first). The parts are checked (scan_parts), their terms merged
// (merge_terms), the sums checked (check_assembled), then given in the form.
// From the scan on, the call reads only what it holds itself (each part's
// holder, a reader per polynomial that holds its store, packed terms in a
// pending tuple held) and writes its own buffers, so the long loops of the
// scan, the walks, the placements, the merge and the checks let the other
// threads run (Yield::Yes); the caller must keep nothing borrowed across it.
nb::object assemble_parts(std::vector<Part> &parts, const std::string &form) {
    std::vector<std::optional<poly::Reader>> readers(parts.size());
    const PartsScan scan = scan_parts(parts, readers);
    const uint64_t n = (uint64_t)(scan.top + 1);
    if (n > (uint64_t(1) << 31)) raise(PyExc_OverflowError, "variable indices too large for one binary model");

    LongTerms longer;
    double constant = 0.0;
    TermWalk walk{parts, readers, longer, constant, parts.size()};
    Merged merged = merge_terms(parts, readers, scan, n, walk, form == "arrays" || form == "bqm");
    const double total_constant = scan.constant + constant;
    check_assembled(parts, readers, merged, longer, total_constant);
    readers.clear();

    nb::object const_obj = steal(PyFloat_FromDouble(total_constant));
    size_t max_order = merged.vals.size() ? 2 : 0;
    for (const auto &k : longer.keys) max_order = std::max(max_order, k.size());
    if (form == "quadratic") return emit_quadratic(merged, longer, max_order, const_obj);
    if (form == "bqm") return emit_bqm(merged, longer, max_order, const_obj);
    if (form == "dict") return emit_dict(merged, longer, const_obj);
    return emit_arrays(merged, longer, max_order, const_obj);
}


// ------------------------------------------------- the builder's parts

// PuboBuilder's _parts and _assemble over its nested maps, natively: the
// same parts in the same order with the same weights, the same calls of the
// weight and emptiness rules where they are not simple, the same errors at
// the same points; the texts naming a part are made only for an error.
// Taken when the maps are exact dicts (the caller checks that its names are
// its own); None (nothing done) otherwise.

struct BuilderRules {
    nb::handle weight_of, is_empty, cls;  // _weight_of, _is_empty, BinaryModel (the builder's)
};

// _weight_of(weights, label, forall, dflt, what): the value read here where
// every step is a plain dict read of a plain key and the value a finite
// float or int; otherwise the rule is called, with the value read so far
// standing for what was read (so nothing is read twice).
double weight_of(const BuilderRules &rules, nb::handle weights, nb::handle label, nb::handle forall, double dflt,
                 const char *what) {
    PyObject *v = weights.ptr();
    nb::object hold;
    int level = 0;  // v is weights (0), weights[label] (1), weights[label][forall] (2)
    nb::object given;  // set when a map could not be read here
    if (PyDict_Check(v)) {
        if (!PyDict_CheckExact(v) || !inert_key(label.ptr())) {
            given = nb::borrow(weights);
        } else {
            PyObject *at = PyDict_GetItemWithError(v, label.ptr());
            if (!at && PyErr_Occurred()) throw_py();
            if (!at) return dflt;
            hold = nb::borrow(at);
            v = at;
            level = 1;
            if (PyDict_Check(v)) {
                if (!PyDict_CheckExact(v) || !inert_key(forall.ptr())) {
                    given = steal(PyDict_New());
                    check_int(PyDict_SetItem(given.ptr(), label.ptr(), v));
                } else {
                    PyObject *in = PyDict_GetItemWithError(v, forall.ptr());
                    if (!in && PyErr_Occurred()) throw_py();
                    if (!in) return dflt;
                    hold = nb::borrow(in);
                    v = in;
                    level = 2;
                }
            }
        }
    }
    if (!given.is_valid()) {
        if (PyFloat_CheckExact(v)) {
            const double d = PyFloat_AS_DOUBLE(v);
            if (std::isfinite(d)) return d;
        } else if (PyLong_CheckExact(v)) {
            const double d = PyLong_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
            else if (std::isfinite(d)) return d;
        }
        // the rule gets what it would have read the value from: the value
        // itself, unless it is a map (then in maps under the same keys)
        given = nb::borrow(v);
        if (level == 2 && PyDict_Check(v)) {
            nb::object inner = steal(PyDict_New());
            check_int(PyDict_SetItem(inner.ptr(), forall.ptr(), v));
            given = steal(PyDict_New());
            check_int(PyDict_SetItem(given.ptr(), label.ptr(), inner.ptr()));
        }
    }
    nb::object d = steal(PyFloat_FromDouble(dflt));
    nb::object w = steal(PyUnicode_FromString(what));
    PyObject *args[5] = {given.ptr(), label.ptr(), forall.ptr(), d.ptr(), w.ptr()};
    nb::object r = steal(PyObject_Vectorcall(rules.weight_of.ptr(), args, 5, nullptr));
    return as_double(r);
}

size_t model_terms(nb::handle model, nb::handle cls) {
    if (pubo::no_terms_pending(model, cls)) return 0;
    nb::object pending = pubo::pending_linear(model, cls);
    if (pending.is_valid()) {
        const size_t n = (size_t)poly::term_count(pending);
        return n * (n + 1) / 2;
    }
    nb::object p = pubo::model_poly(model, cls);
    return (size_t)poly::term_count(p.is_valid() ? nb::handle(p) : model);
}

// _is_empty(model): natively for exactly the builder's BinaryModel with a
// float or int constant, else the rule itself.
bool is_empty(const BuilderRules &rules, nb::handle model, nb::handle own_cls) {
    if (Py_TYPE(model.ptr()) == (PyTypeObject *)rules.cls.ptr() && rules.cls.ptr() == own_cls.ptr()) {
        // a pending square has terms exactly when its linear terms are some
        nb::object pending = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("_pending")));
        const auto *po = poly::is_exact(pending) ? (const poly::PolyObject *)pending.ptr() : nullptr;
        const size_t count = po && !po->coeff && po->terms ? po->terms->size() : model_terms(model, own_cls);
        if (count != 0) return false;
        nb::object c = steal(PyObject_GetAttr(model.ptr(), PUBO_NAME("constant")));
        if (PyFloat_CheckExact(c.ptr())) return PyFloat_AS_DOUBLE(c.ptr()) == 0.0;
        if (PyLong_CheckExact(c.ptr())) {
            nb::object zero = steal(PyLong_FromLong(0));
            return check_int(PyObject_RichCompareBool(c.ptr(), zero.ptr(), Py_EQ)) != 0;
        }
    }
    PyObject *args[1] = {model.ptr()};
    nb::object r = steal(PyObject_Vectorcall(rules.is_empty.ptr(), args, 1, nullptr));
    return check_int(PyObject_IsTrue(r.ptr())) != 0;
}

// assemble_builder(objective, penalty, linear_penalty, custom_penalty,
// penalty_weight, multipliers, custom_penalty_weight, form, weight_of,
// is_empty, cls) -> (terms, constant) or None
nb::object assemble_builder(nb::handle, const Args &a) {
    nb::handle objective = a[0];
    nb::handle penalty_weight = a[4], multipliers = a[5], custom_weight = a[6];
    const BuilderRules rules{a[8], a[9], a[10]};
    // The maps as they are now, copied two levels deep (pubo::
    // snapshot_of_maps): the rules' calls below may run Python code and the
    // merge lets other threads run, and whatever they write into the
    // builder's maps meanwhile, the walks read only these copies. Only
    // exact dicts (their walks and reads run no Python code).
    const nb::object penalty = snapshot_of_maps(a[1]), linear_penalty = snapshot_of_maps(a[2]),
                     custom = snapshot_of_maps(a[3]);
    size_t count = 1;  // parts, at most
    auto exact_maps = [&](nb::handle outer, size_t per) {
        if (!PyDict_CheckExact(outer.ptr())) return false;
        bool ok = true;
        for_each_item(outer.ptr(), [&](PyObject *, PyObject *v) {
            ok = ok && PyDict_CheckExact(v);
            if (ok) count += per * (size_t)PyDict_GET_SIZE(v);
        });
        return ok;
    };
    if (!exact_maps(penalty, 2) || !exact_maps(linear_penalty, 0) || !exact_maps(custom, 1)) return nb::none();
    const std::string form = form_of(a[7]);
    nb::object own_cls = pubo::binary_model_class();

    struct Gathered {
        nb::object model;
        Origin origin;
        double weight;
    };
    std::vector<Gathered> gathered;
    gathered.reserve(count);
    gathered.push_back({nb::borrow(objective), steal(PyUnicode_FromString("the objective")), 1.0});
    for_each_item(penalty.ptr(), [&](PyObject *label, PyObject *instances) {
        PyObject *linear = PyDict_GetItemWithError(linear_penalty.ptr(), label);
        if (!linear && PyErr_Occurred()) throw_py();
        nb::object hold_linear = nb::borrow(linear);
        for_each_item(instances, [&](PyObject *forall, PyObject *squared) {
            const double weight = weight_of(rules, penalty_weight, label, forall, 1.0, "penalty weight");
            gathered.push_back({nb::borrow(squared), Origin(Origin::kSquared, label, forall), weight});
            if (!linear) return;
            PyObject *lin = PyDict_GetItemWithError(linear, forall);
            if (!lin && PyErr_Occurred()) throw_py();
            if (!lin || lin == Py_None) return;
            nb::object hold_lin = nb::borrow(lin);
            double factor;
            if (is_empty(rules, squared, own_cls)) factor = weight;
            else if (multipliers.is_none()) factor = 0.0;
            else factor = weight_of(rules, multipliers, label, forall, 0.0, "multiplier");
            gathered.push_back({hold_lin, Origin(Origin::kLinear, label, forall), factor});
        });
    });
    for_each_item(custom.ptr(), [&](PyObject *label, PyObject *instances) {
        for_each_item(instances, [&](PyObject *forall, PyObject *model) {
            const double weight = weight_of(rules, custom_weight, label, forall, 1.0, "custom penalty weight");
            gathered.push_back({nb::borrow(model), Origin(Origin::kPenalty, label, forall), weight});
        });
    });

    std::vector<Part> parts;
    parts.reserve(gathered.size());
    for (Gathered &g : gathered) add_part(parts, g.model, std::move(g.origin), g.weight, own_cls);
    gathered.clear();
    nb::object result = assemble_parts(parts, form);
    count_native(Way::Assembly);
    return result;
}

nb::object term_count(nb::handle, const Args &a) { return steal(PyLong_FromSsize_t(poly::term_count(a[0]))); }

// The number of terms of a BinaryModel (a pending square of n linear terms
// has n (n + 1) / 2), without making its dict.
nb::object model_term_count(nb::handle, const Args &a) {
    return steal(PyLong_FromSize_t(model_terms(a[0], pubo::binary_model_class())));
}

// _worker_threads(count): the number of threads of the large native passes
// of the binary model (0: chosen by size and machine), for tests that
// compare the threaded work with the single-threaded one; returns the
// previous setting.
nb::object worker_threads(nb::handle, const Args &a) {
    const long count = PyLong_AsLong(a[0].ptr());
    if (count == -1 && PyErr_Occurred()) throw_py();
    if (count < 0 || count > 64)
        raise(PyExc_ValueError, "a thread count from 0 to 64 is expected, got %ld", count);
    const int was = internals().pubo_threads;
    internals().pubo_threads = (int)count;
    return steal(PyLong_FromLong(was));
}

// _merge_rooms(): (bounded, counted), how many merges on one thread sized
// their output by a bound per row, and how many by a count of every row
// first, since the process started.
nb::object merge_rooms(nb::handle, const Args &) {
    return nb::make_tuple(steal(PyLong_FromUnsignedLongLong(internals().merge_room_bounded)),
                          steal(PyLong_FromUnsignedLongLong(internals().merge_room_counted)));
}

// The largest value of a dict of dicts of ints (-1 when there is none), or
// None when a table is not exactly a dict or a value not exactly an int that
// fits in 64 bits.
nb::object largest_index(nb::handle, const Args &a) {
    PyObject *tables = a[0].ptr();
    if (!PyDict_CheckExact(tables)) return nb::none();
    PyObject *best = nullptr;  // borrowed from its table (nothing runs meanwhile)
    long long top = -1;
    Py_ssize_t i = 0;
    PyObject *label, *table;
    while (PyDict_Next(tables, &i, &label, &table)) {
        if (!PyDict_CheckExact(table)) return nb::none();
        Py_ssize_t j = 0;
        PyObject *key, *v;
        while (PyDict_Next(table, &j, &key, &v)) {
            if (!PyLong_CheckExact(v)) return nb::none();
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow) return nb::none();
            if (!best || x > top) {
                best = v;
                top = x;
            }
        }
    }
    if (!best || top < -1) return steal(PyLong_FromLong(-1));
    return nb::borrow(best);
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
    def(m, {"largest_index", nullptr, {arg("tables")}, largest_index,
            "The largest index of a dict of dicts of ints (-1 without any), or None when\n"
            "the maps or the indices are not exactly dicts and ints.", {}},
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
    def(m, {"times", nullptr, {arg("a"), arg("b")}, times,
            "a * b as the polynomials compute it: the host's product, except that integers never wrap\n"
            "around (OverflowError where numpy's would).", {}},
        g);
    def(m, {"plus", nullptr, {arg("a"), arg("b")}, plus,
            "a + b as the polynomials compute it: the host's sum, except that integers never wrap\n"
            "around (OverflowError where numpy's would).", {}},
        g);
    def(m, {"assemble_builder", nullptr,
            {arg("objective"), arg("penalty"), arg("linear_penalty"), arg("custom_penalty"), arg("penalty_weight"),
             arg("multipliers"), arg("custom_penalty_weight"), arg("form", Req::Str), arg("weight_of"),
             arg("is_empty"), arg("model_class")},
            assemble_builder,
            "A PuboBuilder's (terms, constant) from its maps of parts and the weights, as its\n"
            "_parts and _assemble make them with the rules weight_of and is_empty; None\n"
            "(nothing done) unless the maps are exact dicts of exact dicts.", {}},
        g);
    def(m, {"_worker_threads", nullptr, {arg("count", Req::Int)}, worker_threads,
            "Set the number of threads of the large native passes (0: automatic); returns the previous one.", {}},
        g);
    def(m, {"_merge_rooms", nullptr, {}, merge_rooms,
            "(bounded, counted): the merges on one thread that sized their output by a bound per\n"
            "row, and those that counted every row's terms first.", {}},
        g);
    def(m, {"assemble", nullptr, {arg("parts", Req::List), arg("form", Req::Str)}, assemble,
            "Sum weighted binary models: parts is a list of (model, weight, origin text);\n"
            "form \"dict\", \"quadratic\" or \"arrays\". Returns (terms, constant), the\n"
            "constant the weighted sum of the models' constants. Raises ValueError naming the\n"
            "part and the term where a number, or a weighted sum, is not finite.", {}},
        g);
}
