/*
 * Splits the login script's reply into comma- or blank-separated fields and turns exactly five of
 * them into a verdict, decoding the store credentials when the second field accepts.
 */
#include "storage/login_reply.h"

#include "base/text.h"
#include "storage/crypt.h"

namespace {

bool isBlank(char c) {
    const auto code = static_cast<unsigned char>(c);
    return code >= 0x01 && code <= 0x20;
}

bool endsBareField(char c) {
    return c == ',' || static_cast<unsigned char>(c) <= 0x20;
}

} // namespace

std::vector<std::string> splitReplyFields(const std::string& body) {
    // Everything from the first NUL byte on is ignored.
    const std::string text = body.substr(0, body.find('\0'));
    std::vector<std::string> fields;
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto skipBlanks = [&] {
        while (i < n && isBlank(text[i]))
            ++i;
    };
    skipBlanks();
    while (i < n) {
        std::string field;
        // Within quotes, "" stands for one quote character, and commas and blanks are kept.
        if (text[i] == '"') {
            ++i;
            // An unclosed quote takes the rest of the text.
            while (i < n) {
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            // A bare field ends at a comma or any byte up to 0x20, so "a b" gives two fields.
            while (i < n && !endsBareField(text[i]))
                field += text[i++];
        }
        fields.push_back(field);
        skipBlanks();
        if (i < n && text[i] == ',') {
            // A comma at the very end adds one empty field, and "a,,b" gives a, "", b.
            if (i + 1 == n)
                fields.emplace_back();
            ++i;
            skipBlanks();
        }
    }
    return fields;
}

TLoginReply readLoginReply(const std::string& body, const TCrypt& crypt) {
    TLoginReply reply;
    const auto fields = splitReplyFields(body);
    // Any other field count leaves the reply as default-constructed.
    if (fields.size() != 5)
        return reply;
    // The comparison is exact and case-sensitive; fields 0 and 4 only count toward the five.
    if (fields[1] != "CAN_CONNECT_YES") {
        reply.Verdict = TLoginVerdict::Refused;
        return reply;
    }
    reply.Verdict = TLoginVerdict::Accepted;
    reply.StoreUser = crypt.Decode(vaultry::trimText(fields[2]));
    reply.StorePassword = crypt.Decode(vaultry::trimText(fields[3]));
    return reply;
}
