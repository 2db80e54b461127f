/*
 * Walks the three linked lists exposed by the stub records header (class records, method blocks
 * and enumeration records) and checks how they pair up and how many there are. The one class
 * record with a module set is taken as the exception record. Every other class record must own
 * exactly one method block, and every block must point at one of those classes.
 */
#include "src/stubs/records.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace vesk::stubs {
namespace {

// Every class of the module has one class record and one method block, the exception one
// class record and no block, and each enumeration one enumeration record: 38 in all.
TEST(StubRecords, OneRecordPerClassEnumerationAndBlock) {
    // Only classes without a module get a counter here, so a block that points at the exception
    // record fails the membership assertion below.
    std::map<const ClassRecord*, int> blocks_of;
    std::set<std::string> class_names;
    const ClassRecord* exception = nullptr;
    int classes = 0;
    for (const ClassRecord* c = class_records(); c; c = c->next) {
        ++classes;
        EXPECT_TRUE(class_names.insert(c->name).second) << c->name;
        // A non-null module marks the exception record, and the EXPECT_EQ catches a second one.
        if (c->module) {
            EXPECT_EQ(exception, nullptr);
            exception = c;
        } else {
            blocks_of[c] = 0;
        }
    }
    int blocks = 0;
    for (const MethodBlock* b = method_blocks(); b; b = b->next) {
        ++blocks;
        ASSERT_TRUE(blocks_of.count(b->cls)) << "a block of an unregistered class";
        ++blocks_of[b->cls];
        EXPECT_GT(b->line, 0);
    }
    std::set<std::string> enum_names;
    int enums = 0;
    for (const EnumRecord* e = enum_records(); e; e = e->next) {
        ++enums;
        EXPECT_TRUE(enum_names.insert(e->name).second) << e->name;
        EXPECT_FALSE(class_names.count(e->name)) << e->name;
        for (const EnumMember& m : e->members) EXPECT_STREQ(m.doc, "");
    }
    for (const auto& [cls, n] : blocks_of) EXPECT_EQ(n, 1) << cls->name;

    EXPECT_EQ(classes, 18);
    EXPECT_EQ(blocks, 17);
    EXPECT_EQ(enums, 3);
    // 18 + 17 + 3 = 38. Seventeen blocks at one per class are the 18 classes less the exception.
    EXPECT_EQ(classes + blocks + enums, 38);
    ASSERT_NE(exception, nullptr);
    EXPECT_STREQ(exception->module, "vesk_voice");
    EXPECT_STREQ(exception->name, "PyVeskError");
    EXPECT_STREQ(exception->doc, "");
    ASSERT_EQ(exception->bases.size(), 1u);
    EXPECT_STREQ(exception->bases[0].annotation, "builtins.Exception");
    EXPECT_EQ(enum_names, (std::set<std::string>{"VeskNoiseSuppressionLevel", "VeskGainControllerVersion",
                                                  "VeskCryptoPeerStatus"}));
}

}  // namespace
}  // namespace vesk::stubs
