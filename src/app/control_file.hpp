#pragma once
// The control file (*.vedad.yml) and the settings the start-up settles from it and the command
// line: the interface as a whole, the working directory, the flush interval and the play list.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <yaml-cpp/node/node.h>

#include "app/command_line.hpp"
#include "links/link_settings.hpp"
#include "stream/play_list.hpp"

namespace durid {

// A plain YAML scalar typed as YAML 1.1 types it.
struct yaml_scalar {
  enum class kind { null, boolean, integer, floating, text } what = kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  double floating = 0;
  std::string text; // the scalar as written
  // The value's text form: True/False, decimal numbers, or the text itself.
  std::string str() const;
  // Empty, zero, false or null.
  bool falsy() const;
};
yaml_scalar type_scalar(const YAML::Node& node);

extern const std::map<std::string, serial_parity> PARITY_NAME_MAP;

// The socket link as configured. Its address may still have to be found (from `netif` or this
// host's name) when the link starts; `link.ip` is filled in then.
struct socket_interface {
  std::optional<std::string> netif;
  std::optional<std::string> ip;
  socket_link_settings link = settled_after(50);

  static socket_link_settings settled_after(std::uint64_t connect_time_ms) {
    socket_link_settings s;
    s.connect_time_ms = connect_time_ms;
    return s;
  }
};

// The one interface a run uses, with its settings; USB when nothing says otherwise.
using interface_settings = std::variant<usb_link_settings, socket_interface, serial_link_settings>;

// A control-file value that the start-up cannot take; ends it with exit status 1.
class config_error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Reads the file and gives the value of its top-level key `vedad` (null when empty). Throws on a
// missing or malformed file, and with "Invalid control YAML." when the key is missing.
YAML::Node load_control_yaml(const std::filesystem::path& path);

// One line for each key under `vedad` that nothing reads (they are ignored, but a misspelt key
// must not go unnoticed), naming the file and line and the closest known key.
std::vector<std::string> control_file_warnings(const YAML::Node& vedad, const std::string& file);

// One line for each play step whose recording directory is missing and for each of its labels
// that no record file in the working directory carries yet (the step would fail mid-run).
std::vector<std::string> play_list_warnings(const play_list& steps, const std::filesystem::path& work_dir);

interface_settings interface_from_arguments(const parsed_arguments& args);
// Throws argument_error when connect-time fails its check.
interface_settings interface_from_config(const YAML::Node& vedad);
// The configured working directory, joined to the control file's directory when relative.
std::optional<std::filesystem::path> workdir_from_config(const YAML::Node& vedad, const std::filesystem::path& ctrl_dir);
// Throws argument_error when the value fails its check.
std::optional<std::uint64_t> flush_records_from_config(const YAML::Node& vedad);
// `exit-when-done`: yes or no. Throws config_error for anything else.
std::optional<bool> exit_when_done_from_config(const YAML::Node& vedad);
// The play list, relative recdirs joined to the (absolute) working directory. Throws config_error
// for a step whose shape cannot be taken (labels not a list, masks that are not 32-bit numbers).
std::optional<play_list> play_list_from_config(const YAML::Node& vedad, const std::filesystem::path& work_dir);

} // namespace durid
