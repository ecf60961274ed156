#pragma once
// The records the desktop program's commands answer the page with, and their
// JSON form: keys in field order, every key written, absent values as null.
// The templates below take the JSON type as a parameter, so that this header needs only the
// library's forward declarations; the sources that build the records include the whole of it.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/queue.hpp"
#include "core/transfer.hpp"
#include "jobs/job.hpp"

namespace kestrin::ui {

// An optional field of an answer or an event: its value, or null when absent.
template <class T, class Json = nlohmann::ordered_json>
[[nodiscard]] Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

struct DashboardStatus {
    std::string url;
    bool has_api_key = false;
    bool enabled = false;
    bool is_registered = false;

    friend bool operator==(const DashboardStatus&, const DashboardStatus&) = default;
};

struct TelemetryStatus {
    bool enabled = false;
    std::string endpoint;

    friend bool operator==(const TelemetryStatus&, const TelemetryStatus&) = default;
};

struct RegistrationResult {
    std::string agent_id;
    bool success = false;

    friend bool operator==(const RegistrationResult&, const RegistrationResult&) = default;
};

// A status inside a TransferRecord: "queued", "running", "paused", "completed",
// "failed" or "deadletter" (one word, unlike the stored "dead_letter").
[[nodiscard]] std::string_view transfer_status_json(core::TransferStatus status);

[[nodiscard]] nlohmann::ordered_json to_json(const jobs::Job& job);
[[nodiscard]] nlohmann::ordered_json to_json(const jobs::JobRun& run);
[[nodiscard]] nlohmann::ordered_json to_json(const core::TransferRecord& record);
[[nodiscard]] nlohmann::ordered_json to_json(const core::TransferStats& stats);
[[nodiscard]] nlohmann::ordered_json to_json(const DashboardStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json(const TelemetryStatus& status);
[[nodiscard]] nlohmann::ordered_json to_json(const RegistrationResult& result);

// A list answers as an array of the records.
template <class T, class Json = nlohmann::ordered_json>
[[nodiscard]] Json to_json(const std::vector<T>& records) {
    auto out = Json::array();
    for (const auto& r : records) out.push_back(to_json(r));
    return out;
}

// An answer that may find nothing: the record or null.
template <class T, class Json = nlohmann::ordered_json>
[[nodiscard]] Json to_json(const std::optional<T>& record) {
    return record ? Json(to_json(*record)) : Json(nullptr);
}

// The compact text of an answer (no spaces or line breaks). Text that is not
// UTF-8 is written with replacement characters rather than failing the answer.
[[nodiscard]] std::string answer_text(const nlohmann::ordered_json& value);

// A record's answer text appended to `out`: the same text as answer_text(to_json(record)),
// written straight from the fields, so that a list of every row costs its text and no more.
void append_json(std::string& out, const core::TransferRecord& record);
void append_json(std::string& out, const jobs::Job& job);
// A JSON string of `text` appended to `out`, as answer_text writes one.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kestrin::ui
