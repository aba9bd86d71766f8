#include "Platform/CardService/ReaderStartGate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using platform::ReaderStartGate;

// A gate that three cards, a, b and c, entered in that order; the starts and cancels it ran so
// far, in order ("start a", "cancel b").
class ReaderStartGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [owner, name] : {std::pair{&a, "a"}, {&b, "b"}, {&c, "c"}}) {
            gate.enter(owner, step("start", name), step("cancel", name));
        }
    }
    ReaderStartGate::Step step(const std::string& what, const std::string& name) {
        return [this, what, name] { steps.push_back(what + " " + name); };
    }

    ReaderStartGate gate;
    int a = 0, b = 0, c = 0;
    std::vector<std::string> steps;
};

TEST_F(ReaderStartGateTest, StartsRunOneAtATimeInTheOrderTheyCame) {
    EXPECT_EQ(steps, std::vector<std::string>{"start a"});
    EXPECT_EQ(gate.waiting(), 2u);
    gate.leave();
    gate.leave();
    EXPECT_EQ(steps, (std::vector<std::string>{"start a", "start b", "start c"}));
    gate.leave();
    // Free again: the next start runs at once.
    gate.enter(&a, step("start", "d"), step("cancel", "d"));
    EXPECT_EQ(steps.back(), "start d");
}

TEST_F(ReaderStartGateTest, AWithdrawnStartIsCancelledAndNeverMade) {
    gate.withdraw(&b);
    gate.withdraw(&a);  // under way: not the gate's to stop
    EXPECT_EQ(steps, (std::vector<std::string>{"start a", "cancel b"}));
    gate.leave();
    gate.leave();
    EXPECT_EQ(steps, (std::vector<std::string>{"start a", "cancel b", "start c"}));
    EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
