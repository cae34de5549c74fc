// Any control file: loaded, its scalars typed the YAML 1.1 way, and every setting the start-up
// takes from it settled, alone and as the start-up settles a run. Each may refuse the file with its
// own error; none may crash.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <yaml-cpp/yaml.h>

#include "app/command_line.hpp"
#include "app/control_file.hpp"
#include "app/run_plan.hpp"

using namespace durid;

namespace {

void type_all(const YAML::Node& node, int depth = 0) {
  if (depth > 64) return;
  if (node.IsScalar()) {
    const auto v = type_scalar(node);
    (void)v.str();
    (void)v.falsy();
  } else if (node.IsSequence()) {
    for (const auto& child : node) type_all(child, depth + 1);
  } else if (node.IsMap()) {
    for (const auto& kv : node) {
      type_all(kv.first, depth + 1);
      type_all(kv.second, depth + 1);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file = [] {
    char templ[] = "/tmp/durid-fuzz-ctrl-XXXXXX";
    static const std::filesystem::path dir = ::mkdtemp(templ);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return dir / "run.vedad.yml";
  }();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  YAML::Node vedad;
  try {
    vedad = load_control_yaml(file);
  } catch (const std::exception&) {
    return 0; // missing, malformed or without `vedad`: the start-up reports it and goes on
  }
  type_all(vedad);
  const auto settle = [](auto f) {
    try {
      f();
    } catch (const argument_error&) {
    } catch (const config_error&) {
    }
  };
  settle([&] { (void)interface_from_config(vedad); });
  settle([&] { (void)workdir_from_config(vedad, file.parent_path()); });
  settle([&] { (void)flush_records_from_config(vedad); });
  settle([&] { (void)play_list_from_config(vedad, "/work"); });
  // And the whole start-up's settling, which must catch what it refuses.
  (void)settle_run(parsed_arguments{}, vedad, file.parent_path(), file, file.parent_path());
  return 0;
}
