// The bound-index map of the instance data (`data.indices`: element name ->
// value) as the forall loops of compilation use it.
//
// A BindingScope remembers the map as it was when the scope began; reset()
// puts it back exactly (values bound inside removed, values that were there
// restored), and the destructor does the same. Each instance of a constraint
// or penalty is substituted inside such a scope, so it sees only its own
// forall values and what was bound before it started, never the values an
// earlier instance or constraint left behind.
#pragma once

#include "pyglue/common.hpp"

namespace tt {

class BindingScope {
  public:
    // Reads data.indices once and remembers its entries.
    explicit BindingScope(nb::handle data);
    ~BindingScope();
    BindingScope(const BindingScope &) = delete;
    BindingScope &operator=(const BindingScope &) = delete;

    // indices[name] = value
    void bind(PyObject *name, PyObject *value);
    // Puts the entry `name` back as it was when the scope began (removed
    // when it was absent then).
    void unbind(PyObject *name);
    // Puts the map back as it was when the scope began (throws on failure).
    void reset();
    nb::handle indices() const { return indices_; }

  private:
    bool reset_noexcept() noexcept;
    nb::object indices_, saved_;
    bool dict_ = false;
};

}  // namespace tt
