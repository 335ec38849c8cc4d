// Internal faults: conditions the code treats as impossible. They unwind to the Python
// boundary, which reports them and raises PanicException with the message.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace lacuna {

class InternalFault : public std::exception {
 public:
  explicit InternalFault(std::string message, std::source_location where = std::source_location::current())
      : message_(message.empty() ? std::string("internal fault without a message") : std::move(message)),
        where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Throws an InternalFault with the message.
[[noreturn]] inline void fault(std::string message, std::source_location where = std::source_location::current()) {
  throw InternalFault(std::move(message), where);
}

}  // namespace lacuna
