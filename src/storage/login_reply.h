#pragma once

#include <string>
#include <vector>

class TCrypt;

// Splits the login script's reply into its fields: a comma list in which double quotes enclose
// a field (a doubled quote stands for one) and spaces or line breaks also end a field. The text
// is read up to its first zero byte.
std::vector<std::string> splitReplyFields(const std::string& body);

enum class TLoginVerdict { BadData, Refused, Accepted };

struct TLoginReply {
    TLoginVerdict Verdict = TLoginVerdict::BadData;
    std::string StoreUser;     // decoded FTP user name, only when accepted
    std::string StorePassword; // decoded FTP password, only when accepted
};

// Judges a reply body: five fields whose second is "CAN_CONNECT_YES" accept the user and carry
// the scrambled FTP credentials in the third and fourth.
TLoginReply readLoginReply(const std::string& body, const TCrypt& crypt);
