#pragma once

#include <QString>

#include <string>

// The program keeps its texts as 8-bit strings; the windows show them as UTF-8.
inline QString q(const std::string& s) {
    return QString::fromStdString(s);
}
