#include "desktop/answer_store.hpp"

#include <utility>

#include "platform/uuid.hpp"

namespace kestrin::desktop {

AnswerStore::AnswerStore(std::chrono::milliseconds keep, Clock clock)
    : keep_(keep), clock_(std::move(clock)) {}

std::string AnswerStore::put(std::string text) {
    drop_expired();
    std::string name = platform::Uuid::new_v4().to_string();
    answers_.insert_or_assign(name, Held{std::move(text), clock_() + keep_});
    return name;
}

std::optional<std::string> AnswerStore::take(std::string_view name) {
    drop_expired();
    const auto it = answers_.find(name);
    if (it == answers_.end()) return std::nullopt;
    std::string text = std::move(it->second.text);
    answers_.erase(it);
    return text;
}

void AnswerStore::drop_expired() {
    const auto now = clock_();
    std::erase_if(answers_, [now](const auto& entry) { return entry.second.until <= now; });
}

}  // namespace kestrin::desktop
