// Records with the semantics of a plain `@dataclasses.dataclass`: generated
// constructor (fields by position or keyword, all required), printing
// `Name(field=value, ...)`, field-wise equality between records of the same
// class, no ordering, no hash.
#pragma once

#include "pyglue/common.hpp"

#include <initializer_list>
#include <utility>

namespace tt {

// Builds the record class `name` of module `module` with the given fields
// (name, annotation text) in declaration order, through
// dataclasses.make_dataclass at load. `doc` (optional) becomes __doc__.
nb::object make_record(const char *module, const char *name,
                       std::initializer_list<std::pair<const char *, const char *>> fields,
                       const char *doc = nullptr);

}  // namespace tt
