// `tasks`: lists the facade's maintenance tasks, or runs the one named by
// --task. A failed task is reported and ends the command with status 1; an
// interrupted one is reported as such.
#include <string>
#include <string_view>

#include "cli/cmd/root.h"
#include "core/pkg/di/di.h"

namespace vantorelm::cli {

void RunTasks(const Command& cmd) {
  auto app = NewApp(cmd);
  const std::string task = cmd.Flag("task");
  if (!task.empty()) {
    di::NilTaskObserver observer;
    // The command's context, so that an interrupt stops the task.
    if (utils::Error err = app->Core().RunTaskCtx(app->Context(), task, observer)) {
      if (app->Context()->Err()) {
        app->Error("interrupted: task \"" + task + "\" did not finish");
      } else {
        app->StepError(err);
      }
    }
  } else {
    const std::string names = app->Core().TaskNames();
    std::string_view rest = names;
    while (true) {
      const size_t comma = rest.find(',');
      app->Info(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  app->Close();
}

}  // namespace vantorelm::cli
