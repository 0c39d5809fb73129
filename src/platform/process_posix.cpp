// POSIX only: placeholder until process creation arrives.
#include "platform/process.h"

namespace korvane::platform {
void start_process(const ProcessSpec&) { throw KorvaneError("not built yet"); }
void start_file(const std::string&) { throw KorvaneError("not built yet"); }
void start_shell_command(const std::string&, const std::string&, const std::map<std::string, std::string>&) { throw KorvaneError("not built yet"); }
void schedule_directory_removal(const std::string&, const std::string&, int) { throw KorvaneError("not built yet"); }
std::string task_list() { throw KorvaneError("not built yet"); }
}  // namespace korvane::platform
