#include "Core/RequestBodyBudget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A budget of 1000 bytes; bodies over 100 bytes (large) hold at most 800 among them; bodies of
// at most apiBodyLength take nothing.
std::shared_ptr<RequestBodyBudget> smallBudget(uint64_t apiBodyLength) {
    return std::make_shared<RequestBodyBudget>(1000, 200, 100, apiBodyLength);
}

struct Step {
    int request;     // which request's reservation
    uint64_t bytes;  // taken; 0: the request is released
    bool fits;
    uint64_t used, largeUsed;  // after the step
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    uint64_t apiBodyLength = 0;
};

TEST(RequestBodyBudgetTest, TakesFitTheLimitAndLargeBodiesLeaveTheReserve) {
    const Script scripts[] = {
        {"small bodies may fill the whole budget",
         {{0, 100, true, 100, 0}, {1, 100, true, 200, 0}, {3, 100, true, 300, 0},
          {4, 100, true, 400, 0}, {5, 100, true, 500, 0}, {6, 100, true, 600, 0}, {7, 100, true, 700, 0},
          {8, 100, true, 800, 0}, {9, 100, true, 900, 0}, {10, 100, true, 1000, 0}, {11, 1, false, 1000, 0},
          {4, 0, true, 900, 0}, {11, 1, true, 901, 0}}},
        {"large bodies hold at most the budget less the reserve",
         {{0, 500, true, 500, 500}, {1, 400, false, 500, 500}, {1, 300, true, 800, 800}, {2, 1, true, 801, 800},
          {2, 100, false, 801, 800}, {3, 100, true, 901, 800}, {0, 0, true, 401, 300}, {2, 100, true, 501, 401}}},
        // A chunked body grows chunk by chunk: once it passes the small length, what it held
        // as a small body counts among the large ones too.
        {"a body that grows large brings its small bytes along",
         {{0, 60, true, 60, 0}, {0, 60, true, 120, 120}, {1, 700, false, 120, 120}, {1, 680, true, 800, 800},
          {2, 90, true, 890, 800}, {2, 20, false, 890, 800}, {0, 0, true, 770, 680}, {2, 20, true, 790, 790}}},
        {"nothing beyond the limit, however it is asked for",
         {{0, 1001, false, 0, 0}, {0, UINT64_MAX, false, 0, 0}, {0, 0, true, 0, 0}, {1, 0, true, 0, 0}}},
        // However full the budget, a body of an API call's length is taken; one that grows past
        // that length brings all it holds into the budget, or does not grow.
        {"bodies of an API call's length take nothing",
         {{0, 10, true, 0, 0}, {1, 100, true, 100, 0}, {2, 100, true, 200, 0}, {3, 100, true, 300, 0},
          {4, 100, true, 400, 0}, {5, 100, true, 500, 0}, {6, 100, true, 600, 0}, {7, 100, true, 700, 0},
          {8, 100, true, 800, 0}, {9, 100, true, 900, 0}, {10, 100, true, 1000, 0}, {11, 4, true, 1000, 0},
          {11, 6, true, 1000, 0}, {11, 1, false, 1000, 0}, {0, 1, false, 1000, 0}, {1, 0, true, 900, 0},
          {0, 1, true, 911, 0}, {11, 79, true, 1000, 0}, {2, 0, true, 900, 0}, {11, 12, true, 912, 101}},
         10},
        {"a body past an API call's length and the small length at once",
         {{0, 5, true, 0, 0}, {0, 96, true, 101, 101}, {0, 0, true, 0, 0}, {1, 801, false, 0, 0}, {1, 10, true, 0, 0}},
         10},
    };
    for (const Script& script : scripts) {
        SCOPED_TRACE(script.name);
        auto budget = smallBudget(script.apiBodyLength);
        std::vector<std::unique_ptr<RequestBodyBudget::Reservation>> requests;
        for (int i = 0; i < 12; ++i) requests.push_back(std::make_unique<RequestBodyBudget::Reservation>(budget));
        for (size_t i = 0; i < script.steps.size(); ++i) {
            const Step& step = script.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            RequestBodyBudget::Reservation& request = *requests[static_cast<size_t>(step.request)];
            if (step.bytes == 0) {
                request.release();
            } else {
                EXPECT_EQ(request.take(step.bytes), step.fits);
            }
            EXPECT_EQ(budget->used(), step.used);
            EXPECT_EQ(budget->usedByLargeBodies(), step.largeUsed);
        }
        // Every reservation gives back what it holds when it goes, once.
        for (auto& request : requests) request->release();
        EXPECT_EQ(budget->used(), 0u);
        EXPECT_EQ(budget->usedByLargeBodies(), 0u);
        requests.clear();
        EXPECT_EQ(budget->used(), 0u);
    }
}

TEST(RequestBodyBudgetTest, AReservationWithoutABudgetTakesAnything) {
    RequestBodyBudget::Reservation none;
    EXPECT_TRUE(none.take(UINT64_MAX));
    none.release();
}

// Connections on many queues take and give back at once: the limits hold at every moment and
// everything comes back.
TEST(RequestBodyBudgetTest, ManyThreadsTakeAndGiveBack) {
    auto budget = std::make_shared<RequestBodyBudget>(10000, 2000, 100);
    std::atomic<bool> overLimit{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                RequestBodyBudget::Reservation request(budget);
                const uint64_t bytes = static_cast<uint64_t>((i * 37 + t * 11) % 700) + 1;
                if (request.take(bytes) && request.take(bytes / 2 + 1)) {
                    if (budget->used() > budget->limit() ||
                        budget->usedByLargeBodies() > budget->limit() - budget->smallBodyReserve()) {
                        overLimit = true;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overLimit);
    EXPECT_EQ(budget->used(), 0u);
    EXPECT_EQ(budget->usedByLargeBodies(), 0u);
}

}  // namespace
