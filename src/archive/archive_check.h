#pragma once

#include "archive/pack_survey.h"

#include <functional>
#include <string>
#include <vector>

namespace vaultry {

// Reads a just-made archive back the way the restore reads it, before it may be sent: every
// entry must decrypt with the password and pass its CRC and authentication code; every stored
// name must pass the restore's own checks and lead back to the very file it was packed from;
// and the entries must be exactly the packed files, in order, with their sizes.
// `progress` (entry name, percent of the data) is called every block; true stops the check.
enum class ArchiveCheck { Sound, Unsound, Stopped };

ArchiveCheck checkPackedArchive(const std::string& zipFile, const std::string& password,
                                const std::vector<SourceItem>& packed,
                                const std::function<bool(const std::string&, int)>& progress,
                                std::string& problem);

} // namespace vaultry
