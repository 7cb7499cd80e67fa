// Hex text and the bounded stream read the web views' endpoint bodies go through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/bounded_read.h"
#include "base/hex.h"

namespace corvane {
namespace {

TEST(HexEncode, LowerCaseTwoDigitsPerByte) {
    const std::vector<std::uint8_t> all = {0x00, 0x01, 0x09, 0x0a, 0x0f, 0x10, 0x7f, 0x80, 0x9f, 0xa0, 0xff};
    EXPECT_EQ(hex_encode(all), "0001090a0f107f809fa0ff");
    EXPECT_EQ(hex_encode(std::string_view("\x00\xc3\xa9z", 4)), "00c3a97a");
    EXPECT_EQ(hex_encode(std::string_view()), "");
}

// A stream of `size` bytes ('a' + i % 26) handed out at most `step` bytes per read; fails at `fail_at`
// bytes read when that is set.
struct FakeStream {
    std::size_t size = 0;
    std::size_t step = SIZE_MAX;
    std::size_t fail_at = SIZE_MAX;
    std::size_t at = 0;
    std::size_t reads = 0;
    std::optional<std::size_t> operator()(std::span<char> into) {
        ++reads;
        if (at >= fail_at) return std::nullopt;
        const std::size_t n = std::min({into.size(), step, size - at});
        for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<char>('a' + (at + i) % 26);
        at += n;
        return n;
    }
};

TEST(ReadAtMost, WholeStreamUpToTheLimitAndNothingPastIt) {
    struct Case {
        const char* name;
        std::size_t size, step, fail_at, limit;
        bool read;
    };
    const Case cases[] = {
        {"empty", 0, SIZE_MAX, SIZE_MAX, 0, true},
        {"exactly the limit", 1000, SIZE_MAX, SIZE_MAX, 1000, true},
        {"one byte over", 1001, SIZE_MAX, SIZE_MAX, 1000, false},
        {"many chunks", 100000, SIZE_MAX, SIZE_MAX, 100000, true},
        {"short reads", 5000, 7, SIZE_MAX, 5000, true},
        {"fails midway", 100000, SIZE_MAX, 20000, 200000, false},
        {"fails at once", 10, SIZE_MAX, 0, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStream stream{c.size, c.step, c.fail_at};
        std::optional<std::string> got = read_at_most(c.limit, std::ref(stream));
        ASSERT_EQ(got.has_value(), c.read);
        if (!c.read) continue;
        ASSERT_EQ(got->size(), c.size);
        for (std::size_t i = 0; i < c.size; ++i) ASSERT_EQ((*got)[i], static_cast<char>('a' + i % 26)) << i;
    }
}

// A huge body is refused after about one chunk past the limit, never read to its end.
TEST(ReadAtMost, StopsSoonAfterTheLimit) {
    FakeStream stream{std::size_t{1} << 30};
    EXPECT_FALSE(read_at_most(64 * 1024, std::ref(stream)));
    EXPECT_LE(stream.at, 64 * 1024 + 16 * 1024u);
}

}  // namespace
}  // namespace corvane
