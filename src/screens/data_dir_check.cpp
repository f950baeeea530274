/*
 * Checks that the application's data directory exists; otherwise it shows an error box and
 * terminates the application.
 */
#include "screens/data_dir_check.h"

#include "app/app_state.h"

#include <filesystem>
#include <system_error>

namespace data_dir_check {

bool requireDataDir() {
    std::error_code ec;
    if (std::filesystem::is_directory(App().DataDir, ec))
        return true;
    App().ErrorBox("Directory " + App().DataDir + " not found.");
    App().Terminate();
    return false;
}

} // namespace data_dir_check
