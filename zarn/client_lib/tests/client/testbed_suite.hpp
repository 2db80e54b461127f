// A test suite that shares one vesk-testbed child process, started before its first test and
// ended after its last, and a token generator for the program's access key.
#pragma once

#include "zarn/client_lib/tests/client/testbed_process.hpp"
#include "zarn/common/token/generator.hpp"

#include <gtest/gtest.h>

namespace zarn::client::test {

class TestbedSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testbed_ = new TestbedProcess(VESK_TESTBED_PATH);
        if (testbed_->error().empty()) {
            auto g = token::TokenGenerator::from_access_key(testbed_->field("access_key"));
            if (g) generator_ = new token::TokenGenerator(std::move(g).value());
        }
    }
    static void TearDownTestSuite() {
        delete generator_;
        generator_ = nullptr;
        delete testbed_;
        testbed_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(testbed_->error().empty()) << testbed_->error();
        ASSERT_TRUE(generator_) << testbed_->start_line();
    }

    inline static TestbedProcess* testbed_ = nullptr;
    inline static token::TokenGenerator* generator_ = nullptr;
};

}  // namespace zarn::client::test
