// Checks shared by the rule-table hook tests: listing rows and the answer of
// a changing hook.
#pragma once

#include "tests/module_host.h"

#include <ostream>
#include <string>
#include <vector>

namespace ruletest {

// One row of a listing test: the rules stored, and the entry lines the list
// text must show for them.
template <class Record>
struct ListCase {
    const char *intent;
    std::vector<Record> rules;
    std::string lines;  // entry lines between the header and "]"
};

template <class Record>
void PrintTo(const ListCase<Record> &c, std::ostream *os) {
    *os << c.intent;
}

// A list reply: answered once, exactly the text, and valid JSON.
inline void expectList(const testhost::Call &c, const std::string &text) {
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.text, text);
    EXPECT_TRUE(testhost::parseJson(c.text)) << c.text;
}

// A set or delete hook's answer: the acknowledgement once, after exactly
// one commit and one firewall reload.
inline void expectAcknowledged(const testhost::Call &c) {
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.answers, 1);
    EXPECT_EQ(c.first, "0");
    EXPECT_EQ(c.second, "reserv");
    EXPECT_EQ(c.commitsAfter - c.commitsBefore, 1u);
    EXPECT_EQ(c.commitsAtAnswer, c.commitsAfter) << "committed before the answer";
    EXPECT_EQ(c.reloadsAtAnswer, 1) << "reloaded once, before the answer";
}

}  // namespace ruletest
