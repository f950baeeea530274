#pragma once

#include <string>

// Whether name will do as the name of a backup on the server and of its local archive: no
// blank inside it (a warning box says so), a plain name (no path, not "." or "..", no control
// character), and one the file system accepts. The last is tried by creating the file in the
// scratch folder "_filecheck" of the working directory, which is removed again afterwards.
bool CheckFileName(const std::string& name);
