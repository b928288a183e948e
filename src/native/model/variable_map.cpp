// The variable map as C++ sees it (model/variable_map.hpp): native
// registration and lookup of (label, subscripts) -> index.
#include "model/variable_map.hpp"

#include "pyglue/internals.hpp"
#include "pyglue/pyutil.hpp"

#include <cstdint>
#include <new>
#include <vector>

namespace tt::varmap {

// The binary registrations of a VariableMap, natively: (label, subscripts
// of ints) -> index, mirroring `var_map` exactly. It holds while `var_map`
// keeps the version it had when last read or changed here (its labels, and
// so its inner dicts, are then those seen), and each label's inner dict
// keeps its own; every change of a dict gives it a new version, unique in
// the process, so a change made anywhere else is seen and the mirror is
// read again. Only exact dicts whose keys run no code when compared (exact
// str labels, tuples of exact ints) are mirrored.
struct Index {
    static constexpr size_t kMaxSubs = 16;
    struct Label {
        PyObject *label;       // strong
        PyObject *inner;       // borrowed from var_map; null: the label is not there
        uint64_t inner_version;
        bool mirrored;         // false: the inner dict holds keys or values not mirrored
    };
    struct Slot {
        uint64_t hash;
        uint32_t key;  // offset in `keys`; kEmpty: a free slot
        uint32_t label;
        Py_ssize_t index;
    };
    static constexpr uint32_t kEmpty = UINT32_MAX;

    PyObject *outer = nullptr;  // the var_map dict read (borrowed), with its version
    uint64_t outer_version = 0;
    bool usable = false;        // false: var_map has keys other than exact str
    std::vector<Label> labels;
    std::vector<Slot> slots;     // open addressing, a power of two long
    std::vector<int64_t> keys;   // per entry: n, then the n subscripts
    size_t count = 0;

    ~Index() { clear(); }

    void clear() {
        for (Label &l : labels) Py_DECREF(l.label);
        labels.clear();
        slots.clear();
        keys.clear();
        count = 0;
        outer = nullptr;
        outer_version = 0;
        usable = false;
    }

    static uint64_t hash_of(uint32_t label, const int64_t *subs, size_t n) {
        uint64_t h = 0x9E3779B97F4A7C15ull ^ (label * 0xff51afd7ed558ccdull) ^ n;
        for (size_t i = 0; i < n; ++i) {
            h ^= (uint64_t)subs[i] + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
            h *= 0xc4ceb9fe1a85ec53ull;
        }
        h ^= h >> 29;
        return h | 1;
    }

    bool same(const Slot &s, uint64_t h, uint32_t label, const int64_t *subs, size_t n) const {
        if (s.hash != h || s.label != label) return false;
        const int64_t *k = keys.data() + s.key;
        if ((size_t)k[0] != n) return false;
        for (size_t i = 0; i < n; ++i)
            if (k[1 + i] != subs[i]) return false;
        return true;
    }

    // The index of the entry, or -1.
    Py_ssize_t find(uint32_t label, const int64_t *subs, size_t n, uint64_t h) const {
        if (slots.empty()) return -1;
        size_t mask = slots.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot &s = slots[i];
            if (s.key == kEmpty) return -1;
            if (same(s, h, label, subs, n)) return s.index;
        }
    }

    void place(const Slot &e) {
        size_t mask = slots.size() - 1;
        size_t i = e.hash & mask;
        while (slots[i].key != kEmpty) i = (i + 1) & mask;
        slots[i] = e;
    }

    // Adds an entry known to be absent (may throw std::bad_alloc).
    void add(uint32_t label, const int64_t *subs, size_t n, uint64_t h, Py_ssize_t index) {
        if ((count + 1) * 2 > slots.size()) {
            std::vector<Slot> old;
            old.swap(slots);
            slots.assign(old.empty() ? 64 : old.size() * 2, Slot{0, kEmpty, 0, 0});
            for (const Slot &s : old)
                if (s.key != kEmpty) place(s);
        }
        if (keys.size() + n + 1 >= kEmpty) throw std::bad_alloc();
        uint32_t off = (uint32_t)keys.size();
        keys.push_back((int64_t)n);
        keys.insert(keys.end(), subs, subs + n);
        place(Slot{h, off, label, index});
        ++count;
    }
};

namespace {

// The subscripts as int64s when they are all exact ints in range.
bool int_items(PyObject *const *items, Py_ssize_t size, int64_t *out, size_t &n) {
    if ((size_t)size > Index::kMaxSubs) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *s = items[i];
        if (!PyLong_CheckExact(s)) return false;
        if (one_digit_int(s, out[i])) continue;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(s, &overflow);
        if (overflow || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        out[i] = v;
    }
    n = (size_t)size;
    return true;
}

bool int_subs(PyObject *subs, int64_t *out, size_t &n) {
    return int_items(&PyTuple_GET_ITEM(subs, 0), PyTuple_GET_SIZE(subs), out, n);
}

// Reads a label's inner dict into the mirror (a label without one, or with
// keys or values not mirrored, is remembered as such).
void read_label(Index &ix, uint32_t id) {
    Index::Label &l = ix.labels[id];
    PyObject *inner = PyDict_GetItemWithError(ix.outer, l.label);
    if (!inner && PyErr_Occurred()) throw_py();
    l.inner = inner;
    l.mirrored = !inner || PyDict_CheckExact(inner);
    if (!inner || !l.mirrored) return;
    l.inner_version = compat::dict_version(inner);
    if (!compat::remembering(l.inner_version)) {
        l.mirrored = false;
        return;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    int64_t subs[Index::kMaxSubs];
    size_t n;
    // first check, then add: a label is mirrored whole or not at all
    while (PyDict_Next(inner, &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k) || !PyLong_CheckExact(v) || !int_subs(k, subs, n)) {
            l.mirrored = false;
            return;
        }
        Py_ssize_t i = PyLong_AsSsize_t(v);
        if (i == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            l.mirrored = false;
            return;
        }
    }
    pos = 0;
    while (PyDict_Next(inner, &pos, &k, &v)) {
        int_subs(k, subs, n);
        uint64_t h = Index::hash_of(id, subs, n);
        // a dict holds each equal key once: nothing is added twice
        ix.add(id, subs, n, h, PyLong_AsSsize_t(v));
    }
}

// Starts the mirror again from `var_map` as it is now.
void reread(Index &ix, PyObject *outer) {
    ix.clear();
    ix.outer = outer;
    ix.outer_version = compat::dict_version(outer);
    if (!compat::remembering(ix.outer_version)) return;  // no versions: never usable
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(outer, &pos, &k, &v))
        if (!PyUnicode_CheckExact(k)) return;  // not usable while unchanged
    ix.usable = true;
}

// The label's slot in the mirror, read on first use; -1 when there is none.
int64_t label_id(Index &ix, PyObject *label) {
    size_t nl = ix.labels.size();
    for (size_t i = 0; i < nl; ++i)
        if (ix.labels[i].label == label) return (int64_t)i;
    for (size_t i = 0; i < nl; ++i) {
        PyObject *other = ix.labels[i].label;
        if (PyUnicode_GET_LENGTH(other) == PyUnicode_GET_LENGTH(label) && PyUnicode_Compare(other, label) == 0)
            return (int64_t)i;
    }
    if (nl >= 4096) return -1;
    ix.labels.push_back(Index::Label{label, nullptr, 0, false});
    Py_INCREF(label);
    read_label(ix, (uint32_t)nl);
    return (int64_t)nl;
}

constexpr Py_ssize_t kNotMirrored = -2;

// register_variable for a binary variable through the mirror: the index,
// or kNotMirrored when the registration is not of a kind mirrored (the
// caller then runs the general code).
Py_ssize_t register_mirrored(VarMapObject *vm, PyObject *label, PyObject *subs) {
    // a label with a bound record would need the kind checks
    if (PyDict_GET_SIZE(vm->integer_bound) != 0 || PyDict_GET_SIZE(vm->continuous_bound) != 0) return kNotMirrored;
    int64_t ints[Index::kMaxSubs];
    size_t n;
    if (!int_subs(subs, ints, n)) return kNotMirrored;
    if (!vm->index) {
        vm->index = new (std::nothrow) Index();
        if (!vm->index) return kNotMirrored;
    }
    Index &ix = *vm->index;
    PyObject *outer = vm->var_map;
    try {
        if (ix.outer != outer || ix.outer_version != compat::dict_version(outer)) reread(ix, outer);
        if (!ix.usable) return kNotMirrored;
        int64_t id = label_id(ix, label);
        if (id < 0) return kNotMirrored;
        Index::Label *l = &ix.labels[(size_t)id];
        if (!l->mirrored) return kNotMirrored;
        if (l->inner && compat::dict_version(l->inner) != l->inner_version) {
            // changed elsewhere: read everything again next time
            ix.clear();
            return kNotMirrored;
        }
        uint64_t h = Index::hash_of((uint32_t)id, ints, n);
        Py_ssize_t found = ix.find((uint32_t)id, ints, n, h);
        if (found >= 0) return found;

        // a new variable: what register_variable does, the mirror kept up
        nb::object new_inner;
        if (!l->inner) new_inner = steal(PyDict_New());
        // (making objects may run the collector and so any code: check again)
        Py_ssize_t index = vm->var_num;
        nb::object pyindex = steal(PyLong_FromSsize_t(index));
        if (vm->var_map != outer || ix.outer_version != compat::dict_version(outer) ||
            PyDict_GET_SIZE(vm->integer_bound) != 0 || PyDict_GET_SIZE(vm->continuous_bound) != 0 ||
            index != vm->var_num ||
            (l->inner && compat::dict_version(l->inner) != l->inner_version)) {
            ix.clear();
            return kNotMirrored;
        }
        PyObject *inner = l->inner;
        if (new_inner.is_valid()) {
            inner = new_inner.ptr();
            if (PyDict_SetItem(outer, label, inner) < 0) {
                ix.clear();
                throw_py();
            }
            l->inner = inner;
            ix.outer_version = compat::dict_version(outer);
        }
        if (PyDict_SetItem(inner, subs, pyindex.ptr()) < 0) {
            ix.clear();
            throw_py();
        }
        l->inner_version = compat::dict_version(inner);
        vm->var_num = index + 1;
        try {
            ix.add((uint32_t)id, ints, n, h, index);
        } catch (const std::bad_alloc &) {
            ix.clear();  // the dicts hold the registration; the mirror is read again
        }
        return index;
    } catch (const std::bad_alloc &) {
        ix.clear();
        return kNotMirrored;
    }
}

// The index of a binary registration already in the mirror (nothing is
// changed but the mirror itself), or -1 when it is not found there.
Py_ssize_t find_mirrored_ints(VarMapObject *vm, PyObject *label, const int64_t *ints, size_t n) {
    if (PyDict_GET_SIZE(vm->integer_bound) != 0 || PyDict_GET_SIZE(vm->continuous_bound) != 0) return -1;
    if (n > Index::kMaxSubs) return -1;
    Index *ix = vm->index;
    if (!ix) return -1;
    PyObject *outer = vm->var_map;
    try {
        if (ix->outer != outer || ix->outer_version != compat::dict_version(outer)) reread(*ix, outer);
        if (!ix->usable) return -1;
        int64_t id = label_id(*ix, label);
        if (id < 0) return -1;
        const Index::Label &l = ix->labels[(size_t)id];
        if (!l.mirrored) return -1;
        if (l.inner && compat::dict_version(l.inner) != l.inner_version) return -1;
        return ix->find((uint32_t)id, ints, n, Index::hash_of((uint32_t)id, ints, n));
    } catch (const std::bad_alloc &) {
        ix->clear();
        return -1;
    }
}

Py_ssize_t find_mirrored(VarMapObject *vm, PyObject *label, PyObject *const *items, Py_ssize_t size) {
    int64_t ints[Index::kMaxSubs];
    size_t n;
    if (!int_items(items, size, ints, n)) return -1;
    return find_mirrored_ints(vm, label, ints, n);
}

}  // namespace

Py_ssize_t find_variable(nb::handle vm, nb::handle label, PyObject *const *subs, Py_ssize_t n) {
    if (!is_exact(vm) || !PyUnicode_CheckExact(label.ptr())) return -1;
    return find_mirrored((VarMapObject *)vm.ptr(), label.ptr(), subs, n);
}

Py_ssize_t find_variable(nb::handle vm, nb::handle label, const int64_t *subs, size_t n) {
    if (!is_exact(vm) || !PyUnicode_CheckExact(label.ptr())) return -1;
    return find_mirrored_ints((VarMapObject *)vm.ptr(), label.ptr(), subs, n);
}

void release_index(VarMapObject *vm) {
    Index *ix = vm->index;
    vm->index = nullptr;
    delete ix;
}

namespace {

constexpr const char *kModule = "tessarin_transpiler.core.variable_map";

void load_types() {
    nb::object t = import_attr(kModule, "VariableMap");
    nb::object b = import_attr(kModule, "VariableBound");
    if (!PyType_Check(t.ptr()) || !PyType_Check(b.ptr()))
        raise(PyExc_TypeError, "VariableMap and VariableBound must be types");
    Internals &in = internals();
    in.varmap_bound = b.release().ptr();  // kept for the life of the process
    in.varmap_type = (PyTypeObject *)t.release().ptr();
}

const char *kind_text(Kind k) {
    switch (k) {
        case Kind::Integer: return "an integer";
        case Kind::Continuous: return "a continuous";
        default: return "a binary";
    }
}

// The index stored for a registered variable.
Py_ssize_t index_of(PyObject *idx) {
    Py_ssize_t i = PyLong_CheckExact(idx) ? PyLong_AsSsize_t(idx) : PyNumber_AsSsize_t(idx, PyExc_OverflowError);
    if (i == -1 && PyErr_Occurred()) throw_py();
    return i;
}

// d[key] for an exact dict, else null (no error).
PyObject *dict_get(PyObject *d, PyObject *key) {
    PyObject *v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred()) throw_py();
    return v;
}

bool has_label(PyObject *bounds, PyObject *label) {
    return PyDict_GET_SIZE(bounds) != 0 && dict_get(bounds, label) != nullptr;
}

// The kind the label is registered with (binary when it is in neither bound map).
Kind registered_kind(VarMapObject *vm, PyObject *label) {
    if (has_label(vm->integer_bound, label)) return Kind::Integer;
    if (has_label(vm->continuous_bound, label)) return Kind::Continuous;
    return Kind::Binary;
}

[[noreturn]] void raise_kind_conflict(PyObject *label, Kind had, Kind wanted) {
    raise(PyExc_ValueError, "Decision variable `%U` is %s variable and cannot also be %s variable.", label,
          kind_text(had), kind_text(wanted));
}

PyObject *inner_dict(PyObject *outer, PyObject *label, const char *what) {
    PyObject *inner = dict_get(outer, label);
    if (inner && !PyDict_Check(inner))
        raise(PyExc_TypeError, "%s[%R] must be a dict, not %.200s", what, label, type_name(inner));
    return inner;
}

// VariableBound(lower, upper), built in C++: the record is a plain
// dataclass whose __init__ only stores the two fields.
nb::object make_bound(PyObject *lower, PyObject *upper) {
    static PyObject *k_lower = interned("lower"), *k_upper = interned("upper");
    auto *cls = (PyTypeObject *)bound_type();
    nb::object empty = steal(PyTuple_New(0));
    nb::object rec = steal(cls->tp_new(cls, empty.ptr(), nullptr));
    check_int(PyObject_GenericSetAttr(rec.ptr(), k_lower, lower));
    check_int(PyObject_GenericSetAttr(rec.ptr(), k_upper, upper));
    return rec;
}

nb::object call_add(nb::handle vm, const char *method, std::initializer_list<nb::handle> kwvalues) {
    static PyObject *kw2 = nullptr, *kw4 = nullptr;
    if (!kw2) kw2 = check(Py_BuildValue("(ss)", "label", "subscripts"));
    if (!kw4) kw4 = check(Py_BuildValue("(ssss)", "label", "subscripts", "lower", "upper"));
    nb::object meth = steal(PyObject_GetAttrString(vm.ptr(), method));
    PyObject *args[4];
    size_t n = 0;
    for (nb::handle h : kwvalues) args[n++] = h.ptr();
    return steal(PyObject_Vectorcall(meth.ptr(), args, 0, n == 2 ? kw2 : kw4));
}

}  // namespace

PyTypeObject *type() {
    if (!internals().varmap_type) load_types();
    return internals().varmap_type;
}

PyObject *bound_type() {
    if (!internals().varmap_bound) load_types();
    return internals().varmap_bound;
}

void set_types(PyTypeObject *varmap_type, PyObject *bound) {
    Py_INCREF(varmap_type);
    Py_INCREF(bound);
    Internals &in = internals();
    in.varmap_type = varmap_type;
    in.varmap_bound = bound;
}

Py_ssize_t register_variable(VarMapObject *vm, Kind kind, PyObject *label, PyObject *subs, PyObject *lower,
                             PyObject *upper) {
    if (kind == Kind::Binary && PyUnicode_CheckExact(label) && PyTuple_CheckExact(subs)) {
        Py_ssize_t index = register_mirrored(vm, label, subs);
        if (index != kNotMirrored) return index;
    }
    PyObject *inner = inner_dict(vm->var_map, label, "var_map");
    // A label has one kind: the bound map that holds it, binary when it
    // holds entries in var_map only.
    Kind had = registered_kind(vm, label);
    bool known = had != Kind::Binary || (inner && PyDict_GET_SIZE(inner) > 0);
    if (known && had != kind) raise_kind_conflict(label, had, kind);
    if (inner) {
        // already registered: the same index, the stored record unchanged
        if (PyObject *idx = dict_get(inner, subs)) return index_of(idx);
    }

    nb::object record;
    PyObject *bounds = nullptr, *bound_inner = nullptr;
    nb::object new_bound_inner;
    if (kind != Kind::Binary) {
        record = make_bound(lower, upper);
        bounds = kind == Kind::Integer ? vm->integer_bound : vm->continuous_bound;
        bound_inner = inner_dict(bounds, label, kind == Kind::Integer ? "integer_bound" : "continuous_bound");
        if (!bound_inner) {
            new_bound_inner = steal(PyDict_New());
            bound_inner = new_bound_inner.ptr();
        }
    }
    nb::object new_inner;
    if (!inner) {
        new_inner = steal(PyDict_New());
        inner = new_inner.ptr();
    }
    Py_ssize_t index = vm->var_num;
    nb::object pyindex = steal(PyLong_FromSsize_t(index));
    // the maps change only once nothing can fail but the insertions
    if (new_inner.is_valid()) check_int(PyDict_SetItem(vm->var_map, label, inner));
    check_int(PyDict_SetItem(inner, subs, pyindex.ptr()));
    if (bounds) {
        if (new_bound_inner.is_valid()) check_int(PyDict_SetItem(bounds, label, bound_inner));
        check_int(PyDict_SetItem(bound_inner, subs, record.ptr()));
    }
    vm->var_num = index + 1;
    return index;
}

Py_ssize_t add_variable(nb::handle vm, nb::handle label, nb::handle subs) {
    if (is_exact(vm) && PyUnicode_CheckExact(label.ptr()) && PyTuple_CheckExact(subs.ptr()))
        return register_variable((VarMapObject *)vm.ptr(), Kind::Binary, label.ptr(), subs.ptr(), nullptr, nullptr);
    return index_of(call_add(vm, "add_variable", {label, subs}).ptr());
}

Py_ssize_t add_int_variable(nb::handle vm, nb::handle label, nb::handle subs, nb::handle lower, nb::handle upper) {
    if (is_exact(vm) && PyUnicode_CheckExact(label.ptr()) && PyTuple_CheckExact(subs.ptr()))
        return register_variable((VarMapObject *)vm.ptr(), Kind::Integer, label.ptr(), subs.ptr(), lower.ptr(),
                                 upper.ptr());
    return index_of(call_add(vm, "add_int_variable", {label, subs, lower, upper}).ptr());
}

Py_ssize_t add_cont_variable(nb::handle vm, nb::handle label, nb::handle subs, nb::handle lower, nb::handle upper) {
    if (is_exact(vm) && PyUnicode_CheckExact(label.ptr()) && PyTuple_CheckExact(subs.ptr()))
        return register_variable((VarMapObject *)vm.ptr(), Kind::Continuous, label.ptr(), subs.ptr(), lower.ptr(),
                                 upper.ptr());
    return index_of(call_add(vm, "add_cont_variable", {label, subs, lower, upper}).ptr());
}

Py_ssize_t lookup_bound_registered(nb::handle vm, Kind kind, nb::handle label, nb::handle subs) {
    if (is_exact(vm)) {
        auto *o = (VarMapObject *)vm.ptr();
        PyObject *bounds = kind == Kind::Integer ? o->integer_bound : o->continuous_bound;
        if (PyDict_GET_SIZE(bounds) == 0) return -1;
        PyObject *inner = dict_get(bounds, label.ptr());
        if (!inner) return -1;
        if (PyDict_CheckExact(inner)) {
            if (!dict_get(inner, subs.ptr())) return -1;
        } else if (!check_int(PySequence_Contains(inner, subs.ptr()))) {
            return -1;
        }
        PyObject *vinner = dict_get(o->var_map, label.ptr());
        if (!vinner) {
            PyErr_SetObject(PyExc_KeyError, label.ptr());
            throw_py();
        }
        nb::object idx = steal(PyObject_GetItem(vinner, subs.ptr()));
        return index_of(idx.ptr());
    }
    static PyObject *a_int = interned("integer_bound"), *a_cont = interned("continuous_bound"),
                    *a_map = interned("var_map");
    nb::object bounds = steal(PyObject_GetAttr(vm.ptr(), kind == Kind::Integer ? a_int : a_cont));
    if (!check_int(PySequence_Contains(bounds.ptr(), label.ptr()))) return -1;
    nb::object inner = steal(PyObject_GetItem(bounds.ptr(), label.ptr()));
    if (!check_int(PySequence_Contains(inner.ptr(), subs.ptr()))) return -1;
    nb::object map = steal(PyObject_GetAttr(vm.ptr(), a_map));
    nb::object vinner = steal(PyObject_GetItem(map.ptr(), label.ptr()));
    nb::object idx = steal(PyObject_GetItem(vinner.ptr(), subs.ptr()));
    return index_of(idx.ptr());
}

nb::object variable_text(nb::handle label, nb::handle subs) {
    nb::object name = steal(PyObject_Str(label.ptr()));
    PyObject *s = subs.ptr();
    if (PyTuple_Check(s) && PyTuple_GET_SIZE(s) == 0) return name;
    nb::object inner;
    if (PyTuple_Check(s)) {
        nb::object parts = steal(PyList_New(PyTuple_GET_SIZE(s)));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i)
            PyList_SET_ITEM(parts.ptr(), i, steal(PyObject_Str(PyTuple_GET_ITEM(s, i))).release().ptr());
        nb::object sep = steal(PyUnicode_FromString(", "));
        inner = steal(PyUnicode_Join(sep.ptr(), parts.ptr()));
    } else {
        inner = steal(PyObject_Str(s));
    }
    return steal(PyUnicode_FromFormat("%U[%U]", name.ptr(), inner.ptr()));
}

}  // namespace tt::varmap
