/*
 * Forwards the downloads' requests for the settings store, the models folder and the progress
 * indicator to the code that owns them, adding nothing.
 */
#include "src/download/app_services.hpp"

#include "src/core/progress.hpp"
#include "src/files/folders.hpp"
#include "src/settings/config.hpp"

namespace dz::download {

Result<std::shared_ptr<shell::Store>> settings_store(shell::App& app) { return open_config_store(app); }

Result<fs::path> models_folder(shell::App& app) { return resolve_models_folder(app); }

Result<> set_progress(shell::App& app, std::optional<double> percent) { return set_zavozaduzo_progress(app, percent); }

}  // namespace dz::download
