// The runner of a plan (see engine/run.cpp). Its parts live in the engine's
// sources: the entry and the evaluation of nodes in engine/run.cpp, the
// bindings and the loops of reductions in engine/loops.cpp, the threaded sum
// in engine/threaded_sum.cpp; its values are those of engine/values.hpp.
// Members that one source alone calls are defined there (inline where its
// inner loops call them); the small ones every source's inner loops call
// (index, eval, the number arithmetic, emit) are defined here. The
// condition test and the product of leaves stay in engine/run.cpp, and the
// loops of the other sources call them as functions. Private to the
// engine's sources.
#pragma once

#include "engine/values.hpp"
#include "pyglue/interrupt.hpp"

#include <memory>
#include <vector>

namespace tt::engine::detail {

// Thrown in a worker thread at what only the caller's thread may do (see
// Runner::sum_parallel).
struct Stop {};

class Runner {
  public:
    Runner(Plan &p, nb::handle vm, nb::handle pd);
    // A worker of sum_parallel: the caller's bindings, nothing of Python's
    // (made and dropped on the caller's thread).
    struct WorkerOf {};
    Runner(const Runner &caller, WorkerOf)
        : p_(caller.p_), vm_(caller.vm_), pd_(caller.pd_), slots_(caller.slots_), initial_(caller.initial_),
          caches_(caller.caches_), worker_(true) {}

    // The per-node forms of the plan that the runs read (made by its first run).
    static void describe(Plan &p);

    // The polynomial of the plan's root; the bindings it changed then go
    // into the instance data's bound-index map.
    nb::object run();

  private:
    struct Slot {
        bool present = false;
        int64_t v = 0;
    };

    // --- bindings (engine/loops.cpp)

    // The values the bound-index map holds for the plan's element names,
    // into the slots (and the initial slots).
    void read_bindings();
    static bool long_value(PyObject *v, int64_t &x);
    // The bindings that changed, into the bound-index map: names that were
    // not there in the order the run first bound them (as the generic way
    // inserts them), then the values of the others.
    void write_back();
    void bind(int id, int64_t v) {
        Slot &s = slots_[id];
        if (!s.present && worker_) throw Stop{};
        if (!s.present && !initial_[id].present) {
            bool seen = false;
            for (int f : first_bound_) seen = seen || f == id;
            if (!seen) first_bound_.push_back(id);
        }
        s.present = true;
        s.v = v;
    }

    // --- numbers

    // The host's a + b and a * b (see held); a worker computes only what
    // needs no host.
    Num add_num(const Num &a, const Num &b) const {
        if (!worker_) return held(poly::num_add(a, b));
        Num r;
        if (!poly::internal::num_add_native(a, b, r)) throw Stop{};
        return r;
    }
    Num mul_num(const Num &a, const Num &b) const {
        if (!worker_) return held(poly::num_mul(a, b));
        Num r;
        if (!poly::internal::num_mul_native(a, b, r)) throw Stop{};
        return r;
    }
    // plus, with add_num for what is not two ints.
    Num plus_num(const Num &a, const Num &b) const {
        Num n;
        if (add_ints(a, b, n)) return n;
        return add_num(a, b);
    }

    // --- evaluation (engine/run.cpp)

    // The constant of a node that must have no terms.
    Num constant(int id);
    // (the quick forms inline: every term of a loop reads several indices)
    __attribute__((always_inline)) int64_t index(int id) {
        const Quick &q = p_.quick[(size_t)id];
        if (q.form != Quick::General) {
            if (q.form == Quick::Const) return q.add;
            const Slot &s = slots_[q.ref];
            if (q.form == Quick::Elem) {
                if (!s.present) abort_run();
                return s.v;
            }
            int64_t x;
            if (s.present && !__builtin_add_overflow(s.v, q.add, &x)) return q.mod ? floor_mod(x, q.mod) : x;
        }
        return index_general(id);
    }
    __attribute__((noinline)) int64_t index_general(int id);

    // The value of index arithmetic on Python ints (numbers, elements, sums,
    // differences, products, remainders), when every step stays an int
    // within int64: what the generic way computes with ints. False, having
    // done nothing observable, otherwise.
    bool int_value(int id, int64_t &out);

    // Whether condition `cond` (an index into Plan::conds, -1 for always
    // true) holds for the bindings now.
    bool test(int cond);

    Val eval(int id) {
        Val v;
        eval(id, v);
        return v;
    }

    // Evaluates node `id` into `v` (a fresh value).
    void eval(int id, Val &v);

    // v * the factor `id` (a kid of a product).
    void mul_by(Val &v, int id);
    // The constant of a Div node's divisor (a polynomial with terms, or of
    // an order, leaves it to the generic way).
    Num divisor(const Node &n);

    // The value of a product of leaves while it has at most one term.
    struct One {
        Num c, t;           // the constant; the term's value
        int64_t order = 0;
        int n = -1;         // the term's key size; -1: no term
        int64_t key[kSmallKey];
    };

    // A product of leaves (see Plan::leaf_product) into `o`: the factors taken in
    // turn exactly as eval takes them (the first as eval gives it, then
    // mul_variable and mul_constant), with the one term kept in `o`. A
    // second term (only from a constant that stays nonzero times zero, such
    // as inf or nan) hands the rest to the general steps: false, with the
    // whole value in `v` (fresh).
    bool leaf_product(const Node &m, One &o, Val &v);

    void data(const Node &n, Val &v);
    // The element of an array that a Data node reads, into v.
    void data_value(const Node &n, Num &v);
    void variable(const Node &n, Val &v);

    // The index of the variable a Var node reads, registered when new; for
    // an element with a fixed value, -2 - (its entry in DVar::fixed_values).
    int64_t variable_index(const Node &n) {
        int64_t subs[16];
        const int count = (int)n.kids.size();
        if (count > 16) abort_run();
        bool negative = false;
        for (int k = 0; k < count; ++k) {
            subs[k] = index(n.kids[k]);
            negative = negative || subs[k] < 0;
        }
        if (negative) abort_run();  // (the generic way's error)
        const int64_t index = caches_[n.ref].find(subs, count);
        return index != -1 ? index : variable_index_uncached(n, subs, count);
    }

    // variable_index for subscripts not in the plan's cache (kept out of the
    // inner loops' code).
    __attribute__((noinline)) int64_t variable_index_uncached(const Node &n, const int64_t *subs, int count);

    // --- loops (engine/loops.cpp)

    // The loop of a reduction: `body` runs for each value of the element that
    // passes the condition, with the binding kept as the generic way keeps it.
    template <class F>
    void loop(const Node &n, F &&body);

    // The value of a reduction (a sum or a product over an element).
    Val reduce(const Node &n);

    // A sum of sums adds the innermost operands straight into the outermost
    // sum, without the inner sums' own polynomials: their terms are appended
    // as they come and the repeats of a key are added up at the end, in the
    // order they came (merge_repeats). Only the grouping of the additions
    // differs from the generic way, so it is taken only where no grouping
    // can change a result: ints (Python int or numpy int64) small enough
    // that every grouping of them stays exact, even as a double ((values
    // added) * (largest magnitude) below 2**53); floats only as terms under
    // keys that get no other value, and as constants only when zero.
    // Anything else ends the run.
    struct Flat {
        uint64_t count = 0, largest = 0;
    };

    void note_int(const Num &v) {
        const uint64_t m = v.i < 0 ? 0 - (uint64_t)v.i : (uint64_t)v.i;
        if (m > flat_.largest) flat_.largest = m;
        ++flat_.count;
        if ((unsigned __int128)flat_.count * flat_.largest >= ((unsigned __int128)1 << 53)) abort_run();
    }
    void note_value(const Num &v) {
        if (is_int(v)) note_int(v);
        else if (!is_float(v)) abort_run();
    }
    void note_constant(const Num &v) {
        if (is_int(v)) note_int(v);
        else if (!is_float(v) || v.d != 0.0) abort_run();
    }

    // A repeated key of the outermost sum: its values so far plus the next
    // (ints only; see Flat). Run on any thread (see merge_repeats): the sums
    // stay within the bound of Flat, far from an overflow.
    static Num merge_ints(void *, const Num &first, const Num &later);

    // The terms of the loops `n` into acc (a worker's into its buffer).
    void sum_into(const Node &n, Val &acc);

    // The number of iterations of the nested loops `n` (their bounds all
    // fixed numbers), at most `cap`; 0 when unknown or beyond it.
    uint64_t loop_total(const Node &n, uint64_t cap) const;

    // Room in the accumulator for as many terms as the nested loops have
    // iterations, when their bounds are fixed numbers (beyond 2**21 the
    // store grows as it fills).
    void reserve_for(const Node &n, Val &acc);

    // --- threads (engine/threaded_sum.cpp)

    // The threads for the sum of sums `n` (1: none).
    int threads_for(const Node &n) const;
    // Iterations from which threads pay for themselves.
    static constexpr uint64_t kParallelFrom = (uint64_t)1 << 16;

    // A worker's terms: keys one after another, their sizes, their values,
    // in blocks of kBlockTerms terms, so that a buffer that grows never
    // copies what it holds (the caller's thread fills one too, and a copy of
    // hundreds of megabytes would keep it from looking for that long).
    struct TermBuf {
        static constexpr size_t kBlockTerms = (size_t)1 << 16;
        struct Block {
            std::vector<int64_t> elems;
            std::vector<uint8_t> sizes;
            std::vector<Num> vals;
        };
        std::vector<Block> blocks;
        size_t terms = 0, elems = 0;  // in all the blocks
        void push(const int64_t *k, int n, const Num &v) {
            if (blocks.empty() || blocks.back().vals.size() == kBlockTerms) add_block();
            Block &b = blocks.back();
            b.elems.insert(b.elems.end(), k, k + n);
            b.sizes.push_back((uint8_t)n);
            b.vals.push_back(v);
            ++terms;
            elems += (size_t)n;
        }
        void add_block() {
            Block b;
            b.elems.reserve(kBlockTerms * kSmallKey);
            b.sizes.reserve(kBlockTerms);
            b.vals.reserve(kBlockTerms);
            blocks.push_back(std::move(b));
        }
        // Keeps the first `t` terms, whose keys have `e` elements in all.
        void truncate(size_t t, size_t e) {
            while (!blocks.empty() && terms - blocks.back().vals.size() >= t) {
                terms -= blocks.back().vals.size();
                elems -= blocks.back().elems.size();
                blocks.pop_back();
            }
            if (!blocks.empty()) {
                Block &b = blocks.back();
                b.vals.resize(b.vals.size() - (terms - t));
                b.sizes.resize(b.vals.size());
                b.elems.resize(b.elems.size() - (elems - e));
            }
            terms = t;
            elems = e;
        }
    };

    // Where a worker puts its terms: straight into the accumulator, in the
    // room kept there for its share (as many terms and key elements as the
    // first step made, per step), and, once that is full, into its buffer.
    struct Room {
        Terms::Unfilled at{};
        uint64_t *hashes = nullptr;           // the hashes of the keys, beside them
        size_t terms = 0, elems = 0;         // the room
        size_t used_terms = 0, used_elems = 0;
        bool spilled = false;                 // the rest went to the buffer
    };

    // A term of a worker's share: into its room while the room lasts, then
    // into its buffer.
    void emit(const int64_t *k, int n, const Num &v) {
        Room &r = room_;
        if (!r.spilled && r.used_terms < r.terms && r.used_elems + (size_t)n <= r.elems) {
            int64_t *const to = r.at.elems + r.used_elems;
            for (int j = 0; j < n; ++j) to[j] = k[j];  // (keys are short: no call)
            r.at.offs[r.used_terms] = r.at.first_elem + r.used_elems;
            r.hashes[r.used_terms] = Terms::hash(k, (size_t)n);
            set_num(r.at.vals[r.used_terms], v);
            ++r.used_terms;
            r.used_elems += (size_t)n;
            return;
        }
        r.spilled = true;
        buf_.push(k, n, v);
    }

    // The steps [from_, to_) of the outermost loop `n` in a worker, until
    // one it must leave (stop_: the first step left, to_ when none).
    void run_share(const Node &n) noexcept;

    // Terms into the accumulator: `count` terms whose keys are the `elems`
    // elements at `keys`, key i starting at offs[i] - first (or with
    // sizes[i] elements, when `sizes` is given), with their values.
    static void put_block(Terms &dst, const int64_t *keys, size_t elems, const uint64_t *offs, uint64_t first,
                          const uint8_t *sizes, const Num *vals, size_t count);
    // A worker's room, then its buffer, into the accumulator, a block of
    // terms at a time with a look between blocks.
    static void put_share(Terms &dst, const Runner &w, interrupt::Countdown &ticks);

    // sum_into(n, acc) for the outermost loop `n` with `threads` threads;
    // `hashes` the hashes of the keys of the accumulator when the threads
    // made them in place.
    void sum_parallel(const Node &n, Val &acc, int threads, std::unique_ptr<uint64_t[]> &hashes);

    Plan &p_;
    nb::handle vm_, pd_;
    nb::object indices_;
    std::vector<Slot> slots_, initial_;
    std::vector<int> first_bound_;
    std::vector<VarCache> &caches_;
    Flat flat_;
    // A worker's (see sum_parallel).
    bool worker_ = false;
    TermBuf buf_;
    Room room_;
    int64_t from_ = 0, to_ = 0, stop_ = 0;
    Num share_c_;
    int64_t share_order_ = 0;
    // The loops' steps to the next look for Ctrl-C. Its looks let the other
    // Python threads run: between two steps of a loop a run holds nothing
    // that Python code could change or free (the plan, the accumulator and
    // the values are the run's own, the arrays are held by the plan, the
    // bindings are in the slots until write_back, the variable map and the
    // instance data are held by the caller).
    interrupt::Countdown ticks_{interrupt::Yield::Yes};
};

}  // namespace tt::engine::detail
