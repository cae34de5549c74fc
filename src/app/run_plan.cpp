/*
 * Turns the parsed arguments and the control file's vedad node into a run_plan, collecting
 * messages in order instead of logging them. settle_run picks the interface, working directory and
 * flush interval, with the command line before the file, and checks that the directory exists.
 * settle_manager then settles playback, the play list, the monitor port and exit-when-done. Every
 * failure returns a settled_run without a plan, and argument_error or config_error from the config
 * readers become console lines.
 */
#include "app/run_plan.hpp"

#include <fmt/format.h>

#include "stream/paths.hpp"

namespace durid {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a failing absolute() from throwing while a message is being
// formatted.
std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  return without_trailing_separator(fs::absolute(p, ec).lexically_normal()).string();
}

// The manager's part of the plan, said as it is settled.
bool settle_manager(const parsed_arguments& args, const YAML::Node& config, run_plan& plan,
                    std::vector<plan_message>& say) {
  using kind = plan_message::kind;
  plan.auto_playback = args.auto_playback.value_or(false);
  const fs::path absolute_work = fs::absolute(plan.work_dir).lexically_normal();
  plan.plays = play_list_from_config(config, absolute_work);
  if (plan.plays)
    for (auto& line : play_list_warnings(*plan.plays, absolute_work)) say.push_back({kind::warn, std::move(line), {}});
  // Checked before the cast below, since 70000 would otherwise narrow silently to 4464.
  if (args.monitor_port && (*args.monitor_port < 0 || *args.monitor_port > 65535)) {
    say.push_back({kind::failure, "Cannot start the stream manager.",
                   std::make_exception_ptr(
                       std::out_of_range(fmt::format("monitor port must be 0-65535, not {}", *args.monitor_port)))});
    return false;
  }
  if (args.monitor_port) plan.mon_port = static_cast<std::uint16_t>(*args.monitor_port);
  plan.exit_when_done = args.exit_when_done ? *args.exit_when_done : exit_when_done_from_config(config).value_or(false);
  if (plan.exit_when_done && !plan.plays && !plan.auto_playback) {
    say.push_back(
        {kind::warn, "--exit-when-done has nothing to wait for without a play list or --playback; it is ignored.", {}});
    plan.exit_when_done = false;
  }
  return true;
}

} // namespace

settled_run settle_run(const parsed_arguments& args, const YAML::Node& config, const fs::path& ctrl_dir,
                       const std::optional<fs::path>& ctrl_path, const fs::path& current_dir) {
  using kind = plan_message::kind;
  settled_run out;
  auto& say = out.messages;
  run_plan plan;
  plan.ctrl_path = ctrl_path;
  try {
    // A server type on the command line replaces the file's whole interface, not single fields of
    // it.
    plan.link = args.server_type ? interface_from_arguments(args) : interface_from_config(config);
    plan.work_dir = current_dir;
    if (args.work_dir) plan.work_dir = *args.work_dir;
    else if (auto w = workdir_from_config(config, ctrl_dir)) plan.work_dir = *w;
    std::error_code ec;
    // Checked before anything uses it, because the play list warnings look for record files in
    // this directory.
    if (!fs::is_directory(plan.work_dir, ec)) {
      say.push_back({kind::error, fmt::format("Working directory does not exist: {}", absolute_text(plan.work_dir)), {}});
      return out;
    }
    if (args.write_flush_records) plan.write_flush_records = static_cast<std::uint64_t>(*args.write_flush_records);
    else plan.write_flush_records = flush_records_from_config(config);

    say.push_back({kind::info, fmt::format("Working directory: {}", absolute_text(plan.work_dir)), {}});
    if (ctrl_path) say.push_back({kind::info, fmt::format("VEDAD configuration YAML: {}", ctrl_path->string()), {}});
    // A false return has already pushed its failure message, and the plan stays empty.
    if (!settle_manager(args, config, plan, say)) return out;
  } catch (const argument_error& e) {
    say.push_back({kind::console, e.what(), {}});
    return out;
  } catch (const config_error& e) {
    say.push_back({kind::console, e.what(), {}});
    return out;
  }
  out.plan = std::move(plan);
  return out;
}

} // namespace durid
