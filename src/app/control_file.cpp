/*
 * Reads the control file's "vedad" YAML map into interface, work-directory, flush, exit-when-done
 * and play-list settings, and builds the same interface settings from parsed command-line
 * arguments. Plain scalars are typed by YAML 1.1 rules in type_scalar (boolean, then integer, then
 * float, else text), and yaml_scalar's str and falsy give the spelling and truth the readers use.
 * load_control_yaml returns the "vedad" node that every *_from_config reader takes.
 * control_file_warnings walks that node against a fixed key schema, and play_list_warnings checks
 * a built play list against the work directory. Bad values raise config_error, except a serial
 * baudrate or stopbits, which is kept in invalid_setting.
 */
#include "app/control_file.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "app/spelling.hpp"

namespace durid {

namespace fs = std::filesystem;

// Keys are lower case only: serial_from_config lower-cases the file's text before lookup, while
// interface_from_arguments uses at(), which throws std::out_of_range for a name not listed.
const std::map<std::string, serial_parity> PARITY_NAME_MAP = {
    {"none", serial_parity::none}, {"even", serial_parity::even}, {"odd", serial_parity::odd},
    {"mark", serial_parity::mark}, {"space", serial_parity::space}};

namespace {

// Matched whole with regex_match, so "yes" is a boolean but "yes!" falls through every pattern and
// stays text.
const std::regex YAML11_BOOL("yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
// Alternatives in turn: binary, octal (leading 0), decimal, hex, and colon-separated base 60.
// Underscores are digit separators that parse_int removes first.
const std::regex YAML11_INT("[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
                            "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
// The exponent needs a sign: "1.5e+3" is a float, while "1.5e3" and "1e+3" (no dot) stay text.
// Infinity may be signed; nan may not.
const std::regex YAML11_FLOAT("[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|"
                              "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");

std::string without_underscores(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
  return s;
}

// Sexagesimal: 1:30 is 90.
template <class T>
T base60(const std::string& digits) {
  T value = 0;
  std::size_t start = 0;
  for (;;) {
    const auto colon = digits.find(':', start);
    // On the last part colon is npos, so the length is huge and substr takes the rest of the
    // string.
    const std::string part = digits.substr(start, colon - start);
    value = value * 60 + static_cast<T>(std::stod(part));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return value;
}

// The sign is stripped, then the base is chosen by prefix. Each branch reads unsigned digits with
// stoull, which throws std::out_of_range past 64 bits; type_scalar catches that and keeps the
// value as text.
std::int64_t parse_int(std::string s) {
  s = without_underscores(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  std::int64_t v;
  if (s.rfind("0b", 0) == 0) v = static_cast<std::int64_t>(std::stoull(s.substr(2), nullptr, 2));
  else if (s.rfind("0x", 0) == 0) v = static_cast<std::int64_t>(std::stoull(s.substr(2), nullptr, 16));
  else if (s.find(':') != std::string::npos) {
    // Summed as a double: an int64 sum could overflow. Beyond int64 it stays text, as any
    // integer too large does.
    const double d = base60<double>(s);
    // 2^63 is the first value int64 cannot hold.
    if (!(d < 9223372036854775808.0)) throw std::out_of_range("sexagesimal integer out of range");
    v = static_cast<std::int64_t>(d);
  }
  else if (s.size() > 1 && s[0] == '0') v = static_cast<std::int64_t>(std::stoull(s, nullptr, 8));
  else v = static_cast<std::int64_t>(std::stoull(s, nullptr, 10));
  // Negated as unsigned: -v of the lowest int64 would overflow.
  return negative ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(v)) : v;
}

// Handles the float forms YAML11_FLOAT admits. ".inf" is found anywhere, so "-.inf" works, with
// the sign taken from the first character. Sexagesimal text drops its sign before base60 and
// negates after: "-1:30.5" gives -90.5. Everything else goes to stod, which takes forms such as
// "1." and ".5".
double parse_float(std::string s) {
  s = without_underscores(s);
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find(".inf") != std::string::npos) return lower[0] == '-' ? -INFINITY : INFINITY;
  if (lower == ".nan") return NAN;
  if (s.find(':') != std::string::npos) {
    const bool negative = s[0] == '-';
    const double v = base60<double>(s[0] == '-' || s[0] == '+' ? s.substr(1) : s);
    return negative ? -v : v;
  }
  return std::stod(s);
}

// The text form of a number as the control file's users see it written back.
std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// An absent node is false; a null value counts as an empty mapping.
bool is_mapping_or_empty(const YAML::Node& n) { return n && (n.IsMap() || n.IsNull()); }

// Anything but a map gives an undefined node, so lookups under a missing or scalar parent are
// simply absent to present() and has_value().
YAML::Node child(const YAML::Node& map, const char* key) {
  if (!map || !map.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return map[key];
}

bool present(const YAML::Node& n) { return n && n.IsDefined(); }

// Present and not empty (not null, not an empty text).
bool has_value(const YAML::Node& n) {
  if (!present(n) || n.IsNull()) return false;
  if (n.IsScalar()) return !n.Scalar().empty();
  return n.size() > 0;
}

// Plain scalars come back in their typed spelling: "0x10" gives "16", "yes" gives "True" and a
// null list entry gives "None". Lists and maps are dumped as YAML text.
std::string text_of(const YAML::Node& n) {
  if (n.IsScalar() || n.IsNull()) return type_scalar(n).str();
  return YAML::Dump(n);
}

// Floats are cut toward zero, so 9600.9 gives 9600. Booleans, text, infinities and nan throw
// config_error naming the key.
std::int64_t whole_number_of(const YAML::Node& n, const char* key) {
  const auto s = type_scalar(n);
  if (s.what == yaml_scalar::kind::integer) return s.integer;
  if (s.what == yaml_scalar::kind::floating && std::isfinite(s.floating)) return static_cast<std::int64_t>(s.floating);
  throw config_error(fmt::format("Invalid value for '{}': {}", key, s.text));
}

// An integer goes through the double overload, as a float does; anything else goes to the text
// overload. Range and error come from those shared checks.
std::uint64_t checked_non_negative(const YAML::Node& n) {
  const auto s = type_scalar(n);
  if (s.what == yaml_scalar::kind::integer) return static_cast<std::uint64_t>(non_negative_int(static_cast<double>(s.integer)));
  if (s.what == yaml_scalar::kind::floating) return static_cast<std::uint64_t>(non_negative_int(s.floating));
  return static_cast<std::uint64_t>(non_negative_int(s.text));
}

} // namespace

// Absent, null and non-scalar nodes return the default-constructed yaml_scalar with empty text.
yaml_scalar type_scalar(const YAML::Node& node) {
  yaml_scalar s;
  if (!node || node.IsNull() || !node.IsScalar()) return s;
  s.text = node.Scalar();
  // yaml-cpp tags a plain scalar "?"; a quoted "yes" or "12" carries another tag and is always
  // text.
  if (node.Tag() != "?") { // quoted or block: always text
    s.what = yaml_scalar::kind::text;
    return s;
  }
  try {
    if (std::regex_match(s.text, YAML11_BOOL)) {
      s.what = yaml_scalar::kind::boolean;
      // The first letter decides: y and t are true; o is true only when the word has two letters
      // ("on", not "off"); n and f are false.
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s.text[0])));
      s.boolean = c == 'y' || c == 't' || (c == 'o' && s.text.size() == 2);
      return s;
    }
    if (std::regex_match(s.text, YAML11_INT)) {
      s.integer = parse_int(s.text);
      s.what = yaml_scalar::kind::integer;
      return s;
    }
    if (std::regex_match(s.text, YAML11_FLOAT)) {
      s.floating = parse_float(s.text);
      s.what = yaml_scalar::kind::floating;
      return s;
    }
  } catch (const std::exception&) {
    // Out of range: keep it as text.
  }
  // Reached both when nothing matched and when a conversion threw out of range, e.g.
  // "0x1_0000_0000_0000_0000".
  s.what = yaml_scalar::kind::text;
  return s;
}

// Each kind has one spelling; an integer read from "0b101" prints as "5".
std::string yaml_scalar::str() const {
  switch (what) {
  case kind::null: return "None";
  case kind::boolean: return boolean ? "True" : "False";
  case kind::integer: return std::to_string(integer);
  case kind::floating: return float_text(floating);
  case kind::text: return text;
  }
  return text;
}

// Null, false, zero and empty text are falsy. So "connect: no" turns connect mode on with no
// message, and "high_priority: 0" is false.
bool yaml_scalar::falsy() const {
  switch (what) {
  case kind::null: return true;
  case kind::boolean: return !boolean;
  case kind::integer: return integer == 0;
  case kind::floating: return floating == 0;
  case kind::text: return text.empty();
  }
  return true;
}

namespace {

// names lists the allowed keys. below gives the schema for the value under a key. each is set on a
// list schema and applies to every entry.
struct key_schema {
  std::vector<std::string> names;
  std::map<std::string, const key_schema*> below; // maps under a key, walked in turn
  const key_schema* each = nullptr;                // a list whose entries are maps
};

// Each key not in names adds one warning with its 1-based line (Mark().line counts from 0) and a
// closest-name hint. Known keys with a sub-schema are walked in turn, lists entry by entry from 1.
// A value that is not a map is passed over without a warning.
void unknown_keys(const YAML::Node& map, const key_schema& schema, const std::string& where, const std::string& file,
                  std::vector<std::string>& out) {
  if (!map || !map.IsMap()) return;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string key = it->first.IsScalar() ? it->first.Scalar() : YAML::Dump(it->first);
    if (std::find(schema.names.begin(), schema.names.end(), key) == schema.names.end()) {
      std::string line = fmt::format("{}:{}: warning: ignoring unknown key '{}' in {}", file, it->first.Mark().line + 1,
                                     key, where);
      if (const auto near = closest_name(key, schema.names)) line += fmt::format("; did you mean '{}'?", *near);
      out.push_back(line);
      continue;
    }
    const auto sub = schema.below.find(key);
    if (sub == schema.below.end()) continue;
    const YAML::Node value = it->second;
    // A "play" value that is not a list goes to the map branch. Since play's own names are empty,
    // every key of such a map would be warned about.
    if (sub->second->each && value.IsSequence()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        unknown_keys(value[i], *sub->second->each, fmt::format("{} {} entry {}", where, key, i + 1), file, out);
    } else {
      unknown_keys(value, *sub->second, where + " " + key, file, out);
    }
  }
}

} // namespace

std::vector<std::string> control_file_warnings(const YAML::Node& vedad, const std::string& file) {
  // The schemas are static, so the pointers between them stay valid for every call.
  static const key_schema socket{{"netif", "ipaddr", "port", "connect", "connect-time"}, {}, nullptr};
  static const key_schema serial{{"port", "baudrate", "parity", "stopbits"}, {}, nullptr};
  static const key_schema usb{{"high_priority"}, {}, nullptr};
  static const key_schema iface{{"socket", "serial", "usb"}, {{"socket", &socket}, {"serial", &serial}, {"usb", &usb}}, nullptr};
  static const key_schema step{{"step", "labels", "setflags", "clearflags", "recdir"}, {}, nullptr};
  static const key_schema play{{}, {}, &step};
  static const key_schema top{{"interface", "workdir", "write-flush-records", "exit-when-done", "play"},
                              {{"interface", &iface}, {"play", &play}},
                              nullptr};
  std::vector<std::string> out;
  unknown_keys(vedad, top, "vedad", file, out);
  return out;
}

// Labels are taken from file names of the form NAME.LABEL.qor in work_dir: "run.left.qor" has stem
// "run.left" and gives "left", while "run.qor" gives none. An iteration error ends the scan
// quietly, leaving fewer labels found.
std::vector<std::string> play_list_warnings(const play_list& steps, const fs::path& work_dir) {
  std::vector<std::string> out;
  // The stream names come only with the target's OPEN: a label is found when any file carries it.
  std::set<std::string> labels_present;
  std::error_code ec;
  for (fs::directory_iterator it(work_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path name = it->path().filename();
    if (name.extension() != ".qor") continue;
    const fs::path stem = name.stem(); // NAME.LABEL
    if (stem.has_extension()) labels_present.insert(stem.extension().string().substr(1));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const play_step& step = steps[i];
    const std::string which = fmt::format("Play list step {}{}", i + 1, step.step.empty() ? "" : ": " + step.step);
    // An empty recdir is not checked.
    if (step.recdir && !step.recdir->empty() && !fs::is_directory(*step.recdir, ec))
      out.push_back(fmt::format("{}: recording directory does not exist: {}", which, step.recdir->string()));
    for (const auto& label : step.labels)
      if (!labels_present.count(label))
        out.push_back(fmt::format("{}: no played file for label '{}' in {} (none named *.{}.qor)", which, label,
                                  work_dir.string(), label));
  }
  return out;
}

// Beyond yaml-cpp's own load and parse exceptions, throws runtime_error when the document is not a
// map or has no "vedad" key.
YAML::Node load_control_yaml(const fs::path& path) {
  const YAML::Node doc = YAML::LoadFile(path.string());
  if (!doc.IsMap() || !doc["vedad"]) throw std::runtime_error("Invalid control YAML.");
  return doc["vedad"];
}

// A missing server_type, or any value but "socket" or "serial", gives USB. For a socket, a connect
// option present even as empty text turns connect mode on, but only non-empty text becomes the
// message. Unset numbers take the literal defaults written here.
interface_settings interface_from_arguments(const parsed_arguments& a) {
  const std::string kind = a.server_type.value_or("usb");
  if (kind == "socket") {
    socket_interface s;
    s.netif = a.interface;
    s.ip = a.ip;
    s.link.port = a.port ? std::stoll(*a.port) : 5050;
    s.link.connect_mode = a.connect.has_value();
    if (a.connect && !a.connect->empty()) s.link.connect_message = a.connect;
    s.link.connect_time_ms = static_cast<std::uint64_t>(a.connect_time_ms.value_or(50));
    return s;
  }
  if (kind == "serial") {
    serial_link_settings s;
    s.port = a.port;
    s.baudrate = a.baudrate.value_or(115200);
    s.parity = PARITY_NAME_MAP.at(a.parity.value_or("none"));
    s.stop_bits = a.stop_bits.value_or(1);
    s.connect_timeout = a.connect_timeout;
    return s;
  }
  usb_link_settings s;
  s.high_priority = a.high_priority;
  return s;
}

namespace {

// A "connect" key in any form, even a bare "connect:", turns connect mode on. A scalar that is not
// falsy becomes the message in its typed spelling ("connect: 1" gives "1", "connect: yes" gives
// "True"). A non-empty list or map is sent as dumped YAML.
socket_interface socket_from_config(const YAML::Node& settings) {
  const auto get = [&](const char* key) { return child(settings, key); };
  socket_interface s;
  if (has_value(get("netif"))) s.netif = text_of(get("netif"));
  if (has_value(get("ipaddr"))) s.ip = text_of(get("ipaddr"));
  if (has_value(get("port"))) s.link.port = whole_number_of(get("port"), "port");
  if (present(get("connect"))) {
    s.link.connect_mode = true;
    const auto c = get("connect");
    if (c.IsScalar() || c.IsNull()) {
      const auto v = type_scalar(c);
      if (!v.falsy()) s.link.connect_message = v.str();
    } else if (c.size() > 0) {
      s.link.connect_message = YAML::Dump(c);
    }
  }
  if (has_value(get("connect-time"))) s.link.connect_time_ms = checked_non_negative(get("connect-time"));
  return s;
}

// An unknown parity name falls back to none without an error. A non-numeric stopbits is recorded
// after baudrate, so when both are bad, invalid_setting keeps the stopbits text.
serial_link_settings serial_from_config(const YAML::Node& settings) {
  const auto get = [&](const char* key) { return child(settings, key); };
  serial_link_settings s;
  if (has_value(get("port"))) s.port = text_of(get("port"));
  // A value that is no number is the port's to refuse, on the serial link's own path.
  if (has_value(get("baudrate"))) {
    try {
      s.baudrate = whole_number_of(get("baudrate"), "baudrate");
    } catch (const config_error& e) {
      s.invalid_setting = e.what();
    }
  }
  if (has_value(get("parity"))) {
    std::string name = text_of(get("parity"));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto it = PARITY_NAME_MAP.find(name);
    s.parity = it == PARITY_NAME_MAP.end() ? serial_parity::none : it->second;
  }
  if (has_value(get("stopbits"))) {
    const auto v = type_scalar(get("stopbits"));
    if (v.what == yaml_scalar::kind::integer) s.stop_bits = static_cast<double>(v.integer);
    else if (v.what == yaml_scalar::kind::floating) s.stop_bits = v.floating;
    else s.invalid_setting = fmt::format("Invalid value for 'stopbits': {}", v.text);
  }
  return s;
}

} // namespace

// "serial" is checked before "socket", so it wins when both are present. A missing or non-map
// interface gives USB.
interface_settings interface_from_config(const YAML::Node& vedad) {
  const YAML::Node iface = child(vedad, "interface");
  const bool usable = has_value(iface) && iface.IsMap();
  const char* kind = "usb";
  if (usable && present(iface["serial"])) kind = "serial";
  else if (usable && present(iface["socket"])) kind = "socket";
  // Constructed, not assigned: a key that is not there gives a node that cannot be assigned from.
  const YAML::Node settings = child(iface, kind);
  // A missing block is a false node and passes, leaving the readers' defaults. A scalar or list in
  // its place throws.
  if (settings && !is_mapping_or_empty(settings)) throw config_error(fmt::format("Invalid '{}' interface settings.", kind));
  if (std::string_view(kind) == "socket") return socket_from_config(settings);
  if (std::string_view(kind) == "serial") return serial_from_config(settings);
  usb_link_settings s;
  if (has_value(child(settings, "high_priority"))) s.high_priority = !type_scalar(child(settings, "high_priority")).falsy();
  return s;
}

// Relative paths are taken from the control file's directory: "data/../rec" under /ctl gives
// /ctl/rec. Absolute paths are normalised as well.
std::optional<fs::path> workdir_from_config(const YAML::Node& vedad, const fs::path& ctrl_dir) {
  const auto w = child(vedad, "workdir");
  if (!has_value(w)) return std::nullopt;
  const fs::path p = text_of(w);
  return (p.is_absolute() ? p : ctrl_dir / p).lexically_normal();
}

std::optional<std::uint64_t> flush_records_from_config(const YAML::Node& vedad) {
  const auto f = child(vedad, "write-flush-records");
  if (!has_value(f)) return std::nullopt;
  return checked_non_negative(f);
}

// Only a YAML boolean is accepted; "exit-when-done: 1" throws.
std::optional<bool> exit_when_done_from_config(const YAML::Node& vedad) {
  const auto f = child(vedad, "exit-when-done");
  if (!has_value(f)) return std::nullopt;
  const auto v = type_scalar(f);
  if (v.what != yaml_scalar::kind::boolean) throw config_error(fmt::format("Invalid value for 'exit-when-done': {}", v.text));
  return v.boolean;
}

// Steps are counted from 1 in errors. A null entry is an empty step, and a null "labels" means no
// labels. A relative recdir is joined to the given work_dir, not to the control file's directory.
std::optional<play_list> play_list_from_config(const YAML::Node& vedad, const fs::path& work_dir) {
  const auto play = child(vedad, "play");
  if (!has_value(play)) return std::nullopt;
  if (!play.IsSequence()) throw config_error("Invalid play list: 'play' must be a list of steps.");
  play_list list;
  std::size_t n = 0;
  for (const auto& entry : play) {
    ++n;
    if (!is_mapping_or_empty(entry)) throw config_error(fmt::format("Invalid play step {}: not a map.", n));
    play_step step;
    const auto labels = child(entry, "labels");
    if (present(labels) && !labels.IsNull()) {
      if (!labels.IsSequence()) throw config_error(fmt::format("Invalid play step {}: 'labels' must be a list.", n));
      for (const auto& l : labels) step.labels.push_back(text_of(l));
    }
    if (has_value(child(entry, "step"))) step.step = text_of(child(entry, "step"));
    // Both mask keys share one check through pointers to the step's fields. Only integers 0
    // through 0xFFFFFFFF pass, so "setflags: 0x10" stores 16 and "setflags: -1" throws.
    for (const auto& [key, mask] : {std::pair{"setflags", &step.setflags}, std::pair{"clearflags", &step.clearflags}}) {
      const auto m = child(entry, key);
      if (!has_value(m)) continue;
      const auto v = type_scalar(m);
      if (v.what != yaml_scalar::kind::integer || v.integer < 0 || v.integer > 0xFFFFFFFFll)
        throw config_error(fmt::format("Invalid play step {}: '{}' must be a 32-bit flag mask, not {}.", n, key, v.text));
      *mask = static_cast<std::uint32_t>(v.integer);
    }
    const auto recdir = child(entry, "recdir");
    if (has_value(recdir)) {
      fs::path r = text_of(recdir);
      step.recdir = r.is_absolute() ? r : (work_dir / r).lexically_normal();
    }
    list.push_back(std::move(step));
  }
  return list;
}

} // namespace durid
