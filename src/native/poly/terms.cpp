// Native term storage: an insertion-ordered map from packed int64 keys to
// tagged numbers, and its conversions from and to Python dicts.
#include "poly/internal.hpp"
#include "pyglue/internals.hpp"
#include "pyglue/interrupt.hpp"
#include "pyglue/threads.hpp"
#include "pyglue/pyutil.hpp"
#include "pyglue/release.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>
#include <new>
#include <thread>
#include <type_traits>

namespace tt::poly {

namespace {
constexpr size_t kMaxTerms = 0xfffffffeu;

[[noreturn]] void too_many_terms() { raise(PyExc_OverflowError, "too many terms in one polynomial"); }

// A store of `size` terms takes no other (the value `v` is then let go).
void refuse_past_limit(size_t size, Num &v) {
    if (size >= kMaxTerms) {
        num_release(v);
        too_many_terms();
    }
}
}  // namespace

// The large buffers waiting to be freed (Internals::free_queue), and whether
// the thread that frees them runs: one thread at most, which ends once the
// queue is empty.
struct FreeQueue {
    std::mutex m;
    struct Item {
        void *buffers;
        void (*del)(void *);
        size_t bytes;  // (counted in Internals::term_bytes_freeing until freed)
    };
    std::vector<Item> items;
    bool running = false;
};

namespace {
FreeQueue *free_queue() noexcept {
    Internals &in = internals();
    FreeQueue *q = in.free_queue.load(std::memory_order_acquire);
    if (q) return q;
    FreeQueue *made = new (std::nothrow) FreeQueue();
    if (!made) return nullptr;
    if (in.free_queue.compare_exchange_strong(q, made, std::memory_order_acq_rel)) return made;
    delete made;  // (another thread made it first)
    return q;
}

// (on the freeing thread, without the GIL: `in` is the record, found by the
// thread that started it)
void free_queued(FreeQueue *q, Internals &in) noexcept {
    for (;;) {
        FreeQueue::Item item;
        {
            std::lock_guard<std::mutex> lock(q->m);
            if (q->items.empty()) {
                q->running = false;
                break;
            }
            item = q->items.back();
            q->items.pop_back();
        }
        item.del(item.buffers);
        in.term_bytes_freeing.fetch_sub(item.bytes);
    }
    in.free_threads_running.fetch_sub(1);
}

// Queues `b` (`bytes` of buffers) for the thread that frees buffers (deleted
// by `del`), starting it unless it runs; false, nothing taken, when `b` cannot
// be queued.
bool free_aside(void *b, void (*del)(void *), size_t bytes) noexcept {
    FreeQueue *q = free_queue();
    if (!q) return false;
    bool start;
    try {
        std::lock_guard<std::mutex> lock(q->m);
        q->items.push_back({b, del, bytes});
        internals().term_bytes_freeing.fetch_add(bytes);
        start = !q->running;
        q->running = true;
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        return false;  // (no memory for the queue)
    }
    if (start) {
        // (counted as running from here: the thread uncounts itself)
        Internals &in = internals();
        in.free_threads_started.fetch_add(1);
        const int running = in.free_threads_running.fetch_add(1) + 1;
        for (int most = in.free_threads_most.load(); most < running;)
            if (in.free_threads_most.compare_exchange_weak(most, running)) break;
        Internals *record = &in;
        if (!threads::detached([q, record] { free_queued(q, *record); })) free_queued(q, in);  // (no thread: here)
    }
    return true;
}
}  // namespace

namespace {
// From this many bytes on, buffers without objects are freed on a thread of
// their own: giving back a few hundred megabytes of touched pages takes the
// system tens of milliseconds, which the GIL need not wait for. (Below it
// the allocator keeps a freed buffer for the next one: freed at once, its
// pages serve the next store of that size without being touched anew.)
constexpr size_t kFreeAsideBytes = (size_t)32 << 20;

// Frees the buffers `b` (a heap object of `bytes` bytes, taken over) on the
// thread that frees buffers (without the GIL: they hold no object), or here
// when it cannot be queued or no thread can be had.
template <class B>
void free_on_a_thread(B *b, size_t bytes) noexcept {
    if (!free_aside(b, [](void *p) { delete static_cast<B *>(p); }, bytes)) delete b;
}

// Before a store takes `bytes` of new buffers: when that is large, waits (for
// 50 ms at most) for the large buffers still queued to be freed, as if they
// had been freed at once, so that rounds of large stores made and dropped
// peak as they would without the thread.
void wait_for_frees(size_t bytes) noexcept {
    if (bytes < kFreeAsideBytes) return;
    const std::atomic<size_t> &freeing = internals().term_bytes_freeing;
    for (int i = 0; i < 500 && freeing.load(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Lets go of `vec`: on a thread of its own when it is large.
template <class V>
void let_go(V &vec) noexcept {
    const size_t bytes = vec.capacity() * sizeof(typename V::value_type);
    if (bytes >= kFreeAsideBytes) {
        V *aside = new (std::nothrow) V();
        if (aside) {
            aside->swap(vec);
            free_on_a_thread(aside, bytes);
            return;
        }
    }
    V().swap(vec);
}

// Lets go of the array `a` of `count` plain values: on a thread of its own
// when it is large.
template <class T>
void let_go(std::unique_ptr<T[]> &a, size_t count) noexcept {
    static_assert(std::is_trivially_destructible<T>::value, "freed as memory");
    if (a && count * sizeof(T) >= kFreeAsideBytes) {
        T *const p = a.release();
        if (!free_aside(p, [](void *q) { delete[] static_cast<T *>(q); }, count * sizeof(T))) delete[] p;
        return;
    }
    a.reset();
}
}  // namespace

void let_go_array(std::unique_ptr<uint64_t[]> &a, size_t count) noexcept { let_go(a, count); }

void free_stores_aside(std::vector<Terms *> *stores, size_t bytes) noexcept {
    if (!stores) return;
    const auto free_all = [](void *p) {
        auto *v = static_cast<std::vector<Terms *> *>(p);
        for (Terms *t : *v) delete t;
        delete v;
#if defined(__GLIBC__)
        // (many small blocks of the C heap, which the allocator would keep
        // for reuse: its free pages go back to the system)
        malloc_trim(0);
#endif
    };
    if (!free_aside(stores, free_all, bytes)) free_all(stores);
}

namespace {
// Reuse of small stores: at most Internals::kTermPool emptied stores whose
// buffers hold at most kPoolTerms terms are kept (in the internals record, one
// pool for every module: a store made in one module is often let go in
// another); larger ones are freed at once.
constexpr size_t kPoolTerms = 64;
}  // namespace

Terms *Terms::create() {
    Internals &in = internals();
    if (in.term_pool_count) return in.term_pool[--in.term_pool_count];
    return new Terms();
}

bool Terms::free_aside() {
    if (n_objects_) return false;
    // (only the buffers that are large each: the allocator keeps smaller
    // ones for the next store, whose pages are then touched already, where
    // a buffer freed later on another thread would make the next store's
    // allocation take fresh pages)
    const auto large = [](const auto &v) { return v.capacity() * sizeof(v[0]) >= kFreeAsideBytes; };
    if (!large(elems_) && !large(offs_) && !large(vals_) && !large(index_)) return false;
    struct Buffers {
        decltype(elems_) elems;
        decltype(offs_) offs;
        decltype(vals_) vals;
        decltype(index_) index;
    };
    Buffers *b = new (std::nothrow) Buffers();
    if (!b) return false;  // (freed here)
    size_t bytes = 0;
    const auto take = [&](auto &from, auto &to) {
        if (!large(from)) return;
        bytes += from.capacity() * sizeof(from[0]);
        to.swap(from);
    };
    take(elems_, b->elems);
    take(offs_, b->offs);
    take(vals_, b->vals);
    take(index_, b->index);
    free_on_a_thread(b, bytes);
    return true;
}

void Terms::recycle(Terms *t) {
    Internals &in = internals();
    if (in.term_pool_count == Internals::kTermPool || t->vals_.capacity() > kPoolTerms || t->elems_.capacity() > 4 * kPoolTerms ||
        t->index_.capacity() > 4 * kPoolTerms) {
        t->free_aside();
        delete t;
        return;
    }
    // Releasing the values may run Python code (which may use the pool);
    // the store joins the pool only once it is empty.
    if (t->n_objects_)
        for (Num &v : t->vals_) num_release(v);
    t->vals_.clear();
    t->offs_.clear();
    t->elems_.clear();
    t->index_.clear();
    t->n_objects_ = 0;
    t->refcnt_ = 1;
    t->unindexed_ = false;
    t->building_ = false;
    if (in.term_pool_count == Internals::kTermPool) {
        delete t;
        return;
    }
    in.term_pool[in.term_pool_count++] = t;
}

Terms::~Terms() {
    if (n_objects_)
        for (Num &v : vals_) num_release(v);
}

bool Terms::equal_at(size_t i, const int64_t *k, size_t n) const {
    KeyView kv = key(i);
    // (an empty key may come with null pointers: memcmp must not see them)
    return kv.size == n && (n == 0 || std::memcmp(kv.data, k, n * sizeof(int64_t)) == 0);
}

size_t Terms::probe(const int64_t *k, size_t n, uint64_t h, bool &found) const {
    const size_t mask = index_.size() - 1;
    const uint64_t tag = h & 0xffffffff00000000ULL;
    size_t slot = (size_t)h & mask;
    for (;;) {
        uint64_t e = index_[slot];
        if (e == 0) {
            found = false;
            return slot;
        }
        if ((e & 0xffffffff00000000ULL) == tag && equal_at((size_t)(e & 0xffffffffULL) - 1, k, n)) {
            found = true;
            return slot;
        }
        slot = (slot + 1) & mask;
    }
}

void Terms::rebuild_index(size_t capacity) const {
    size_t cap = 16;
    while (cap < capacity) cap <<= 1;
    // Made aside and then put in place, with looks for Ctrl-C on the way (a
    // large store's rebuild takes long): a look that throws leaves the store
    // with the index it had, which is valid for its terms (or none).
    decltype(index_) index;
    index.resize(cap);  // (left uninitialised: cleared here, between looks)
    interrupt::Countdown ticks(looks());
    uint64_t *slots = index.data();
    interrupt::for_blocks(ticks, (size_t)0, cap, [&](size_t s) { slots[s] = 0; });
    const size_t mask = cap - 1, n = vals_.size();
    interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) {
        KeyView kv = key(i);
        uint64_t h = hash(kv.data, kv.size);
        size_t slot = (size_t)h & mask;
        while (slots[slot]) slot = (slot + 1) & mask;
        slots[slot] = (h & 0xffffffff00000000ULL) | (uint64_t)(i + 1);
    });
    index_.swap(index);
    ++index_version_;
    unindexed_ = false;
    let_go(index);  // (the old index)
}

namespace {
// From this many terms (or key elements) on a store's buffers grow by
// grow_looking; smaller ones as vectors do.
constexpr size_t kGrowLooking = (size_t)1 << 16;

// A new buffer of capacity `cap` for `vec`, its elements copied a block at a
// time, with looks for Ctrl-C between blocks; `vec` is left as it was when a
// look throws.
template <class V>
void grow_looking(V &vec, size_t cap, interrupt::Countdown &ticks) {
    using T = typename V::value_type;
    static_assert(std::is_trivially_copyable<T>::value, "copied as bytes");
    if (cap <= vec.capacity()) return;
    V bigger;
    bigger.reserve(cap);
    const size_t n = vec.size();
    bigger.resize(n);  // (left uninitialised: see FillLater)
    T *to = bigger.data();
    const T *from = vec.data();
    interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) { to[i] = from[i]; });
    vec.swap(bigger);
    let_go(bigger);  // (the old buffer)
}
}  // namespace

void Terms::grow(size_t terms, size_t elems) {
    wait_for_frees(terms * (sizeof(uint64_t) + sizeof(Num)) + elems * sizeof(int64_t));
    interrupt::Countdown ticks(looks());
    if (terms < kGrowLooking && elems < kGrowLooking) {
        offs_.reserve(terms);
        vals_.reserve(terms);
        elems_.reserve(elems);
        return;
    }
    grow_looking(offs_, terms, ticks);
    grow_looking(vals_, terms, ticks);
    grow_looking(elems_, elems, ticks);
}

void Terms::make_room(size_t n, Num &v) {
    // (the key elements may fill first: keys of several lengths)
    const size_t terms = vals_.size() == vals_.capacity() ? 2 * vals_.size() + 1 : vals_.capacity();
    const size_t elems = std::max(2 * elems_.size() + n, elems_.capacity());
    if (terms < kGrowLooking && elems < kGrowLooking) return;  // (push_back grows them)
    try {
        grow(terms, elems);
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        num_release(v);  // (stopped by Ctrl-C: the term does not go in)
        throw;
    }
}

void Terms::index_anew_before(Num &v, size_t capacity) const {
    try {
        rebuild_index(capacity);
    } catch (...) {
        TT_STOP_IF_FORCED_UNWIND();
        num_release(v);  // (stopped by Ctrl-C: the term does not go in)
        throw;
    }
}

size_t Terms::find(const int64_t *k, size_t n) const {
    ensure_index();
    if (index_.empty()) {
        for (size_t i = 0; i < vals_.size(); ++i)
            if (equal_at(i, k, n)) return i;
        return npos;
    }
    return find(k, n, hash(k, n));
}

size_t Terms::find(const int64_t *k, size_t n, uint64_t h) const {
    ensure_index();
    if (index_.empty()) return find(k, n);
    bool found;
    size_t slot = probe(k, n, h, found);
    return found ? (size_t)(index_[slot] & 0xffffffffULL) - 1 : npos;
}

size_t Terms::find(const int64_t *k, size_t n, uint64_t h, size_t &slot, uint64_t &version) const {
    ensure_index();
    slot = npos;
    version = index_version_;
    if (index_.empty()) return find(k, n);
    bool found;
    const size_t at = probe(k, n, h, found);
    if (found) return (size_t)(index_[at] & 0xffffffffULL) - 1;
    slot = at;
    return npos;
}

void Terms::append_found(const int64_t *k, size_t n, uint64_t h, size_t slot, uint64_t version, Num v) {
    // (an index made since, or a slot taken since, by a key appended
    // before this one: searched again)
    if (slot == npos || version != index_version_ || slot >= index_.size() || index_[slot] != 0 ||
        (vals_.size() + 1) * 2 > index_.size()) {
        accumulate(k, n, h, v);
        return;
    }
    refuse_past_limit(vals_.size(), v);
    push(k, n, v);
    index_[slot] = (h & 0xffffffff00000000ULL) | (uint64_t)vals_.size();
}

bool Terms::room_for(size_t terms, size_t elems) const {
    const size_t n = vals_.size() + terms;
    if (n < kScanLimit) return true;
    // (a store of up to a million terms grows in place, as appends would
    // grow it: copying its buffers and making its index anew take some
    // milliseconds, and a copy made aside instead would hold both stores)
    if (n < ((size_t)1 << 20) && elems_.size() + elems < ((size_t)1 << 21)) return true;
    return n <= vals_.capacity() && elems_.size() + elems <= elems_.capacity() && !unindexed_ &&
           index_.size() >= 2 * n;
}

void Terms::make_room_for(size_t terms, size_t elems) {
    // (growing as appends would: twice the room, so that a run of calls
    // that each add a few terms grows the store a logarithmic number of times)
    const size_t n = vals_.size() + terms, ne = elems_.size() + elems;
    if (n > vals_.capacity() || ne > elems_.capacity())
        grow(std::max(n, 2 * vals_.capacity()), std::max(ne, 2 * elems_.capacity()));
    // (the index as appends make it: four slots a term at first, then twice
    // as many slots once half are taken)
    if (n > kScanLimit && (unindexed_ || 2 * n > index_.size()))
        rebuild_index(index_.empty() ? 4 * n : std::max(2 * n, 2 * index_.size()));
}

TermsRef Terms::copy_building(size_t terms, size_t elems) const {
    TermsRef r(create());
    r->building_ = true;
    // (the room the store would have after make_room_for: twice its own
    // when it has too little, as appends grow, so that the small sums that
    // often follow go into the copy in place)
    const size_t n = vals_.size(), ne = elems_.size();
    const size_t cap = n + terms > vals_.capacity() ? std::max(n + terms, 2 * vals_.capacity()) : vals_.capacity();
    const size_t ecap =
        ne + elems > elems_.capacity() ? std::max(ne + elems, 2 * elems_.capacity()) : elems_.capacity();
    r->grow(cap, ecap);
    r->elems_.resize(ne);  // (left uninitialised: filled here, between looks)
    r->offs_.resize(n);
    r->vals_.resize(n);
    interrupt::Countdown ticks(interrupt::Yield::Yes);
    int64_t *to_elems = r->elems_.data();
    uint64_t *to_offs = r->offs_.data();
    Num *to_vals = r->vals_.data();
    interrupt::for_blocks(ticks, (size_t)0, ne, [&](size_t i) { to_elems[i] = elems_[i]; });
    interrupt::for_blocks(ticks, (size_t)0, n, [&](size_t i) {
        to_offs[i] = offs_[i];
        to_vals[i] = vals_[i];
    });
    // (the copy's own references last, between no looks: a copy that a look
    // stops part way holds none)
    if (n_objects_)
        for (size_t i = 0; i < n; ++i)
            if (to_vals[i].tag == Tag::Obj) Py_INCREF(to_vals[i].o);
    r->n_objects_ = n_objects_;
    if (n + terms > kScanLimit)
        r->rebuild_index(index_.empty() ? 4 * (n + terms)
                         : unindexed_ || 2 * (n + terms) > index_.size() ? std::max(2 * (n + terms), 2 * index_.size())
                                                                         : index_.size());
    return r;
}

void Terms::set_value(size_t i, Num v) {
    Num old = exchange_value(i, v);
    num_release(old);  // last: it may run Python code
}

Num Terms::exchange_value(size_t i, Num v) {
    Num &cur = vals_[i];
    if (cur.tag == Tag::Obj) --n_objects_;
    Num old = cur;
    cur = v;
    if (v.tag == Tag::Obj) ++n_objects_;
    return old;
}

void Terms::append_unindexed(const int64_t *k, size_t n, Num v) {
    refuse_past_limit(vals_.size(), v);
    if (!index_.empty()) index_.clear();  // (made again on the next search)
    unindexed_ = true;
    push(k, n, v);
}

Terms::Unfilled Terms::extend_unfilled(size_t count, size_t elems) {
    if (count > kMaxTerms - vals_.size()) too_many_terms();
    if (!index_.empty()) index_.clear();  // (made again on the next search)
    unindexed_ = true;
    const size_t terms = vals_.size(), first = elems_.size();
    grow(terms + count, first + elems);  // (all the memory first: the sizes change together)
    offs_.resize(terms + count);  // (left uninitialised: see FillLater)
    vals_.resize(terms + count);
    elems_.resize(first + elems);
    return {elems_.data() + first, offs_.data() + terms, vals_.data() + terms, (uint64_t)first};
}

void Terms::truncate(size_t terms, size_t elems) {
    if (terms >= vals_.size()) return;
    offs_.resize(terms);
    vals_.resize(terms);
    elems_.resize(elems);
    if (!index_.empty()) index_.clear();  // (made again on the next search)
}

void Terms::append(const int64_t *k, size_t n, Num v) {
    index_before(v);
    refuse_past_limit(vals_.size(), v);
    push(k, n, v);
    const size_t count = vals_.size();
    if (index_.empty()) {
        if (count > kScanLimit) rebuild_index(count * 4);
        return;
    }
    if (count * 2 > index_.size()) {
        try {
            rebuild_index(index_.size() * 2);
        } catch (...) {
            TT_STOP_IF_FORCED_UNWIND();
            index_.clear();  // (it lacks the new term: made again on the next search)
            throw;
        }
        return;
    }
    uint64_t h = hash(k, n);
    const size_t mask = index_.size() - 1;
    size_t slot = (size_t)h & mask;
    while (index_[slot]) slot = (slot + 1) & mask;
    index_[slot] = (h & 0xffffffff00000000ULL) | (uint64_t)count;
}

void Terms::accumulate(const int64_t *k, size_t n, uint64_t h, Num v) {
    size_t i;
    index_before(v);
    if (index_.empty()) {
        i = find(k, n);
        if (i == npos) {
            append(k, n, v);
            return;
        }
    } else {
        // one probe: the slot found is where a new key goes
        if ((vals_.size() + 1) * 2 > index_.size()) index_anew_before(v, index_.size() * 2);
        bool found;
        size_t slot = probe(k, n, h, found);
        if (!found) {
            refuse_past_limit(vals_.size(), v);
            push(k, n, v);
            index_[slot] = (h & 0xffffffff00000000ULL) | (uint64_t)vals_.size();
            return;
        }
        i = (size_t)(index_[slot] & 0xffffffffULL) - 1;
    }
    Num r;
    {
        internal::OwnedNum added(v);
        internal::OwnedNum cur(num_dup(vals_[i]));  // kept alive while the host computes
        r = num_add(cur.n, added.n);
    }
    set_value(i, r);
}

void Terms::reserve(size_t terms, size_t elems, bool index) {
    wait_for_frees(terms * (sizeof(uint64_t) + sizeof(Num)) + elems * sizeof(int64_t));
    vals_.reserve(terms);
    offs_.reserve(terms);
    elems_.reserve(elems);
    if (index && !unindexed_ && terms > kScanLimit && index_.size() < terms * 2) rebuild_index(terms * 2);
}

namespace {
// Terms per bucket of merge_repeats, so that a bucket's items (8 bytes
// each) and table (four 4-byte slots per item, so that probes seldom meet
// another item) stay in the core's own caches.
constexpr size_t kBucketTerms = 1024;
}  // namespace

size_t Terms::merge_repeats(MergeFn merge, void *ctx) { return merge_repeats(merge, ctx, 1); }

size_t Terms::merge_repeats(MergeFn merge, void *ctx, int threads, const uint64_t *hashes,
                            interrupt::Yield yield) {
    const size_t n = vals_.size();
    if (n < 2) return 0;
    // The terms by bucket (the high bits of their hashes), each bucket in
    // store order: (low 32 bits of the hash << 32 | term). Each part takes
    // a range of terms, then a range of buckets.
    int bits = 0;
    while (((size_t)1 << bits) * kBucketTerms < n && bits < 20) ++bits;
    const size_t buckets = (size_t)1 << bits;
    const int parts = n_objects_ ? 1 : (int)std::min<size_t>((size_t)std::max(threads, 1), buckets);
    const int shift = 64 - bits;
    const auto bucket = [&](uint64_t h) { return bits ? (size_t)(h >> shift) : (size_t)0; };
    const auto terms_of = [&](int k) { return std::pair<size_t, size_t>(n * (size_t)k / (size_t)parts, n * (size_t)(k + 1) / (size_t)parts); };
    std::unique_ptr<uint64_t[]> own(hashes ? nullptr : new uint64_t[n]), items(new uint64_t[n]);
    const uint64_t *const hs = hashes ? hashes : own.get();
    // the terms dropped (1), marked by the parts that find them; cleared by
    // the parts, a range of terms each, between looks
    std::unique_ptr<uint8_t[]> dropped(new uint8_t[n]);
    std::vector<uint32_t> at((size_t)parts * buckets, 0);  // per part and bucket: count, then place
    parallel_for(parts, [&](int k) {
        uint32_t *count = at.data() + (size_t)k * buckets;
        const auto [lo, hi] = terms_of(k);
        interrupt::Countdown ticks(yield);
        if (!hashes) {
            interrupt::for_blocks(ticks, lo, hi, [&](size_t i) {
                KeyView kv = key(i);
                own[i] = hash(kv.data, kv.size);
            });
        }
        interrupt::for_blocks(ticks, lo, hi, [&](size_t i) {
            ++count[bucket(hs[i])];
            dropped[i] = 0;
        });
    }, yield);
    std::vector<uint32_t> start(buckets + 1, 0);
    {
        uint32_t pos = 0;
        for (size_t b = 0; b < buckets; ++b) {
            start[b] = pos;
            for (int k = 0; k < parts; ++k) {
                uint32_t &c = at[(size_t)k * buckets + b];
                const uint32_t here = c;
                c = pos;
                pos += here;
            }
        }
        start[buckets] = pos;
    }
    parallel_for(parts, [&](int k) {
        uint32_t *place = at.data() + (size_t)k * buckets;
        const auto [lo, hi] = terms_of(k);
        interrupt::Countdown ticks(yield);
        interrupt::for_blocks(ticks, lo, hi,
                              [&](size_t i) { items[place[bucket(hs[i])]++] = (hs[i] << 32) | (uint64_t)i; });
    }, yield);
    let_go(own, n);
    // Each bucket through a small table of its items (their place in the
    // bucket + 1; 0 = empty): a repeat is folded into the first occurrence
    // of its key at once (the bucket holds them in store order).
    std::vector<size_t> drops((size_t)parts, 0);  // per part
    parallel_for(parts, [&](int k) {
        std::vector<uint32_t> table;
        size_t &drop_count = drops[(size_t)k];
        const size_t first = buckets * (size_t)k / (size_t)parts, last = buckets * (size_t)(k + 1) / (size_t)parts;
        interrupt::Countdown ticks(interrupt::kNativeSteps / kBucketTerms, yield);
        for (size_t b = first; b < last; ++b) {
            ticks.tick();
            const size_t lo = start[b], hi = start[b + 1];
            if (hi - lo < 2) continue;
            size_t cap = 4;
            while (cap < 4 * (hi - lo)) cap <<= 1;
            table.assign(cap, 0);
            const size_t mask = cap - 1;
            const uint64_t *const in = items.get() + lo;
            for (size_t j = 0; j < hi - lo; ++j) {
                const uint64_t item = in[j];
                const uint64_t tag = item & 0xffffffff00000000ULL;
                const size_t i = (size_t)(item & 0xffffffffULL);
                size_t slot = (size_t)(item >> 32) & mask;
                for (;;) {
                    const uint32_t e = table[slot];
                    if (e == 0) {
                        table[slot] = (uint32_t)(j + 1);
                        break;
                    }
                    const uint64_t other = in[e - 1];
                    const size_t f = (size_t)(other & 0xffffffffULL);
                    if ((other & 0xffffffff00000000ULL) == tag) {
                        KeyView kv = key(i);
                        if (equal_at(f, kv.data, kv.size)) {
                            if (parts == 1) set_value(f, merge(ctx, vals_[f], vals_[i]));
                            else vals_[f] = merge(ctx, vals_[f], vals_[i]);  // (no objects)
                            dropped[i] = 1;  // (each term is in one bucket: one part writes it)
                            ++drop_count;
                            break;
                        }
                    }
                    slot = (slot + 1) & mask;
                }
            }
        }
    }, yield);
    let_go(items, n);
    size_t count = 0;
    for (size_t d : drops) count += d;
    if (!count) {
        let_go(dropped, n);
        return 0;
    }
    // Compaction, in order; the values dropped are let go at the end (that
    // may run Python code). With Yield::Yes (a store no one else can reach,
    // dropped by its caller when Ctrl-C stops it part way) it looks, and
    // lets other threads run, between blocks.
    std::vector<Num> gone;
    size_t w = 0, e = 0;
    const auto step = [&](size_t i) {
        const uint64_t a = offs_[i], z = i + 1 < n ? offs_[i + 1] : elems_.size();
        if (dropped[i]) {
            if (vals_[i].tag == Tag::Obj) {
                gone.push_back(vals_[i]);
                --n_objects_;
            }
            return;
        }
        if (w != i) {
            std::memmove(elems_.data() + e, elems_.data() + a, (size_t)(z - a) * sizeof(int64_t));
            vals_[w] = vals_[i];
        }
        offs_[w] = e;
        e += (size_t)(z - a);
        ++w;
    };
    if (yield == interrupt::Yield::Yes) {
        interrupt::Countdown ticks(yield);
        interrupt::for_blocks(ticks, (size_t)0, n, step);
    } else {
        for (size_t i = 0; i < n; ++i) step(i);
    }
    offs_.resize(w);
    vals_.resize(w);
    elems_.resize(e);
    index_.clear();  // (made again on the next search)
    let_go(dropped, n);
    for (Num &v : gone) num_release(v);
    return count;
}

int Terms::traverse(visitproc visit, void *arg) const {
    if (!n_objects_) return 0;
    for (const Num &v : vals_)
        if (v.tag == Tag::Obj) Py_VISIT(v.o);
    return 0;
}

TermsRef import_dict(PyObject *dict) {
    TermsRef t(Terms::create());
    Py_ssize_t n = PyDict_GET_SIZE(dict);
    t->reserve((size_t)n, (size_t)n * 2, false);
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    std::vector<int64_t> buf;
    interrupt::Countdown ticks;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        ticks.tick();
        if (!PyTuple_CheckExact(k)) return TermsRef();
        Py_ssize_t len = PyTuple_GET_SIZE(k);
        buf.resize((size_t)len);
        for (Py_ssize_t j = 0; j < len; ++j) {
            PyObject *e = PyTuple_GET_ITEM(k, j);
            if (!PyLong_CheckExact(e)) return TermsRef();
            int overflow = 0;
            long long x = PyLong_AsLongLongAndOverflow(e, &overflow);
            if (overflow) return TermsRef();
            buf[(size_t)j] = x;
        }
        t->append_unindexed(buf.data(), buf.size(), num_from(v));
    }
    return t;
}

// The cyclic collector is paused while a large dict of fresh tuples and
// numbers is built (none of them can form a cycle), and the tuples are
// left untracked.

nb::object to_dict(Held held, interrupt::Yield yield) {
    const Terms &t = *held;
    const size_t n = t.size();
    GcPause pause(n > 1000);
    nb::object d = steal(compat::dict_presized((Py_ssize_t)n));
    release::OnThrow partial(d);  // (the entries made when a look stops it)
    // Variable indices repeat across keys: one int object per index.
    // (the dict and what it holds are the call's own until it returns: its
    // looks may let the other threads run, which read `t` only, if at all)
    interrupt::Countdown scan(yield);
    int64_t hi = -1;
    interrupt::for_blocks(scan, (size_t)0, n, [&](size_t i) {
        for (int64_t e : t.key(i)) hi = std::max(hi, e);
    });
    std::vector<nb::object> ints;
    if (hi >= 0 && hi < (int64_t)(4 * n + 1024)) ints.resize((size_t)hi + 1);
    // (each step makes a tuple and a number: fewer steps between looks)
    interrupt::Countdown ticks(interrupt::kNativeSteps / 8, yield);
    for (size_t i = 0; i < n; ++i) {
        ticks.tick();
        KeyView kv = t.key(i);
        nb::object key = steal(PyTuple_New((Py_ssize_t)kv.size));
        for (size_t j = 0; j < kv.size; ++j) {
            int64_t e = kv[j];
            PyObject *item;
            if (e >= 0 && (size_t)e < ints.size()) {
                nb::object &slot = ints[(size_t)e];
                if (!slot.is_valid()) slot = steal(PyLong_FromLongLong(e));
                item = slot.inc_ref().ptr();
            } else {
                item = check(PyLong_FromLongLong(e));
            }
            PyTuple_SET_ITEM(key.ptr(), (Py_ssize_t)j, item);
        }
        // A tuple of ints is in no cycle: untracked, as the collector would
        // leave it after its first look, so that a dict of such keys and
        // numbers stays untracked and a large one costs no collection
        // anything while Python code holds it.
        PyObject_GC_UnTrack(key.ptr());
        nb::object val = num_box(t.value(i));
        check_int(PyDict_SetItem(d.ptr(), key.ptr(), val.ptr()));
    }
    return d;
}

}  // namespace tt::poly
