// Fatal conditions: they end the current operation and are never returned as error values.
// The Python layer turns them into its panic exception.
#pragma once

#include <exception>
#include <string>

namespace zarn::core {

class Fatal : public std::exception {
public:
    explicit Fatal(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

[[noreturn]] void fatal(std::string message);

}  // namespace zarn::core
