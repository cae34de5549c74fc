/*
 * Lists the host's adapters from getifaddrs, merging its per-address entries into one adapter per
 * name with IPv4 and IPv6 addresses as text, and strips braces from names for comparison.
 */
#include "app/netif.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace durid {

std::vector<network_adapter> network_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::system_error(errno, std::generic_category(), "getifaddrs");
  // Frees the list on every way out, including an exception thrown while the vector grows.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  std::vector<network_adapter> adapters;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = std::find_if(adapters.begin(), adapters.end(), [&](auto& x) { return x.name == a->ifa_name; });
    // One adapter per name; it is added before the address check, so an interface without any
    // address still appears.
    if (it == adapters.end()) it = adapters.insert(adapters.end(), network_adapter{a->ifa_name, a->ifa_name, {}, {}});
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      it->ipv4_addresses.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      // IPv6 goes to other_addresses; any other address family adds nothing.
      it->other_addresses.emplace_back(text);
    }
  }
  return adapters;
}

std::string without_braces(std::string name) {
  name.erase(std::remove_if(name.begin(), name.end(), [](char c) { return c == '{' || c == '}'; }), name.end());
  return name;
}

} // namespace durid
