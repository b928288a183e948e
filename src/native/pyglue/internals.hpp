// The package's process-wide state, in one record per process.
//
// Every extension module links its own copy of the native core, so a
// static variable in it exists once per module. What must exist once per
// process (the callable type, the native type table, the term pool, the caches
// shared between modules) lives in the record below instead. The first
// module to ask makes it and leaves it, in a capsule, in the interpreter's
// state dict under kInternalsKey, a key that carries the build's ABI tag
// (the record's layout version, the compiler, the C++ library, the CPython
// version and build), as nanobind does with its own internals: a build with
// another layout never reads this one. The record lives as long as the
// process and is only touched with the GIL held.
//
// Each cache says here what it is keyed on and what invalidates it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tt {

namespace poly {
class Terms;
struct FreeQueue;
}
namespace threads {
struct ThreadCalls;
}

#define TT_STR_(x) #x
#define TT_STR(x) TT_STR_(x)

// Bump whenever the layout of Internals, or of an object shared between
// modules through it (the callable object, the node object, a term store),
// changes.
#define TT_INTERNALS_VERSION 13

#if defined(__clang__)
#define TT_COMPILER_TAG "_clang" TT_STR(__clang_major__)
#elif defined(__GNUC__)
#define TT_COMPILER_TAG "_gcc" TT_STR(__GNUC__)
#else
#define TT_COMPILER_TAG "_cc"
#endif
#if defined(_GLIBCXX_USE_CXX11_ABI)
#define TT_STDLIB_TAG "_libstdcpp" TT_STR(_GLIBCXX_USE_CXX11_ABI)
#elif defined(_LIBCPP_VERSION)
#define TT_STDLIB_TAG "_libcpp"
#else
#define TT_STDLIB_TAG ""
#endif
#if defined(Py_DEBUG)
#define TT_PYBUILD_TAG "_debug"
#else
#define TT_PYBUILD_TAG ""
#endif

constexpr const char *kInternalsKey = "tessarin_transpiler.internals_v" TT_STR(TT_INTERNALS_VERSION) TT_COMPILER_TAG
    TT_STDLIB_TAG "_cp" TT_STR(PY_MAJOR_VERSION) TT_STR(PY_MINOR_VERSION) TT_PYBUILD_TAG;

struct Internals {
    // ---- types ----------------------------------------------------------
    // The callable type of every function and method of the package
    // (pyglue/function.hpp); made by the first module that defines a function.
    PyTypeObject *function_type = nullptr;
    // The node base types, the polynomial type, the variable map type and
    // its bound record: set by the module that makes each (or imported on
    // first use). Strong references, kept for the process.
    PyTypeObject *node_expr = nullptr, *node_cond = nullptr;
    PyTypeObject *poly_type = nullptr;
    PyTypeObject *varmap_type = nullptr;
    PyObject *varmap_bound = nullptr;

    // ---- the native type table (model/node.hpp) ------------------------------
    // The native node types met so far. Keyed on the type's address; each
    // type is kept alive once it is in (so its address stays its own) and is
    // immutable, so an entry is never invalidated. `type_slots` is a
    // direct-mapped view of `known` for the lookup on the hot path.
    static constexpr int kKnownTypes = 64;
    static constexpr int kTypeSlots = 64;
    PyTypeObject *known[kKnownTypes] = {};
    int known_count = 0;
    PyTypeObject *type_slots[kTypeSlots] = {};

    // ---- pool --------------------------------------------------------------
    // Emptied small term stores for reuse (poly/terms.cpp): a store made in
    // one module is often let go in another. Only emptied stores join it.
    static constexpr size_t kTermPool = 64;
    poly::Terms *term_pool[kTermPool] = {};
    size_t term_pool_count = 0;
    // The bytes of term buffers being freed on threads of their own
    // (poly/terms.cpp): a store about to take large buffers waits for them
    // first, so that large stores made and dropped in turn peak as if each
    // were freed at once. A count, not a cache.
    std::atomic<size_t> term_bytes_freeing{0};

    // ---- caches --------------------------------------------------------------
    // InstanceData's own methods and its module namespace (instance_data.cpp),
    // read once from the class. Not a cache of the class's state: every use
    // compares them with what the class holds now (type_lookup), so a
    // replaced method is seen at once.
    struct InstanceMethods {
        bool loaded = false;
        PyObject *cls = nullptr, *globals = nullptr;
        PyObject *get_value = nullptr, *get_length = nullptr;  // null: not ours
        PyObject *n_get_value = nullptr, *n_get_length = nullptr;
    } instance_methods;

    // The arrays found last in exact tensor_data dicts (instance_data.cpp).
    // Keyed on (dict address, dict version, name address); the name is held,
    // the array borrowed from the dict. Invalidated by any change of the
    // dict (a new version); a freed dict is never matched, since a dict made
    // at its address starts with a fresh version.
    struct TensorEntry {
        PyObject *dict = nullptr;
        uint64_t version = 0;
        PyObject *name = nullptr;  // strong
        PyObject *arr = nullptr;   // borrowed from `dict`
    };
    static constexpr int kTensorEntries = 4;
    TensorEntry tensor_entries[kTensorEntries];

    // What the lookups read from the exact InstanceData seen last
    // (instance_data.cpp): its data attributes and whether its methods are
    // the class's own. Keyed on (instance address and type, instance dict
    // version, type version). Invalidated by any change of the instance's
    // __dict__ or of the class (or a base): both give new versions. Where an
    // instance's __dict__ can change without a new version (3.13, see
    // TT_INSTANCE_DICT_VERSIONS) the entries read are compared with the
    // dict's at each use instead. Holds borrowed references only.
    struct InstanceView {
        PyObject *indices = nullptr, *fixed_variables = nullptr, *tensor_data = nullptr;
        bool own_get_value = false, own_get_length = false;
    };
    struct InstanceViewCache {
        uint64_t dict_version = 0;  // 0: nothing remembered
        unsigned int type_version = 0;
        InstanceView view;
        PyObject *obj = nullptr;
        PyTypeObject *type = nullptr;
        PyObject **dictptr = nullptr;
    } instance_view;

    // The bound-index values read last from one exact `indices` dict
    // (variable_named.cpp). Keyed on (dict address, dict version, name
    // address); names held, values borrowed from the dict. Invalidated by
    // any change of the dict.
    struct BoundCache {
        static constexpr int kSize = 4;
        PyObject *dict = nullptr;
        uint64_t version = 0;
        int count = 0, next = 0;
        PyObject *names[kSize] = {};  // strong
        PyObject *values[kSize] = {};
    } bounds;

    // ---- the native way through substitution (engine/engine.hpp) ---------------
    // Whether plans are made at all: on, unless a test turns it off to get
    // the generic way's results for comparison.
    bool native_substitution = true;
    // The threads a large sum of sums is built with
    // (engine/threaded_sum.cpp): 0, the default, for as many as the machine
    // has (at most 4) on sums large enough to pay; a test sets n > 0 for n
    // threads on every sum of sums with an outer loop of a few steps. A
    // setting, not a cache.
    int engine_threads = 0;
    // The node classes and kind members a plan knows (engine/build.cpp),
    // imported on first use. Strong references, kept for the process; the
    // classes and enum members never change once made, so nothing
    // invalidates them.
    struct EngineKnown {
        bool loaded = false;
        PyTypeObject *number = nullptr, *subtraction = nullptr, *true_cond = nullptr, *element = nullptr,
                     *placeholder = nullptr, *decision = nullptr, *subscript = nullptr, *array_length = nullptr,
                     *multiple = nullptr, *reduction = nullptr, *binary = nullptr, *other_cond = nullptr,
                     *constraint_cond = nullptr, *logic_cond = nullptr;
        PyObject *binary_var = nullptr, *add = nullptr, *mul = nullptr, *sum = nullptr, *prod = nullptr,
                 *pow = nullptr, *mod = nullptr, *ne = nullptr, *lt = nullptr, *eq = nullptr, *le = nullptr,
                 *and_ = nullptr, *or_ = nullptr;
    } engine_known;

    // ---- the binary model's native work (core/pubo) -------------------------
    // How many threads its large passes run on: 0 lets each pass choose from
    // its size and the machine; a test sets it to compare the threaded work
    // with the single-threaded one. Not a cache: nothing invalidates it.
    int pubo_threads = 0;
    // How the merges on one thread sized their output: by a bound per row,
    // or by a count of every row's merged terms first (where the bound
    // would exceed what the merge makes by far). Counts for the tests, not
    // caches: nothing invalidates them.
    uint64_t merge_room_bounded = 0, merge_room_counted = 0;

    // ---- the native ways' counts (count_native, count_generic below) ------------
    // How often each native way served, and how often the generic way was taken
    // instead, since the process started or the tests last reset them (the
    // native ways fall back silently: the tests read these through _probe to
    // know which way ran). Counts, not caches: nothing invalidates them.
    struct WayCount {
        uint64_t runs = 0, fallbacks = 0;
    };
    static constexpr int kNativeWays = 5;
    WayCount native_ways[kNativeWays];
    // Strict fallbacks, a test setting (off by default): an exception other
    // than a native way's own "not supported here" signal that reaches its
    // fallback is still cleared, but its text is also kept in
    // `unexpected_fallbacks` (a list, a strong reference while set) for the
    // test to fail on.
    bool strict_fallbacks = false;
    PyObject *unexpected_fallbacks = nullptr;

    // ---- threads inside calls, and the exit (pyglue/threads.hpp) -------------
    // Whether the atexit handler and the collector's callback are
    // registered (once per process, at the package's first import).
    bool hooks_installed = false;
    // What the package knows of the calling thread (the per-thread record of
    // the module that made this record, so that every module sees the same).
    threads::ThreadCalls *(*thread_calls)() noexcept = nullptr;

    // ---- letting go later (pyglue/release.hpp) -----------------------------
    // The large containers that stopped or failed calls left behind, being
    // let go a slice at a time by a thread of the package's own: a list (a
    // strong reference while set) of containers that only it holds, the one
    // being emptied last (read and written with the GIL held); and whether
    // that thread runs (it ends once the queue is empty, or at once when it
    // cannot have a thread state, clearing it without the GIL). Work in
    // progress, not a cache: nothing invalidates it.
    PyObject *release_queue = nullptr;
    std::atomic<bool> release_running{false};
    // Test setting: how many of the next threads of the package that take
    // the GIL (threads::Attached) find no thread state, as when there is no
    // memory for one.
    std::atomic<int> refuse_thread_states{0};

    // ---- native buffers freed without the GIL (poly/terms.cpp) -------------
    // The large buffers without objects that stores let go, waiting for the
    // one thread that frees them (made at the first, never freed: that
    // thread may still run as the process exits); and, for tests, the
    // freeing threads started and the most that ran at once. Work in
    // progress and counts, not caches.
    std::atomic<poly::FreeQueue *> free_queue{nullptr};
    std::atomic<int> free_threads_started{0}, free_threads_running{0}, free_threads_most{0};
};

namespace detail {
// This module's pointer to the record (each module has one; all point to the
// same record).
extern Internals *g_internals;
Internals *find_internals() noexcept;
}  // namespace detail

// The process's record.
inline Internals &internals() noexcept {
    Internals *p = detail::g_internals;
    if (__builtin_expect(p == nullptr, 0)) p = detail::find_internals();
    return *p;
}

// The native ways that fall back silently, as counted in the record.
enum class Way : int {
    Engine = 0,  // the native way through substitution (engine/engine.hpp)
    Lowering,    // the binary lowering's native way (core/pubo/as_pubo.cpp)
    Assembly,    // the PUBO builder's native assembly (core/pubo/model_kernels.cpp)
    CqmArrays,   // the CQM models built from arrays (core/dimod/as_dimod_convert.cpp)
    CqmBound,    // get_model's weighted sum ruled out of overflow by a bound (core/dimod/as_dimod.cpp)
};
static_assert((int)Way::CqmBound + 1 == Internals::kNativeWays, "a count per native way");
// Their names, as the tests read them.
inline constexpr const char *kNativeWayNames[Internals::kNativeWays] = {"engine", "lowering", "assembly",
                                                                      "cqm_arrays", "cqm_bound"};

// One more run that the native way `p` served.
inline void count_native(Way p) noexcept { ++internals().native_ways[(int)p].runs; }
// One more time `p` fell back to the generic way instead.
inline void count_generic(Way p) noexcept { ++internals().native_ways[(int)p].fallbacks; }

// Called in the handler of an exception that reached the fallback of `p` and
// is not the native way's own "not supported here" signal, before it is
// cleared: under strict fallbacks, keeps its text, from `error` (a Python
// exception object), else from the Python error set now, else from `what`
// (the text of a C++ exception). Never raises; leaves the error indicator as
// it found it.
void unexpected_fallback(Way p, PyObject *error, const char *what = nullptr) noexcept;

}  // namespace tt
