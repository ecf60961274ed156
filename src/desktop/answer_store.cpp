/*
 * Holds answers by random name in one map; an entry has either an answer with its expiry time or,
 * while reserved, no answer and at most one waiting fetch. fill() completes a reserved entry, and
 * serve() or take() hand an answer out once by erasing it.
 */
#include "desktop/answer_store.hpp"

#include <utility>

#include "platform/uuid.hpp"

namespace kestrin::desktop {

AnswerStore::AnswerStore(std::chrono::milliseconds keep, Clock clock)
    : keep_(keep), clock_(std::move(clock)) {}

std::string AnswerStore::put(StoredAnswer answer) {
    drop_expired();
    std::string name = platform::Uuid::new_v4().to_string();
    answers_.insert_or_assign(name, Held{std::move(answer), clock_() + keep_, nullptr});
    return name;
}

void AnswerStore::reserve(std::string name) {
    drop_expired();
    answers_.try_emplace(std::move(name), Held{std::nullopt, {}, nullptr});
}

void AnswerStore::fill(const std::string& name, StoredAnswer answer) {
    const auto it = answers_.find(name);
    if (it == answers_.end() || it->second.answer) return;
    if (it->second.waiting) {
        Serve waiting = std::move(it->second.waiting);
        // The entry is erased before the waiting fetch runs, so the name is already gone for
        // anything that callback does.
        answers_.erase(it);
        waiting(std::move(answer));
        return;
    }
    it->second.answer = std::move(answer);
    it->second.until = clock_() + keep_;
}

void AnswerStore::serve(std::string_view name, Serve serve) {
    drop_expired();
    const auto it = answers_.find(name);
    // A reserved name that already has a fetch waiting refuses a second fetch.
    if (it == answers_.end() || (!it->second.answer && it->second.waiting)) {
        serve(std::nullopt);
        return;
    }
    if (!it->second.answer) {
        it->second.waiting = std::move(serve);
        return;
    }
    StoredAnswer answer = std::move(*it->second.answer);
    answers_.erase(it);
    serve(std::move(answer));
}

std::optional<std::string> AnswerStore::take(std::string_view name) {
    std::optional<std::string> text;
    const auto it = answers_.find(name);
    if (it == answers_.end() || !it->second.answer || !it->second.answer->ok) {
        drop_expired();
        return text;
    }
    // Capturing text by reference holds because the entry already has its answer, so serve() calls
    // the lambda before returning; if that answer has expired, the lambda gets none and text stays
    // empty.
    serve(name, [&](std::optional<StoredAnswer> answer) {
        if (answer) text = std::move(answer->text);
    });
    return text;
}

void AnswerStore::drop_expired() {
    const auto now = clock_();
    std::erase_if(answers_,
                  [now](const auto& entry) { return entry.second.answer && entry.second.until <= now; });
}

}  // namespace kestrin::desktop
