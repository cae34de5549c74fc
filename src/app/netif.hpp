#pragma once
// The host's network adapters: name, friendly name and addresses.

#include <string>
#include <vector>

namespace durid {

struct network_adapter {
  std::string name;
  std::string friendly_name; // on Linux the same as the name
  std::vector<std::string> ipv4_addresses;
  std::vector<std::string> other_addresses;
};

// Throws std::system_error when the system cannot list them.
std::vector<network_adapter> network_adapters();

// A name with every "{" and "}" removed, as adapter names are compared.
std::string without_braces(std::string name);

} // namespace durid
