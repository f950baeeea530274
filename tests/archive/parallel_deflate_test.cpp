#include "archive_sandbox.h"

#include "archive/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

using namespace archive_test;

namespace {

struct PiecePlan {
    char kind; // 'r' random bytes, 't' text
    size_t size;
};

struct StreamCase {
    const char* label;
    std::vector<PiecePlan> pieces; // the last one ends the stream
};

// Inflates a raw deflate stream; "" with a failure when it is broken or does not end.
std::string inflateRaw(const std::vector<char>& stream) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    std::vector<char> buffer(1 << 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - z.avail_out);
    }
    EXPECT_EQ(rc, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
    inflateEnd(&z);
    return out;
}

class ParallelDeflateStream : public ::testing::TestWithParam<StreamCase> {};

} // namespace

// Pieces that do not compress go into the stream as stored blocks, exactly their size plus 5
// bytes a block (no deflate spent on them); the others are deflated. Joined in order they are
// one deflate stream that gives the input back, whichever kind ends it.
TEST_P(ParallelDeflateStream, JoinsStoredAndDeflatedPiecesIntoOneStream) {
    const StreamCase& c = GetParam();
    vaultry::ParallelDeflate deflate(9, 2);
    std::string input;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
        const PiecePlan& p = c.pieces[i];
        const auto seed = static_cast<uint32_t>(i + 1);
        const std::string bytes =
            p.kind == 'r' ? pseudoRandomBytes(p.size, seed) : textLike(p.size, seed);
        input += bytes;
        deflate.submit(std::vector<char>(bytes.begin(), bytes.end()), i + 1 == c.pieces.size());
    }
    std::vector<char> stream;
    for (const PiecePlan& p : c.pieces) {
        SCOPED_TRACE(std::string(1, p.kind) + std::to_string(p.size));
        std::vector<char> output;
        std::string why;
        ASSERT_TRUE(deflate.takeOldest(output, why)) << why;
        if (p.kind == 'r') {
            const size_t blocks = p.size == 0 ? 1 : (p.size + 0xFFFE) / 0xFFFF;
            EXPECT_EQ(output.size(), p.size + 5 * blocks);
        } else {
            EXPECT_LT(output.size(), p.size / 2);
        }
        stream.insert(stream.end(), output.begin(), output.end());
    }
    EXPECT_EQ(deflate.pending(), 0u);
    EXPECT_TRUE(inflateRaw(stream) == input);
}

INSTANTIATE_TEST_SUITE_P(
    Archive, ParallelDeflateStream,
    ::testing::Values(StreamCase{"EndingInRandom",
                                 {{'r', 1u << 20},
                                  {'t', 1u << 20},
                                  {'r', 200000},
                                  {'t', 1u << 20},
                                  {'r', 2UL * 0xFFFF},
                                  {'r', 70000}}},
                      StreamCase{"EndingInText", {{'r', 1u << 20}, {'t', 300000}}},
                      StreamCase{"EndingInAnEmptyPiece",
                                 {{'t', 1u << 20}, {'r', 1u << 20}, {'r', 0}}}),
    [](const auto& row) { return std::string(row.param.label); });
