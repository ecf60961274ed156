#pragma once
// The process's environment variables, read in one place, and the ones the program sets for
// itself, which its own children never inherit.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::platform {

// The value of the variable `name` as it stands (possibly empty); absent when it is not set.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

// Sets the variable `name` to `value` for the program itself (the libraries it loads, and the
// processes they start, read it), unless it is set already: a user's own value stands, and is
// passed on to every child as it is. A variable the program set this way is the program's own:
// the children the program itself starts (a command it runs, a program it opens) start without
// it. True when it set the variable, false when a value stood.
// Only while the process has no thread but the caller: a change of the environment beside a
// running thread is a race with whatever that thread reads of it. With another thread running
// nothing is set, and the error says how many there are.
[[nodiscard]] std::expected<bool, std::string> set_own_env_unless_set(std::string_view name,
                                                                      std::string_view value);

// Counts `names` among the program's own variables: what the small main that loaded this part of
// the program set for it with set_own_env_unless_set.
void adopt_own_env(const std::vector<std::string>& names);

// Whether the program set `name` for itself.
[[nodiscard]] bool is_own_env(std::string_view name);

// The variables the program set for itself, which its own children start without.
[[nodiscard]] std::vector<std::string> own_env_names();

}  // namespace kestrin::platform
