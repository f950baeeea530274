#pragma once

#include <cstdint>
#include <string>

// After a download failed: whether the local side failed it, because the file holds fewer bytes
// than arrived over the data connection (the disk refused some). Then the reason in the
// system's words ("No space left on device"), learnt by writing the missing length once more at
// the file's end and taking it back; empty when the file holds everything that arrived, so the
// failure lies elsewhere. Servers answer a data connection that we shut with their own 426,
// which would otherwise be all the user hears.
std::string localWriteFailure(const std::string& path, std::int64_t received);
