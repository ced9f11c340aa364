// The one error the importer raises for a file it cannot use.
#pragma once

#include <stdexcept>

namespace VelImport {

// A file that cannot be made a model of; what() is the reason in words.
class ImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace VelImport
