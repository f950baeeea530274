/*
 * Turns typed text into a backup name and, separately, says why a name cannot be used; the first
 * rule a name breaks gives the refusal text.
 */
#include "storage/backup_name.h"

#include "storage/ulvoutils.h"
#include "storage/upload_temp_name.h"

std::string BackupNameOf(std::string_view typed) {
    std::string name = vaultry::trimText(std::string(typed));
    // Example: "a.b/c" cuts after "/", so "c" has no dot and the name becomes "a.b/c.ulb".
    const auto cut = name.find_last_of("\\/:");
    const std::string_view filePart =
        cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(cut + 1);
    if (filePart.find('.') == std::string_view::npos)
        name += ".ulb";
    return name;
}

std::string BackupNameRefusal(std::string_view name) {
    if (name.empty())
        return "a backup name cannot be empty.";
    if (name.front() == '.')
        return "a backup name cannot begin with \".\".";
    // These two forms are the program's own server files, which it removes when they are left
    // over.
    if (isUploadTempName(name))
        return std::string(name) + " is the form of an upload in progress.";
    if (!asideBase(name).empty())
        return std::string(name) + " is the form of an old backup kept while a new one is sent.";
    return {};
}
