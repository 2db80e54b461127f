// instance_uid is made once per process, so its life is checked in a binary of its own.
#include "zarn/common/core/fatal.hpp"
#include "zarn/common/token/random.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace zarn::token;

// The first call runs with a random source that always fails and must throw Fatal. After the
// default source is restored, eight threads race the retried first use and must all see one value.
// That value is the same stored string on every later call, and a fresh random_uuid differs from
// it.
TEST(InstanceUid, FailedFirstUseIsRetriedThenStaysFixed) {
    detail::set_random_source([](std::span<std::uint8_t>, std::string& error) {
        error = "no entropy";
        return false;
    });
    EXPECT_THROW(instance_uid(), zarn::core::Fatal);
    detail::set_random_source({});

    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = instance_uid(); });
    for (auto& t : threads) t.join();

    const std::string& first = instance_uid();
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){4}-[0-9A-F]{8}"))) << first;
    for (const auto& s : seen) EXPECT_EQ(s, first);
    // Equal addresses show instance_uid hands back a reference to one stored string rather than a
    // new copy.
    EXPECT_EQ(&instance_uid(), &first);
    EXPECT_NE(random_uuid(), first);
}
