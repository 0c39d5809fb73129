// Placeholder: the run modes arrive with their work.
#include "update_scenarios.h"

#include "logger.h"

namespace korvane {
void run_check_mode(Updater&, HttpConnection&, FtpConnection&, const std::string&) { updater_log().error("The check mode is not available yet"); end_process(1); }
std::vector<std::string> build_forwarded_upgrade_args(const std::optional<std::string>&, bool, const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&) { return {"--upgrade"}; }
void run_upgrade_mode(Updater&, const std::string&, const std::string&, const std::optional<std::string>&, bool) { updater_log().error("The upgrade mode is not available yet"); end_process(1); }
void cleanup_and_exit(Updater&, int exit_code) { ResourceManagement::clear_temp(); end_process(exit_code); }
bool run_exit_command(Updater&, const std::optional<std::string>&, const std::string&, const ProgressCallback&) { return false; }
}  // namespace korvane
