#include "httpserver/net/loop_choice.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace httpserver {
namespace {

TEST(ChooseLoop, FollowsTheProcessorWithinAMargin) {
    struct Case {
        std::optional<unsigned> cpu;
        std::vector<std::size_t> held;
        std::size_t turn;
        std::size_t want;
    };
    const Case cases[] = {
        {std::nullopt, {5, 5}, 1, 1},     // no processor known: whose turn it is
        {3, {0, 0}, 0, 1},                // processor 3 of two loops
        {0, {12, 10}, 1, 0},              // ahead, but within the margin of 2
        {0, {13, 10}, 1, 1},              // past it: the least-held loop
        {0, {140, 120, 130}, 2, 0},       // a margin of 390/16 = 24
        {0, {150, 120, 120}, 2, 2},       // past it: ties go from the turn on
        {0, {150, 120, 160}, 2, 1},       // wrapping round
        {5, {4, 4, 4}, 1, 2},             // 5 % 3
        {std::nullopt, {9, 0, 0}, 0, 1},  // the turn's own loop is past the margin
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseLoop(c.cpu, c.held, c.turn), c.want)
            << "cpu " << (c.cpu ? static_cast<int>(*c.cpu) : -1) << " turn " << c.turn;
    }
}

// Places n connections one after another, the i-th coming from cpu_of(i); returns the loop of each.
template <class CpuOf>
std::vector<std::size_t> place(std::size_t loops, std::size_t n, CpuOf cpu_of) {
    std::vector<std::size_t> held(loops, 0), placed;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t loop = ChooseLoop(cpu_of(i), held, i % loops);
        ++held[loop];
        placed.push_back(loop);
    }
    return placed;
}

TEST(ChooseLoop, KeepsTwoClientsApartAndSpreadsALoneOne) {
    // Two client threads on two processors, connecting in turns: each keeps to one loop.
    auto two = place(2, 256, [](std::size_t i) { return static_cast<unsigned>(i % 2); });
    for (std::size_t i = 0; i < two.size(); ++i) EXPECT_EQ(two[i], i % 2) << i;

    // One client thread: every connection wants loop 0, yet both loops end up even.
    auto lone = place(2, 256, [](std::size_t) { return 0U; });
    std::size_t on_first = 0;
    for (std::size_t loop : lone) on_first += loop == 0 ? 1 : 0;
    EXPECT_LE(on_first, 128U + 16U);
    EXPECT_GE(on_first, 128U);
}

}  // namespace
}  // namespace httpserver
