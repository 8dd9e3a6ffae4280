#include <glib.h>

#include <memory>

#include "shell/command_bridge.hpp"

namespace tavolk::app {
namespace {

gboolean run_task(gpointer data) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

void run_on_main_thread(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  // g_main_context_invoke runs the task at once on the owning thread and queues it
  // otherwise; the task object is freed by run_task either way.
  g_main_context_invoke(nullptr, run_task, heap);
}

}  // namespace tavolk::app
