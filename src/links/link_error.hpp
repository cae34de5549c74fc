#pragma once
// A link that cannot run at all (its port cannot be set up, or not opened in time). Nothing is
// retried: start-up shuts the manager down and ends the program with status 1.

#include <stdexcept>

namespace durid {

class link_unavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

} // namespace durid
