/*
 * Builds document keys, reads them back from JSON and decides their expiry. The hex text of the
 * key bytes is made once, at construction, and both dataInHexString and jsonDict serve it.
 */
#include "Model/SessionKeyReference.h"

#include "Platform/Format.h"
#include "Util/CommonUtil.h"

// data_ is declared before dataInHexString_, so it is already moved in when the hex text is made
// from it.
SessionKeyReference::SessionKeyReference(std::uint64_t referenceNumber, ByteBuffer data,
                                         platform::BootClock::time_point created)
    : referenceNumber_(referenceNumber),
      data_(std::move(data)),
      timestamp_(created),
      dataInHexString_(CommonUtil::hexStringFromData(data_)) {}

SessionKeyReference::SessionKeyReference(std::uint64_t referenceNumber, ByteBuffer data)
    : SessionKeyReference(referenceNumber, std::move(data), platform::BootClock::now()) {}

SessionKeyReference SessionKeyReference::fromJsonString(std::string_view json) {
    SessionKeyReference key;
    // Parsing runs without a callback and without exceptions: a text that does not parse yields a
    // non-object, and the default key comes back with reference 0, empty data and no timestamp.
    const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
    if (!parsed.is_object()) return key;
    if (auto ref = parsed.find("ref"); ref != parsed.end() && ref->is_number()) {
        // A negative or fractional number is taken the way an unsigned conversion takes it.
        if (ref->is_number_unsigned()) key.referenceNumber_ = ref->get<std::uint64_t>();
        else if (ref->is_number_integer()) key.referenceNumber_ = static_cast<std::uint64_t>(ref->get<std::int64_t>());
        else {
            const double d = ref->get<double>();
            // A fraction is truncated, so 3.7 gives 3; a double below 0 or at 2^64 and above,
            // where the conversion would be undefined, gives 0.
            key.referenceNumber_ = d >= 0 && d < 18446744073709551616.0 ? static_cast<std::uint64_t>(d) : 0;
        }
    }
    if (auto data = parsed.find("data"); data != parsed.end() && data->is_string()) {
        // The text is kept as read, so jsonDict writes back this text and not a fresh encoding of
        // data_.
        key.dataInHexString_ = data->get<std::string>();
        key.data_ = CommonUtil::dataFromHexString(std::string_view(key.dataInHexString_));
    }
    return key;
}

bool SessionKeyReference::expired(platform::BootClock::time_point now) const { return expired(now, kLifetime); }

bool SessionKeyReference::expired(platform::BootClock::time_point now, std::chrono::nanoseconds lifetime) const {
    // A key read back from JSON has no timestamp, so it is always expired.
    if (!timestamp_) return true;
    // The comparison is strict: for a key made at t with 300 seconds, now = t+300s is still valid,
    // while t+300s plus 1ns is expired.
    return *timestamp_ + lifetime < now;
}

bool SessionKeyReference::expired() const { return expired(platform::BootClock::now()); }

nlohmann::json SessionKeyReference::jsonDict() const {
    return nlohmann::json{{"ref", referenceNumber_}, {"data", dataInHexString_}};
}

std::string SessionKeyReference::keyInHexString() const {
    return CommonUtil::hexStringFromData(CommonUtil::dataFromInt64(referenceNumber_));
}

std::string SessionKeyReference::description() const {
    return platform::format("%@ [ref:%lu, data:%@]", "SessionKeyReference", referenceNumber_, Bytes::description(data_));
}
