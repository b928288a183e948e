// The native term store of a polynomial: an insertion-ordered map from
// packed int64 keys to tagged numbers (poly/num.hpp), with a hash index, and
// the allocator of its buffers.
#pragma once

#include "poly/num.hpp"
#include "pyglue/interrupt.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace tt::poly {

namespace detail {
// The allocator of the term store's buffers: like std::allocator, but an
// element added without a value (resize) is left uninitialised, so that a
// store can be extended and then filled from several threads (the pages
// are first touched by the threads that fill them).
template <class T>
struct FillLater : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = FillLater<U>;
    };
    FillLater() = default;
    template <class U>
    FillLater(const FillLater<U> &) noexcept {}
    template <class U>
    void construct(U *) noexcept {}
    template <class U, class... A>
    void construct(U *p, A &&...a) {
        ::new ((void *)p) U(std::forward<A>(a)...);
    }
};
}  // namespace detail

// A key: `size` variable indices.
struct KeyView {
    const int64_t *data;
    size_t size;
    const int64_t *begin() const { return data; }
    const int64_t *end() const { return data + size; }
    int64_t operator[](size_t i) const { return data[i]; }
};

class TermsRef;

// Insertion-ordered map from packed key to number, with a hash index built
// once it holds more than a few terms and is searched (a store filled with
// append_unindexed gets its index on its first search). Values own their Obj
// references.
// Shared by reference count (intrusive), so that a reader keeps the terms
// alive even if their polynomial lets them go while Python code runs.
class Terms {
public:
    static constexpr size_t npos = (size_t)-1;
    // Up to this many terms a lookup is a scan; beyond it a hash index is kept.
    static constexpr size_t kScanLimit = 8;

    Terms() = default;
    ~Terms();
    Terms(const Terms &) = delete;
    Terms &operator=(const Terms &) = delete;

    size_t size() const { return vals_.size(); }
    bool empty() const { return vals_.empty(); }
    // The key elements of all terms.
    size_t elem_count() const { return elems_.size(); }
    KeyView key(size_t i) const {
        const uint64_t a = offs_[i], b = i + 1 < offs_.size() ? offs_[i + 1] : elems_.size();
        return {elems_.data() + a, (size_t)(b - a)};
    }
    const Num &value(size_t i) const { return vals_[i]; }
    // Replaces the value at i (takes over the reference of `v`).
    void set_value(size_t i, Num v);
    // The same, handing the value replaced (and its reference) back, so
    // that the caller lets it go when it likes (that may run Python code).
    Num exchange_value(size_t i, Num v);

    // Index of the key, or npos.
    size_t find(const int64_t *k, size_t n) const;
    size_t find(KeyView k) const { return find(k.data, k.size); }
    // Same with the key's hash already computed (see hash).
    size_t find(const int64_t *k, size_t n, uint64_t h) const;
    // The same, also giving where the key would go when absent: the index
    // slot and the index's version (`slot` npos when the store has no index).
    size_t find(const int64_t *k, size_t n, uint64_t h, size_t &slot, uint64_t &version) const;
    // Appends a key that is not present, whose hash is `h` and whose slot
    // find() gave with `version`: put there when the index is still that
    // one and the slot still empty (no search again), else as accumulate
    // would (takes over the reference of `v`).
    void append_found(const int64_t *k, size_t n, uint64_t h, size_t slot, uint64_t version, Num v);
    // Appends a key that is not present (takes over the reference of `v`).
    void append(const int64_t *k, size_t n, Num v);
    void append(KeyView k, Num v) { append(k.data, k.size, v); }
    // Appends a key without indexing it: for a key known to be absent (maps
    // that are mostly only read, such as an imported dict), or for a key that
    // may repeat when merge_repeats is called before any other use. The
    // index is made again on the next search.
    void append_unindexed(const int64_t *k, size_t n, Num v);
    // Room at the end for `count` more terms, unindexed, whose keys have
    // `elems` elements in all, for the caller to fill (from any thread)
    // before the store is used again: every key element, every key's start
    // (counted from the start of the store's elements: `first_elem` for the
    // first new key) and every value, which must not be an object.
    struct Unfilled {
        int64_t *elems;
        uint64_t *offs;
        Num *vals;
        uint64_t first_elem;
    };
    Unfilled extend_unfilled(size_t count, size_t elems);
    // Keeps the first `terms` terms, whose keys have `elems` elements in all
    // (their values, never objects, are dropped without a release; the
    // memory stays as it is until the store grows or goes).
    void truncate(size_t terms, size_t elems);
    // Makes the keys unique: each later occurrence of a key is folded into
    // the first, in the order they stand (value = merge(ctx, value, later):
    // a new number that owns its reference; the operands are only read),
    // and dropped; the first occurrences keep their order. Returns the
    // number of terms dropped. `merge` may throw: the store then holds
    // partial sums (the caller drops it).
    using MergeFn = Num (*)(void *ctx, const Num &first, const Num &later);
    size_t merge_repeats(MergeFn merge, void *ctx);
    // The same with up to `threads` threads (when the store holds no
    // objects; one per 1024 terms at most): `merge` then runs on any of them
    // (it must not touch Python, and never returns an object); an exception
    // it throws comes out here after all threads are done.
    // `hashes`, when given, holds hash(key(i)) for every term i. With
    // Yield::Yes its loops let the other Python threads run (see
    // pyglue/threads.hpp): only for a store that Python code cannot reach.
    size_t merge_repeats(MergeFn merge, void *ctx, int threads, const uint64_t *hashes = nullptr,
                         interrupt::Yield yield = interrupt::Yield::No);
    // Adds `v` to the value under the key (existing + v) or appends it; takes
    // over the reference of `v`.
    void accumulate(const int64_t *k, size_t n, Num v) { accumulate(k, n, hash(k, n), v); }
    // Same with the key's hash already computed (see hash/prefetch).
    void accumulate(const int64_t *k, size_t n, uint64_t h, Num v);
    // The hash of a key, and a hint to bring its index slot into the cache
    // ahead of an accumulate (for loops that insert many keys).
    static uint64_t hash(const int64_t *k, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ULL ^ (uint64_t)n;
        for (size_t i = 0; i < n; ++i) {
            h ^= (uint64_t)k[i];
            h *= 0xff51afd7ed558ccdULL;
            h ^= h >> 32;
        }
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 29;
        return h;
    }
    void prefetch(uint64_t h) const {
        if (!index_.empty()) __builtin_prefetch(index_.data() + (h & (index_.size() - 1)));
    }
    // Room for `terms` terms with `elems` key elements in all, and an index
    // of that size unless `index` is false or the store is being filled
    // unindexed (append_unindexed since the last search).
    void reserve(size_t terms, size_t elems, bool index = true);
    // Whether `terms` more terms whose keys have `elems` elements in all go
    // in without a long step: the store is small, or its buffers and index
    // have room for them already (no growth, no new index).
    bool room_for(size_t terms, size_t elems) const;
    // Buffers and an index with room for `terms` more terms whose keys have
    // `elems` more elements (the index made now even for a store filled
    // unindexed), so that adding them neither grows nor looks.
    void make_room_for(size_t terms, size_t elems);

    // A store that one call builds for itself, which no other thread can
    // reach until the call installs it: its own looks (its buffers growing,
    // its index made anew) let the other Python threads run (see
    // pyglue/interrupt.hpp). Set by the call while it builds the store,
    // cleared before it installs it (see Building).
    void set_building(bool on) { building_ = on; }
    // A copy of this store with room for `terms` more terms whose keys have
    // `elems` more elements (the room make_room_for would leave), being
    // built (see set_building) until the caller clears it. Its looks let the other threads run: the caller
    // holds a share of this store, which no writer then changes.
    TermsRef copy_building(size_t terms, size_t elems) const;

    // Owned pointer with intrusive reference count. Small stores that are
    // let go are kept for reuse (emptied, their buffers kept), so the many
    // short-lived polynomials of a substitution rarely allocate.
    static Terms *create();
    void incref() { ++refcnt_; }
    void decref() {
        if (--refcnt_ == 0) recycle(this);
    }
    bool has_objects() const { return n_objects_ > 0; }
    // The bytes of its buffers.
    size_t buffer_bytes() const {
        return elems_.capacity() * sizeof(int64_t) + offs_.capacity() * sizeof(uint64_t) +
               vals_.capacity() * sizeof(Num) + index_.capacity() * sizeof(uint64_t);
    }
    // Held by more than one owner.
    bool shared() const { return refcnt_ > 1; }
    // Held by more than `owners` owners.
    bool shared_beyond(size_t owners) const { return refcnt_ > owners; }
    // Visits the Obj values (for the garbage collector).
    int traverse(visitproc visit, void *arg) const;

private:
    static void recycle(Terms *t);
    // Makes the index anew with room for `capacity` terms. Looks for Ctrl-C
    // on the way; when a look throws, the store keeps the index it had.
    void rebuild_index(size_t capacity) const;
    // ensure_index() before the term `v` goes in, and rebuild_index before
    // it: `v` is let go when a look for Ctrl-C throws.
    void index_before(Num &v) const {
        if (index_.empty() && vals_.size() > kScanLimit) index_anew_before(v, vals_.size() * 2);
    }
    void index_anew_before(Num &v, size_t capacity) const;
    // Room for one more term (push) whose key has `n` elements, when the
    // terms' buffers (or the key elements' alone) are full. A large store grows here, all its buffers
    // at once, copied between looks for Ctrl-C (a single copy of a few
    // hundred megabytes would keep the loop from looking for too long); `v`
    // is let go when a look throws, and the store stays as it was.
    void make_room(size_t n, Num &v);
    // Capacity for `terms` terms whose keys have `elems` elements in all,
    // the buffers copied as above.
    void grow(size_t terms, size_t elems);
    // The index of a store filled unindexed, before its first search.
    void ensure_index() const {
        if (index_.empty() && vals_.size() > kScanLimit) rebuild_index(vals_.size() * 2);
    }
    size_t probe(const int64_t *k, size_t n, uint64_t h, bool &found) const;
    bool equal_at(size_t i, const int64_t *k, size_t n) const;
    void push(const int64_t *k, size_t n, Num v) {
        if (__builtin_expect(vals_.size() == vals_.capacity() || elems_.size() + n > elems_.capacity(), 0))
            make_room(n, v);
        offs_.push_back(elems_.size());
        for (size_t j = 0; j < n; ++j) elems_.push_back(k[j]);  // (keys are short)
        vals_.push_back(v);
        if (v.tag == Tag::Obj) ++n_objects_;
    }

    std::vector<int64_t, detail::FillLater<int64_t>> elems_;
    std::vector<uint64_t, detail::FillLater<uint64_t>> offs_;  // start of each key in elems_
    std::vector<Num, detail::FillLater<Num>> vals_;
    // (hash high bits | term + 1), 0 = empty; made on demand by searches
    mutable std::vector<uint64_t, detail::FillLater<uint64_t>> index_;
    size_t n_objects_ = 0;
    size_t refcnt_ = 1;
    mutable bool unindexed_ = false;  // append_unindexed since the index was last made
    mutable uint64_t index_version_ = 0;  // moved each time the index is made anew
    bool building_ = false;           // see set_building

    interrupt::Yield looks() const { return building_ ? interrupt::Yield::Yes : interrupt::Yield::No; }
    // Hands the large buffers of a store that holds no objects to a thread
    // of their own to be freed there (see recycle).
    bool free_aside();
};

// Owning handle for a Terms.
class TermsRef {
public:
    TermsRef() = default;
    explicit TermsRef(Terms *t, bool borrow = false) : t_(t) {
        if (t_ && borrow) t_->incref();
    }
    TermsRef(const TermsRef &o) : t_(o.t_) {
        if (t_) t_->incref();
    }
    TermsRef(TermsRef &&o) noexcept : t_(o.t_) { o.t_ = nullptr; }
    TermsRef &operator=(TermsRef o) noexcept {
        std::swap(t_, o.t_);
        return *this;
    }
    ~TermsRef() {
        if (t_) t_->decref();
    }
    Terms *get() const { return t_; }
    Terms *operator->() const { return t_; }
    Terms &operator*() const { return *t_; }
    explicit operator bool() const { return t_ != nullptr; }
    Terms *release() {
        Terms *t = t_;
        t_ = nullptr;
        return t;
    }

private:
    Terms *t_ = nullptr;
};

// Lets go of an array of `count` plain values, as a store lets go of its
// buffers: on a thread of its own when it is large (a few hundred megabytes
// of touched pages take the system tens of milliseconds to give back).
void let_go_array(std::unique_ptr<uint64_t[]> &a, size_t count) noexcept;

// Frees the stores `stores` (taken over, the vector too: each store held by
// no one else and holding no objects, so that freeing it runs no Python
// code; `bytes` of buffers in all) on the thread that frees buffers, without
// the GIL; here, at once, when they cannot be queued.
void free_stores_aside(std::vector<Terms *> *stores, size_t bytes) noexcept;

// A share of a store, for a function that may let go of the GIL (or run
// Python code) while it reads it: every such function takes the stores it
// reads as a Held, by value, so that it holds them for its whole run
// whatever other threads drop meanwhile (and no writer changes a store
// held by more than one owner). A plain reference to a store gives no
// Held: the caller takes the share through a TermsRef (its own, or
// TermsRef(t, true) on a store it reaches while it holds the GIL), or a
// poly::Reader.
class Held {
public:
    Held(const TermsRef &t) : t_(t) {}
    Held(TermsRef &&t) noexcept : t_(std::move(t)) {}
    Held(Terms &) = delete;
    Held(const Terms &) = delete;
    Held(Terms *) = delete;
    const Terms &operator*() const { return *t_; }
    const Terms *operator->() const { return t_.get(); }
    const Terms *get() const { return t_.get(); }
    // Another share of the store.
    const TermsRef &share() const { return t_; }

private:
    TermsRef t_;
};

// Marks a store as being built for the scope (see Terms::set_building).
class Building {
public:
    Building(Terms &t, interrupt::Yield yield) : t_(yield == interrupt::Yield::Yes ? &t : nullptr) {
        if (t_) t_->set_building(true);
    }
    ~Building() {
        if (t_) t_->set_building(false);
    }
    Building(const Building &) = delete;
    Building &operator=(const Building &) = delete;

private:
    Terms *t_;
};

}  // namespace tt::poly
