/*
 * These tests drive the /scard web API through webapi_test::call and post against a simulated card
 * service. SetUp gives reader A a valid card and leaves reader B empty, then installs a manager
 * over them as the shared one; TearDown clears it again. Each test checks the reply's headers and
 * body, and then checks what reached the simulated slot (through its event log) and the manager's
 * state, such as idle time and open sessions.
 */
#include "PlxHttp/HttpScardResponse.h"

#include <gtest/gtest.h>

#include "Logging/LoggingTestSupport.h"
#include "Logging/LxLog.h"
#include "Platform/CardService/SimulatedCardService.h"
#include "PlxHttp/HttpScardTestSupport.h"
#include "tools/LogCapture.h"
#include "SmartCard/SmartCardManager.h"
#include "Util/CommonUtil.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::CardSlotState;
using platform::SimulatedReply;
using webapi_test::call;
using webapi_test::post;

class HttpScardResponseTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = platform::SimulatedSlotManager::create();
        readerA_ = service_->addSlot("Reader A", CardSlotState::ValidCard);
        readerB_ = service_->addSlot("Reader B", CardSlotState::Empty);
        // No case here waits for a card that does not answer: the waits only bound a hung
        // test, and must leave a simulated card that a loaded machine holds up time to answer.
        SmartCardManager::Waits waits;
        waits.slotLookup = 10s;
        waits.sessionBegin = 10s;
        waits.exchange = 10s;
        manager_ = SmartCardManager::create(service_, waits);
        // Installed as the shared manager so that the requests below act on these two readers;
        // TearDown resets it so that no later test finds this one.
        SmartCardManager::setSharedManager(manager_);
    }
    void TearDown() override { SmartCardManager::setSharedManager(nullptr); }

    // Keeps only the events that begin with "send " (rfind at position 0 matches only a prefix)
    // and strips those 5 characters, so "send 00A4040000" becomes "00A4040000".
    std::vector<std::string> sentCommands(const std::shared_ptr<platform::SimulatedSlot>& slot) {
        std::vector<std::string> sent;
        for (const auto& e : slot->log().events) {
            if (e.rfind("send ", 0) == 0) sent.push_back(e.substr(5));
        }
        return sent;
    }

    // Captures log output for the whole test; PathNotScardAndOtherMethodsAnswerEmpty reads "Path
    // not supported." from it.
    testtools::LogCapture log_;
    std::shared_ptr<platform::SimulatedSlotManager> service_;
    std::shared_ptr<platform::SimulatedSlot> readerA_, readerB_;
    std::shared_ptr<SmartCardManager> manager_;
};

const json kVersion = json({{"version", "1.4.0"}});

TEST_F(HttpScardResponseTest, PathDispatch) {
    const json list = post("/scard/list");
    ASSERT_TRUE(list.is_object());
    // Card statuses 302 and 303 follow the states given in SetUp: reader A has a valid card and
    // reader B is empty.
    EXPECT_EQ(list["readers"], json::parse(R"([{"name":"Reader A","cardstatus":302},{"name":"Reader B","cardstatus":303}])"));
    EXPECT_TRUE(list["errorcode"].is_number_integer());
    EXPECT_TRUE(list["errordetail"].is_number_integer());

    struct Case { const char* path; json expected; };
    // The table shows that the last path segment chooses the reply, so "/scard/x/list" lists while
    // "/scard/list/x" answers empty; "LIST" is accepted but "VERSION" is not.
    const Case cases[] = {
        {"/scard", kVersion},
        {"/scard/version", kVersion},
        {"/scard/", kVersion},
        {"/scard/x/version", kVersion},
        {"/scard/VERSION", json()},
        {"/scard/LIST", list},
        {"/scard/x/list", list},
        {"/scard/list/x", json()},
        {"/scard/unknown", json()},
        {"/scard/deletedoc/version", json()},  // the version reply, then deletedoc empties it
        {"/scard/apdu", json()},               // no reader segment: nothing to send to
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = call("POST", c.path);
        // Every path, including those with an empty body, gets status 200 and exactly this one
        // header.
        EXPECT_EQ(r->httpHeaders(), (std::map<std::string, std::string>{{"Content-Type", "application/json; charset=UTF-8"}}));
        EXPECT_EQ(r->status(), 200);
        if (c.expected.is_null()) EXPECT_EQ(webapi_test::bodyText(*r), "");
        else EXPECT_EQ(webapi_test::bodyJson(*r), c.expected);
    }

    // /scard/apdu/list: the reader list first, then the APDU reply for a reader named "list".
    json apdu = post("/scard/apdu/list", R"({"apducommands":[{"apdu":"00A40000"}]})");
    // The APDU reply replaces the list, so "readers" is gone; errorcode 200 is what the empty
    // reader B also gets below, since no reader named "list" exists.
    EXPECT_FALSE(apdu.contains("readers"));
    EXPECT_EQ(apdu["errorcode"], 200);
    EXPECT_EQ(apdu["apduresponses"], json::array());
}

TEST_F(HttpScardResponseTest, PathNotScardAndOtherMethodsAnswerEmpty) {
    // A capital "Scard", or a method other than GET or POST, gives an empty body that still
    // carries the JSON content type.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/Scard/list"}, {"POST", "/Scard/list"}, {"HEAD", "/scard/list"}, {"PUT", "/scard/version"}}) {
        SCOPED_TRACE(method + " " + path);
        auto r = call(method, path);
        EXPECT_EQ(webapi_test::bodyText(*r), "");
        EXPECT_EQ(r->httpHeaders().at("Content-Type"), "application/json; charset=UTF-8");
    }
    EXPECT_TRUE(log_.contains("Path not supported."));
}

TEST_F(HttpScardResponseTest, GetLogsUnhandledUrlAsErrorWithContextZero) {
    // The logger is registered only around the one call, so the single message counted below is
    // the one this GET produced.
    auto logger = std::make_shared<logging_test::RecordingLogger>();
    LxLog::addLogger(logger);
    auto r = call("GET", "/scard/list");
    // The error is logged synchronously: it is there when the creation returns.
    auto messages = logger->messages();
    LxLog::removeLogger(logger);
    EXPECT_EQ(webapi_test::bodyText(*r), "");
    EXPECT_EQ(r->httpHeaders().at("Content-Type"), "application/json; charset=UTF-8");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(*messages[0]->logMsg, "Unhandled URL. https://localhost:31505/scard/list");
    EXPECT_EQ(messages[0]->logContext, 0);
    EXPECT_EQ(messages[0]->logFlag, LogFlagError);
}

TEST_F(HttpScardResponseTest, StatusByPercentEncodedNameAndUnknownReader) {
    // The scan left the raw state of the empty reader as the detail.
    EXPECT_EQ(post("/scard/status/Reader%20A"), json({{"errorcode", 0}, {"errordetail", 1}, {"cardstatus", 302}}));
    EXPECT_EQ(post("/scard/STATUS/Reader%20B")["cardstatus"], 303);
    // No such reader: the status of state 0 (Missing).
    EXPECT_EQ(post("/scard/status/reader%20a")["cardstatus"], 200);
}

TEST_F(HttpScardResponseTest, ApduWithThreeCommandsWhereTheSecondFails) {
    // Commands whose INS byte (index 1) is 0xB0 fail with status 6A82 and an error; every other
    // command gets 6F10 with 9000.
    readerA_->script([](platform::SimulatedCardScript& s) {
        s.handler = [](const platform::Bytes& command) {
            if (command.size() > 1 && command[1] == 0xB0) return SimulatedReply{std::nullopt, 0x6A82, platform::Error{"Sim", 7, "failed", {}}};
            return SimulatedReply{platform::Bytes{0x6F, 0x10}, 0x9000, std::nullopt};
        };
    });
    json reply = post("/scard/apdu/Reader%20A",
                      R"({"apducommands":[{"apdu":"00A4040000"},{"apdu":"00B0000010"},{"apdu":"00CA9F7F00"}],"session":"s1","timeout":"30"})");
    // The body's "timeout" string "30" becomes the manager's idle time in seconds.
    EXPECT_EQ(manager_->idleTimeSeconds(), 30);
    EXPECT_EQ(sentCommands(readerA_), (std::vector<std::string>{"00A4040000", "00B0000010", "00CA9F7F00"}));
    ASSERT_EQ(reply["apduresponses"].size(), 3u);
    EXPECT_EQ(reply["apduresponses"][0], json({{"apdu", "6F109000"}}));
    // The failed command's status comes back as lowercase hex without data, unlike the uppercase
    // data-plus-status of the others.
    EXPECT_EQ(reply["apduresponses"][1]["apdu"], "6a82");
    EXPECT_EQ(reply["apduresponses"][2]["apdu"], "6F109000");
    EXPECT_EQ(reply["errorcode"], 0);
    EXPECT_EQ(reply["errordetail"], 0);  // as the last command left it
    // All three commands of one request ran in a single session start.
    EXPECT_EQ(readerA_->log().begins, 1);
}

TEST_F(HttpScardResponseTest, ApduToAnEmptyReaderAndBodiesThatAreNoObject) {
    // The empty reader gets errorcode 200 and no responses for either command.
    json empty = post("/scard/apdu/Reader%20B", R"({"apducommands":[{"apdu":"00A4"},{"apdu":"00B0"}]})");
    EXPECT_EQ(empty["errorcode"], 200);
    EXPECT_EQ(empty["apduresponses"], json::array());

    // Each of these malformed bodies still yields an "apduresponses" array.
    for (const char* body : {"[]", "not json", "5", R"({"apducommands":"00A4"})", R"({"apducommands":[1,null,{"apdu":[]}]})"}) {
        SCOPED_TRACE(body);
        json r = post("/scard/apdu/Reader%20A", body);
        EXPECT_TRUE(r["apduresponses"].is_array());
    }
    // A body that is no object sends nothing and sets an idle time of 0.
    size_t before = sentCommands(readerA_).size();
    post("/scard/apdu/Reader%20A", "[]");
    EXPECT_EQ(manager_->idleTimeSeconds(), 0);
    EXPECT_EQ(sentCommands(readerA_).size(), before);
}

TEST_F(HttpScardResponseTest, PinProtectedApduIsUnmaskedWithAKeyFromGetref) {
    // The reply holds exactly a numeric "ref" and a "data" hex string that decodes to a 16-byte
    // key.
    json key = post("/scard/getref");
    ASSERT_TRUE(key["ref"].is_number_unsigned() || key["ref"].is_number_integer());
    ASSERT_TRUE(key["data"].is_string());
    EXPECT_EQ(key.size(), 2u);
    auto ref = key["ref"].get<uint32_t>();
    ByteBuffer k = CommonUtil::dataFromHexString(std::string_view(key["data"].get_ref<const std::string&>()));
    ASSERT_EQ(k.size(), 16u);

    // VERIFY 00 20 00 81 04 with the PIN 31 32 33 34 at offset 5, masked by the page.
    const ByteBuffer pin = {0x31, 0x32, 0x33, 0x34};
    // The frame is FF FF 01 04, then the ref big-endian, then 05 and 04 (the PIN's offset and
    // length), then the command header; the masked PIN follows.
    ByteBuffer text = {0xFF, 0xFF, 0x01, 0x04, uint8_t(ref >> 24), uint8_t(ref >> 16), uint8_t(ref >> 8), uint8_t(ref), 0x05, 0x04,
                       0x00, 0x20, 0x00, 0x81, 0x04};
    // Each PIN byte j is XORed with k[j] and k[4+j]; for example, the first byte sent is 0x31 ^
    // k[0] ^ k[4], and the card must then receive plain 31 32 33 34.
    for (size_t j = 0; j < pin.size(); ++j) text.push_back(pin[j] ^ k[j] ^ k[pin.size() + j]);
    std::string hex = CommonUtil::hexStringFromData(text, true);
    json reply = post("/scard/apdu/Reader%20A", json({{"apducommands", json::array({json({{"apdu", hex}})})}, {"session", "p"}}).dump());
    EXPECT_EQ(reply["apduresponses"].size(), 1u);
    EXPECT_EQ(sentCommands(readerA_), (std::vector<std::string>{"002000810431323334"}));
}

TEST_F(HttpScardResponseTest, DisconnectEndsTheSessionsOfItsId) {
    post("/scard/apdu/Reader%20A", R"({"apducommands":[{"apdu":"00A40000"}],"session":"s1"})");
    post("/scard/apdu/Reader%20A", R"({"apducommands":[{"apdu":"00A40000"}],"session":"s1"})");
    // Two requests with the same session id share one session start and one open session.
    EXPECT_EQ(readerA_->log().begins, 1);
    EXPECT_EQ(readerA_->log().openSessions, 1);

    // A disconnect for a different id leaves the "s1" session open.
    auto other = call("POST", "/scard/disconnect", R"({"session":"other"})");
    EXPECT_EQ(readerA_->log().openSessions, 1);
    auto r = call("POST", "/scard/disconnect", R"({"session":"s1"})");
    // The disconnect answers with an empty body and ends the card session in both the slot and the
    // manager.
    EXPECT_EQ(webapi_test::bodyText(*r), "");
    EXPECT_EQ(readerA_->log().openSessions, 0);
    EXPECT_TRUE(manager_->cardSessions().empty());
}

}  // namespace
