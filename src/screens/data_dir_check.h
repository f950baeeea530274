#pragma once

namespace data_dir_check {

// Whether the data directory exists; when it does not, says so and ends the run.
bool requireDataDir();

} // namespace data_dir_check
