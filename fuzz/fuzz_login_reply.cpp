// Splits arbitrary reply bodies and judges them as the login does.
#include "storage/crypt.h"
#include "storage/login_reply.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto fields = splitReplyFields(body);
    std::size_t letters = 0;
    for (const auto& field : fields) {
        // A NUL byte inside a field is treated as a fault.
        if (field.find('\0') != std::string::npos)
            __builtin_trap();
        letters += field.size();
    }
    // Fields only hold bytes of the body, so their total length cannot exceed its size, and there
    // are at most size + 1 fields.
    if (letters > size || fields.size() > size + 1)
        __builtin_trap();
    // Static, so the TCrypt is built once and shared by every run.
    static const TCrypt crypt;
    const TLoginReply reply = readLoginReply(body, crypt);
    // Only an accepted reply yields store credentials, and both must decode into the crypt's
    // alphabet.
    if (reply.Verdict == TLoginVerdict::Accepted) {
        for (const std::string* text : {&reply.StoreUser, &reply.StorePassword})
            if (text->find_first_not_of(crypt.Alphabet) != std::string::npos)
                __builtin_trap();
    }
    return 0;
}
