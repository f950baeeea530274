/*
 * Turns the text of the limit file into the account's backup limit.
 */
#include "storage/storage_limit.h"

#include "base/text.h"

// The leading white space skipped is exactly space, tab, newline, vertical tab, form feed and
// carriage return.
int parseLimit(const std::string& text) {
    return vaultry::leadingInteger(text, " \t\n\v\f\r");
}
