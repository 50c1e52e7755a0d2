/*
 * Keeps a list of callbacks in the app's managed state and calls them one after another when a
 * recording event is announced. An announcement made before that list exists does nothing.
 */
#include "src/recording/recording_events.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace dz::recording {

namespace {

struct RecordingListeners {
  std::mutex mutex;
  std::vector<std::shared_ptr<const RecordingListener>> listeners;
};

}  // namespace

void listen_to_recordings(shell::App& app, RecordingListener listener) {
  auto all = app.manage(std::make_shared<RecordingListeners>());
  std::lock_guard lock(all->mutex);
  all->listeners.push_back(std::make_shared<const RecordingListener>(std::move(listener)));
}

void announce_recording(shell::App& app, RecordingEvent event) {
  auto all = app.state<RecordingListeners>();
  if (!all) return;
  std::vector<std::shared_ptr<const RecordingListener>> listeners;
  {
    // The copy lets callbacks run without the mutex, so one may register another listener without
    // deadlocking; the newcomer first hears the next event.
    std::lock_guard lock(all->mutex);
    listeners = all->listeners;
  }
  for (const auto& listener : listeners) (*listener)(event);
}

}  // namespace dz::recording
