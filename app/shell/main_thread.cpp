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
  if (on_main_thread()) {
    task();
    return;
  }
  // Always queued from another thread: g_main_context_invoke would run the task on the
  // calling thread whenever the main thread is between two iterations of its loop and does
  // not hold the context. The task object is freed by run_task.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new std::function<void()>(std::move(task)),
                  nullptr);
}

}  // namespace tavolk::app
