/*
 * Turns the program's records (transfers, jobs, job runs, stats, dashboard, telemetry and
 * registration results) into JSON, either as an ordered_json tree or written straight into an
 * answer's text. Each record's members are listed once in a template that takes either writer:
 * ObjectText appends to a string, ObjectTree fills a tree, so both forms carry the same members in
 * the same order. Text written directly goes through append_json_string, which escapes it and
 * replaces ill-formed UTF-8; answer_text gets the same replacement from the JSON library's replace
 * handler.
 */
#include "ui/records.hpp"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

namespace kestrin::ui {
namespace {

using nlohmann::ordered_json;

// The bytes written once in place of each ill-formed UTF-8 sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at`, or 0 when it is not one; `good` is then
// how many of its bytes began a sequence that went wrong (0: the first byte is no lead byte).
std::size_t utf8_sequence(std::string_view text, std::size_t at, std::size_t& good) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    good = 0;
    std::size_t length = 0;
    // Only the second byte has a narrower range for some lead bytes; every later byte must lie in
    // 0x80..0xBF.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and leads above 0xF4 would
    // exceed U+10FFFF, so they fall to the final branch and return 0 with good still 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 the second byte must be at least 0xA0 (no overlong forms); after 0xED at most
        // 0x9F (no surrogates); 0xF0 and 0xF4 bound four-byte forms the same way.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // good is set before each check, so it counts the bytes already accepted. For "\xE2\x41":
        // k=1 sets good=1, 0x41 is out of range, and the caller skips only the lead, reading the
        // 'A' again as a plain character. A sequence cut off by the end of the text, such as
        // "\xE2\x82", returns 0 with good=2.
        good = k;
        if (at + k >= text.size()) return 0;
        const unsigned char b = byte(at + k);
        if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return length;
}

// Writes an object's members one after another, straight into the answer's text.
class ObjectText {
  public:
    // The opening brace is written here, but nothing closes the object on its own: the caller must
    // call close() once, after the last field.
    explicit ObjectText(std::string& out) : out_(out) { out_ += '{'; }
    void close() { out_ += '}'; }

    void field(std::string_view key, std::string_view value) {
        name(key);
        append_json_string(out_, value);
    }
    void field(std::string_view key, const std::string& value) { field(key, std::string_view(value)); }
    void field(std::string_view key, const char* value) { field(key, std::string_view(value)); }
    // A bool takes this overload rather than the integer template, since a non-template exact
    // match wins.
    void field(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
    }
    template <class Int>
    requires std::is_integral_v<Int>
    void field(std::string_view key, Int value) {
        name(key);
        // Every integer type is widened to long long or unsigned long long by its signedness, so
        // one format call writes each as decimal digits.
        fmt::format_to(
            std::back_inserter(out_), "{}",
            static_cast<std::conditional_t<std::is_signed_v<Int>, long long, unsigned long long>>(value));
    }
    template <class T>
    void field(std::string_view key, const std::optional<T>& value) {
        if (value) {
            field(key, *value);
        } else {
            name(key);
            out_ += "null";
        }
    }
    void field(std::string_view key, const std::vector<std::string>& values) {
        name(key);
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_ += ',';
            append_json_string(out_, values[i]);
        }
        out_ += ']';
    }
    // A member whose value is written as the JSON tree's text (small and rare: a job's hooks).
    void field(std::string_view key, const ordered_json& value) {
        name(key);
        out_ += answer_text(value);
    }

  private:
    // A comma goes before every member but the first. The key is copied as is, without escaping;
    // the field lists pass only plain literals.
    void name(std::string_view key) {
        if (!first_) out_ += ',';
        first_ = false;
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string& out_;
    bool first_ = true;
};

// Builds the same members as a JSON tree.
struct ObjectTree {
    template <class T>
    void field(std::string_view key, const T& value) {
        out[std::string(key)] = value;
    }
    template <class T>
    void field(std::string_view key, const std::optional<T>& value) {
        // An empty optional becomes null through or_null; a set one stores its value.
        out[std::string(key)] = or_null(value);
    }
    ordered_json out = ordered_json::object();
};

// Each record's fields, said once in the order its answer lists them, for either writer.
template <class Writer>
void transfer_record_fields(Writer& o, const core::TransferRecord& record) {
    o.field("id", record.id);
    o.field("source", record.source);
    o.field("destination", record.destination);
    o.field("protocol", record.protocol);
    o.field("status", transfer_status_json(record.status));
    o.field("bytes_total", record.bytes_total);
    o.field("bytes_transferred", record.bytes_transferred);
    o.field("created_at", record.created_at);
    o.field("started_at", record.started_at);
    o.field("completed_at", record.completed_at);
    o.field("error_message", record.error_message);
    o.field("checksum", record.checksum);
    o.field("retry_count", record.retry_count);
    o.field("encryption_enabled", record.encryption_enabled);
    o.field("max_bandwidth_mbps", record.max_bandwidth_mbps);
    o.field("chunk_size", record.chunk_size);
    o.field("checkpoint_offset", record.checkpoint_offset);
}

template <class Writer>
void job_fields(Writer& o, const jobs::Job& job) {
    o.field("id", job.id);
    o.field("name", job.name);
    o.field("schedule", job.schedule);
    o.field("source", job.source);
    o.field("destination", job.destination);
    o.field("protocol", job.protocol);
    o.field("enabled", job.enabled);
    o.field("created_at", job.created_at);
    o.field("last_run_at", job.last_run_at);
    o.field("next_run_at", job.next_run_at);
    o.field("server_job_id", job.server_job_id);
    o.field("max_retries", job.max_retries);
    o.field("retry_backoff_ms", job.retry_backoff_ms);
    o.field("encryption_enabled", job.encryption_enabled);
    o.field("max_bandwidth_mbps", job.max_bandwidth_mbps);
    // The hooks are converted to a tree and written as that tree's compact text, or as null when
    // the job has none.
    o.field("hooks", job.hooks ? core::to_json(*job.hooks) : ordered_json(nullptr));
    o.field("exclude_patterns", job.exclude_patterns);
    o.field("host", job.host);
    o.field("port", job.port);
    o.field("username", job.username);
    o.field("password", job.password);
    o.field("private_key_path", job.private_key_path);
    o.field("compression", job.compression);
    o.field("compression_level", job.compression_level);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        // Printable ASCII other than the quote and backslash is copied as a run in one append;
        // 0x7F counts as printable here.
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            // A run of plain characters goes in one piece.
            std::size_t end = at + 1;
            while (end < text.size()) {
                const auto d = static_cast<unsigned char>(text[end]);
                if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
                ++end;
            }
            out.append(text.substr(at, end - at));
            at = end;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                ++at;
                continue;
            case '\\':
                out += "\\\\";
                ++at;
                continue;
            case '\b':
                out += "\\b";
                ++at;
                continue;
            case '\t':
                out += "\\t";
                ++at;
                continue;
            case '\n':
                out += "\\n";
                ++at;
                continue;
            case '\f':
                out += "\\f";
                ++at;
                continue;
            case '\r':
                out += "\\r";
                ++at;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
            ++at;
            continue;
        }
        // Only bytes of 0x80 and above reach this point; each is checked as the start of a UTF-8
        // sequence.
        std::size_t good = 0;
        const std::size_t length = utf8_sequence(text, at, good);
        if (length == 0) {
            // One replacement for the broken sequence; a byte that broke it is read again.
            out += kReplacement;
            at += good == 0 ? 1 : good;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    out += '"';
}

// The answer's text for a transfer record, with the same members in the same order as
// to_json(record).
void append_json(std::string& out, const core::TransferRecord& record) {
    ObjectText o(out);
    transfer_record_fields(o, record);
    o.close();
}

void append_json(std::string& out, const jobs::Job& job) {
    ObjectText o(out);
    job_fields(o, job);
    o.close();
}

// The dead-letter status is spelled "deadletter" here, while the stats object uses the key
// "dead_letter". A value outside the listed cases falls through to "queued".
std::string_view transfer_status_json(core::TransferStatus status) {
    switch (status) {
        case core::TransferStatus::queued:
            return "queued";
        case core::TransferStatus::running:
            return "running";
        case core::TransferStatus::paused:
            return "paused";
        case core::TransferStatus::completed:
            return "completed";
        case core::TransferStatus::failed:
            return "failed";
        case core::TransferStatus::dead_letter:
            return "deadletter";
    }
    return "queued";
}

// Goes through the same field list as append_json(out, job), so the tree and the text agree member
// for member.
ordered_json to_json(const jobs::Job& job) {
    ObjectTree o;
    job_fields(o, job);
    return std::move(o.out);
}

// The completion time and error are null while a run has none.
ordered_json to_json(const jobs::JobRun& run) {
    ordered_json out = ordered_json::object();
    out["id"] = run.id;
    out["job_id"] = run.job_id;
    out["status"] = jobs::job_run_status_text(run.status);
    out["started_at"] = run.started_at;
    out["completed_at"] = or_null(run.completed_at);
    out["error_message"] = or_null(run.error_message);
    return out;
}

ordered_json to_json(const core::TransferRecord& record) {
    ObjectTree o;
    transfer_record_fields(o, record);
    return std::move(o.out);
}

ordered_json to_json(const core::TransferStats& stats) {
    ordered_json out = ordered_json::object();
    out["total"] = stats.total;
    out["queued"] = stats.queued;
    out["running"] = stats.running;
    out["paused"] = stats.paused;
    out["completed"] = stats.completed;
    out["failed"] = stats.failed;
    out["dead_letter"] = stats.dead_letter;
    return out;
}

ordered_json to_json(const DashboardStatus& status) {
    ordered_json out = ordered_json::object();
    out["url"] = status.url;
    out["has_api_key"] = status.has_api_key;
    out["enabled"] = status.enabled;
    out["is_registered"] = status.is_registered;
    return out;
}

ordered_json to_json(const TelemetryStatus& status) {
    ordered_json out = ordered_json::object();
    out["enabled"] = status.enabled;
    out["endpoint"] = status.endpoint;
    return out;
}

ordered_json to_json(const RegistrationResult& result) {
    ordered_json out = ordered_json::object();
    out["agent_id"] = result.agent_id;
    out["success"] = result.success;
    return out;
}

// Compact output (indent -1) that keeps non-ASCII characters as they are and replaces ill-formed
// UTF-8 instead of throwing.
std::string answer_text(const ordered_json& value) {
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace kestrin::ui
