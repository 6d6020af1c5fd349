// JsonError: why a project document or bundle manifest could not be read.
//
// One message (such as "missing field `split`" or "trailing characters") and
// the place where reading stopped: line from 1, column in bytes from the
// start of that line. display() gives "{message} at line {line} column
// {column}". Plain value; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace project_core {

struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    std::string display() const;

    friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace project_core
