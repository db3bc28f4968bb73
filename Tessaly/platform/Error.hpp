#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tessaly {

// Base of every typed error: what() is the user text.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One error type per component: the case travels as code(), the user text as what().
// Components derive from this and add the case data as members.
template <class Code>
class TypedError : public Error {
public:
    TypedError(Code code, std::string userText) : Error(std::move(userText)), code_(code) {}
    Code code() const noexcept { return code_; }

private:
    Code code_;
};

}  // namespace tessaly
