// The scrambled credentials come from the login script's reply.
#include "base/text.h"
#include "storage/crypt.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    TCrypt crypt;
    const std::string trimmed = vaultry::trimText(text);
    const std::string plain = crypt.Decode(text);
    // Decode works on the untrimmed text, yet its output must be one character shorter than the
    // trimmed text, or empty when trimming leaves nothing; trimmed "abcd" must decode to three
    // characters.
    if (plain.size() != (trimmed.empty() ? 0 : trimmed.size() - 1))
        std::abort();
    if (plain.find_first_not_of(crypt.Alphabet) != std::string::npos)
        std::abort();
    // Whatever the input, the digest is 40 lowercase hex characters.
    const std::string digest = crypt.Digest(text);
    if (digest.size() != 40 || digest.find_first_not_of("0123456789abcdef") != std::string::npos)
        std::abort();
    return 0;
}
